// A RAZ3 gold of 1 GiB, every block written, brought to a branch through the image-transfer
// session, against the same bytes over bare TLS (socat) and against rsync for updates
// (bench/smart-server_raz3_peer.sh), between the two namespaces in one run. Inside the tests'
// sandbox (needs root), with the real mavosmartd (bench/smart_server_setup.h):
//   - BM_raz3_new: a logged-in branch downloads the gold into an empty base and commits it;
//   - BM_tls_copy: socat copies the image file over TLS to the same side;
//   - BM_raz3_update: 1 % of the gold's blocks (scattered) get new data and versions, then the
//     branch brings its replica up to date;
//   - BM_rsync_update: `rsync --inplace --no-whole-file` of the same change onto a copy.
// Only the transfer is timed (logins and the peers' listeners are outside). Printed at the
// end: copy time / download time (target 0.9 or above) and rsync time / update time.
// PELOR_BENCH_RAZ3_BLOCKS sets the gold's size in 64 KiB blocks (16384).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "mavo/debug.h"
#include "mavo/download_observer.h"
#include "mavo/image_transfer.h"
#include "mavo/smart_client.h"
#include "ratio_line.h"
#include "smart_server_setup.h"

namespace {

constexpr int rounds = 3;
const std::string name = "rb1";
const std::string rsync_port = "8731";

struct No_progress : MAVO::Download_observer {
    bool post_download_progress(MAVO::Dl_monitor_state_t, unsigned long) override { return true; }
};

struct Bench {
    smart_bench::Raz3_gold gold{name, smart_bench::gold_blocks(16384)};
    smart_bench::Smart_server_setup server{"smart-raz3-bench"};
    pelor_test::Temp_dir& dir = server.dir;
    const std::string base = dir / "branch";
    const std::string peer = std::string(PELOR_BENCH_SOURCE_DIR) + "/bench/smart-server_raz3_peer.sh";
    smart_bench::Rsync_daemon rsyncd{dir / "rsyncd.conf", rsync_port, "gold",
                                     gold.image.substr(0, gold.image.rfind('/')), false};

    double on_device(const std::function<int()>& timed) { return server.on_device(timed); }

    // One download by a branch (a new one when `fresh`), login untimed; seconds or -1.
    double download(bool fresh)
    {
        if (fresh)
            MAVO::Sys::rmdir(base);
        const std::string ca_file = server.ca + "/ca.pem";
        const std::string out = dir / "time";
        ::unlink(out.c_str());
        int st = server.device.run([&] {
            setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
            pelor_test::write_service_settings();
            pelor_test::install_fake("qemu-img");
            setenv("MAVO_KVM_VER", "999", 1);
            MAVO::log.set_level(getenv("PELOR_BENCH_LOG") ? PELOR_LOG_INFO : PELOR_LOG_ERR);
            MAVO::Smart::Socket::set_timeout_interval();
            MAVO::Smart::Client c;
            MAVO::Composite_user u("admin", false);
            c.set("10.99.0.1", u, "Bench-pw-1", "");
            if (c.connect(MAVO::Smart::TYPE_NONE, MAVO::Smart::Mode::BRANCH, "branch-1", nullptr, false, "pc", false,
                          {}) != 0)
                return 1;
            No_progress observer;
            auto t0 = std::chrono::steady_clock::now();
            MAVO::Smart::Image_download d("raz3", *c.get_sock(), name, c, observer, true, 0, true, "");
            int rv = d.run(base, 0);
            if (rv == 0)
                rv = d.commit();
            if (rv != 0) {
                fprintf(stderr, "download of %s: %d\n", name.c_str(), rv);
                return 2;
            }
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            c.disconnect();
            pelor_test::write_file(out, std::to_string(s));
            return 0;
        });
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            fprintf(stderr, "download: status %d\n", st);
            return -1;
        }
        return std::stod(pelor_test::read_file(out));
    }

    double tls_copy()
    {
        const std::string pem = server.ca + "/server-bundle.pem", ca_file = server.ca + "/ca.pem";
        const std::string port = "48701";
        const std::string copy = dir / "copy.img";
        ::unlink(copy.c_str());
        pid_t serve = fork();
        if (serve == 0) {
            execl("/bin/sh", "sh", peer.c_str(), "serve", gold.image.c_str(), pem.c_str(), port.c_str(), (char*)nullptr);
            _exit(127);
        }
        // Ready once the port listens (a probe would take the one connection).
        smart_bench::wait_listening(48701);
        double s = on_device([&] {
            return smart_bench::run({"/bin/sh", peer, "fetch", ca_file, port, copy});
        });
        waitpid(serve, nullptr, 0);
        return s;
    }

    double rsync_update()
    {
        return on_device([&] { return smart_bench::run({"/bin/sh", peer, "update", rsync_port, "gold/GUEST.IMG", dir / "rsync.img"}); });
    }
};

Bench* g_bench;
double g_new_s = 0, g_copy_s = 0, g_update_s = 0, g_rsync_s = 0;
int g_round = 0;
// Every round of every repetition, by benchmark: the medians printed are over all of them.
std::vector<double> g_new_times, g_copy_times, g_update_times, g_rsync_times;

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void run_rounds(benchmark::State& state, double& median, std::vector<double>& times, const std::function<double()>& fn)
{
    for (auto _ : state) {
        double s = fn();
        if (s < 0) {
            state.SkipWithError("the transfer failed");
            return;
        }
        state.SetIterationTime(s);
        times.push_back(s);
    }
    median = median_of(times);
    state.counters["median_s"] = median;
    state.counters["MiB_per_s"] = g_bench->gold.blocks / 16.0 / median;
}

void BM_raz3_new(benchmark::State& s) { run_rounds(s, g_new_s, g_new_times, [] { return g_bench->download(true); }); }
BENCHMARK(BM_raz3_new)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

void BM_tls_copy(benchmark::State& s) { run_rounds(s, g_copy_s, g_copy_times, [] { return g_bench->tls_copy(); }); }
BENCHMARK(BM_tls_copy)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

// Each round changes the gold, brings the branch's replica up to date, then the rsync copy.
void BM_raz3_update(benchmark::State& s)
{
    // Both start from the unchanged gold, the rsync copy in full.
    if (g_bench->download(true) < 0 || g_bench->rsync_update() < 0) {
        s.SkipWithError("no starting copies");
        return;
    }
    run_rounds(s, g_update_s, g_update_times, [&] {
        g_bench->gold.change(++g_round);
        double t = g_bench->download(false);
        double r = g_bench->rsync_update();
        if (r < 0)
            return -1.0;
        g_rsync_times.push_back(r);
        return t;
    });
    g_rsync_s = median_of(g_rsync_times);
}
BENCHMARK(BM_raz3_update)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    smart_bench::prepare_process("999");
    {
        Bench bench;
        g_bench = &bench;
        benchmark::RunSpecifiedBenchmarks();
        g_bench = nullptr;
    }
    if (g_new_s > 0 && g_copy_s > 0)
    {
        printf("median new download %.3f s, TLS copy %.3f s, ratio (copy/download) %.2f\n", g_new_s, g_copy_s,
               g_copy_s / g_new_s);
        bench_ratio::print("RAZ3 new download (copy/download)", "TLS copy", g_copy_s / g_new_s, ">= 0.9");
    }
    if (g_update_s > 0 && g_rsync_s > 0)
    {
        printf("median 1%% update %.3f s, rsync %.3f s, ratio (rsync/update) %.2f\n", g_update_s, g_rsync_s,
               g_rsync_s / g_update_s);
        bench_ratio::print("RAZ3 1% update (rsync/update)", "rsync", g_rsync_s / g_update_s, "none stated");
    }
    benchmark::Shutdown();
    return 0;
}
