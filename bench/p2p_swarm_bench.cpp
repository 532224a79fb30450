// One 1 GiB gold image from the cluster master to 8 nodes: by torrent through pelor-p2pclient,
// against 8 serial plain TCP copies (socat) of the same file from the master's namespace. Inside
// the tests' sandbox (needs root), with the hosts of the distributor's tests: the cluster
// master "cm" (10.61.0.1, seeding, with its tracker) and "node1".."node8" (10.61.0.11..18),
// each in namespaces of its own on a bridge with no route out, so all traffic stays inside.
//   - BM_swarm_default_limits: the distributor with its default 100 MiB/s limits;
//   - BM_swarm_raised_limits: the same with PELOR_P2P_GLOBAL_*/SINGLE_* at 1 GiB/s;
//   - BM_socat_serial: socat in the master's namespace serving the file 8 times in turn, one
//     node receiving each copy.
// The time runs from the moment the torrent file lands in every node's gold directory (the
// distributors already running) until every node logged "download finished". Target: with
// raised limits the swarm takes at most the time of the serial copies. The image is a sparse
// file; every scratch file lives in one directory under /tmp, removed at the end.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../tests/p2p/p2p_itest_util.h"
#include "mavo/debug.h"

using namespace std::chrono_literals;
using p2p_test::Host;

namespace {

constexpr int nodes = 8;
constexpr off_t image_size = off_t(1) << 30;

struct Bench {
    std::string scratch, golds, torrents, torrent, home;
    std::function<void()> cm_setup;
    // Every repetition's seconds, for the closing ratios of medians.
    std::vector<double> swarm_default, swarm_raised, socat;

    Bench()
    {
        char tmpl[] = "/tmp/pelor-p2p-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("no scratch directory");
        scratch = tmpl;
        chmod(scratch.c_str(), 0777);
        // The hosts are followed through their info lines.
        pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=INFO\n");
        home = pelor_test::service_home();
        golds = scratch + "/golds";
        torrents = home + "/torrent";
        for (const std::string& d : {golds, torrents}) {
            std::filesystem::create_directories(d);
            chown(d.c_str(), pelor_test::service_uid(), pelor_test::service_gid());
        }
        // The scratch directory is a gold storage location, so the master seeds from it.
        std::filesystem::create_directories(home + "/.mavo");
        pelor_test::write_file(home + "/.mavo/imagetab", "bench=\"" + scratch + "\"\n");
        int fd = open((golds + "/img").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, image_size) != 0)
            throw std::runtime_error("no image");
        close(fd);
        std::filesystem::create_directories(scratch + "/stage");
        std::string hash = p2p_test::make_torrent(golds, "img", golds + ",extra", scratch + "/stage");
        torrent = scratch + "/stage/img.torrent";
        std::filesystem::copy_file(torrent, torrents + "/img.torrent");
        chown((torrents + "/img.torrent").c_str(), pelor_test::service_uid(), pelor_test::service_gid());
        cm_setup = p2p_test::cluster_master_setup(scratch + "/tracker", {hash});
    }
    ~Bench() { std::filesystem::remove_all(scratch); }

    std::string node_dir(int i) const { return scratch + "/n" + std::to_string(i); }
    // The node's gold directory belongs to the service account, which the distributor runs as.
    void make_node_dir(int i) const
    {
        std::filesystem::remove_all(node_dir(i));
        std::filesystem::create_directories(node_dir(i) + "/gold");
        chmod(node_dir(i).c_str(), 0777);
        chown((node_dir(i) + "/gold").c_str(), pelor_test::service_uid(), pelor_test::service_gid());
    }

    // Seconds until every node has the image, or -1.
    double swarm(const std::string& config)
    {
        Host cm("cm", "10.61.0.1", scratch + "/cm");
        if (!cm.start({"-cm"}, config, {}, cm_setup) || !cm.log_has("add alert new torrent:", 120s))
            return -1;
        std::vector<std::unique_ptr<Host>> hosts;
        for (int i = 1; i <= nodes; ++i) {
            make_node_dir(i);
            hosts.push_back(std::make_unique<Host>("node" + std::to_string(i), "10.61.0." + std::to_string(10 + i),
                                                   node_dir(i) + "/host"));
            if (!hosts.back()->start({}, config + "PELOR_P2P_MONITOR_DIR=" + node_dir(i) + "/gold/\n"))
                return -1;
        }
        for (auto& h : hosts)
            if (!h->log_has("monitor dir  :", 60s))
                return -1;
        for (int i = 1; i <= nodes; ++i)
            std::filesystem::copy_file(torrent, node_dir(i) + "/stage.torrent");
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 1; i <= nodes; ++i)
            std::filesystem::rename(node_dir(i) + "/stage.torrent", node_dir(i) + "/gold/img.torrent");
        for (auto& h : hosts)
            if (!h->log_has("download finished", 600s))
                return -1;
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (int i = 1; i <= nodes; ++i)
            if (std::filesystem::file_size(node_dir(i) + "/gold/img") != uintmax_t(image_size))
                return -1;
        hosts.clear();
        for (int i = 1; i <= nodes; ++i)
            std::filesystem::remove_all(node_dir(i));
        return s;
    }

    // Runs argv in the network namespace of pid; the child's pid.
    static pid_t in_netns(pid_t pid, const std::vector<std::string>& args)
    {
        pid_t child = fork();
        if (child == 0) {
            int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
                _exit(98);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        return child;
    }
    static bool ok(pid_t pid)
    {
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }

    // Seconds for the serial copies, or -1. The hosts run only to hold the namespaces.
    double serial_copies()
    {
        Host cm("cm", "10.61.0.1", scratch + "/cm");
        if (!cm.start({"-cm"}, "", {}, cm_setup) || !cm.log_has("monitor dir  :", 60s))
            return -1;
        std::vector<std::unique_ptr<Host>> hosts;
        for (int i = 1; i <= nodes; ++i) {
            make_node_dir(i);
            hosts.push_back(std::make_unique<Host>("node" + std::to_string(i), "10.61.0." + std::to_string(10 + i),
                                                   node_dir(i) + "/host"));
            if (!hosts.back()->start({}, "PELOR_P2P_MONITOR_DIR=" + node_dir(i) + "/gold/\n") ||
                !hosts.back()->log_has("monitor dir  :", 60s))
                return -1;
        }
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 1; i <= nodes; ++i) {
            pid_t server = in_netns(cm.pid(), {"socat", "-u", "OPEN:" + golds + "/img,rdonly",
                                               "TCP-LISTEN:7000,bind=10.61.0.1,reuseaddr"});
            pid_t client = in_netns(hosts[size_t(i - 1)]->pid(),
                                    {"socat", "-u", "TCP:10.61.0.1:7000,retry=200,interval=0.05",
                                     "CREATE:" + node_dir(i) + "/gold/copy"});
            if (!ok(client) || !ok(server))
                return -1;
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (int i = 1; i <= nodes; ++i)
            if (std::filesystem::file_size(node_dir(i) + "/gold/copy") != uintmax_t(image_size))
                return -1;
        hosts.clear();
        for (int i = 1; i <= nodes; ++i)
            std::filesystem::remove_all(node_dir(i));
        return s;
    }
};

Bench* g_bench;

double swarm_default() { return g_bench->swarm(""); }
double swarm_raised()
{
    return g_bench->swarm("PELOR_P2P_GLOBAL_UP=1073741824\nPELOR_P2P_GLOBAL_DOWN=1073741824\n"
                          "PELOR_P2P_SINGLE_UP=1073741824\nPELOR_P2P_SINGLE_DOWN=1073741824\n");
}

// One transfer per benchmark, its seconds added to `out` for the closing ratios.
void measure(benchmark::State& state, double (*fn)(), std::vector<double> Bench::*out)
{
    double s = 0;
    for (auto _ : state) {
        s = fn();
        if (s <= 0) {
            state.SkipWithError("the transfer failed");
            return;
        }
        state.SetIterationTime(s);
        (g_bench->*out).push_back(s);
    }
    state.counters["MiB_per_s_all_nodes"] = nodes * 1024.0 / s;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double serial_copies() { return g_bench->serial_copies(); }

void BM_socat_serial(benchmark::State& state) { measure(state, serial_copies, &Bench::socat); }
void BM_swarm_default_limits(benchmark::State& state) { measure(state, swarm_default, &Bench::swarm_default); }
void BM_swarm_raised_limits(benchmark::State& state) { measure(state, swarm_raised, &Bench::swarm_raised); }
BENCHMARK(BM_socat_serial)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_swarm_default_limits)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_swarm_raised_limits)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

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
        const double socat = median(bench.socat), dflt = median(bench.swarm_default),
                     raised = median(bench.swarm_raised);
        if (socat > 0 && dflt > 0 && raised > 0)
            printf("medians of %zu: 8 serial copies %.1f s; swarm %.1f s (default limits, %.2fx the copies), %.1f s "
                   "(raised, %.2fx)\n",
                   bench.socat.size(), socat, dflt, dflt / socat, raised, raised / socat);
    }
    benchmark::Shutdown();
    return 0;
}
