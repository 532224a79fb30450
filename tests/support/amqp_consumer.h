// A test's own connection to a private RabbitMQ broker (rabbitmq_fixture.h), standing in for
// the console's side: declares direct exchanges with a queue each, bound by the routing key,
// and takes what was published to them.
#pragma once

#include <amqp.h>

#include <string>
#include <vector>

#include "rabbitmq_fixture.h"

namespace pelor_test {

struct Amqp_message {
    std::string body, content_type;
    int delivery_mode = -1;
};

class Amqp_consumer {
public:
    explicit Amqp_consumer(const Rabbitmq_broker& broker);
    ~Amqp_consumer();
    Amqp_consumer(const Amqp_consumer&) = delete;
    Amqp_consumer& operator=(const Amqp_consumer&) = delete;

    bool ok() const { return m_ok; }
    // For each base name: the direct exchange base + ".exchange" and the queue base + ".q",
    // bound with the routing key base + ".key".
    bool declare(const std::vector<std::string>& bases);
    bool delete_exchange(const std::string& name);
    // Every message waiting in the queue of a base name, oldest first.
    std::vector<Amqp_message> take_all(const std::string& base);
    // The same for a queue named in full (one the publisher declared itself; it must exist,
    // or the broker closes the channel).
    std::vector<Amqp_message> take_queue(const std::string& queue);

private:
    amqp_connection_state_t m_conn;
    bool m_ok = false;
};

}  // namespace pelor_test
