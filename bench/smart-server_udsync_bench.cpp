// User-data sync of a document tree against `rsync -a` of the same tree. Inside the tests'
// sandbox (needs root): the real mavosmartd beside the stand-in node service and console, the
// library's sync client in the device namespace across the veth pair (10.99.0.2 -> 10.99.0.1),
// and an rsync daemon on the server side of the same link. The tree: 10,000 files of 1-8 KiB
// in 100 directories and 20 files of 10 MiB.
//   - BM_udsync_first / BM_udsync_no_change: a login and one sync run, into an empty server
//     tree and then again with nothing changed;
//   - BM_rsync_first / BM_rsync_no_change: `rsync -a` of the tree to the daemon, the same way.
// The figures of interest are the ratios of files/s and MiB/s, printed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/smart_client.h"
#include "mavo/smart_udsync.h"
#include "mavo/vuser.h"
#include "smart_server_setup.h"

namespace {

const std::string password = "Bench-pw-1";
constexpr int small_files = 10000;
constexpr int big_files = 20;
constexpr long big_size = 10L << 20;

class Observer : public MAVO::Download_observer {
public:
    bool post_download_progress(MAVO::Dl_monitor_state_t, unsigned long) override { return true; }
};

struct Bench {
    smart_bench::Smart_server_setup server{"smart-udsync-bench"};
    pelor_test::Temp_dir& dir = server.dir;
    pelor_test::Device_ns& device = server.device;
    const std::string& ca = server.ca;
    pid_t rsyncd = -1;
    double bytes = 0;

    Bench()
    {
        mkdir((dir / "rsync-dst").c_str(), 0755);
        pelor_test::write_file(dir / "rsyncd.conf", "use chroot = no\nuid = root\ngid = root\n[dst]\npath = " +
                                                        (dir / "rsync-dst") + "\nread only = no\n");
        rsyncd = fork();
        if (rsyncd == 0) {
            std::string conf = "--config=" + (dir / "rsyncd.conf");
            execlp("rsync", "rsync", "--daemon", "--no-detach", "--address=10.99.0.1", "--port=8730", conf.c_str(),
                   (char*)nullptr);
            _exit(127);
        }

        // The tree, in the device's own file system.
        double total = 0;
        int st = device.run([&] {
            pelor_test::write_service_settings();
            MAVO::Composite_user u("alice", false);
            std::string d = u.home() + "/Shares";
            std::string chunk(8192, 'd');
            for (int i = 0; i < small_files; i++) {
                std::string sub = d + "/d" + std::to_string(i % 100);
                if (i < 100)
                    MAVO::mkdir_p_helper(sub, false, nullptr);
                size_t n = 1024 + (size_t)(i * 7919) % 7168;
                pelor_test::write_file(sub + "/f" + std::to_string(i) + ".doc", chunk.substr(0, n));
            }
            std::string big(big_size, 'b');
            for (int i = 0; i < big_files; i++)
                pelor_test::write_file(d + "/big" + std::to_string(i) + ".bin", big);
            return 0;
        });
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            throw std::runtime_error("no tree");
        for (int i = 0; i < small_files; i++)
            total += 1024 + (size_t)(i * 7919) % 7168;
        bytes = total + (double)big_files * big_size;
        if (!pelor_test::wait_until([] { return system("rsync rsync://10.99.0.1:8730/ >/dev/null 2>&1") == 0; },
                                    std::chrono::seconds(10)))
            throw std::runtime_error("no rsync daemon");
    }
    ~Bench()
    {
        kill(rsyncd, SIGTERM);
        waitpid(rsyncd, nullptr, 0);
    }

    // Seconds of fn on the device (a fresh process each time); -1 when it failed.
    double on_device(const std::function<int()>& fn)
    {
        auto t0 = std::chrono::steady_clock::now();
        int st = device.run(fn);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? s : -1;
    }
    double udsync()
    {
        std::string ca_file = ca + "/ca.pem";
        return on_device([&] {
            setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
            pelor_test::write_service_settings();
            MAVO::log.set_level(PELOR_LOG_ERR);
            MAVO::Smart::Socket::set_timeout_interval();
            MAVO::Composite_user u("alice", false);
            MAVO::Smart::Client c;
            c.set("10.99.0.1", u, password, "");
            if (c.connect(MAVO::Smart::TYPE_TEVO_WS, MAVO::Smart::Mode::TEVO, "dev-1", nullptr, false, "pc", false,
                          {}) != 0)
                return 1;
            std::string docdir;
            if (MAVO::Smart::User_data::Client::chdir_docdir(u, docdir, false, nullptr) != 0)
                return 2;
            Observer observer;
            MAVO::Smart::User_data::Sync status;
            {
                MAVO::Smart::User_data::Client client(*c.get_sock(), c, observer, status, docdir, "", u, 2, 5);
                client.run();
                if (client.failed())
                    return 3;
            }
            return status.get_state() == MAVO::Smart::User_data::Sync::IDLE ? 0 : 4;
        });
    }
    // The server side as before the first run of either kind, so that each repetition of a
    // first run starts from nothing: the user-data trees and manifests the server keeps, and the
    // rsync daemon's copy.
    void forget_server_side()
    {
        namespace fs = std::filesystem;
        std::vector<fs::path> manifests;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(pelor_test::service_home(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory() && it->path().filename() == "mavosmart-manifest")
                manifests.push_back(it->path());
        for (const fs::path& m : manifests) {
            fs::remove_all(m.parent_path() / "Shares", ec);
            fs::remove_all(m, ec);
        }
        fs::remove_all(dir / "rsync-dst", ec);
        fs::create_directory(dir / "rsync-dst", ec);
    }
    double rsync()
    {
        return on_device([] {
            pelor_test::write_service_settings();
            MAVO::Composite_user u("alice", false);
            std::string src = u.home() + "/Shares/";
            return system(("rsync -a " + src + " rsync://10.99.0.1:8730/dst/").c_str()) == 0 ? 0 : 1;
        });
    }
};

Bench* g_bench;
// Every repetition's seconds of each benchmark, for the closing ratios of medians.
std::vector<double> g_seconds[4];

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void run_one(benchmark::State& state, int which, const std::function<double()>& fn, bool first = false)
{
    double s = 0;
    for (auto _ : state) {
        if (first)
            g_bench->forget_server_side();  // outside the timed run on the device
        s = fn();
        if (s < 0) {
            state.SkipWithError("the run failed");
            return;
        }
        state.SetIterationTime(s);
        g_seconds[which].push_back(s);
    }
    state.counters["files_per_s"] = (small_files + big_files) / s;
    state.counters["MiB_per_s"] = g_bench->bytes / (1 << 20) / s;
}

void BM_udsync_first(benchmark::State& s) { run_one(s, 0, [] { return g_bench->udsync(); }, true); }
void BM_udsync_no_change(benchmark::State& s) { run_one(s, 1, [] { return g_bench->udsync(); }); }
void BM_rsync_first(benchmark::State& s) { run_one(s, 2, [] { return g_bench->rsync(); }, true); }
void BM_rsync_no_change(benchmark::State& s) { run_one(s, 3, [] { return g_bench->rsync(); }); }
BENCHMARK(BM_udsync_first)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_udsync_no_change)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rsync_first)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rsync_no_change)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    pelor_test::enter_sandbox();
    MAVO::log.set_level(PELOR_LOG_ERR);
    {
        Bench bench;
        g_bench = &bench;
        benchmark::RunSpecifiedBenchmarks();
        g_bench = nullptr;
    }
    // Speed relative to rsync (above 1: faster than rsync) of the median repetitions; files/s
    // and MiB/s give the same ratio for one tree.
    const double m[4] = {median(g_seconds[0]), median(g_seconds[1]), median(g_seconds[2]), median(g_seconds[3])};
    if (m[0] > 0 && m[2] > 0)
        printf("first run (median of %zu): udsync/rsync speed ratio %.2f\n", g_seconds[0].size(), m[2] / m[0]);
    if (m[1] > 0 && m[3] > 0)
        printf("no-change run (median of %zu): udsync/rsync speed ratio %.2f\n", g_seconds[1].size(), m[3] / m[1]);
    benchmark::Shutdown();
    return 0;
}
