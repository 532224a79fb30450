// Services of the host that the guest reaches through QEMU's user-mode network: one listener
// per forwarded guest address and port, bound to it with a monitor command after every QEMU
// start. A connection either runs a program on the socket (the desktop's smbd, the refusing
// stub) or is served by the runtime itself (the classic user agent, the probe port).
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "channels.h"

namespace Runtime {

class Slirp_connection : public Connection {
public:
    static void create(int address, int port, const char* name, const char* command, bool internal);
    Slirp_connection(int address, int port, const char* name, const char* command, bool internal);
    ~Slirp_connection() override;
    bool is_valid() const { return m_valid; }
    int handle_io() override;
    void activate() override;
    void deactivate() override;
    // Every pass of the loop: probe connections held for a second are closed here.
    int select_proc(fd_set& set) override;
    const std::string& endpoint() const { return m_endpoint; }
    const std::string& bind_command() const { return m_bind_command; }

private:
    void run_command(int sock);
    void close_due_probes(bool all);

    bool m_valid = false;
    bool m_internal = false;
    bool m_tcp = false;
    bool m_user_agent = false;
    bool m_probe = false;
    std::string m_endpoint;
    std::string m_command;
    std::string m_bind_command;
    // Accepted probe sockets and the monotonic time from which each may be closed.
    std::vector<std::pair<int, long long>> m_probes;  // ms
};

void initialize_inetd();

}  // namespace Runtime
