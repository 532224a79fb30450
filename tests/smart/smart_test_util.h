// Helpers of the image-transfer frame and socket tests: plain sockets over a socketpair (one
// end may stay a raw descriptor to write hand-made frames), frame bytes, and a recording
// progress observer.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mavo/smart.h"

namespace smart_test {

// A connected plain socket over fd (taken over).
inline std::unique_ptr<MAVO::Smart::Socket> plain_socket(int fd)
{
    auto s = std::make_unique<MAVO::Smart::Socket>();
    s->tcp().assign(boost::asio::ip::tcp::v4(), fd);
    s->set_connected(true);
    return s;
}

// Two connected plain sockets.
struct Pair {
    Pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        a = plain_socket(sv[0]);
        b = plain_socket(sv[1]);
    }
    std::unique_ptr<MAVO::Smart::Socket> a, b;
};

// A plain socket and the raw descriptor of its peer.
struct Raw_pair {
    Raw_pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        socket = plain_socket(sv[0]);
        raw = sv[1];
    }
    ~Raw_pair()
    {
        if (raw >= 0)
            close(raw);
    }
    void write_raw(const std::string& bytes) const
    {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::write(raw, bytes.data() + at, bytes.size() - at);
            if (n <= 0)
                throw std::runtime_error("write");
            at += (size_t)n;
        }
    }
    // What is available on the raw end within msecs (up to max bytes).
    std::string read_raw(size_t max, int msecs = 5000) const
    {
        std::string out;
        timeval tv{msecs / 1000, (msecs % 1000) * 1000};
        setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        while (out.size() < max) {
            char buf[65536];
            ssize_t n = ::read(raw, buf, std::min(sizeof(buf), max - out.size()));
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }
    std::unique_ptr<MAVO::Smart::Socket> socket;
    int raw = -1;
};

// The 16-byte header and what follows it.
inline std::string frame(const std::string& text, uint32_t len2 = 0, const char* magic = "mavosmar",
                         int64_t len = -1)
{
    MAVO::Smart::mavosmart_cmd_t h;
    memcpy(h.magic, magic, 8);
    h.len = len < 0 ? (uint32_t)text.size() : (uint32_t)len;
    h.len2 = len2;
    return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + text;
}

struct Recording_observer : MAVO::Download_observer {
    bool post_download_progress(MAVO::Dl_monitor_state_t kind, unsigned long value) override
    {
        events.emplace_back(kind, value);
        return events.size() < stop_after;
    }
    std::vector<std::pair<MAVO::Dl_monitor_state_t, unsigned long>> events;
    size_t stop_after = (size_t)-1;
};

}  // namespace smart_test
