// A thin AMQP 0-9-1 publisher over librabbitmq: connect, log in, declare exchanges and durable
// queues, bind them and publish persistent XML messages. All operations use channel 1.
#pragma once

#include <amqp.h>

#include <string>

namespace MAVO {

class MessageQueue {
public:
    MessageQueue();
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Closes any open connection, then opens a TCP (or, with tls, a verified TLS) connection.
    // False, with everything released, when the socket cannot be made or opened.
    bool connect(const std::string& host, int port, bool tls);
    // No channel limit, frames of at most 131072 bytes, no heartbeat; then opens channel 1.
    bool login(const std::string& vhost, const std::string& user, const std::string& password,
               amqp_sasl_method_enum method = AMQP_SASL_METHOD_PLAIN);
    // Durable, not auto-deleted, not internal, no arguments.
    bool declareExchange(const std::string& name, const std::string& type);
    // Durable, not exclusive, not auto-deleted.
    bool declareQueue(const std::string& name);
    bool declareQueue(const std::string& name, int ttl_ms);
    bool declareQueue(const std::string& name, int ttl_ms, const std::string& dl_exchange,
                      const std::string& dl_key);
    bool bindQueue(const std::string& exchange, const std::string& queue, const std::string& key);
    // Persistent, "application/xml"; the library's status (0 = sent).
    int send(const std::string& exchange, const std::string& key, const std::string& body);
    // Puts channel 1 in publisher-confirm mode (after login); true when the broker agreed.
    bool confirmSelect();
    // As send on a channel in confirm mode, then waits up to timeout_ms for the broker's verdict
    // on this message: 0 when it confirmed it; AMQP_STATUS_TIMEOUT, or -1 for a refusal or a
    // channel or connection the broker closed (the channel cannot publish any more).
    int sendConfirmed(const std::string& exchange, const std::string& key, const std::string& body,
                      int timeout_ms);
    // Fetches and stores the library's last reply; true when it is a normal reply.
    bool checkResponse();
    // The library error number of the last stored reply.
    int getErrorCode() const { return m_last_reply.library_error; }
    void close();

    bool connected() const { return m_conn != nullptr; }
    amqp_rpc_reply_t last_reply() const { return m_last_reply; }

    // Broker settings shared by the programs that publish:
    //   MAVO_MQ_USER      the broker account (default "admin")
    //   MAVO_MQ_PASSWORD  the broker account's password (never logged)
    //   MAVO_MQ_TLS       "yes": connect with TLS to MAVO_MQ_TLS_PORT (default 5671), verifying
    //                     the broker's certificate against MAVO_MQ_TLS_CACERT (default: the
    //                     system's CA bundle) and its host name; "no" (default): plain 5672
    static std::string configured_user();
    static std::string configured_password();
    // True when MAVO_MQ_PASSWORD leaves the built-in password in use.
    static bool uses_builtin_password();
    static bool configured_tls();
    static int configured_port();
    static std::string configured_cacert();

private:
    bool declare_queue(const std::string& name, amqp_table_t arguments);

    amqp_socket_t* m_socket = nullptr;
    amqp_rpc_reply_t m_last_reply;
    amqp_connection_state_t m_conn = nullptr;
    bool m_channel_open = false;
    // Delivery tag of the last message published in confirm mode.
    uint64_t m_published = 0;
};

}  // namespace MAVO
