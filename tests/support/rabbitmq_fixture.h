// A private RabbitMQ broker for one test program: its own node name, ports, data, log and
// cookie in a temporary directory, the virtual host "/mavo-mc" and a test user made with
// rabbitmqctl. Several test programs can each run one side by side (each test program also has
// its own network namespace). Start-up waits with a generous deadline, a quick failure is
// retried once, and the broker is stopped when the object goes away.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sandbox.h"

namespace pelor_test {

struct Rabbitmq_options {
    // Also listen with TLS; tls_dir holds ca.pem, server.pem and server.key
    // (tests/support/make-test-ca.sh).
    bool tls = false;
    std::string tls_dir;
    // The plain listener's port on 127.0.0.1; 0: any free one. A program whose broker address
    // is fixed (the cluster master publishes to 127.0.0.1:5672) asks for 5672, which is free
    // in the test program's own network namespace.
    int port = 0;
};

class Rabbitmq_broker {
public:
    static constexpr const char* vhost = "/mavo-mc";

    // Starts the broker and waits until it serves; throws std::runtime_error (with the tail of
    // the broker's output) when it does not come up.
    explicit Rabbitmq_broker(const Rabbitmq_options& options = Rabbitmq_options());
    ~Rabbitmq_broker();
    Rabbitmq_broker(const Rabbitmq_broker&) = delete;
    Rabbitmq_broker& operator=(const Rabbitmq_broker&) = delete;

    int port() const { return m_port; }
    int tls_port() const { return m_tls_port; }
    const std::string& node() const { return m_node; }
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }

    // Runs rabbitmqctl against this node; exit status and standard output (standard error is
    // appended when the status is not 0).
    std::pair<int, std::string> ctl(const std::vector<std::string>& args) const;

    // Stops the broker now (also done by the destructor).
    void stop();

private:
    void start_once();
    std::vector<std::string> environment() const;
    std::string output_tail() const;

    Rabbitmq_options m_options;
    std::unique_ptr<Temp_dir> m_dir;
    std::string m_node;
    std::string m_user = "mavo-test";
    std::string m_password = "mavo-test-pw";
    int m_port = 0;
    int m_tls_port = 0;
    int m_dist_port = 0;
    pid_t m_pid = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on and nothing takes before its user binds it
// (unused_port(), loopback_ports.h); another one at every call.
int free_tcp_port();

}  // namespace pelor_test
