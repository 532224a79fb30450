// A "device" beside the sandbox's server side: its own mount namespace (empty tmpfs over
// /var/run/mavo, /var/lib/mavo, /var/log/mavo, /usr/lib/mavo and /home, and its own service
// home) and its own network namespace, joined to the sandbox's by a veth pair:
//   server side "smart-srv" 10.99.0.1/24, device side "smart-dev" 10.99.0.2/24 (and lo up).
// Clients of the image server run inside it through run(), so their traffic crosses the veth
// and their files never mix with the server's.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>

namespace pelor_test {

class Device_ns {
public:
    static constexpr const char* server_ip = "10.99.0.1";
    static constexpr const char* device_ip = "10.99.0.2";

    // Throws std::runtime_error when the namespaces or the link cannot be made.
    Device_ns();
    ~Device_ns();
    Device_ns(const Device_ns&) = delete;
    Device_ns& operator=(const Device_ns&) = delete;

    // Runs fn in a forked child inside the device's namespaces; the wait status word (fn's
    // return value as exit status; 99 for an escaping exception, 98 when joining failed).
    int run(const std::function<int()>& fn) const;
    // Forks a child inside the namespaces that runs fn and exits with its value; its pid.
    pid_t spawn(const std::function<int()>& fn) const;

    pid_t holder() const { return m_holder; }

private:
    pid_t m_holder = -1;
    int m_release = -1;  // closing it ends the holder
};

// A cluster node beside the sandbox's cluster master, in namespaces of its own:
//   - mount: empty tmpfs over /var/run/mavo, /var/lib/mavo and /var/log/mavo (with 1/), owned by
//     the service account; /home (the cluster's storage, the service home) and /usr/lib/mavo
//     (the installation) stay the sandbox's, shared by every node;
//   - network: lo, and eth0 with the node's address, a veth whose other end (`link`) is a port
//     of the sandbox's bridge; a default route through the bridge's address when given;
//   - UTS: the node's name as host name.
// "Switched off" is the bridge-side end down: the node's link stays open, nothing answers.
class Node_ns {
public:
    // address: "a.b.c.d/n" of eth0; gateway: the bridge's address, or "". Throws
    // std::runtime_error when the namespaces or the link cannot be made.
    Node_ns(const std::string& name, const std::string& bridge, const std::string& address,
            const std::string& gateway = "");
    ~Node_ns();
    Node_ns(const Node_ns&) = delete;
    Node_ns& operator=(const Node_ns&) = delete;

    // Makes the bridge holding address ("a.b.c.d/n") in the sandbox's network namespace,
    // unless it exists; throws std::runtime_error on failure.
    static void ensure_bridge(const std::string& bridge, const std::string& address);

    // The node's address without its prefix length.
    const std::string& ip() const { return m_ip; }
    const std::string& name() const { return m_name; }
    pid_t holder() const { return m_holder; }
    // A path of the node's own view (its /var/log/mavo, say), readable from the test.
    std::string path(const std::string& p) const { return "/proc/" + std::to_string(m_holder) + "/root" + p; }

    // fn in a forked child inside the node's namespaces (mount, network, UTS); as Device_ns.
    int run(const std::function<int()>& fn) const;
    pid_t spawn(const std::function<int()>& fn) const;
    // fn on a thread of the test process that joined only the node's network namespace:
    // sockets it makes live there (a node link from the node's address). True when joined.
    bool in_net(const std::function<void()>& fn) const;

    // Brings the bridge-side end of the node's veth down ("switched off") or up; true on success.
    bool set_link(bool up) const;

private:
    std::string m_name, m_link, m_ip;
    pid_t m_holder = -1;
    int m_release = -1;  // closing it ends the holder
};

}  // namespace pelor_test
