// The byte-level side of the runtime's channel benchmarks: whole writes and timed reads on a
// stream socket, and the bare echo through select that the runtime's loop is compared with.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "mavo/unix.h"

namespace socket_echo {

inline bool put(int fd, const std::string& bytes)
{
    return pelor_unix_send(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

// Reads and drops len bytes (at most 64), waiting up to 5 s.
inline bool take(int fd, size_t len)
{
    char buf[64];
    return pelor_unix_recv_nb(fd, buf, len, 5000) == ssize_t(len);
}

// Per iteration: the peer writes `record`, the echoing end sees it through select, reads it
// whole and sends it back, the peer reads it.
inline void raw_echo(benchmark::State& state, const std::string& record, const char* missing)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0) {
        state.SkipWithError("socketpair");
        return;
    }
    pelor_unix_setnb(pair[0], 1);
    pelor_unix_setnb(pair[1], 1);
    std::string buf(record.size(), '\0');
    for (auto _ : state) {
        put(pair[1], record);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(pair[0], &set);
        timeval tv = {1, 0};
        if (::select(pair[0] + 1, &set, nullptr, nullptr, &tv) != 1 ||
            pelor_unix_recv_nb(pair[0], buf.data(), buf.size(), 5000) != ssize_t(buf.size())) {
            state.SkipWithError(missing);
            break;
        }
        put(pair[0], buf);
        take(pair[1], buf.size());
    }
    state.SetItemsProcessed(state.iterations());
    close(pair[0]);
    close(pair[1]);
}

}  // namespace socket_echo
