// The node service's request server against an echo server with the same framing and
// scrambling: ping round trips with 1, 32 and 200 concurrent clients (rate, p50/p99 latency),
// and 500 clients connecting at once. Beside it: one host-statistics sample against a script
// running the same programs bare (stats_peer.sh), and the all-desktops report against one frame
// of the same bytes and against its floor (the same records composed from their values by the
// simplest code, sent in one frame).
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
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/pelorprod.h"
#include "mavo/text_out.h"
#include "mavo/unix.h"
#include "ratio_line.h"
#include "run_medians.h"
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

// --- Host statistics and the all-desktops report. ---

// The node settings name the service account. Written only inside the test sandbox (its host
// name is "pelor-test" and /var/lib/mavo a private tmpfs), never on the machine itself.
bool name_the_service_account()
{
    const char* path = "/var/lib/mavo/settings.node";
    if (access(path, R_OK) == 0)
        return true;
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0 || std::string(host) != "pelor-test")
        return false;
    std::ofstream(path) << "PELOR_MC_USER=marun-mavo\n";
    return access(path, R_OK) == 0;
}

// One host-statistics sample as the heartbeat takes it, against stats_peer.sh running the same
// programs and reading the same files bare. The log is quiet (ERR): the node logs every child
// it starts at NOTE, which is not the sampler's work.
void BM_StatsCompute(benchmark::State& state)
{
    if (!name_the_service_account()) {
        state.SkipWithError("no node settings: run it in the test sandbox (scripts/bench does)");
        return;
    }
    MAVO::log.set_level(PELOR_LOG_ERR);
    Stats::sessions_t none;
    for (auto _ : state) {
        Stats s(svc_cpu_count(), none);
        s.compute();
        std::ostringstream out;
        s.serialize(out);
        benchmark::DoNotOptimize(out.str());
    }
}
BENCHMARK(BM_StatsCompute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatsPeerScript(benchmark::State& state)
{
    // __FILE__ may be relative to the build tree; the source tree is known for certain.
    const std::string script = std::string(PELOR_BENCH_SOURCE_DIR) + "/bench/stats_peer.sh";
    for (auto _ : state) {
        std::string out;
        if (run_capture({"/bin/sh", script}, out) != 0)
            state.SkipWithError("peer script failed");
    }
}
BENCHMARK(BM_StatsPeerScript)->Unit(benchmark::kMillisecond)->UseRealTime();

// Running desktops with realistic records (the report golden of the desktop model), at each
// size given on the command line (default 48 100 480 1000 4800 10000): "send_desktop_status"
// composes and sends them all, against one frame of the same bytes. At the end, the ratio at
// each size and the growth exponent of each from one size to the next and over the whole range.
struct Report_fixture {
    std::map<int, MAVO::Session_records::State> sessions;
    int sp[2] = {-1, -1};
    std::thread drain;
    explicit Report_fixture(int desktops)
    {
        const std::string path = std::string(PELOR_BENCH_SOURCE_DIR) + "/tests/data/desktop/report_to_cm.txt";
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::string record = text.str();
        if (record.rfind("__SPLIT__0\n", 0) == 0)
            record.erase(0, 11);
        MAVO::Util::Map map;
        map.parse(record, '1');
        for (int i = 0; i < desktops; ++i) {
            MAVO::Session_records::State& s = sessions[100 + i];
            s.init(1000 + i, i);
            s.run() = MAVO::Session_records::Monitor_state(map);
            s.run().desktop += std::to_string(i);
        }
        socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
        drain = std::thread([this] {
            std::vector<char> buf(1 << 20);
            while (read(sp[1], buf.data(), buf.size()) > 0) {
            }
        });
    }
    ~Report_fixture()
    {
        close(sp[0]);
        drain.join();
        close(sp[1]);
    }
};

// Seconds per report at each size, of the node service and of its peers: the median of the runs
// the library reports (every repetition).
std::map<int, bench_runs::Runs> g_report_runs, g_same_bytes_runs, g_floor_runs;
std::map<int, double> g_report_s, g_same_bytes_s, g_floor_s;

void record_time(benchmark::State& state, std::map<int, bench_runs::Runs>& into, double seconds)
{
    into[int(state.range(0))].add(int64_t(state.iterations()), seconds);
}

std::map<int, double> medians(const std::map<int, bench_runs::Runs>& runs)
{
    std::map<int, double> out;
    for (auto& r : runs)
        if (!r.second.empty())
            out[r.first] = r.second.median();
    return out;
}

void BM_AllDesktopsReport(benchmark::State& state)
{
    if (!name_the_service_account()) {
        state.SkipWithError("no node settings: run it in the test sandbox (scripts/bench does)");
        return;
    }
    MAVO::log.set_level(PELOR_LOG_ERR);
    Report_fixture f(int(state.range(0)));
    Svc svc(1, 0, false);
    svc.sessions = f.sessions;
    svc.cm_fd = f.sp[0];
    // One report untimed, as in the floor: neither times the first growth of its buffer.
    svc.send_desktop_status(0, MAVO::Util::Map());
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        svc.send_desktop_status(0, MAVO::Util::Map());
    record_time(state, g_report_runs,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    svc.cm_fd = -1;
}

// Where the report's time goes: the records composed by the desktop model, nothing sent.
void BM_AllDesktopsComposeOnly(benchmark::State& state)
{
    MAVO::log.set_level(PELOR_LOG_ERR);
    Report_fixture f(int(state.range(0)));
    std::string all;
    for (auto _ : state) {
        all.clear();
        MAVO::Text_out out(all);
        for (auto& s : f.sessions) {
            s.second.update_cpu_usage();
            s.second.report_to_cm(out);
        }
        benchmark::DoNotOptimize(out.text_size());
    }
}

void BM_AllDesktopsSameBytes(benchmark::State& state)
{
    MAVO::log.set_level(PELOR_LOG_ERR);
    Report_fixture f(int(state.range(0)));
    std::ostringstream all;
    all << "mavo_cmd: desktop_status\nis_full: true\n";
    for (auto& s : f.sessions)
        s.second.report_to_cm(all);
    const std::string bytes = all.str();
    state.counters["bytes"] = double(bytes.size());
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        MAVO::Cm::Msg msg;
        msg << bytes;
        msg.send(f.sp[0]);
    }
    record_time(state, g_same_bytes_runs,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

// The floor of the report by its own rules: every record is composed anew from its values, so
// each of its figures is formatted and each of its texts copied, then the whole goes in one frame
// sent from where it was composed. The peer does exactly that from a list of pieces (texts and
// figures) taken from the records once, and checks that it writes the same bytes. It copies its
// texts unchecked, where the report checks each value for line ends and record markers as it
// copies it: that check is the report's own cost above this floor.
struct Record_pieces {
    std::vector<std::string> texts;  // texts[i] comes before numbers[i]; one more text at the end
    std::vector<int64_t> numbers;

    explicit Record_pieces(const std::string& record)
    {
        std::string text;
        size_t i = 0;
        while (i < record.size()) {
            // A figure: the whole value behind ": ", up to the end of its line or list field.
            if (i >= 2 && record.compare(i - 2, 2, ": ") == 0 &&
                (isdigit(static_cast<unsigned char>(record[i])) || record[i] == '-')) {
                size_t end = i + (record[i] == '-' ? 1 : 0);
                while (end < record.size() && isdigit(static_cast<unsigned char>(record[end])))
                    ++end;
                if (end > i + (record[i] == '-' ? 1 : 0) && end - i < 19 && end < record.size() &&
                    strchr("\n;,&|", record[end])) {
                    texts.push_back(text);
                    text.clear();
                    numbers.push_back(std::stoll(record.substr(i, end - i)));
                    i = end;
                    continue;
                }
            }
            text += record[i++];
        }
        texts.push_back(text);
    }
    void put(MAVO::Text_out& out) const
    {
        for (size_t i = 0; i < numbers.size(); ++i)
            out << texts[i] << numbers[i];
        out << texts.back();
    }
};

// One report of the floor; apart, so that a profiler can count it alone.
__attribute__((noinline)) void floor_report(int fd, const std::string& head,
                                            const std::vector<Record_pieces>& records,
                                            std::string& block, size_t& len)
{
    len = 0;
    {
        MAVO::Text_out out(block, len);
        out << head;
        for (const Record_pieces& r : records)
            r.put(out);
    }
    MAVO::Cm::send_body(fd, std::string_view(block).substr(0, len));
}

void BM_AllDesktopsFloor(benchmark::State& state)
{
    MAVO::log.set_level(PELOR_LOG_ERR);
    Report_fixture f(int(state.range(0)));
    const std::string head = "mavo_cmd: desktop_status\nis_full: true\n";
    std::string want = head;
    std::vector<Record_pieces> records;
    for (auto& s : f.sessions) {
        std::string one;
        s.second.report_to_cm(one);
        want += one;
        records.emplace_back(one);
    }
    std::string block;
    size_t len = 0;
    floor_report(f.sp[0], head, records, block, len);  // untimed: the block's first growth
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        floor_report(f.sp[0], head, records, block, len);
    if (std::string_view(block).substr(0, len) != want)
        state.SkipWithError("the floor's peer wrote other bytes than the report");
    record_time(state, g_floor_runs,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

void print_report_growth()
{
    g_report_s = medians(g_report_runs);
    g_same_bytes_s = medians(g_same_bytes_runs);
    g_floor_s = medians(g_floor_runs);
    if (g_report_s.empty())
        return;
    printf("\nall-desktops report: desktops, report us, one frame us, ratio, exponent report / frame\n");
    const std::pair<const int, double>* prev_r = nullptr;
    const std::pair<const int, double>* prev_p = nullptr;
    for (auto& r : g_report_s) {
        auto p = g_same_bytes_s.find(r.first);
        if (p == g_same_bytes_s.end())
            continue;
        printf("%8d %12.1f %12.1f %7.2fx", r.first, r.second * 1e6, p->second * 1e6, r.second / p->second);
        if (prev_r) {
            const double n = std::log(double(r.first) / prev_r->first);
            printf("   %.2f / %.2f", std::log(r.second / prev_r->second) / n, std::log(p->second / prev_p->second) / n);
        }
        printf("\n");
        prev_r = &r;
        prev_p = &*p;
    }
    auto first_r = g_report_s.begin(), last_r = std::prev(g_report_s.end());
    auto first_p = g_same_bytes_s.find(first_r->first), last_p = g_same_bytes_s.find(last_r->first);
    if (first_r != last_r && first_p != g_same_bytes_s.end() && last_p != g_same_bytes_s.end()) {
        const double n = std::log(double(last_r->first) / first_r->first);
        printf("exponent %d to %d desktops: report %.2f, frame %.2f\n", first_r->first, last_r->first,
               std::log(last_r->second / first_r->second) / n, std::log(last_p->second / first_p->second) / n);
    }
    for (auto& r : g_report_s) {
        auto p = g_same_bytes_s.find(r.first);
        if (p == g_same_bytes_s.end())
            continue;
        const std::string row = "all-desktops report, " + std::to_string(r.first) + " desktops (report/frame)";
        bench_ratio::print(row.c_str(), "one frame of the same bytes", r.second / p->second, "<= 1.5");
    }
    // Beside the floor: the records composed from their figures and texts by the simplest code.
    if (!g_floor_s.empty())
        printf("\nall-desktops report against its floor: desktops, floor us, report/floor, "
               "floor/frame\n");
    for (auto& r : g_report_s) {
        auto fl = g_floor_s.find(r.first);
        auto p = g_same_bytes_s.find(r.first);
        if (fl == g_floor_s.end() || p == g_same_bytes_s.end())
            continue;
        printf("%8d %12.1f %7.2fx %7.2fx\n", r.first, fl->second * 1e6, r.second / fl->second,
               fl->second / p->second);
    }
    for (auto& r : g_report_s) {
        auto fl = g_floor_s.find(r.first);
        if (fl == g_floor_s.end())
            continue;
        const std::string row =
            "all-desktops report, " + std::to_string(r.first) + " desktops (report/floor)";
        bench_ratio::print(row.c_str(), "records composed from their values", r.second / fl->second,
                           "<= 1.5");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // What is left after the library's flags: the report's sizes.
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        const int n = atoi(argv[i]);
        if (n <= 0) {
            fprintf(stderr, "usage: %s [benchmark flags] [desktops ...]\n", argv[0]);
            return 2;
        }
        sizes.push_back(n);
    }
    if (sizes.empty())
        sizes = {48, 100, 480, 1000, 4800, 10000};
    // Each three times: the figures are the medians (one run swings by a fifth on a shared
    // machine).
    for (int n : sizes) {
        benchmark::RegisterBenchmark("BM_AllDesktopsReport", BM_AllDesktopsReport)
            ->Arg(n)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark("BM_AllDesktopsComposeOnly", BM_AllDesktopsComposeOnly)
            ->Arg(n)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark("BM_AllDesktopsSameBytes", BM_AllDesktopsSameBytes)
            ->Arg(n)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark("BM_AllDesktopsFloor", BM_AllDesktopsFloor)
            ->Arg(n)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
    }
    benchmark::RunSpecifiedBenchmarks();
    print_report_growth();
    benchmark::Shutdown();
    return 0;
}
