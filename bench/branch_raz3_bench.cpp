// A RAZ3 gold brought to a branch by the synchroniser's own download (Branch_sync on its own
// login, as the daemon does it), against `openssl s_server`/`s_client` copying the same image
// file in the same direction over the same veth (bench/branch_raz3_peer.sh), in one run.
// Inside the tests' sandbox (needs root), with the real mavosmartd (bench/smart_server_setup.h);
// the branch in the device namespace. Only the transfer is timed: the branch's login and the
// peer's listener are outside. Both land on the same file system (the service home).
// Printed at the end: copy time / download time (target 0.5 or above).
// PELOR_BENCH_RAZ3_BLOCKS sets the gold's size in 64 KiB blocks (32768: 2 GiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "branchd.h"
#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/file.h"
#include "smart_server_setup.h"

namespace {

constexpr int rounds = 1;
const std::string name = "bg1";
const std::string cluster_uuid = "5e1f-b7a2";
const std::string password = "Bench-pw-1";

struct Bench {
    smart_bench::Raz3_gold gold{name, smart_bench::gold_blocks(32768)};
    smart_bench::Smart_server_setup server{"branch-raz3-bench"};
    pelor_test::Temp_dir& dir = server.dir;
    const std::string peer = std::string(PELOR_BENCH_SOURCE_DIR) + "/bench/branch_raz3_peer.sh";

    Bench()
    {
        mkdir((dir / "cm/mc_request").c_str(), 0755);
        pelor_test::write_file(dir / "cm/mc_request/mc_rest_image", "<image/>\n");
    }

    // One download by the branch's synchroniser, its result removed afterwards; seconds or -1.
    double branch_download()
    {
        const std::string ca_file = server.ca + "/ca.pem";
        const std::string out = dir / "time";
        ::unlink(out.c_str());
        std::string enc;
        if (MAVO::Util::encrypt(password, enc) != 0)
            return -1;
        const std::string conf = "CLOUD_ADDR=10.99.0.1\nCLOUD_USERNAME=admin\nCLOUD_PASSWORD=" + enc + "\n";
        int st = server.device.run([&] {
            setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
            pelor_test::write_service_settings();
            pelor_test::install_fake("qemu-img");
            setenv("MAVO_KVM_VER", "999", 1);
            setenv("MAVO_CLUSTER_UUID", cluster_uuid.c_str(), 1);
            MAVO::log.set_level(getenv("PELOR_BENCH_LOG") ? PELOR_LOG_INFO : PELOR_LOG_ERR);
            MAVO::Smart::Socket::set_timeout_interval();
            Branch::Branchd d;
            d.set_home(pelor_test::service_home());
            pelor_test::write_file(d.local_dir + "/settings.branch", conf);
            if (d.set_locations() != 0 || d.load_smart_connection_info(true) != 0 || d.smart_connect() != 0)
                return 1;
            // The update's image table names the branch's store: its home.
            d.update_dir = d.staging_location + "/mavo-dir.bench";
            MAVO::mkdir_p(d.update_dir, nullptr);
            pelor_test::write_file(d.update_dir + "/imagetab", name + "=\"" + d.home + "\"\n");
            const std::string dl = d.gold_dir(name, true, false) + "/GUEST.IMG.dl";
            ::unlink(dl.c_str());
            auto t0 = std::chrono::steady_clock::now();
            d.sync.set(0, name, "raz3", d.main_conn);
            d.sync();
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            struct stat sb {};
            bool whole = ::stat(dl.c_str(), &sb) == 0 &&
                         sb.st_size >= static_cast<off_t>(gold.blocks) * MAVO::Zur::BLOCK_BYTES;
            ::unlink(dl.c_str());
            if (d.aborted || d.completion_pending.count(name) != 1 || !whole) {
                fprintf(stderr, "branch download of %s failed\n", name.c_str());
                return 2;
            }
            pelor_test::write_file(out, std::to_string(s));
            return 0;
        });
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            fprintf(stderr, "branch: status %d\n", st);
            return -1;
        }
        return std::stod(pelor_test::read_file(out));
    }

    // The image file over bare TLS, data centre -> branch; seconds or -1.
    double tls_copy()
    {
        const std::string pem = server.ca + "/server-bundle.pem", ca_file = server.ca + "/ca.pem";
        const std::string addr = std::string(pelor_test::Device_ns::device_ip) + ":48702";
        const std::string done = dir / "copy-done";
        ::unlink(done.c_str());
        struct stat gs {};
        if (::stat(gold.image.c_str(), &gs) != 0)
            return -1;
        const uint64_t want = static_cast<uint64_t>(gs.st_size);
        // The copy lands in the branch's own home; the receiver notes when its peer ended (the
        // monotonic clock is the same in both namespaces) and whether every byte arrived.
        pid_t recv = server.device.spawn([&] {
            const std::string copy = pelor_test::service_home() + "/tls-copy.img";
            int rv = smart_bench::run({"/bin/sh", peer, "receive", pem, addr, copy});
            auto end = std::chrono::steady_clock::now().time_since_epoch();
            struct stat sb {};
            bool whole = ::stat(copy.c_str(), &sb) == 0 && static_cast<uint64_t>(sb.st_size) == want;
            ::unlink(copy.c_str());
            pelor_test::write_file(done, std::to_string(std::chrono::duration<double>(end).count()) + " " +
                                             std::to_string(sb.st_size));
            return rv != 0 ? rv : whole ? 0 : 3;
        });
        // Ready once the port listens in the branch's namespace (a probe would take the one
        // connection): 48702 is BE3E.
        const std::string tcp = "/proc/" + std::to_string(recv) + "/net/tcp";
        if (!pelor_test::wait_until(
                [&] { return pelor_test::try_read_file(tcp).value_or("").find(":BE3E 00000000:0000 0A") != std::string::npos; },
                std::chrono::seconds(10))) {
            kill(recv, SIGTERM);
            waitpid(recv, nullptr, 0);
            return -1;
        }
        double t0 = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        int rv = smart_bench::run({"/bin/sh", peer, "send", ca_file, addr, gold.image});
        int st = 0;
        waitpid(recv, &st, 0);
        if (rv != 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            fprintf(stderr, "TLS copy: send %d, receive status %d, %s of %llu bytes\n", rv, st,
                    pelor_test::try_read_file(done).value_or("-").c_str(), static_cast<unsigned long long>(want));
            return -1;
        }
        return std::stod(pelor_test::read_file(done)) - t0;
    }
};

Bench* g_bench;
double g_branch_s = 0, g_copy_s = 0;

void run_rounds(benchmark::State& state, double& median, const std::function<double()>& fn)
{
    std::vector<double> times;
    for (auto _ : state) {
        double s = fn();
        if (s < 0) {
            state.SkipWithError("the transfer failed");
            return;
        }
        state.SetIterationTime(s);
        times.push_back(s);
    }
    std::sort(times.begin(), times.end());
    median = times[times.size() / 2];
    state.counters["MiB_per_s"] = g_bench->gold.blocks / 16.0 / median;
}

void BM_branch_raz3(benchmark::State& s) { run_rounds(s, g_branch_s, [] { return g_bench->branch_download(); }); }
BENCHMARK(BM_branch_raz3)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

void BM_openssl_copy(benchmark::State& s) { run_rounds(s, g_copy_s, [] { return g_bench->tls_copy(); }); }
BENCHMARK(BM_openssl_copy)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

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
    if (g_branch_s > 0 && g_copy_s > 0)
        printf("gold %.0f MiB: branch download %.3f s, openssl copy %.3f s, ratio (copy/download) %.2f\n",
               smart_bench::gold_blocks(32768) / 16.0, g_branch_s, g_copy_s, g_copy_s / g_branch_s);
    benchmark::Shutdown();
    return 0;
}
