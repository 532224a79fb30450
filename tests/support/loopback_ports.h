// The TCP ports of the sandbox's network namespace, in three bands:
//   - below automatic_ports_first: the fixed ports of the system (the broker's 48622 and
//     49600 + instance, the cluster master's 48616, 48500..., the USB servers' 49301-49340,
//     3389, 5672, 5900 + display, ...) and the fixed ports of the tests;
//   - automatic_ports_first..automatic_ports_last: the only ports the kernel hands out by itself,
//     as the source port of a connection or to bind(0) (the sandbox narrows
//     ip_local_port_range to it). Out of the kernel's default band (32768-60999) a connection's
//     source port could be a fixed port a daemon was about to listen on ("Address already in
//     use"), or the very port it connects to while nothing listens there yet: the connection
//     then meets itself and "succeeds";
//   - picked_ports_first..65535: unused_port()'s, which nothing takes unasked, so a port picked
//     there stays free until the program it was picked for binds it.
// Header-only: the stand-ins in tests/fakes use it too.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace pelor_test {

constexpr int automatic_ports_first = 50000;
constexpr int automatic_ports_last = 62999;
constexpr int picked_ports_first = 63000;
constexpr int picked_ports_last = 65535;

// A loopback port of the picked band that no socket holds now, another one at every call in
// this process; -1 when none is free. With hold, the port stays held for the caller: *hold is a
// socket bound to it with SO_REUSEADDR and not listening, which keeps every other picker (and
// bind without SO_REUSEADDR) off it while a listener with SO_REUSEADDR (QEMU's, a daemon's)
// can still take it; an inheriting program keeps it held for its own lifetime.
inline int unused_port(int* hold = nullptr, bool inheritable = false)
{
    constexpr int span = picked_ports_last - picked_ports_first + 1;
    // Processes of one sandbox pick side by side: each starts at its own place.
    static std::atomic<int> next{int(getpid() * 7919 % span)};
    for (int tries = 0; tries < span; ++tries) {
        const int port = picked_ports_first + next.fetch_add(1) % span;
        const int fd = socket(AF_INET, SOCK_STREAM | (inheritable ? 0 : SOCK_CLOEXEC), 0);
        if (fd < 0)
            return -1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(port));
        // Without SO_REUSEADDR: a port another picker holds, or one in TIME_WAIT, is passed by.
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            close(fd);
            continue;
        }
        if (hold) {
            const int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            *hold = fd;
        } else {
            close(fd);
        }
        return port;
    }
    return -1;
}

}  // namespace pelor_test
