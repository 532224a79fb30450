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

}  // namespace pelor_test
