// The cluster master's connection layer and command path, in this process:
//   - "hello" round trips on the text-command socket (reader thread -> main thread -> writer),
//     with 1 and 16 clients, against an echo server that answers each unix-socket read with
//     the same bytes and 0x03 (rate; p50 and p99 latency per client thread, averaged);
//   - the accept rate of 5000 node-link connections held open, against a bare blocking accept
//     loop on the same port.
// The servers, sessions, Cm and the io contexts with their worker threads (4 each, the
// default pool size, and for the round trips also 1) are the real ones; the role check and the
// periodic work are left out.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster-master_settings.h"
#include "cm.h"
#include "mavo/debug.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int pool_threads = 4;
constexpr int node_port = 48599;
constexpr int link_count = 5000;

std::string g_dir;

void setup_process()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    struct rlimit rl {
        20480, 20480
    };
    setrlimit(RLIMIT_NOFILE, &rl);
    // The accept benchmark's 5000 links all come from the loopback: no bound per source.
    setenv("MAVOCMD_CONNECTIONS_PER_ADDRESS", "0", 1);
    signal(SIGPIPE, SIG_IGN);
    char templ[] = "/tmp/cm-bench-XXXXXX";
    if (!mkdtemp(templ))
        abort();
    g_dir = templ;
    MAVO::log.set_level(PELOR_LOG_WARN);
    // The node settings naming the service account of the sandbox that scripts/bench runs the
    // benchmarks in, and empty cluster and console-global settings.
    cm_bench::write_settings();
}

int unix_connect(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        abort();
    return fd;
}

// One role period's worth of the command side: Cm on its own main thread and the command
// server on its worker pool.
struct Command_side {
    asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    asio::executor_work_guard<asio::io_context::executor_type> guard{main_ios.get_executor()};
    std::string addr = "127.0.0.1";
    std::string path;
    std::unique_ptr<Cm> cm;
    std::unique_ptr<Unix_socket_server> server;
    std::vector<std::thread> threads;

    explicit Command_side(int workers) : path(g_dir + "/mavocmd-socket." + std::to_string(workers))
    {
        unlink(path.c_str());
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        server = std::make_unique<Unix_socket_server>(*cm, unix_ios, path);
        cm->set_cmd_server(server.get());
        for (int i = 0; i < workers; ++i)
            threads.emplace_back([this] { unix_ios.run(); });
        threads.emplace_back([this] { main_ios.run(); });
    }
};

// One per worker-pool size; they live until the process ends.
Command_side& command_side(int pool = pool_threads)
{
    setup_process();
    static std::mutex m;
    static std::map<int, Command_side*> sides;
    std::lock_guard<std::mutex> g(m);
    Command_side*& side = sides[pool];
    if (!side)
        side = new Command_side(pool);
    return *side;
}

// The peer: a thread per connection that answers each read with its bytes and 0x03.
std::string echo_path()
{
    static std::string path;
    if (!path.empty())
        return path;
    setup_process();
    path = g_dir + "/echo-socket";
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 64) != 0)
        abort();
    std::thread([lfd] {
        for (;;) {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::thread([fd] {
                char buf[8193];
                ssize_t n;
                while ((n = read(fd, buf, 8192)) > 0) {
                    buf[n] = '\x03';
                    if (write(fd, buf, size_t(n) + 1) != n + 1)
                        break;
                }
                close(fd);
            }).detach();
        }
    }).detach();
    return path;
}

bool round_trip(int fd, const char* command, size_t len)
{
    if (write(fd, command, len) != ssize_t(len))
        return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            return false;
        if (buf[n - 1] == '\x03')
            return true;
    }
}

void run_round_trips(benchmark::State& state, const std::string& path)
{
    int fd = unix_connect(path);
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!round_trip(fd, "hello", 5)) {
            state.SkipWithError("round trip failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    close(fd);
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
        state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    }
    state.counters["cmds_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CmdHello(benchmark::State& state) { run_round_trips(state, command_side(int(state.range(0))).path); }
void BM_EchoHello(benchmark::State& state) { run_round_trips(state, echo_path()); }

// The command alone, on this thread: splitting, lookup and the answer text.
void BM_CmdParserHello(benchmark::State& state)
{
    Command_side& side = command_side();
    Unix_socket_ptr_t conn = side.cm->new_unix_socket_messenger(*side.server, 9999, side.unix_ios);
    for (auto _ : state) {
        std::ostringstream out;
        side.cm->cmd_parser("hello", *conn, out);
        benchmark::DoNotOptimize(out.str());
    }
}

// Argument: the size of the unix socket worker pool (4 is the default of the setting).
BENCHMARK(BM_CmdHello)->ArgName("pool")->Arg(4)->Arg(1)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_CmdParserHello);
BENCHMARK(BM_EchoHello)->Threads(1)->Threads(16)->UseRealTime();

int tcp_connect()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(node_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        abort();
    return fd;
}

// Closes with a reset, so that the client ports do not wait in TIME_WAIT between rounds.
void abort_close(int fd)
{
    struct linger l {
        1, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

// Connects link_count clients; returns their descriptors once `accepted` says all are in.
std::vector<int> connect_all(const std::function<size_t()>& accepted)
{
    std::vector<int> fds;
    fds.reserve(link_count);
    for (int i = 0; i < link_count; ++i)
        fds.push_back(tcp_connect());
    while (accepted() < size_t(link_count))
        std::this_thread::yield();
    return fds;
}

void BM_NodeLinkAccept5000(benchmark::State& state)
{
    setup_process();
    for (auto _ : state) {
        asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
        std::string addr = "127.0.0.1";
        Cm cm(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        auto server = std::make_unique<Tcp_server>(cm, tcp_ios, addr, std::to_string(node_port));
        std::vector<std::thread> threads;
        for (int i = 0; i < pool_threads; ++i)
            threads.emplace_back([&] { tcp_ios.run(); });
        auto t0 = Clock::now();
        std::vector<int> fds = connect_all([&] { return server->session_count(); });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        for (int fd : fds)
            abort_close(fd);
        tcp_ios.stop();
        for (auto& t : threads)
            t.join();
        server.reset();
    }
    state.counters["accepts_per_s"] =
        benchmark::Counter(double(link_count) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareAccept5000(benchmark::State& state)
{
    setup_process();
    for (auto _ : state) {
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(node_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 4096) != 0)
            abort();
        std::atomic<size_t> accepted{0};
        std::vector<int> held;
        std::thread acceptor([&] {
            while (held.size() < size_t(link_count)) {
                int fd = accept(lfd, nullptr, nullptr);
                if (fd >= 0) {
                    held.push_back(fd);
                    accepted.store(held.size());
                }
            }
        });
        auto t0 = Clock::now();
        std::vector<int> fds = connect_all([&] { return accepted.load(); });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        acceptor.join();
        for (int fd : fds)
            abort_close(fd);
        for (int fd : held)
            close(fd);
        close(lfd);
    }
    state.counters["accepts_per_s"] =
        benchmark::Counter(double(link_count) * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_NodeLinkAccept5000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAccept5000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
