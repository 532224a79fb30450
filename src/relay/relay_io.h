// Exact reads and whole writes on a relay's sockets before the relay is trusted: every read has
// the step's deadline, so a peer that trickles or stops holds nothing past it.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "mavo/host.h"
#include "mavo/tcp.h"

namespace MAVO {
namespace Relay {

// n bytes into out before the monotonic deadline (ms); false when the peer ended or was late.
inline bool recv_exact(int fd, std::string& out, size_t n, int64_t deadline)
{
    out.assign(n, '\0');
    size_t got = 0;
    while (got < n) {
        int64_t left = deadline - MAVO::Sys::time_monotonic_ms();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, int(left));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

inline bool send_text(int fd, const std::string& s)
{
    return pelor_tcp_send(fd, s.data(), s.size()) == ssize_t(s.size());
}

}  // namespace Relay
}  // namespace MAVO
