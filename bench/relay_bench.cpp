// The broker's relay on loopback against socat relaying the same stream and against a direct
// connection, in the same run: one 4 GiB stream from the desktop's port to the viewer, 8
// parallel streams of 512 MiB each, and the 1-byte round trip (p50, p99). The client-side relay
// mavompc-client in the same run: one 1 GiB stream through its USB path (straight to the
// endpoint) against socat, and through its display path and the broker against the broker alone
// and a direct connection.
//
// The real mavompcd and mavompc-client run as children (as root, inside the sandbox of
// scripts/bench, so the broker can hold its standard port, which the client's display path
// always uses); a small
// node service in this process answers its requests with the library's frame codec: the
// referral keeps the desktop here, the run record names this process's endpoint as the VNC
// port, and the desktop is reported running, so each viewer goes straight to the relay.
//
// The client's display path adds a hop the broker alone does not have, and the client's rules
// take every byte through its own memory. So the same path is also timed through a plain
// copying relay in the client's place (its own process: one read of at most 64 KiB into one
// buffer, sent on whole before the next read, the same header to the broker): the floor of a
// hop that copies, beside the broker alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/unix.h"
#include "mavo/vuser.h"
#include "ratio_line.h"

namespace {

constexpr int kBrokerPort = 48622;
constexpr int kSocatPort = 47607;
constexpr int kClientDisplayPort = 47608;
constexpr int kClientUsbPort = 47609;
constexpr int kCopyRelayPort = 47610;
int g_endpoint_port = 0;
std::string g_ticket;
pid_t g_broker = -1, g_socat = -1, g_client = -1, g_copy_relay = -1;
enum Mode { DIRECT, BROKER, SOCAT, CLIENT_DISPLAY, CLIENT_USB, COPY_RELAY };
const char* const mode_names[] = {"direct",           "mavompcd", "socat", "mavompc-client display", "mavompc-client usb",
                                  "copy relay + mavompcd"};

int listen_tcp(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || listen(s, 64) < 0)
        abort();
    socklen_t len = sizeof(sa);
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    g_endpoint_port = g_endpoint_port ? g_endpoint_port : ntohs(sa.sin_port);
    return s;
}

int connect_tcp(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return s;
}

// What the endpoint does with each accepted connection: the first byte says ("S" + 8 bytes
// of length: send that many bytes; "E": echo every byte).
void endpoint_conn(int c)
{
    char cmd;
    if (recv(c, &cmd, 1, MSG_WAITALL) != 1) {
        close(c);
        return;
    }
    if (cmd == 'S') {
        uint64_t n = 0;
        recv(c, &n, sizeof(n), MSG_WAITALL);
        std::vector<char> buf(1 << 16, 'x');
        while (n > 0) {
            ssize_t w = send(c, buf.data(), std::min<uint64_t>(n, buf.size()), MSG_NOSIGNAL);
            if (w <= 0)
                break;
            n -= uint64_t(w);
        }
    } else {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        char b;
        while (recv(c, &b, 1, 0) == 1 && send(c, &b, 1, MSG_NOSIGNAL) == 1) {
        }
    }
    close(c);
}

void endpoint_server(int l)
{
    for (;;) {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        std::thread(endpoint_conn, c).detach();
    }
}

// The broker's version 2 header for the benchmark's desktop.
std::string broker_header()
{
    std::string text = "protocol: VNC\nusername: tina\ndesktop: win7\nticket: " + g_ticket + "\n";
    std::string h = "MAVOmp2";
    h += char(text.size() >> 8);
    h += char(text.size() & 0xff);
    return h + text;
}

bool send_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// The copying relay, in a child forked from this threaded process: system calls and memory
// prepared before the fork only.
[[noreturn]] void copy_relay(int listener, const std::string& header)
{
    static char buf[1 << 16];
    for (;;) {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(kBrokerPort));
        int one = 1;
        setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (connect(b, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && send_all(b, header.data(), header.size())) {
            for (bool open = true; open;) {
                pollfd p[2] = {{c, POLLIN, 0}, {b, POLLIN, 0}};
                if (poll(p, 2, -1) < 0)
                    break;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!p[i].revents)
                        continue;
                    ssize_t r = recv(p[i].fd, buf, sizeof(buf), 0);
                    open = r > 0 && send_all(p[1 - i].fd, buf, size_t(r));
                }
            }
        }
        close(b);
        close(c);
    }
}

// The node service of the benchmark.
void node_service(const std::string& path)
{
    unlink(path.c_str());
    int l = pelor_unix_create(path);
    chmod(path.c_str(), 01777);
    pelorprod_key_t key = MAVO::Svc::make_key(path);
    std::vector<int> conns;
    for (;;) {
        std::vector<pollfd> p{{l, POLLIN, 0}};
        for (int c : conns)
            p.push_back({c, POLLIN, 0});
        if (poll(p.data(), p.size(), 1000) <= 0)
            continue;
        if (p[0].revents)
            conns.push_back(pelor_unix_accept(l));
        for (size_t i = 1; i < p.size(); ++i) {
            if (!p[i].revents)
                continue;
            int c = p[i].fd;
            std::string body;
            if (MAVO::Svc::recv_msg(c, key, body, 1000) < 0) {
                close(c);
                conns.erase(std::find(conns.begin(), conns.end(), c));
                continue;
            }
            MAVO::Util::Map req;
            req.parse(body, '0');
            std::string cmd = req["mavo_cmd"];
            std::string out = body;
            if (cmd == "set_peer_status")
                out += "pid: " + std::to_string(getpid()) + "\n";
            if (cmd == "query_sessions")
                out += "__SPLIT__0\nsid: 1\nusername: tina\ndesktop: win7\nr_pid: " + std::to_string(getpid()) +
                       "\nflags: 6\nvnc_port: " + std::to_string(g_endpoint_port) + "\n";
            if (req.as_bool("rsvp") || cmd == "set_peer_status" || cmd == "query_sessions")
                MAVO::Svc::send_msg(c, key, out, 1000);
        }
    }
}

void stop_children()
{
    for (pid_t* p : {&g_broker, &g_socat, &g_client, &g_copy_relay})
        if (*p > 0) {
            kill(*p, SIGTERM);
            waitpid(*p, nullptr, 0);
            *p = -1;
        }
}

void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    MAVO::log.set_level(PELOR_LOG_ERR);
    mkdir("/var/lib/mavo", 0755);
    {
        std::ofstream node("/var/lib/mavo/settings.node");
        node << "PELOR_MC_USER=\"marun-mavo\"\n";
    }
    int l = listen_tcp(0);
    std::thread(endpoint_server, l).detach();
    std::thread(node_service, std::string("/var/run/mavo/pelorprod-socket")).detach();
    MAVO::Mc_user& mc = MAVO::Mc_user::get();
    MAVO::mkdir_p(mc.home() + "/mavo-orgs", nullptr);
    MAVO::Env::set_multi_tenant_separation(true);
    MAVO::Composite_user owner("tina", false);
    MAVO::Session desk(owner, "win7", false);
    MAVO::mkdir_p(desk.dir(), &mc);
    {
        std::ofstream info(desk.dir() + "/.session-info");
        info << "PELOR_SI_TYPE=\"1420\"\nPELOR_STORAGE_LOCATION=\"" << mc.home() << "\"\n";
    }
    if (system(("chown -R marun-mavo: " + mc.home()).c_str()) != 0)
        abort();
    desk.set_ticket(g_ticket);
    // The ticket stays valid for the whole run.
    setenv("PELOR_TICKET_EXPIRATION", "100000", 1);
    while (pelor_unix_connect("/var/run/mavo/pelorprod-socket", true) != 0)
        usleep(10000);
    g_broker = fork();
    if (g_broker == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        setenv("PELOR_DBG_MOD_ALL", "ERR", 1);
        execl(PELOR_BINARY_DIR "/src/relay/mavompcd", "mavompcd", "-noredirect", (char*)nullptr);
        _exit(79);
    }
    g_socat = fork();
    if (g_socat == 0) {
        std::string listen = "TCP-LISTEN:" + std::to_string(kSocatPort) + ",bind=127.0.0.1,reuseaddr,fork";
        std::string target = "TCP:127.0.0.1:" + std::to_string(g_endpoint_port);
        execlp("socat", "socat", listen.c_str(), target.c_str(), (char*)nullptr);
        _exit(79);
    }
    g_client = fork();
    if (g_client == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        setenv("PELOR_DBG_MOD_ALL", "ERR", 1);
        std::string display = std::to_string(kClientDisplayPort), usb = std::to_string(kClientUsbPort),
                    endpoint = std::to_string(g_endpoint_port);
        execl(PELOR_BINARY_DIR "/src/relay/mavompc-client", "mavompc-client", "-P", "5", "-u", "tina", "-c", "win7",
              "-w", g_ticket.c_str(), "-p", display.c_str(), "--usbport", usb.c_str(), "-q", endpoint.c_str(),
              (char*)nullptr);
        _exit(79);
    }
    const std::string header = broker_header();
    int copy_listener = listen_tcp(kCopyRelayPort);
    g_copy_relay = fork();
    if (g_copy_relay == 0)
        copy_relay(copy_listener, header);
    close(copy_listener);
    // A probe of the client's display port would open a broker connection: the USB port is probed.
    for (int port : {kBrokerPort, kSocatPort, kClientUsbPort}) {
        int s;
        while ((s = connect_tcp(port)) < 0)
            usleep(10000);
        close(s);
    }
    atexit(stop_children);
}

// A connection to the endpoint through the mode's path, ready for the endpoint's command.
int open_stream(Mode mode)
{
    if (mode == DIRECT)
        return connect_tcp(g_endpoint_port);
    if (mode == SOCAT)
        return connect_tcp(kSocatPort);
    if (mode == CLIENT_USB)
        return connect_tcp(kClientUsbPort);
    if (mode == CLIENT_DISPLAY)
        return connect_tcp(kClientDisplayPort);
    if (mode == COPY_RELAY)
        return connect_tcp(kCopyRelayPort);
    int s = connect_tcp(kBrokerPort);
    const std::string h = broker_header();
    send(s, h.data(), h.size(), MSG_NOSIGNAL);
    return s;
}

uint64_t pull(Mode mode, uint64_t bytes)
{
    int s = open_stream(mode);
    std::string cmd = "S";
    cmd.append(reinterpret_cast<const char*>(&bytes), sizeof(bytes));
    send(s, cmd.data(), cmd.size(), MSG_NOSIGNAL);
    std::vector<char> buf(1 << 16);
    uint64_t got = 0;
    while (got < bytes) {
        ssize_t r = recv(s, buf.data(), buf.size(), 0);
        if (r <= 0)
            break;
        got += uint64_t(r);
    }
    close(s);
    return got;
}

// Seconds of the 1 GiB single streams by path, every repetition; the closing ratio is of medians.
std::map<int, std::vector<double>> g_gib_stream_s;

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_Stream(benchmark::State& state)
{
    setup();
    Mode mode = Mode(state.range(0));
    int streams = int(state.range(1));
    uint64_t each = (uint64_t(state.range(2)) << 30) / uint64_t(streams);
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::vector<std::thread> t;
        std::atomic<uint64_t> total{0};
        for (int i = 0; i < streams; ++i)
            t.emplace_back([&] { total += pull(mode, each); });
        for (auto& th : t)
            th.join();
        if (total != each * uint64_t(streams))
            state.SkipWithError("short stream");
    }
    if (streams == 1 && state.range(2) == 1 && state.iterations() > 0)
        g_gib_stream_s[mode].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                                       double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(each) * streams);
    state.SetLabel(mode_names[mode]);
}
// Arguments: the path, the number of parallel streams, GiB in all.
BENCHMARK(BM_Stream)
    ->ArgsProduct({{DIRECT, BROKER, SOCAT}, {1, 8}, {4}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// A copying hop's time depends on whether the scheduler puts it on the CPU of the reader it
// wakes (then the two take turns, about twice as long): one run of each path made the ratio
// swing between 1x and 4x, so the ratios are of the medians of five.
BENCHMARK(BM_Stream)
    ->ArgsProduct({{DIRECT, SOCAT, CLIENT_USB, BROKER, CLIENT_DISPLAY, COPY_RELAY}, {1}, {1}})
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RoundTrip(benchmark::State& state)
{
    setup();
    Mode mode = Mode(state.range(0));
    int s = open_stream(mode);
    send(s, "E", 1, MSG_NOSIGNAL);
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        char b = 'p';
        send(s, &b, 1, MSG_NOSIGNAL);
        if (recv(s, &b, 1, MSG_WAITALL) != 1) {
            state.SkipWithError("round trip failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    close(s);
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
    }
    state.SetLabel(mode_names[mode]);
}
BENCHMARK(BM_RoundTrip)->Arg(DIRECT)->Arg(BROKER)->Arg(SOCAT)->Iterations(20000)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    auto display = g_gib_stream_s.find(CLIENT_DISPLAY), broker = g_gib_stream_s.find(BROKER),
         copying = g_gib_stream_s.find(COPY_RELAY);
    if (display != g_gib_stream_s.end() && broker != g_gib_stream_s.end())
        bench_ratio::print("client display path + broker, 1 GiB", "the broker alone", median_of(display->second) / median_of(broker->second),
                           "<= 1.5");
    if (display != g_gib_stream_s.end() && copying != g_gib_stream_s.end())
        bench_ratio::print("client display path + broker, 1 GiB", "a plain copying relay + the broker",
                           median_of(display->second) / median_of(copying->second), "<= 1.1");
    benchmark::Shutdown();
    return 0;
}
