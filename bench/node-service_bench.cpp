// The node service's request server against an echo server with the same framing and
// scrambling: ping round trips with 1, 32 and 200 concurrent clients (rate, p50/p99 latency),
// and 500 clients connecting at once.
//
// Both servers run in this process on sockets in a private temporary directory; the node
// service's loop (poll, read, parse, dispatch through the request table, reply) is the real
// one, only its periodic jobs are left out.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mavo/debug.h"
#include "mavo/pelorprod.h"
#include "mavo/unix.h"
#include "svc.h"

namespace {

std::string g_dir;
std::string svc_path, echo_path;
pelorprod_key_t svc_key = 0, echo_key = 0;

void raise_fd_limit()
{
    struct rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
}

int listen_on(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 4) != 0)
        abort();
    return fd;
}

// The peer: a poll loop that answers every framed message with its own body.
void echo_server(int lfd)
{
    std::vector<int> clients;
    for (;;) {
        std::vector<pollfd> p;
        p.push_back({lfd, POLLIN, 0});
        for (int c : clients)
            p.push_back({c, POLLIN, 0});
        if (poll(p.data(), p.size(), 1000) <= 0)
            continue;
        if (p[0].revents) {
            int c = accept(lfd, nullptr, nullptr);
            if (c >= 0) {
                pelor_unix_setnb(c, 1);
                clients.push_back(c);
            }
        }
        for (size_t i = 1; i < p.size(); ++i) {
            if (!p[i].revents)
                continue;
            std::string body;
            int fd = p[i].fd;
            if (MAVO::Svc::recv_msg(fd, echo_key, body, 250) < 0 || MAVO::Svc::send_msg(fd, echo_key, body, 250) < 0) {
                close(fd);
                clients.erase(std::find(clients.begin(), clients.end(), fd));
            }
        }
    }
}

Svc* g_svc = nullptr;

void start_servers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        raise_fd_limit();
        MAVO::log.set_level(PELOR_LOG_DISABLED);
        char templ[] = "/tmp/pelor-svc-bench-XXXXXX";
        g_dir = mkdtemp(templ);
        svc_path = g_dir + "/svc.sock";
        echo_path = g_dir + "/echo.sock";
        int sfd = listen_on(svc_path);
        int efd = listen_on(echo_path);
        svc_key = MAVO::Svc::make_key(svc_path);
        echo_key = MAVO::Svc::make_key(echo_path);
        g_svc = new Svc(1, 0, true);
        g_svc->mfd = sfd;
        pelor_unix_setnb(sfd, 1);
        g_svc->m_key = svc_key;
        g_svc->max_fds = 4096;
        std::thread([] {
            for (;;)
                g_svc->poll_and_dispatch(1000);
        }).detach();
        std::thread(echo_server, efd).detach();
    });
}

int connect_to(const std::string& path)
{
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        if (connect(fd, (sockaddr*)&a, sizeof(a)) == 0)
            return fd;
        close(fd);
        usleep(100);
    }
}

bool round_trip(int fd, pelorprod_key_t key, const std::string& text)
{
    std::string body;
    return MAVO::Svc::send_msg(fd, key, text, 1000) == 0 && MAVO::Svc::recv_msg(fd, key, body, 5000) == 0;
}

const std::string ping = "mavo_cmd: ping\ndbg.log_level: dbg\nseq: 12345\n";

void ping_bench(benchmark::State& state, bool echo)
{
    start_servers();
    const std::string& path = echo ? echo_path : svc_path;
    pelorprod_key_t key = echo ? echo_key : svc_key;
    int fd = connect_to(path);
    std::vector<double> lat;
    lat.reserve(1 << 16);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!round_trip(fd, key, ping)) {
            state.SkipWithError("round trip failed");
            break;
        }
        lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    if (!echo) {
        std::string bye = "mavo_cmd: set_peer_status\ndisconnecting: true\n";
        MAVO::Svc::send_msg(fd, key, bye, 1000);
    }
    close(fd);
    if (!lat.empty()) {
        std::sort(lat.begin(), lat.end());
        state.counters["p50_us"] = benchmark::Counter(lat[lat.size() / 2], benchmark::Counter::kAvgThreads);
        state.counters["p99_us"] = benchmark::Counter(lat[lat.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    }
    state.counters["rt_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SvcPing(benchmark::State& state) { ping_bench(state, false); }
void BM_EchoPing(benchmark::State& state) { ping_bench(state, true); }

BENCHMARK(BM_SvcPing)->Threads(1)->Threads(32)->Threads(200)->UseRealTime();
BENCHMARK(BM_EchoPing)->Threads(1)->Threads(32)->Threads(200)->UseRealTime();

// 500 clients connect at once and each sends one ping: the time until every one is answered.
void BM_SvcBurst500(benchmark::State& state)
{
    start_servers();
    for (auto _ : state) {
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        auto t0 = std::chrono::steady_clock::now();
        std::vector<int> fds(500, -1);
        for (int i = 0; i < 500; ++i)
            threads.emplace_back([&, i] {
                fds[size_t(i)] = connect_to(svc_path);
                if (round_trip(fds[size_t(i)], svc_key, ping))
                    ++ok;
            });
        for (auto& t : threads)
            t.join();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        state.counters["served"] = ok.load();
        state.counters["all_served_s"] = secs;
        for (int fd : fds) {
            MAVO::Svc::send_msg(fd, svc_key, "mavo_cmd: set_peer_status\ndisconnecting: true\n", 1000);
            close(fd);
        }
    }
}

BENCHMARK(BM_SvcBurst500)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
