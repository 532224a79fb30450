// Installing a 50 MiB application layer through the image-transfer session, against the same
// package copied over bare TLS and unpacked by a script (bench/smart-server_layer_peer.sh:
// socat and Debian's unzip), between the two namespaces in one run. Inside the tests' sandbox
// (needs root), with the real mavosmartd (bench/smart_server_setup.h):
//   - BM_download_and_install: a logged-in client device runs AppLayer::download_and_install
//     (request, 50 MiB payload into a scratch file, unzip, moves into ".mavo-apps");
//   - BM_tls_copy_and_unzip: the peer script's fetch in the device namespace against its serve
//     on the server side.
// Both count only the transfer and the unpacking (the session's login and the script's start
// of its listener are outside the timing). The figure of interest, printed at the end, is
// script time / install time; it should stay at 0.8 or above.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "mavo/app_layer.h"
#include "mavo/debug.h"
#include "mavo/download_observer.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/smart_client.h"
#include "smart_server_setup.h"

namespace {

const std::string password = "Bench-pw-1";
constexpr int rounds = 5;

struct No_progress : MAVO::Download_observer {
    bool post_download_progress(MAVO::Dl_monitor_state_t, unsigned long) override { return true; }
};

struct Layer_server : smart_bench::Smart_server_setup {
    std::string package;
    Layer_server() : Smart_server_setup("smart-layer-bench")
    {
        // Incompressible content stored as is: the transfer, not the inflation, is measured.
        const std::string src = dir / "src";
        const std::string apps = pelor_test::service_home() + "/.mavo-apps";
        package = apps + "/pkgs/big-1.zip";
        const std::string make = "mkdir -p '" + src + "' '" + apps + "/pkgs' && head -c 52428800 /dev/urandom > '" +
                                 src + "/data.bin' && cd '" + src + "' && zip -q -0 '" + package + "' data.bin";
        if (system(make.c_str()) != 0)
            throw std::runtime_error("cannot make the package");
        pelor_test::write_file(apps + "/big/1/.settings.mavo", "APP_NAME=big\n");
    }

    // Seconds of one install in the device namespace; -1 on failure.
    double install()
    {
        const std::string out = dir / "install.time";
        const std::string ca_file = ca + "/ca.pem";
        int st = device.run([&] {
            setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
            pelor_test::write_service_settings();
            MAVO::log.set_level(PELOR_LOG_ERR);
            MAVO::Smart::Socket::set_timeout_interval();
            MAVO::Smart::Client c;
            MAVO::Composite_user u("alice", false);
            c.set("10.99.0.1", u, password, "");
            if (c.connect(MAVO::Smart::TYPE_TEVO_WS, MAVO::Smart::Mode::TEVO, "dev-1", nullptr, false, "pc", false,
                          {}) != 0)
                return 1;
            const std::string home = u.home();
            MAVO::Sys::rmdir(home + "/.mavo-apps");
            MAVO::Sys::rmdir(home + "/.staging");
            if (MAVO::mkdir_p(home + "/.staging", nullptr) != 0 || AppLayer::prepare_app_layer_dirs(home) != 0)
                return 2;
            AppLayer layer("big/1");
            No_progress progress;
            auto t0 = std::chrono::steady_clock::now();
            int rv = layer.download_and_install(home + "/.staging", home + "/.mavo-apps", c, progress);
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            c.disconnect();
            if (rv != 0 || !MAVO::file_exists(home + "/.mavo-apps/big/1/data.bin"))
                return 3;
            pelor_test::write_file(out, std::to_string(s));
            return 0;
        });
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            fprintf(stderr, "install: status %d\n", st);
            return -1;
        }
        return std::stod(pelor_test::read_file(out));
    }

    // Seconds of the script's copy and unzip in the device namespace; -1 on failure.
    double script()
    {
        const std::string peer = std::string(PELOR_BENCH_SOURCE_DIR) + "/bench/smart-server_layer_peer.sh";
        const std::string pem = ca + "/server-bundle.pem", ca_file = ca + "/ca.pem";
        const std::string port = "48700";
        pid_t server = fork();
        if (server == 0) {
            execl("/bin/sh", "sh", peer.c_str(), "serve", package.c_str(), pem.c_str(), port.c_str(), (char*)nullptr);
            _exit(127);
        }
        // Ready once the port accepts (a probe would take the one connection): the listener's
        // socket shows in /proc/net/tcp.
        pelor_test::wait_until(
            [] { return pelor_test::try_read_file("/proc/net/tcp").value_or("").find(":BE3C 00000000:0000 0A") != std::string::npos; },
            std::chrono::seconds(10));
        const std::string out = dir / "script.time";
        int st = device.run([&] {
            const std::string work = "/var/lib/mavo/peer";
            MAVO::Sys::rmdir(work);
            MAVO::mkdir_p(work + "/unpacked", nullptr);
            auto t0 = std::chrono::steady_clock::now();
            pid_t p = fork();
            if (p == 0) {
                execl("/bin/sh", "sh", peer.c_str(), "fetch", ca_file.c_str(), port.c_str(), (work + "/pkg.zip").c_str(),
                      (work + "/unpacked").c_str(), (char*)nullptr);
                _exit(127);
            }
            int wst = 0;
            waitpid(p, &wst, 0);
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (!WIFEXITED(wst) || WEXITSTATUS(wst) != 0 || !MAVO::file_exists(work + "/unpacked/data.bin"))
                return 1;
            pelor_test::write_file(out, std::to_string(s));
            return 0;
        });
        waitpid(server, nullptr, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            return -1;
        return std::stod(pelor_test::read_file(out));
    }
};

Layer_server* g_server;
double g_install_s = 0, g_script_s = 0;

void BM_download_and_install(benchmark::State& state)
{
    std::vector<double> times;
    for (auto _ : state) {
        double s = g_server->install();
        if (s < 0) {
            state.SkipWithError("the install failed");
            return;
        }
        state.SetIterationTime(s);
        times.push_back(s);
    }
    std::sort(times.begin(), times.end());
    g_install_s = times[times.size() / 2];
    state.counters["MiB_per_s"] = 50 / g_install_s;
}
BENCHMARK(BM_download_and_install)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

void BM_tls_copy_and_unzip(benchmark::State& state)
{
    std::vector<double> times;
    for (auto _ : state) {
        double s = g_server->script();
        if (s < 0) {
            state.SkipWithError("the script failed");
            return;
        }
        state.SetIterationTime(s);
        times.push_back(s);
    }
    std::sort(times.begin(), times.end());
    g_script_s = times[times.size() / 2];
    state.counters["MiB_per_s"] = 50 / g_script_s;
}
BENCHMARK(BM_tls_copy_and_unzip)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    pelor_test::enter_sandbox();
    MAVO::log.set_level(PELOR_LOG_ERR);
    {
        Layer_server server;
        g_server = &server;
        benchmark::RunSpecifiedBenchmarks();
        g_server = nullptr;
    }
    if (g_install_s > 0 && g_script_s > 0)
        printf("median install %.3f s, script %.3f s, ratio (script/install) %.2f\n", g_install_s, g_script_s,
               g_script_s / g_install_s);
    benchmark::Shutdown();
    return 0;
}
