// AMQP publisher over librabbitmq.
#include "mavo/amqp.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/time.h>

#include <cstring>

#include "mavo/env.h"

namespace MAVO {

namespace {

// Channel 0 is reserved by AMQP for the connection itself, so 1 is the lowest usable number. Every
// operation here shares this one channel.
constexpr amqp_channel_t channel = 1;
constexpr int frame_max = 131072;

amqp_rpc_reply_t normal_reply() {
    amqp_rpc_reply_t r;
    memset(&r, 0, sizeof(r));
    r.reply_type = AMQP_RESPONSE_NORMAL;
    return r;
}

// Borrows the string's storage without copying, so the string must outlive the library call that
// uses the result. The const_cast only satisfies the C struct.
amqp_bytes_t bytes(const std::string& s) {
    amqp_bytes_t b;
    b.len = s.size();
    b.bytes = const_cast<char*>(s.data());
    return b;
}

amqp_table_entry_t int_entry(const char* key, int value) {
    amqp_table_entry_t e;
    e.key = amqp_cstring_bytes(key);
    e.value.kind = AMQP_FIELD_KIND_I32;
    e.value.value.i32 = value;
    return e;
}

// The value points into the caller's string, as in bytes(); a temporary passed here must last
// until the table has been sent.
amqp_table_entry_t text_entry(const char* key, const std::string& value) {
    amqp_table_entry_t e;
    e.key = amqp_cstring_bytes(key);
    e.value.kind = AMQP_FIELD_KIND_UTF8;
    e.value.value.bytes = bytes(value);
    return e;
}

}  // namespace

MessageQueue::MessageQueue() : m_last_reply(normal_reply()) {}

MessageQueue::~MessageQueue() { close(); }

// Drops any earlier connection first, so an object can be reconnected. On success only the socket
// is open (with TLS, the handshake is done too); login() must follow before anything is published.
// On failure m_conn is null again, which the other methods test.
bool MessageQueue::connect(const std::string& host, int port, bool tls) {
    close();
    m_conn = amqp_new_connection();
    if (!m_conn)
        return false;
    m_socket = tls ? amqp_ssl_socket_new(m_conn) : amqp_tcp_socket_new(m_conn);
    bool ok = m_socket != nullptr;
    if (ok && tls) {
        // The name check is OpenSSL's own, during the handshake: it matches IP addresses
        // against the certificate's IP entries, which the client library's check does not.
        amqp_ssl_socket_set_verify_peer(m_socket, 1);
        amqp_ssl_socket_set_verify_hostname(m_socket, 0);
        SSL_CTX* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(m_socket));
        X509_VERIFY_PARAM* param = ctx ? SSL_CTX_get0_param(ctx) : nullptr;
        // The IP setter rejects anything that is not an address literal, so a host name falls
        // through to set1_host. All of this has to be set before amqp_socket_open, which runs the
        // handshake.
        ok = param != nullptr &&
             (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1 ||
              X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1) &&
             amqp_ssl_socket_set_cacert(m_socket, configured_cacert().c_str()) == AMQP_STATUS_OK;
    }
    if (ok)
        ok = amqp_socket_open(m_socket, host.c_str(), port) == AMQP_STATUS_OK;
    if (!ok) {
        amqp_destroy_connection(m_conn);  // releases the socket too
        m_conn = nullptr;
        m_socket = nullptr;
    }
    return ok;
}

bool MessageQueue::login(const std::string& vhost, const std::string& user,
                         const std::string& password, amqp_sasl_method_enum method) {
    if (!m_conn)
        return false;
    // The zeros ask for no channel limit of our own and no heartbeat. User and password are
    // variadic arguments, hence the plain C strings.
    m_last_reply = amqp_login(m_conn, vhost.c_str(), 0, frame_max, 0, method, user.c_str(),
                              password.c_str());
    if (m_last_reply.reply_type != AMQP_RESPONSE_NORMAL)
        return false;
    amqp_channel_open(m_conn, channel);
    m_channel_open = checkResponse();
    // Delivery tags belong to a channel, so a newly opened one starts the count again.
    m_published = 0;
    return m_channel_open;
}

// Needs the channel login() opens, and must succeed before sendConfirmed: without confirm mode the
// broker sends no acks, and each wait would run to its timeout.
bool MessageQueue::confirmSelect() {
    if (!m_conn || !m_channel_open)
        return false;
    amqp_confirm_select(m_conn, channel);
    m_published = 0;
    return checkResponse();
}

// Publishes one message and waits for the broker's verdict on it. Returns 0 for an ack, -1 for a
// nack or a close by the broker, and otherwise the library's status, such as AMQP_STATUS_TIMEOUT.
// After a timeout the message may still have been accepted, so sending it again can duplicate it.
int MessageQueue::sendConfirmed(const std::string& exchange, const std::string& key,
                                const std::string& body, int timeout_ms) {
    if (!m_conn || !m_channel_open)
        return AMQP_STATUS_SOCKET_CLOSED;
    int rc = send(exchange, key, body);
    if (rc != AMQP_STATUS_OK)
        return rc;
    // The broker numbers publishes from 1 once confirm mode is on; this counter has to keep step
    // with it to recognise the answer.
    const uint64_t tag = ++m_published;
    struct timeval deadline;
    gettimeofday(&deadline, nullptr);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_usec += (timeout_ms % 1000) * 1000;
    // Keeps tv_usec below one second: 1500 ms added at 10 s 600000 us gives 11 s 1100000 us, which
    // becomes 12 s 100000 us.
    if (deadline.tv_usec >= 1000000) {
        deadline.tv_sec += 1;
        deadline.tv_usec -= 1000000;
    }
    for (;;) {
        struct timeval now, left;
        gettimeofday(&now, nullptr);
        // Recomputed for every frame, so unrelated frames cannot stretch the total wait. Once the
        // deadline has passed, timersub yields a negative tv_sec: 0.2 s late is -1 s and 800000
        // us.
        timersub(&deadline, &now, &left);
        if (left.tv_sec < 0)
            return AMQP_STATUS_TIMEOUT;
        amqp_frame_t frame;
        rc = amqp_simple_wait_frame_noblock(m_conn, &frame, &left);
        if (rc != AMQP_STATUS_OK) {
            // A timeout leaves the channel usable. After any other error it counts as gone, so
            // later confirmed sends return at once and close() does not try to close it.
            if (rc != AMQP_STATUS_TIMEOUT)
                m_channel_open = false;
            return rc;
        }
        if (frame.frame_type != AMQP_FRAME_METHOD)
            continue;
        switch (frame.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD: {
            auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
            // With multiple set, a tag settles every earlier one too: 7 covers our 5. A late
            // answer to an earlier message that timed out has a lower tag and is passed over.
            if (ack->delivery_tag == tag || (ack->multiple && ack->delivery_tag >= tag))
                return 0;
            break;
        }
        case AMQP_BASIC_NACK_METHOD: {
            auto* nack = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
            if (nack->delivery_tag == tag || (nack->multiple && nack->delivery_tag >= tag))
                return -1;
            break;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
            // An unknown exchange, for one: the broker closes the channel; the message is lost.
            amqp_channel_close_ok_t ok = {0};
            // AMQP requires the close to be acknowledged. The connection itself stays up, but
            // confirmed sends are refused until login() opens a channel again.
            amqp_send_method(m_conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            m_channel_open = false;
            return -1;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
            amqp_connection_close_ok_t ok = {0};
            amqp_send_method(m_conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            m_channel_open = false;
            // The whole connection is gone, so it is released here and the pointers cleared;
            // close() then finds nothing left to do.
            amqp_destroy_connection(m_conn);
            m_conn = nullptr;
            m_socket = nullptr;
            return -1;
        }
        default:
            break;
        }
    }
}

bool MessageQueue::declareExchange(const std::string& name, const std::string& type) {
    if (!m_conn)
        return false;
    // The 1 makes the exchange durable, so it survives a broker restart. Declaring an existing
    // exchange with different properties is a channel error, reported as false.
    amqp_exchange_declare(m_conn, channel, bytes(name), bytes(type), 0, 1, 0, 0,
                          amqp_empty_table);
    return checkResponse();
}

bool MessageQueue::declare_queue(const std::string& name, amqp_table_t arguments) {
    if (!m_conn)
        return false;
    // Durable, neither exclusive nor auto-deleted. The broker compares the arguments too: a queue
    // that exists with another TTL makes this fail.
    amqp_queue_declare(m_conn, channel, bytes(name), 0, 1, 0, 0, arguments);
    return checkResponse();
}

bool MessageQueue::declareQueue(const std::string& name) {
    return declare_queue(name, amqp_empty_table);
}

bool MessageQueue::declareQueue(const std::string& name, int ttl_ms) {
    amqp_table_entry_t entries[] = {int_entry("x-message-ttl", ttl_ms)};
    amqp_table_t arguments = {1, entries};
    return declare_queue(name, arguments);
}

bool MessageQueue::declareQueue(const std::string& name, int ttl_ms,
                                const std::string& dl_exchange, const std::string& dl_key) {
    // The entries live on this stack frame and point into the parameters, which is enough because
    // declare_queue sends them before it returns. Expired messages go to dl_exchange under dl_key.
    amqp_table_entry_t entries[] = {
        int_entry("x-message-ttl", ttl_ms),
        text_entry("x-dead-letter-exchange", dl_exchange),
        text_entry("x-dead-letter-routing-key", dl_key),
    };
    amqp_table_t arguments = {3, entries};
    return declare_queue(name, arguments);
}

bool MessageQueue::bindQueue(const std::string& exchange, const std::string& queue,
                             const std::string& key) {
    if (!m_conn)
        return false;
    amqp_queue_bind(m_conn, channel, bytes(queue), bytes(exchange), bytes(key), amqp_empty_table);
    return checkResponse();
}

int MessageQueue::send(const std::string& exchange, const std::string& key,
                       const std::string& body) {
    if (!m_conn)
        return AMQP_STATUS_SOCKET_CLOSED;
    amqp_basic_properties_t props;
    memset(&props, 0, sizeof(props));
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("application/xml");
    props.delivery_mode = 2;  // persistent
    // AMQP_STATUS_OK means only that the message was written out, not that the broker took it.
    // With mandatory at 0, a message that no queue matches is dropped without notice.
    return amqp_basic_publish(m_conn, channel, bytes(exchange), bytes(key), 0, 0, &props,
                              bytes(body));
}

bool MessageQueue::checkResponse() {
    if (!m_conn)
        return false;
    // Reports on the latest synchronous call, so it has to run right after that call and before
    // another one replaces the reply.
    m_last_reply = amqp_get_rpc_reply(m_conn);
    return m_last_reply.reply_type == AMQP_RESPONSE_NORMAL;
}

// Can be called repeatedly: connect() and the destructor both rely on it doing nothing without a
// connection. The order is channel, connection, then memory.
void MessageQueue::close() {
    if (!m_conn)
        return;
    // A channel the broker closed is not closed again: the broker would answer with an error.
    if (m_channel_open)
        amqp_channel_close(m_conn, channel, AMQP_REPLY_SUCCESS);
    m_channel_open = false;
    amqp_connection_close(m_conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(m_conn);
    m_conn = nullptr;
    m_socket = nullptr;
}

namespace {
const char* const builtin_password = "brume-tosh";
}

std::string MessageQueue::configured_user() { return MAVO::env->get_def("MAVO_MQ_USER", "admin"); }

std::string MessageQueue::configured_password() {
    return MAVO::env->get_def("MAVO_MQ_PASSWORD", builtin_password);
}

bool MessageQueue::uses_builtin_password() { return configured_password() == builtin_password; }

bool MessageQueue::configured_tls() { return MAVO::env->get_yn("MAVO_MQ_TLS", false); }

int MessageQueue::configured_port() {
    // MAVO_MQ_TLS_PORT counts only while TLS is on; a plain connection uses 5672 whatever it says.
    return configured_tls() ? MAVO::env->get_int("MAVO_MQ_TLS_PORT", 5671) : 5672;
}

std::string MessageQueue::configured_cacert() {
    return MAVO::env->get_def("MAVO_MQ_TLS_CACERT", "/etc/ssl/certs/ca-certificates.crt");
}

}  // namespace MAVO
