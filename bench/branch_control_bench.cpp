// A control request's way to a branch: from `mavo-util --diagnose-branch` started on the data
// centre (through its node service, the real mavosmartd and the branch's held registration) to
// the branch daemon's "diagnose" log line, against one "get_gold_versions" round trip on the
// branch's own data-centre connection, in one run. Inside the tests' sandbox (needs root); the
// branch (Branchd in-process with its control thread, beside a stand-in node service) in the
// device namespace. Both ends read the same monotonic clock.
// Printed at the end: diagnose time / round-trip time (target 3 or below), and the same for the
// request sent over an already open node-service connection (without mavo-util's start).
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "branchd.h"
#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/file.h"
#include "smart_server_setup.h"

namespace {

constexpr int rounds = 20;
const std::string cluster_uuid = "5e1f-b7a2";
const std::string password = "Bench-pw-1";

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Notes the time of every "diagnose" line, one per line of a file.
class Diagnose_clock : public MAVO::Log::Observer {
public:
    explicit Diagnose_clock(const std::string& path) : m_path(path) {}
    void line(pelor_log_level_t level, const char* message) override
    {
        size_t n = strlen(message);
        if (level != PELOR_LOG_NOTE || n < 8 || strcmp(message + n - 8, "diagnose") != 0)
            return;
        std::ofstream out(m_path, std::ios::app);
        out << std::to_string(now_s()) << "\n";
    }

private:
    std::string m_path;
};

std::vector<double> read_times(const std::string& path)
{
    std::vector<double> out;
    std::istringstream in(pelor_test::try_read_file(path).value_or(""));
    for (std::string line; std::getline(in, line);)
        out.push_back(std::stod(line));
    return out;
}

struct Bench {
    smart_bench::Smart_server_setup server{"branch-control-bench"};
    pelor_test::Temp_dir& dir = server.dir;
    const std::string diag = dir / "diagnose-times", gold = dir / "gold-times";
    pid_t branch = -1;
    std::vector<double> gold_times;
    // How long mavo-util itself ran, start to exit.
    std::vector<double> tool_times;

    Bench()
    {
        std::string enc;
        if (MAVO::Util::encrypt(password, enc) != 0)
            throw std::runtime_error("no password");
        const std::string conf = "CLOUD_ADDR=10.99.0.1\nCLOUD_USERNAME=admin\nCLOUD_PASSWORD=" + enc + "\n";
        const std::string ca_file = server.ca + "/ca.pem", err = dir / "branch.txt", svc_log = dir / "branch-svc.txt";
        const std::string diag_file = diag, gold_file = gold;
        branch = server.device.spawn([=] {
            int fd = open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            dup2(fd, 2);
            setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
            setenv("MAVO_CLUSTER_UUID", cluster_uuid.c_str(), 1);
            pelor_test::write_service_settings();
            MAVO::log.set_level(PELOR_LOG_NOTE);
            MAVO::Smart::Socket::set_timeout_interval();
            svc_test::Fake_service svc(MAVO::Svc::get_socket(0), {"-cm-enabled"}, svc_log);
            MAVO::Svc::client.handles_service_disconnects();
            if (!svc.ready() || MAVO::Svc::client.connect_instance("mavobranchd", MAVO::Svc::get_socket(0)) != 0)
                return 1;
            Branch::Branchd d;
            d.set_home(pelor_test::service_home());
            pelor_test::write_file(d.local_dir + "/settings.branch", conf);
            if (d.set_locations() != 0 || d.load_smart_connection_info(true) != 0 || d.smart_connect() != 0)
                return 2;
            // The round trips first: afterwards the main loop owns the connection.
            std::string times;
            for (int i = 0; i < rounds; ++i) {
                double t0 = now_s();
                MAVO::Smart::Msg m("mavo_cmd: get_gold_versions\n");
                if (m.send_recv(*d.main_conn.get_sock()) != 0)
                    return 3;
                times += std::to_string(now_s() - t0) + "\n";
            }
            pelor_test::write_file(gold_file, times);
            Diagnose_clock clock(diag_file);
            MAVO::log.set_observer(&clock);
            if (d.start_controller() != 0)
                return 4;
            auto work = boost::asio::make_work_guard(d.io);
            d.io.run();
            return 0;
        });
        if (!pelor_test::wait_until([&] { return registrations() == 1; }, std::chrono::seconds(60)))
            throw std::runtime_error("the branch did not register: " + pelor_test::try_read_file(err).value_or(""));
        gold_times = read_times(gold);
    }
    ~Bench()
    {
        kill(branch, SIGKILL);
        waitpid(branch, nullptr, 0);
    }
    int registrations()
    {
        const std::string l = server.svc->log(), mark = "holds the control channel of branch cluster " + cluster_uuid;
        int n = 0;
        for (size_t at = l.find(mark); at != std::string::npos; at = l.find(mark, at + 1))
            ++n;
        return n;
    }
    // Seconds from starting mavo-util to the branch's log line; -1 on failure.
    double diagnose(size_t round)
    {
        // The next request must find the registration held, or it would go to the cluster master.
        if (!pelor_test::wait_until([&] { return registrations() == int(round) + 1; }, std::chrono::seconds(30)))
            return -1;
        const std::string tool = std::string(PELOR_TEST_BINARY_DIR) + "/src/tools/mavo-util/mavo-util";
        double t0 = now_s();
        pid_t p = fork();
        if (p == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(tool.c_str(), tool.c_str(), "--diagnose-branch", "--branch-uuid", cluster_uuid.c_str(), (char*)nullptr);
            _exit(127);
        }
        int st = 0;
        waitpid(p, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            return -1;
        tool_times.push_back(now_s() - t0);
        std::vector<double> seen;
        if (!pelor_test::wait_until([&] { return (seen = read_times(diag)).size() > round; }, std::chrono::seconds(30),
                                    std::chrono::milliseconds(1)))
            return -1;
        return seen[round] - t0;
    }
    // The same request sent over an open node-service connection, as mavo-util sends it once
    // started: the channel's own part. Seconds or -1.
    double routed(size_t round)
    {
        if (!pelor_test::wait_until([&] { return registrations() == int(round) + rounds + 1; }, std::chrono::seconds(30)))
            return -1;
        if (!MAVO::Svc::client.connected()) {
            MAVO::Svc::client.handles_service_disconnects();
            if (MAVO::Svc::client.connect_instance("mavo-util", MAVO::Svc::get_socket(0)) != 0)
                return -1;
        }
        double t0 = now_s();
        MAVO::Svc::Request r;
        r << "mavo_route: branch\ncluster: " << cluster_uuid << "\nmavo_cmd: diagnose\n";
        if (r.send_recv() != 0)
            return -1;
        std::vector<double> seen;
        if (!pelor_test::wait_until([&] { return (seen = read_times(diag)).size() > round + rounds; },
                                    std::chrono::seconds(30), std::chrono::milliseconds(1)))
            return -1;
        return seen[round + rounds] - t0;
    }
};

Bench* g_bench;
double g_diagnose_s = 0, g_round_trip_s = 0;

void run_rounds(benchmark::State& state, double& median, const std::function<double(size_t)>& fn)
{
    std::vector<double> times;
    for (auto _ : state) {
        double s = fn(times.size());
        if (s < 0) {
            state.SkipWithError("the request did not arrive");
            return;
        }
        state.SetIterationTime(s);
        times.push_back(s);
    }
    std::sort(times.begin(), times.end());
    median = times[times.size() / 2];
}

void BM_diagnose_branch(benchmark::State& s) { run_rounds(s, g_diagnose_s, [](size_t r) { return g_bench->diagnose(r); }); }
BENCHMARK(BM_diagnose_branch)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

double g_routed_s = 0;
void BM_routed_diagnose(benchmark::State& s) { run_rounds(s, g_routed_s, [](size_t r) { return g_bench->routed(r); }); }
BENCHMARK(BM_routed_diagnose)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

void BM_get_gold_versions(benchmark::State& s)
{
    run_rounds(s, g_round_trip_s, [](size_t r) { return r < g_bench->gold_times.size() ? g_bench->gold_times[r] : -1; });
}
BENCHMARK(BM_get_gold_versions)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    pelor_test::enter_sandbox();
    MAVO::log.set_level(PELOR_LOG_ERR);
    pelor_test::install_fake("mavo-util");
    mkdir("/var/log/mavo/fake", 0777);
    chmod("/var/log/mavo/fake", 0777);
    setenv("FAKE_MC_ADMIN_USERS", " admin | root ", 1);
    std::vector<double> bench_tool_times;
    {
        Bench bench;
        g_bench = &bench;
        benchmark::RunSpecifiedBenchmarks();
        bench_tool_times = bench.tool_times;
        g_bench = nullptr;
    }
    if (g_diagnose_s > 0 && g_round_trip_s > 0 && !bench_tool_times.empty()) {
        std::sort(bench_tool_times.begin(), bench_tool_times.end());
        printf("mavo-util from start to exit %.2f ms\n", bench_tool_times[bench_tool_times.size() / 2] * 1000);
    }
    if (g_diagnose_s > 0 && g_round_trip_s > 0)
        printf("diagnose-branch to the branch's log line %.2f ms, get_gold_versions round trip %.2f ms, ratio %.2f\n",
               g_diagnose_s * 1000, g_round_trip_s * 1000, g_diagnose_s / g_round_trip_s);
    if (g_routed_s > 0 && g_round_trip_s > 0)
        printf("the request over an open node-service connection %.2f ms, ratio %.2f\n", g_routed_s * 1000,
               g_routed_s / g_round_trip_s);
    benchmark::Shutdown();
    return 0;
}
