/*
 * Drives a blocking RabbitMQ connection over channel 1. The constructor connects, logs in and
 * opens that channel, leaving the result in m_ok; the later calls assume it succeeded. Each
 * declare, bind or delete is followed by amqp_get_rpc_reply, which tells whether the broker
 * accepted it.
 */
#include "amqp_consumer.h"

#include <amqp_tcp_socket.h>

namespace pelor_test {

Amqp_consumer::Amqp_consumer(const Rabbitmq_broker& broker)
{
    m_conn = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(m_conn);
    // The && chain stops at the first failure, so login is tried only on an open socket. Heartbeat
    // 0 turns heartbeats off, so the connection may sit idle between a test's calls.
    m_ok = amqp_socket_open(sock, "127.0.0.1", broker.port()) == AMQP_STATUS_OK &&
           amqp_login(m_conn, Rabbitmq_broker::vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, broker.user().c_str(),
                      broker.password().c_str())
                   .reply_type == AMQP_RESPONSE_NORMAL;
    if (m_ok) {
        amqp_channel_open(m_conn, 1);
        m_ok = amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
    }
}

Amqp_consumer::~Amqp_consumer()
{
    // The state is destroyed last because both closes still use it.
    amqp_channel_close(m_conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(m_conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(m_conn);
}

bool Amqp_consumer::declare(const std::vector<std::string>& bases)
{
    // Stops at the first refusal; bases handled before it stay declared.
    for (const std::string& b : bases) {
        amqp_exchange_declare(m_conn, 1, amqp_cstring_bytes((b + ".exchange").c_str()), amqp_cstring_bytes("direct"), 0,
                              1, 0, 0, amqp_empty_table);
        if (amqp_get_rpc_reply(m_conn).reply_type != AMQP_RESPONSE_NORMAL)
            return false;
        // amqp_cstring_bytes only points into the string; the temporary lives until the call
        // returns, which is long enough.
        amqp_queue_declare(m_conn, 1, amqp_cstring_bytes((b + ".q").c_str()), 0, 1, 0, 0, amqp_empty_table);
        if (amqp_get_rpc_reply(m_conn).reply_type != AMQP_RESPONSE_NORMAL)
            return false;
        amqp_queue_bind(m_conn, 1, amqp_cstring_bytes((b + ".q").c_str()), amqp_cstring_bytes((b + ".exchange").c_str()),
                        amqp_cstring_bytes((b + ".key").c_str()), amqp_empty_table);
        if (amqp_get_rpc_reply(m_conn).reply_type != AMQP_RESPONSE_NORMAL)
            return false;
    }
    return true;
}

bool Amqp_consumer::delete_exchange(const std::string& name)
{
    amqp_exchange_delete(m_conn, 1, amqp_cstring_bytes(name.c_str()), 0);
    return amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
}

std::vector<Amqp_message> Amqp_consumer::take_all(const std::string& base) { return take_queue(base + ".q"); }

std::vector<Amqp_message> Amqp_consumer::take_queue(const std::string& queue)
{
    std::vector<Amqp_message> out;
    for (;;) {
        // The last argument is no_ack: the broker drops a message once it is delivered, so a
        // second call does not see it again.
        amqp_rpc_reply_t r = amqp_basic_get(m_conn, 1, amqp_cstring_bytes(queue.c_str()), 1);
        // An empty queue answers with another method id, which ends the loop normally; a failed
        // get also returns what was collected so far.
        if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD)
            return out;
        amqp_message_t message;
        if (amqp_read_message(m_conn, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL)
            return out;
        Amqp_message m;
        m.body.assign(static_cast<char*>(message.body.bytes), message.body.len);
        // A property field holds a value only when its flag is set; otherwise content_type stays
        // empty and delivery_mode stays -1.
        if (message.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
            m.content_type.assign(static_cast<char*>(message.properties.content_type.bytes),
                                  message.properties.content_type.len);
        if (message.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG)
            m.delivery_mode = message.properties.delivery_mode;
        amqp_destroy_message(&message);
        out.push_back(m);
    }
}

}  // namespace pelor_test
