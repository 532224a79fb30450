// "hello" over the cluster master's real command socket while 1000 registered nodes (each from
// its own 127.x address) send a "server_update" of about 1 KB every 10 s, spread evenly (one
// every 10 ms), against the same cluster master with no node at all. Each run asks "hello"
// every 5 ms for 10 s (a whole report cycle); the counters p50_us and p99_us are the answer's
// latency in microseconds, from the write of the command to its final 0x03.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster-master_settings.h"
#include "../tests/cluster-master/test_node.h"
#include "cm.h"
#include "mavo/debug.h"
#include "mavo/pubaddr.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int node_count = 1000;
constexpr int cm_port = 48597;
constexpr auto report_period = std::chrono::seconds(10);
constexpr auto hello_period = std::chrono::milliseconds(5);
constexpr int hello_samples = 2000;  // 10 s
const char* const socket_path = "/var/run/mavo/hello-bench-socket";

void setup_process()
{
    cm_bench::write_settings();
    // Two descriptors per node link in this process.
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

std::string source(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250); }

std::string report()
{
    std::string body = "mavo_cmd: server_update\nmax_sessions: 10\nresource_tags: \nloadavg: 0.52\nmem_util: 41\n"
                       "cpu_util: 12\nnum_cpus: 32\nmem_total: 263842816\nmem_free: 155661824\nsessions: 7\n";
    body += "net_info: " + std::string(1024 - body.size() - 12, 'n') + "\n";
    return body;
}

struct Cluster_master {
    asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    asio::executor_work_guard<asio::io_context::executor_type> guard{main_ios.get_executor()};
    std::string addr = "127.0.0.1";
    std::unique_ptr<Cm> cm;
    std::unique_ptr<Tcp_server> nodes;
    std::unique_ptr<Unix_socket_server> commands;
    std::vector<std::thread> threads;

    Cluster_master()
    {
        MAVO::log.set_level(PELOR_LOG_WARN);
        unlink(socket_path);
        // The reporters' 127.x sources are admitted nodes; this process stands for the local node
        // service (it serves the service's socket and holds the local node's link).
        setenv("MAVOCMD_ADMITTED_NODES", "127.0.0.0/8", 1);
        if (cm_test::serve_unix(MAVO::Svc::get_socket(0)) < 0)
            abort();
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        nodes = std::make_unique<Tcp_server>(*cm, tcp_ios, "127.0.0.1", std::to_string(cm_port));
        cm->set_node_server(nodes.get());
        commands = std::make_unique<Unix_socket_server>(*cm, unix_ios, socket_path);
        cm->set_cmd_server(commands.get());
        // As mavocmd runs them: worker threads for each server, one main thread.
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([this] { tcp_ios.run(); });
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { unix_ios.run(); });
        threads.emplace_back([this] { main_ios.run(); });
    }
};

Cluster_master& cluster_master()
{
    static Cluster_master* cm = new Cluster_master;  // lives until the process ends
    return *cm;
}

// The registered nodes and the thread that sends their reports on schedule; the local node
// (from loopback, with the management address) takes the events they cause, read and dropped.
struct Reporters {
    std::unique_ptr<cm_test::Test_node> local;
    std::vector<std::unique_ptr<cm_test::Test_node>> links;
    std::atomic<bool> stop{false};
    std::thread sender, local_reader;

    Reporters()
    {
        local = std::make_unique<cm_test::Test_node>("127.0.0.1", "127.0.0.1", cm_port);
        if (!local->send(cm_test::Test_node::new_server("127.0.0.1", "local")) || !local->recv_cmd("send_desktop_status"))
            abort();
        local_reader = std::thread([this] {
            while (!stop)
                local->recv(std::chrono::milliseconds(200));
        });
        for (int i = 0; i < node_count; ++i) {
            auto n = std::make_unique<cm_test::Test_node>(source(i), "127.0.0.1", cm_port);
            if (!n->send(cm_test::Test_node::new_server(source(i), "u" + std::to_string(i))) ||
                !n->recv_cmd("send_desktop_status"))
                abort();
            links.push_back(std::move(n));
        }
        sender = std::thread([this] {
            std::string frame = cm_test::Test_node::frame(report());
            auto step = std::chrono::duration_cast<Clock::duration>(report_period) / node_count;
            auto next = Clock::now();
            for (size_t k = 0; !stop; ++k) {
                next += step;
                std::this_thread::sleep_until(next);
                if (!links[k % links.size()]->write_raw(frame))
                    abort();
            }
        });
    }
    ~Reporters()
    {
        stop = true;
        sender.join();
        local_reader.join();
    }
};

// One "hello" on an open command connection: the answer's latency in microseconds.
double ask_hello(int fd)
{
    char buf[8192];
    auto t0 = Clock::now();
    if (write(fd, "hello", 5) != 5)
        abort();
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            abort();
        if (buf[n - 1] == '\x03')
            break;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void run_hello(benchmark::State& state)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", socket_path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        abort();
    std::vector<double> samples;
    auto next = Clock::now();
    for (auto _ : state) {
        next += hello_period;
        std::this_thread::sleep_until(next);
        double us = ask_hello(fd);
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    close(fd);
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

void BM_HelloIdle(benchmark::State& state)
{
    cluster_master();
    run_hello(state);
}

void BM_HelloWith1000ReportingNodes(benchmark::State& state)
{
    cluster_master();
    static Reporters* reporters = new Reporters;  // the nodes stay for the rest of the process
    (void)reporters;
    run_hello(state);
}

// Idle first: the nodes, once registered, stay.
BENCHMARK(BM_HelloIdle)->Iterations(hello_samples)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HelloWith1000ReportingNodes)->Iterations(hello_samples)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    setup_process();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The cluster master's threads still run: static destructors would take the log from
    // under them.
    fflush(nullptr);
    _exit(0);
}
