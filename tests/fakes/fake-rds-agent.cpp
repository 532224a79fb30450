// Stand-in deployment agent of a remote-desktop deployment (the agent protocol on TCP 43210):
// records each request it receives and answers with scripted bytes.
//
//   fake-rds-agent -record DIR [-addr A] [-port N] [-reply FILE ...] [-gap MS] [-close]
//     -record DIR   each request (20-byte header and the body its length names) is written to
//                   DIR/NNNNNN.req, NNNNNN counting from 000001; DIR/ready appears once the
//                   agent listens
//     -addr A       IPv4 address to listen on (default 127.0.0.1)
//     -port N       default 43210
//     -reply FILE   sent byte for byte after a request; several are sent in order, each with
//                   its own write, MS milliseconds apart (-gap, default 0), so that a client
//                   meets one answer split over reads or two answers in one read
//     -close        close the connection after the replies (default: wait for the client to
//                   close it)
// Connections are served one after another.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool read_exact(int fd, std::string& out, size_t n)
{
    while (out.size() < n) {
        char buf[4096];
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            return false;
        out.append(buf, size_t(got));
    }
    return true;
}

void write_atomic(const std::string& path, const std::string& data)
{
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << data;
    }
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    std::string record, addr = "127.0.0.1";
    int port = 43210, gap_ms = 0;
    bool close_after = false;
    std::vector<std::string> replies;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-record" && i + 1 < argc)
            record = argv[++i];
        else if (a == "-addr" && i + 1 < argc)
            addr = argv[++i];
        else if (a == "-port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (a == "-reply" && i + 1 < argc) {
            std::ifstream in(argv[++i], std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "fake-rds-agent: cannot read %s\n", argv[i]);
                return 2;
            }
            replies.emplace_back(std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>());
        } else if (a == "-gap" && i + 1 < argc)
            gap_ms = std::atoi(argv[++i]);
        else if (a == "-close")
            close_after = true;
        else {
            std::fprintf(stderr, "fake-rds-agent: bad argument %s\n", a.c_str());
            return 2;
        }
    }
    if (record.empty()) {
        std::fprintf(stderr, "fake-rds-agent: -record DIR is needed\n");
        return 2;
    }
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 16) != 0) {
        std::perror("fake-rds-agent: listen");
        return 1;
    }
    write_atomic(record + "/ready", "");
    int seq = 0;
    for (;;) {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0)
            continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string req;
        if (read_exact(fd, req, 20)) {
            size_t body = size_t(uint8_t(req[16]) | uint8_t(req[17]) << 8);
            read_exact(fd, req, 20 + body);
        }
        char name[32];
        std::snprintf(name, sizeof name, "/%06d.req", ++seq);
        write_atomic(record + name, req);
        for (size_t i = 0; i < replies.size(); ++i) {
            if (i > 0 && gap_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            const std::string& r = replies[i];
            for (size_t sent = 0; sent < r.size();) {
                ssize_t n = send(fd, r.data() + sent, r.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += size_t(n);
            }
        }
        if (!close_after) {
            char buf[256];
            while (recv(fd, buf, sizeof buf, 0) > 0) {
            }
        }
        close(fd);
    }
}
