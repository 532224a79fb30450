// A client device's RAZ3 desktop download through the daemon against the library doing the same
// download directly, in one run, the same image from the real mavosmartd (bench/smart_server_setup.h)
// to the device namespace:
//   - BM_daemon_download: an administrator's Mavotevod::desktop_download; the worker thread logs
//     in on its own and runs the job, its progress events posted to the daemon's event loop,
//     which this thread runs until the worker has ended;
//   - BM_direct_download: a session of the same kind (its login timed as well) and
//     MAVO::Smart::Image_download run and commit, its observer doing nothing.
// Both start from an empty desktop directory after the daemon's own login (untimed). Printed at
// the end: direct time / daemon time, the throughput the posting keeps (target 0.95 or above).
// Each also counts the device process's CPU seconds and wake-ups (voluntary context switches) of
// its median round: a daemon that wakes its event loop per block shows it there first.
// PELOR_BENCH_RAZ3_BLOCKS sets the image's size in 64 KiB blocks (16384: 1 GiB).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mavo/download_observer.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/image_transfer.h"
#include "mavo/raz3.h"
#include "mavo/session.h"
#include "mavo/smart_client.h"
#include "mavo/smart_socket.h"
#include "mavo/sys.h"
#include "mavotevod.h"
#include "ratio_line.h"
#include "smart_server_setup.h"
#include "tevo_image_download.h"

namespace {

constexpr int rounds = 5;
const std::string name = "rz1";
const std::string password = "Bench-pw-1";

struct No_progress : MAVO::Download_observer {
    bool post_download_progress(MAVO::Dl_monitor_state_t, unsigned long) override { return true; }
};

// Alice's RAZ3 desktop on the server, every block written, made before the server starts.
struct Served_desktop {
    uint32_t blocks = smart_bench::gold_blocks(16384);
    Served_desktop()
    {
        MAVO::Env::set_multi_tenant_separation(true);
        pelor_test::write_service_settings("PELOR_MAVO_PUBADDR=10.99.0.1\nPELOR_DBG_MOD_ALL=NOTE\n");
        const std::string H = pelor_test::service_home();
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users"})
            MAVO::mkdir_p(H + d, nullptr);
        // A login's settings update reads the provisioning table.
        pelor_test::write_file(H + "/.mavo/provtab", "");
        const std::string gold = deploy_test::make_gold(H, name);
        pelor_test::write_file(gold + "/mavo.gold", "type=raz3\nversion=1\n");
        MAVO::Composite_user alice("alice", false);
        pelor_test::write_file(alice.home() + "/" + name + "/.session-info",
                               "PELOR_SI_TYPE=2000\nPELOR_SI_MASTER=/golds/" + name + "\nPELOR_STORAGE_LOCATION=" + H + "\n");
        std::string chown = "chown -R " + std::to_string(pelor_test::service_uid()) + ":" +
                            std::to_string(pelor_test::service_gid()) + " '" + alice.home() + "' '" + H + "/.mavo'";
        if (system(chown.c_str()) != 0)
            throw std::runtime_error("chown failed");
        std::string image;
        {
            MAVO::Session s(alice, name, false);
            if (!s.exists())
                throw std::runtime_error("no desktop on the server");
            image = s.guest_img();
        }
        ::unlink(image.c_str());
        const unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {'b', 'e', 'n', 'c', 'h'};
        if (MAVO::Raz3::create(image, blocks, sig, 1) != 0)
            throw std::runtime_error("cannot create the image");
        MAVO::Raz3 img;
        if (img.open(image, MAVO::Raz3::MODE_READ_WRITE) != 0)
            throw std::runtime_error("cannot open the image");
        for (uint32_t b = 0; b < blocks; ++b)
            if (img.write_block(b, smart_test::block_data(b, 2).data(), blocks - 1 - b, 2) != 0)
                throw std::runtime_error("cannot write the image");
    }
};

struct Bench {
    Served_desktop desktop;
    smart_bench::Smart_server_setup server{"tevod-download-bench"};
    pid_t device_svc = -1, p2p = -1;

    Bench()
    {
        pelor_test::write_file(server.dir / "cm/mc_request/mc_mavo_assignMACAddress",
                               "<?xml version=\"1.0\"?>\n<assignedMACAddress id=\"17\" "
                               "formattedAddress=\"52:54:00:aa:bb:0e\"/>\n");
        pelor_test::write_file(server.dir / "cm/mc_request/mc_unauth_incrementConfigValue", "77\n");
        std::string bundle = pelor_test::read_file("/usr/lib/mavo/etc/mavotevod-server.pem");
        std::string dh = pelor_test::read_file("/usr/lib/mavo/etc/mavotevod-dh2048.pem");
        server.device.run([&] {
            pelor_test::write_service_settings("MAVO_SERVER_UUID=dev-1\nPELOR_DBG_MOD_ALL=ERR\n");
            pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-server.pem", bundle, 0600);
            pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-dh2048.pem", dh);
            pelor_test::write_file("/usr/lib/mavo/bin/ovs-vsctl", "#!/bin/sh\necho smart-dev\n", 0755);
            pelor_test::install_fake("qemu-img");
            return 0;
        });
        std::string log = server.dir / "device-svc.txt";
        device_svc = server.device.spawn([log] {
            std::string bin = std::string(PELOR_TEST_FAKES_BIN) + "/fake-pelorprod";
            std::string sock = MAVO::Svc::get_socket(0);
            execl(bin.c_str(), bin.c_str(), "-socket", sock.c_str(), "-log", log.c_str(), (char*)nullptr);
            return 79;
        });
        // The distributor takes the finished image over.
        p2p = server.device.spawn([] {
            const std::string dir = "/var/lib/mavo/fake/p2p";
            MAVO::mkdir_p(dir, nullptr);
            std::string bin = std::string(PELOR_TEST_FAKES_BIN) + "/fake-p2pclient";
            execl(bin.c_str(), bin.c_str(), "-dir", dir.c_str(), (char*)nullptr);
            return 79;
        });
    }
    ~Bench()
    {
        for (pid_t p : {p2p, device_svc}) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
    }

    // One round in the device: the daemon logged in as an administrator with the desktop
    // listed, its directory empty; `timed` downloads it. Seconds, or -1; `cpu_s` and `waits` take
    // the device process's CPU time and its voluntary context switches over the download (every
    // wake-up of a thread that waited).
    double round(const std::function<int(Mavotevod&, Desktop&)>& timed, double& cpu_s, long& waits)
    {
        const std::string out = server.dir / "time";
        ::unlink(out.c_str());
        const std::string ca_file = server.ca + "/ca.pem";
        const uint32_t blocks = desktop.blocks;
        int st = server.device.run([&] {
            setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
            setenv("MAVO_KVM_VER", "999", 1);
            MAVO::log.set_level(getenv("PELOR_BENCH_LOG") ? PELOR_LOG_INFO : PELOR_LOG_ERR);
            MAVO::Smart::Socket::set_timeout_interval();
            if (!pelor_test::wait_until([] { return pelor_unix_connect(MAVO::Svc::get_socket(0), true) == 0; }) ||
                !pelor_test::wait_until([] { return pelor_unix_connect("/var/lib/mavo/p2pclient-socket", true) == 0; }))
                return 2;
            Mavotevod d;
            std::map<std::string, std::string> p{{"host_addr", "10.99.0.1"}, {"user", "alice"}, {"password", password}};
            std::ostringstream ignored;
            if (d.handle_login(p, ignored) != 0)
                return 3;
            d.remote_user().set_mc_master_admin(true);
            char sig[65];
            snprintf(sig, sizeof sig, "%-64s", "62656e6368");
            std::replace(sig, sig + 64, ' ', '0');
            MAVO::Util::Map list;
            list.parse("changed: true\n__DATA__\n__SPLIT__0\nname: " + name +
                       "\ntitle: T\napp_layers: \nsettings_hash: h\nostype: 3\nprovisioned_version: 0\ntype: raz3\n"
                       "version: 1\ndetails: " + std::to_string(blocks) + "\nsig: " + sig + "\n");
            if (d.merge_remote_desktop_list(list) != 0)
                return 4;
            Desktop& dt = d.desktops().at(name);
            for (const std::string& dir : {dt.get_dir(), Tevo_image_download::scratch_gold_dir(name),
                                           Tevo_image_download::master_gold_dir(name)})
                MAVO::Sys::rmdir(dir);
            dt.set_user_requested_download(true);
            const std::string dir = dt.get_dir();
            rusage r0{}, r1{};
            getrusage(RUSAGE_SELF, &r0);
            auto t0 = std::chrono::steady_clock::now();
            int rv = timed(d, dt);
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            getrusage(RUSAGE_SELF, &r1);
            auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
            const double cpu = tv(r1.ru_utime) - tv(r0.ru_utime) + tv(r1.ru_stime) - tv(r0.ru_stime);
            d.check_worker();
            if (rv != 0) {
                fprintf(stderr, "download: %d\n", rv);
                return 5;
            }
            MAVO::Raz3 img;
            if (img.open(dir + "/GUEST.IMG", MAVO::Raz3::MODE_READ) != 0 || img.size() != blocks)
                return 6;
            pelor_test::write_file(out, std::to_string(s) + " " + std::to_string(cpu) + " " +
                                            std::to_string(r1.ru_nvcsw - r0.ru_nvcsw));
            return 0;
        });
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            fprintf(stderr, "device: status %d\n", st);
            return -1;
        }
        std::istringstream in(pelor_test::read_file(out));
        double s = -1;
        in >> s >> cpu_s >> waits;
        return s;
    }
};

Bench* g_bench;
double g_daemon_s = 0, g_direct_s = 0;
// Every round of every repetition, by benchmark: the medians printed are over all of them.
std::vector<double> g_daemon_times, g_direct_times;

int through_daemon(Mavotevod& d, Desktop& dt)
{
    if (d.desktop_download(dt) != 0 || !d.worker_running())
        return -1;
    // The daemon's main loop: the posted progress events are handled here as they come.
    auto work = boost::asio::make_work_guard(d.io());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!d.worker_ended() && std::chrono::steady_clock::now() < deadline)
        d.io().run_one_for(std::chrono::milliseconds(2));
    work.reset();
    d.io().poll();
    return d.worker_ended() && d.asynch_op_res() == 0 && !d.get_aborted() ? 0 : -2;
}

int directly(Mavotevod& d, Desktop&)
{
    No_progress observer;
    MAVO::Smart::Client c;
    MAVO::Composite_user u("alice", true);
    c.set("10.99.0.1", u, password, "");
    if (c.connect(MAVO::Smart::TYPE_TEVO_WS, MAVO::Smart::Mode::TEVO_NI, d.get_uuid(), nullptr, false, "", false) != 0)
        return -1;
    MAVO::Smart::Image_download download("raz3", *c.get_sock(), name, c, observer, false, 0, true, d.get_uuid());
    int rv = download.run(u.home(), 32 | 8192);
    if (rv == 0)
        rv = download.commit();
    c.disconnect();
    return rv;
}

void run_rounds(benchmark::State& state, double& median, std::vector<double>& all,
                const std::function<int(Mavotevod&, Desktop&)>& fn)
{
    std::vector<double>& times = all;
    std::vector<double> cpu, waits;
    for (auto _ : state) {
        double cpu_s = 0;
        long woken = 0;
        double s = g_bench->round(fn, cpu_s, woken);
        if (s < 0) {
            state.SkipWithError("the download failed");
            return;
        }
        state.SetIterationTime(s);
        times.push_back(s);
        cpu.push_back(cpu_s);
        waits.push_back(double(woken));
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    median = sorted[sorted.size() / 2];
    state.counters["median_s"] = median;
    state.counters["MiB_per_s"] = g_bench->desktop.blocks / 16.0 / median;
    std::sort(cpu.begin(), cpu.end());
    std::sort(waits.begin(), waits.end());
    state.counters["cpu_s"] = cpu[cpu.size() / 2];
    state.counters["wakeups"] = waits[waits.size() / 2];
}

void BM_daemon_download(benchmark::State& s) { run_rounds(s, g_daemon_s, g_daemon_times, through_daemon); }
BENCHMARK(BM_daemon_download)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

void BM_direct_download(benchmark::State& s) { run_rounds(s, g_direct_s, g_direct_times, directly); }
BENCHMARK(BM_direct_download)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    smart_bench::prepare_process("999");
    // The device sends its terminal fields, which the server checks with the console.
    setenv("MAVO_CLUSTER_UUID", "cluster-1", 1);
    {
        Bench bench;
        g_bench = &bench;
        benchmark::RunSpecifiedBenchmarks();
        g_bench = nullptr;
    }
    if (g_daemon_s > 0 && g_direct_s > 0) {
        printf("median daemon download %.3f s, direct %.3f s, ratio (direct/daemon) %.2f\n", g_daemon_s, g_direct_s,
               g_direct_s / g_daemon_s);
        bench_ratio::print("client-daemon RAZ3 download (direct/daemon)", "the library directly",
                           g_direct_s / g_daemon_s, ">= 0.95");
    }
    benchmark::Shutdown();
    return 0;
}
