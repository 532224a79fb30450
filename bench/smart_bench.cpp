// Image-transfer messages against raw TLS between two network namespaces joined by a veth pair
// (server side 10.99.0.1, client side 10.99.0.2; the program makes both and needs root):
//   - BM_smart_round_trip: Msg::send_recv of a 200-byte text to a server process that answers
//     each request with the same text (Smart::Socket on both ends);
//   - BM_raw_tls_ping_pong: the same 216 bytes (header + text) written and read back over an
//     OpenSSL stream, the server echoing them;
//   - BM_smart_stream_64k: one-way messages with a 64 KiB payload, read by the server with a
//     growable receiver (as its sessions do);
//   - BM_raw_tls_stream_64k: the same bytes written over a raw OpenSSL stream and read away.
// TCP_NODELAY on both ends. Figures of interest: round trip <= 1.5x raw, stream >= 0.9x raw.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/smart.h"
#include "mavo/tcp.h"

namespace asio = boost::asio;

namespace {

const char* server_ip = "10.99.0.1";
const int smart_port = 48742;
const int raw_port = 48743;
std::string g_dir;
std::vector<pid_t> g_children;

const std::string text_200 = [] {
    std::string s = "mavo_cmd: ping\npad: ";
    while (s.size() < 199)
        s += "x";
    return s + "\n";
}();

int run_argv(std::vector<std::string> argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (auto& s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void nodelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int listen_on(int port)
{
    int p = port;
    return pelor_tcp_create(p, false, server_ip);
}

// The server of Smart messages: echoes requests that have no payload, takes payloads silently,
// answers "sync" with an empty message.
[[noreturn]] void smart_server(int lfd, asio::ssl::context& ctx)
{
    for (;;) {
        int fd = pelor_tcp_accept(lfd, nullptr);
        if (fd < 0)
            continue;
        nodelay(fd);
        MAVO::Smart::Socket s(&ctx);
        s.tcp().assign(asio::ip::tcp::v4(), fd);
        if (s.handshake() != 0)
            continue;
        MAVO::Smart::Payload_in_vec vec;
        for (;;) {
            s.set_next_timeout(0);
            MAVO::Smart::Msg m;
            if (m.recv_inner(s, &vec) < 0)
                break;
            if (m["mavo_cmd"] == "ping") {
                MAVO::Smart::Msg r(m.str());
                r.send(s);
            } else if (m["mavo_cmd"] == "sync") {
                MAVO::Smart::Msg r;
                r.send(s);
            }
        }
    }
}

// The raw server: 4-byte length, then that many bytes; a length with the top bit set asks for
// the bytes back (ping-pong), 0 asks for a one-byte acknowledgement.
[[noreturn]] void raw_server(int lfd, asio::ssl::context& ctx)
{
    asio::io_context io;
    for (;;) {
        int fd = pelor_tcp_accept(lfd, nullptr);
        if (fd < 0)
            continue;
        nodelay(fd);
        asio::ssl::stream<asio::ip::tcp::socket> st(io, ctx);
        st.lowest_layer().assign(asio::ip::tcp::v4(), fd);
        boost::system::error_code ec;
        st.handshake(asio::ssl::stream_base::server, ec);
        std::vector<char> buf(1 << 20);
        while (!ec) {
            uint32_t len = 0;
            asio::read(st, asio::buffer(&len, 4), ec);
            if (ec)
                break;
            bool echo = len & 0x80000000u;
            len &= 0x7fffffffu;
            if (len == 0) {
                asio::write(st, asio::buffer("k", 1), ec);
                continue;
            }
            asio::read(st, asio::buffer(buf.data(), len), ec);
            if (!ec && echo)
                asio::write(st, asio::buffer(buf.data(), len), ec);
        }
    }
}

std::unique_ptr<MAVO::Smart::Socket> smart_client()
{
    int fd = pelor_tcp_connect(server_ip, smart_port);
    if (fd < 0)
        return nullptr;
    nodelay(fd);
    auto s = std::make_unique<MAVO::Smart::Socket>();
    if (s->handshake(fd, server_ip) != 0)
        return nullptr;
    return s;
}

struct Raw_client {
    Raw_client() : ctx(asio::ssl::context::tls_client), st(io, ctx)
    {
        ctx.load_verify_file(g_dir + "/ca.pem");
        ctx.set_verify_mode(asio::ssl::verify_peer);
        int fd = pelor_tcp_connect(server_ip, raw_port);
        nodelay(fd);
        st.lowest_layer().assign(asio::ip::tcp::v4(), fd);
        st.handshake(asio::ssl::stream_base::client);
    }
    asio::io_context io;
    asio::ssl::context ctx;
    asio::ssl::stream<asio::ip::tcp::socket> st;
};

void BM_smart_round_trip(benchmark::State& state)
{
    auto s = smart_client();
    if (!s) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        MAVO::Smart::Msg m;
        m << text_200;
        if (m.send_recv(*s) != 0) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
}
BENCHMARK(BM_smart_round_trip)->UseRealTime();

void BM_raw_tls_ping_pong(benchmark::State& state)
{
    Raw_client c;
    std::string bytes = std::string(16, 'h') + text_200;
    uint32_t len = (uint32_t)bytes.size() | 0x80000000u;
    std::string out = std::string(reinterpret_cast<char*>(&len), 4) + bytes;
    std::vector<char> in(bytes.size());
    for (auto _ : state) {
        asio::write(c.st, asio::buffer(out));
        asio::read(c.st, asio::buffer(in));
    }
}
BENCHMARK(BM_raw_tls_ping_pong)->UseRealTime();

const std::vector<char> payload_64k(65536, 'p');
const std::string stream_text = "mavo_cmd: upload_block\nblock: 1\n";

void BM_smart_stream_64k(benchmark::State& state)
{
    auto s = smart_client();
    if (!s) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        MAVO::Smart::Msg m;
        m << stream_text;
        MAVO::Smart::Payload_out_data out(payload_64k.data(), payload_64k.size());
        m.send(*s, &out);
    }
    MAVO::Smart::Msg sync("mavo_cmd: sync\n");
    sync.send_recv(*s);
    state.SetBytesProcessed(state.iterations() * (int64_t)(16 + stream_text.size() + payload_64k.size()));
}
BENCHMARK(BM_smart_stream_64k)->UseRealTime();

void BM_raw_tls_stream_64k(benchmark::State& state)
{
    Raw_client c;
    std::vector<char> out(4 + 16 + stream_text.size() + payload_64k.size(), 'p');
    uint32_t len = (uint32_t)(out.size() - 4);
    memcpy(out.data(), &len, 4);
    for (auto _ : state)
        asio::write(c.st, asio::buffer(out));
    uint32_t zero = 0;
    char ack;
    asio::write(c.st, asio::buffer(&zero, 4));
    asio::read(c.st, asio::buffer(&ack, 1));
    state.SetBytesProcessed(state.iterations() * (int64_t)(out.size() - 4));
}
BENCHMARK(BM_raw_tls_stream_64k)->UseRealTime();

// Both namespaces, the link, the certificate and the two servers; then this process moves to
// the client side.
bool set_up()
{
    if (geteuid() != 0) {
        fprintf(stderr, "smart_bench needs root (network namespaces)\n");
        return false;
    }
    char tmpl[] = "/tmp/smart-bench-XXXXXX";
    g_dir = mkdtemp(tmpl);
    std::string script = std::string(PELOR_BENCH_SOURCE_DIR) + "/tests/support/make-test-ca.sh";
    if (run_argv({"sh", script, g_dir, "", "IP:10.99.0.1"}) != 0)
        return false;
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int ready[2];
    if (pipe(ready) != 0)
        return false;
    pid_t holder = fork();
    if (holder == 0) {
        char ok = unshare(CLONE_NEWNET) == 0;
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    g_children.push_back(holder);
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1 || !ok)
        return false;
    std::string ns = "/proc/" + std::to_string(holder) + "/ns/net";
    if (run_argv({"ip", "link", "add", "bsmart-srv", "type", "veth", "peer", "name", "bsmart-dev", "netns",
                  std::to_string(holder)}) != 0 ||
        run_argv({"ip", "addr", "add", "10.99.0.1/24", "dev", "bsmart-srv"}) != 0 ||
        run_argv({"ip", "link", "set", "bsmart-srv", "up"}) != 0 ||
        run_argv({"nsenter", "--net=" + ns, "ip", "addr", "add", "10.99.0.2/24", "dev", "bsmart-dev"}) != 0 ||
        run_argv({"nsenter", "--net=" + ns, "ip", "link", "set", "bsmart-dev", "up"}) != 0)
        return false;

    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain_file(g_dir + "/server.pem");
    ctx.use_private_key_file(g_dir + "/server.key", asio::ssl::context::pem);
    int smart_l = listen_on(smart_port), raw_l = listen_on(raw_port);
    if (smart_l < 0 || raw_l < 0)
        return false;
    pid_t a = fork();
    if (a == 0)
        smart_server(smart_l, ctx);
    pid_t b = fork();
    if (b == 0)
        raw_server(raw_l, ctx);
    g_children.push_back(a);
    g_children.push_back(b);
    close(smart_l);
    close(raw_l);

    int fd = open(ns.c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
        return false;
    close(fd);
    setenv("SSL_CERT_FILE", (g_dir + "/ca.pem").c_str(), 1);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    MAVO::log.set_level(PELOR_LOG_WARN);
    benchmark::Initialize(&argc, argv);
    int rc = 0;
    if (set_up())
        benchmark::RunSpecifiedBenchmarks();
    else
        rc = 1;
    for (pid_t p : g_children)
        kill(p, SIGKILL);
    for (pid_t p : g_children)
        waitpid(p, nullptr, 0);
    if (!g_dir.empty())
        run_argv({"rm", "-rf", g_dir});
    return rc;
}
