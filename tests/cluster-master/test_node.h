// A test-side node: one node link to the cluster master from a chosen local source address,
// speaking the real frame (MAVO::Cm frame header + MAVO::Util::Map text).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mavo/cm_msg.h"
#include "mavo/map.h"

namespace cm_test {

// A listening unix socket at path (an old one removed) whose connections nobody accepts.
inline int serve_unix(const std::string& path)
{
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path.copy(sa.sun_path, sizeof(sa.sun_path) - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || listen(fd, 256) < 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

class Test_node {
public:
    // Connects to addr:port from source (a local address; 127.x all work on loopback). As the
    // node service does, from a privileged source port unless `privileged` is false or the
    // process may not bind one (then from a port the system picks).
    Test_node(const std::string& source, const std::string& addr, int port, bool privileged = true)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &a.sin_addr);
        bool bound = false;
        if (privileged) {
            // Ports of a closed link may still be taken (TIME_WAIT): the next one is tried.
            static std::atomic<unsigned> next{0};
            for (unsigned i = 0; i < 424 && !bound; ++i) {
                a.sin_port = htons(uint16_t(600 + (next++ % 424)));
                bound = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
                if (!bound && errno != EADDRINUSE)
                    break;
            }
            a.sin_port = 0;
        }
        if (!bound && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            close();
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            close();
    }
    ~Test_node() { close(); }
    Test_node(const Test_node&) = delete;
    Test_node& operator=(const Test_node&) = delete;

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // The link's own (source) port, 0 when it is not connected.
    uint16_t local_port() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        return m_fd >= 0 && getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // The frame of a body, as bytes.
    static std::string frame(const std::string& body)
    {
        unsigned char h[MAVO::Cm::frame_header_size];
        MAVO::Cm::make_frame_header(h, body.size());
        return std::string(reinterpret_cast<char*>(h), sizeof(h)) + body;
    }
    bool write_raw(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }
    bool send(const std::string& body) { return write_raw(frame(body)); }

    // The next frame's body, or nullopt on timeout, a closed link or a bad frame.
    std::optional<std::string> recv(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        unsigned char h[MAVO::Cm::frame_header_size];
        if (!read_exact(reinterpret_cast<char*>(h), sizeof(h), timeout))
            return std::nullopt;
        uint64_t len = 0;
        if (!MAVO::Cm::parse_frame_header(h, len))
            return std::nullopt;
        std::string body(len, '\0');
        if (!read_exact(body.data(), len, timeout))
            return std::nullopt;
        return body;
    }
    // The next frame whose mavo_cmd is cmd (others are skipped), parsed.
    std::optional<MAVO::Util::Map> recv_cmd(const std::string& cmd,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto body = recv(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!body)
                return std::nullopt;
            MAVO::Util::Map m;
            m.parse(*body);
            if (m["mavo_cmd"] == cmd)
                return m;
        }
        return std::nullopt;
    }
    // Every frame the cluster master sent up to now, or nullopt when the link failed: a request
    // that it answers, sent behind them, closes the list (one link's requests run in order).
    std::optional<std::vector<std::string>> sent_so_far()
    {
        std::vector<std::string> frames;
        if (!send("mavo_cmd: get_cm_nodes_ads\n"))
            return std::nullopt;
        while (auto body = recv()) {
            if (body->find("mavo_cmd: get_cm_nodes_ads") != std::string::npos)
                return frames;
            frames.push_back(*body);
        }
        return std::nullopt;
    }
    // The same, as a failure of the test when that answer does not come (then empty).
    std::vector<std::string> frames_so_far()
    {
        if (auto frames = sent_so_far())
            return *frames;
        ADD_FAILURE() << "no answer to the closing request";
        return {};
    }
    // True when the cluster master closed the link within timeout.
    bool closed(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
                if (n <= 0)
                    return true;
            }
        }
        return false;
    }

    // A registration text: version 6, online, with the service home's storage, the given keys
    // appended (a key given again replaces it).
    static std::string new_server(const std::string& pubaddr, const std::string& uuid, const std::string& extra = "")
    {
        return "mavo_cmd: new_server\nrole: vdi\npubaddr: " + pubaddr + "\nuser_addr: " + pubaddr + "\nuuid: " + uuid +
               "\nversion: 6\nmax_sessions: 10\nis_online: true\nhostname: h-" + uuid +
               "\nstorage_info: Local|online|ZUzozozo#\n" + extra;
    }

private:
    bool read_exact(char* out, size_t len, std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        size_t done = 0;
        while (done < len) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0)
                continue;
            ssize_t n = ::recv(m_fd, out + done, len - done, 0);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    int m_fd = -1;
};

// A desktop record of a desktop status report.
inline std::string record(const std::string& user, const std::string& desktop, int flags, const std::string& extra = "")
{
    return "__SPLIT__0\nusername: " + user + "\ndesktop: " + desktop + "\nflags: " + std::to_string(flags) +
           "\nipv4addr: 10.0.0." + std::to_string(flags) + "\n" + extra;
}

}  // namespace cm_test
