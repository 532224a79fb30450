// Image uploads through the image-transfer session against their plain peers
// (bench/smart-server_raz3_peer.sh), between the two namespaces in one run. Inside the tests'
// sandbox (needs root), with the real mavosmartd (bench/smart_server_setup.h):
//   - BM_qcow2_upload: a client device sends its top layer (1 GiB of data over the gold's
//     two-layer chain) and the server puts it into the user's desktop;
//   - BM_tls_send: socat sends the same layer file over TLS to the server side;
//   - BM_raz3_upload: a branch changes 1 % of the blocks of its copy of a 1 GiB RAZ3 gold
//     (scattered, a different set each round) and uploads them into its staging desktop;
//   - BM_rsync_push: `rsync --inplace --no-whole-file` of the same changed copy onto the
//     server side's copy.
// Only the transfer is timed (logins and the peers' listeners are outside). Printed at the
// end: TLS time / qcow2 upload time (target 0.9 or above) and rsync time / RAZ3 upload time.
// PELOR_BENCH_UPLOAD_MIB sets the layer's data in MiB (1024), PELOR_BENCH_RAZ3_BLOCKS the
// RAZ3 gold's size in 64 KiB blocks (16384).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/download_observer.h"
#include "mavo/env.h"
#include "mavo/image_transfer.h"
#include "mavo/session.h"
#include "mavo/smart_client.h"
#include "ratio_line.h"
#include "smart_server_setup.h"

namespace {

constexpr int rounds = 3;
const std::string raz3_name = "ru1";
const std::string qcow2_name = "qu1";
const std::string rsync_port = "8732";
const unsigned tls_port = 48702;
const std::string password = "Bench-pw-1";

unsigned long env_number(const char* name, unsigned long dflt)
{
    const char* v = getenv(name);
    return v ? std::stoul(v) : dflt;
}

off_t size_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct No_progress : MAVO::Download_observer {
    bool post_download_progress(MAVO::Dl_monitor_state_t, unsigned long) override { return true; }
};

// The qcow2 gold: two empty layers, each backed by the one below by its plain name.
std::string make_qcow2_gold()
{
    const std::string H = pelor_test::service_home();
    std::string dir = deploy_test::make_gold(H, qcow2_name, 2);
    for (int n = 1; n <= 2; ++n) {
        std::string path = dir + "/" + MAVO::Disk_image::layer_name(n);
        ::unlink(path.c_str());
        std::vector<std::string> create = {"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2"};
        if (n > 1)
            create.insert(create.end(), {"-b", MAVO::Disk_image::layer_name(n - 1), "-F", "qcow2"});
        create.insert(create.end(), {path, "4G"});
        if (smart_bench::run(create) != 0)
            throw std::runtime_error("cannot create the qcow2 gold");
    }
    pelor_test::write_file(dir + "/mavo.gold", "type=qcow2\nversion=2\nmtime=\"5-6\"\ndistro=win10\n");
    return dir;
}

struct Bench {
    smart_bench::Raz3_gold raz3{raz3_name, smart_bench::gold_blocks(16384)};
    std::string qcow2_gold = make_qcow2_gold();
    smart_bench::Smart_server_setup server{"smart-upload-bench"};
    pelor_test::Temp_dir& dir = server.dir;
    const std::string H = pelor_test::service_home();
    const std::string peer = std::string(PELOR_BENCH_SOURCE_DIR) + "/bench/smart-server_raz3_peer.sh";
    const std::string store = dir / "branch-store";     // the branch's images
    const std::string device = dir / "device";          // the client device's images
    const std::string rsync_dest = dir / "rsync-dest";  // the server side's copy for rsync
    std::string branch_image, layer, arrived;
    std::unique_ptr<smart_bench::Rsync_daemon> rsyncd;

    Bench()
    {
        // The upload writes into the golds and the users' desktops, as the service account.
        MAVO::Composite_user alice("alice", false);
        MAVO::Session target(alice, qcow2_name, false);
        if (target.imgdir().empty() || MAVO::mkdir_p(target.imgdir(), nullptr) != 0)
            throw std::runtime_error("no desktop for alice");
        arrived = target.imgdir() + "/" + MAVO::Disk_image::layer_name(3);
        if (system(("chown -R " + pelor_test::service_user() + " " + H + "/mavo-orgs " + H + "/.mavo " + H +
                    "/.mavo-users")
                       .c_str()) != 0)
            throw std::runtime_error("cannot hand the golds over");
        server.mc.set_reply("/mc/mavo/doPreSync.reply", "HTTP/1.0 200 OK\n\n");

        // The branch's copy of the RAZ3 gold, with the files its staging desktop takes over.
        const std::string bdir = store + "/" + raz3_name;
        MAVO::mkdir_p(bdir, nullptr);
        if (MAVO::Session::create_session_info(bdir + "/.session-info", 1, "", 0, "", "", "-", "-", "0", "0") != 0)
            throw std::runtime_error("no branch copy");
        pelor_test::write_file(bdir + "/settings.local", "PELOR_TITLE=\"branch copy\"\n");
        pelor_test::write_file(bdir + "/mavo.gold", "type=raz3\nversion=1\n");
        branch_image = bdir + "/GUEST.IMG";
        MAVO::mkdir_p(rsync_dest, nullptr);
        if (smart_bench::run({"/bin/cp", raz3.image, branch_image}) != 0 ||
            smart_bench::run({"/bin/cp", raz3.image, rsync_dest + "/GUEST.IMG"}) != 0)
            throw std::runtime_error("cannot copy the RAZ3 gold");

        // The device's top layer over the gold's chain.
        const std::string ddir = device + "/" + qcow2_name;
        MAVO::mkdir_p(ddir, nullptr);
        layer = ddir + "/" + MAVO::Disk_image::layer_name(3);
        const std::string mib = std::to_string(env_number("PELOR_BENCH_UPLOAD_MIB", 1024)) + "M";
        if (smart_bench::run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-b",
                                   qcow2_gold + "/" + MAVO::Disk_image::layer_name(2), "-F", "qcow2", layer, "4G"}) !=
                0 ||
            smart_bench::run({"/usr/bin/qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 " + mib, layer}) != 0)
            throw std::runtime_error("cannot make the device layer");
        pelor_test::write_file(ddir + "/mavo.gold", "type=qcow2\nversion=3\nmtime=\"5-6-7\"\ndistro=win10\n");
        pelor_test::write_file(ddir + "/settings.local", "PELOR_TITLE=\"device copy\"\n");
        pelor_test::write_file(ddir + "/mavo.gold.gpu", "is_gpu=\"no\"\n");

        rsyncd = std::make_unique<smart_bench::Rsync_daemon>(dir / "rsyncd.conf", rsync_port, "up", rsync_dest, true);
    }

    // A logged-in session in the device namespace running `timed` (untimed login); seconds or -1.
    double session(bool branch, const std::function<int(MAVO::Smart::Client&)>& timed)
    {
        const std::string ca_file = server.ca + "/ca.pem";
        const std::string table = raz3_name + "=\"" + store + "\"\n";
        double login_s = 0;
        double s = server.on_device([&] {
            setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
            pelor_test::write_service_settings();
            if (branch)
                pelor_test::write_file(pelor_test::service_home() + "/.mavo/imagetab", table);
            MAVO::Env::set_multi_tenant_separation(false);
            MAVO::log.set_level(getenv("PELOR_BENCH_LOG") ? PELOR_LOG_INFO : PELOR_LOG_ERR);
            MAVO::Smart::Socket::set_timeout_interval();
            auto t0 = std::chrono::steady_clock::now();
            MAVO::Smart::Client c;
            MAVO::Composite_user u(branch ? "admin" : "alice", false);
            c.set("10.99.0.1", u, password, "");
            int rv = branch ? c.connect(MAVO::Smart::TYPE_NONE, MAVO::Smart::Mode::BRANCH, "branch-1", nullptr, false,
                                        "pc", false, {})
                            : c.connect(MAVO::Smart::TYPE_TEVO_WS, MAVO::Smart::Mode::TEVO, "dev-1", nullptr, false,
                                        "pc", false, {});
            if (rv != 0)
                return 1;
            pelor_test::write_file(dir / "login", std::to_string(
                                                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                                                          .count()));
            rv = timed(c);
            if (rv != 0) {
                fprintf(stderr, "upload: %d\n", rv);
                return 2;
            }
            c.disconnect();
            return 0;
        });
        if (s < 0)
            return -1;
        login_s = std::stod(pelor_test::read_file(dir / "login"));
        return s - login_s;
    }

    double qcow2_upload()
    {
        ::unlink(arrived.c_str());
        double s = session(false, [&](MAVO::Smart::Client& c) {
            No_progress observer;
            MAVO::Smart::Image_upload up("qcow2", *c.get_sock(), qcow2_name, c, observer, "dev-1", "");
            return up.run(device, device, "tevo-uuid-1", "tevo-op-q");
        });
        if (s >= 0 && size_of(arrived) != size_of(layer)) {
            fprintf(stderr, "the layer did not arrive whole\n");
            return -1;
        }
        return s;
    }

    double raz3_upload(int round)
    {
        return session(true, [&](MAVO::Smart::Client& c) {
            No_progress observer;
            MAVO::Smart::Image_upload up("raz3", *c.get_sock(), raz3_name, c, observer, "", "");
            return up.run(store, store, "branch-1", "op-r" + std::to_string(round));
        });
    }

    double tls_send()
    {
        const std::string pem = server.ca + "/server-bundle.pem", ca_file = server.ca + "/ca.pem";
        const std::string copy = dir / "copy.img";
        const std::string port = std::to_string(tls_port);
        ::unlink(copy.c_str());
        pid_t receiver = fork();
        if (receiver == 0) {
            execl("/bin/sh", "sh", peer.c_str(), "receive", copy.c_str(), pem.c_str(), port.c_str(), (char*)nullptr);
            _exit(127);
        }
        smart_bench::wait_listening(tls_port);
        // Until the receiver has written the last byte, as the upload counts until the server's answer.
        auto t0 = std::chrono::steady_clock::now();
        double s = server.on_device([&] { return smart_bench::run({"/bin/sh", peer, "send", ca_file, port, layer}); });
        int st = 0;
        waitpid(receiver, &st, 0);
        double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0 || size_of(copy) != size_of(layer))
            return -1;
        ::unlink(copy.c_str());
        return total;
    }

    // The branch's copy after a day's work: 1 % of its blocks new, and a modification time of
    // its own second (rsync would skip a file whose size and second are unchanged).
    void change(int round)
    {
        raz3.change(round, branch_image);
        const struct timespec t[2] = {{0, UTIME_OMIT}, {1700000000 + round, 0}};
        if (utimensat(AT_FDCWD, branch_image.c_str(), t, 0) != 0)
            throw std::runtime_error("cannot date the branch copy");
    }

    double rsync_push()
    {
        double s = server.on_device(
            [&] { return smart_bench::run({"/bin/sh", peer, "push", rsync_port, branch_image, "up/GUEST.IMG"}); });
        if (s >= 0 && smart_bench::run({"/usr/bin/cmp", "-s", branch_image, rsync_dest + "/GUEST.IMG"}) != 0) {
            fprintf(stderr, "rsync left the copy different\n");
            return -1;
        }
        return s;
    }
};

Bench* g_bench;
double g_qcow2_s = 0, g_tls_s = 0, g_raz3_s = 0, g_rsync_s = 0;
// Every round of every repetition, by benchmark: the medians printed are over all of them.
std::vector<double> g_qcow2_times, g_tls_times, g_raz3_times, g_rsync_times;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void run_rounds(benchmark::State& state, double& med, std::vector<double>& times, double mib,
                const std::function<double()>& fn)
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
    med = median(times);
    state.counters["median_s"] = med;
    state.counters["MiB_per_s"] = mib / med;
}

double layer_mib() { return static_cast<double>(size_of(g_bench->layer)) / (1024 * 1024); }

void BM_qcow2_upload(benchmark::State& s)
{
    run_rounds(s, g_qcow2_s, g_qcow2_times, layer_mib(), [] { return g_bench->qcow2_upload(); });
}
BENCHMARK(BM_qcow2_upload)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

void BM_tls_send(benchmark::State& s) { run_rounds(s, g_tls_s, g_tls_times, layer_mib(), [] { return g_bench->tls_send(); }); }
BENCHMARK(BM_tls_send)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

// Each round changes the branch's copy, uploads it, then pushes the same copy with rsync.
void BM_raz3_upload(benchmark::State& s)
{
    Bench& b = *g_bench;
    // The first upload also sets up the staging desktop: untimed, as is rsync's first push.
    b.change(0);
    if (b.raz3_upload(0) < 0 || b.rsync_push() < 0) {
        s.SkipWithError("no starting copies");
        return;
    }
    int round = 0;
    run_rounds(s, g_raz3_s, g_raz3_times, b.raz3.blocks / 16.0 / 100, [&] {
        b.change(++round);
        double t = b.raz3_upload(round);
        double r = b.rsync_push();
        if (r < 0)
            return -1.0;
        g_rsync_times.push_back(r);
        return t;
    });
    if (!g_rsync_times.empty())
        g_rsync_s = median(g_rsync_times);
}
BENCHMARK(BM_raz3_upload)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // The real image tool rebases the arrived layer onto the gold.
    smart_bench::prepare_process("210");
    {
        Bench bench;
        g_bench = &bench;
        benchmark::RunSpecifiedBenchmarks();
        g_bench = nullptr;
    }
    if (g_qcow2_s > 0 && g_tls_s > 0)
    {
        printf("median qcow2 upload %.3f s, TLS send %.3f s, ratio (TLS/upload) %.2f\n", g_qcow2_s, g_tls_s,
               g_tls_s / g_qcow2_s);
        bench_ratio::print("qcow2 upload (TLS/upload)", "TLS send", g_tls_s / g_qcow2_s, ">= 0.9");
    }
    if (g_raz3_s > 0 && g_rsync_s > 0)
    {
        printf("median 1%% RAZ3 upload %.3f s, rsync %.3f s, ratio (rsync/upload) %.2f\n", g_raz3_s, g_rsync_s,
               g_rsync_s / g_raz3_s);
        bench_ratio::print("RAZ3 1% upload (rsync/upload)", "rsync", g_rsync_s / g_raz3_s, "none stated");
    }
    benchmark::Shutdown();
    return 0;
}
