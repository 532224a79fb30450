// The HTTP client reads replies of the console and of peers: status line, header lines and a
// body bounded by Content-Length or the end of the stream. A loopback server hands the input
// out as the reply, so the client parses it through its real socket path; no reply may crash
// it, and what it hands back can only come from the reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_util.h"
#include "mavo/debug.h"
#include "mavo/http_client.h"

namespace {

std::mutex g_lock;
std::string g_reply;  // what the next accepted connection gets
int g_listener = -1;
std::string g_port;

// Reads the request up to its blank line, so closing never resets a connection with unread
// request bytes before the reply has arrived.
void read_request(int fd)
{
    std::string seen;
    char buf[4096];
    while (seen.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        seen.append(buf, size_t(n));
    }
}

void serve()
{
    for (;;) {
        int fd = accept(g_listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        read_request(fd);
        std::string reply;
        {
            std::lock_guard<std::mutex> g(g_lock);
            reply = g_reply;
        }
        size_t sent = 0;
        while (sent < reply.size()) {
            ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        shutdown(fd, SHUT_WR);
        char buf[4096];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        // A reset ends what is left of the connection at once: a long run must not use up the
        // ports in lingering connection states.
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every refused reply is logged: keep the fuzzer fast and quiet.
    pelor_fuzz::quiet_log();
    // A small body cap, so declared lengths on both sides of it are reachable.
    setenv(MAVO::Http::max_body_setting, "4096", 1);
    g_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(g_listener, 16) != 0 || getsockname(g_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        abort();
    g_port = std::to_string(ntohs(addr.sin_port));
    std::thread(serve).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    // The first byte picks the call; the rest is the reply.
    const uint8_t how = data[0];
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_reply.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    MAVO::Http::Client client("127.0.0.1", g_port, PELOR_LOG_INFO);
    client.add_property("Authorization", "Basic dXNlcjpwYXNz");
    std::vector<char> body;
    int rc;
    switch (how % 3) {
    case 0:
        rc = client.get("/mavo/api/x?a=1", body, (how & 8) != 0);
        break;
    case 1: {
        std::string text;
        rc = client.post("/mavo/api/x", "k=v", text);
        body.assign(text.begin(), text.end());
        break;
    }
    default:
        rc = client.http_request("PUT", "/mavo/api/y", body, "Content-Type: application/json\r\n", "{}", true);
        break;
    }
    // Only these outcomes exist: success, unauthorised, console error, a failed transport.
    if (rc > 0)
        abort();
    // A body is made of reply bytes (or, for an empty one, the status header's text).
    if (body.size() > size)
        abort();
    // A success needs a status line that says 200.
    if (rc == 0 && !memmem(data + 1, size - 1, "200", 3))
        abort();
    for (const auto& [name, value] : client.headers())
        if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos)
            abort();
    return 0;
}
