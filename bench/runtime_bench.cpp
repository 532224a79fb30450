// Configuration phases 1 to 3 of a statically provisioned desktop (its delta over the gold's
// layer is checked with qemu-img), against the stand-in node service answering from fixtures,
// beside the one qemu-img command those phases run, run bare. The ratio of the two is the
// runtime's own work (settings, files, node and console exchanges) next to its tool.
//
// Each iteration starts a fresh process for the phases (they fill process-wide records), as
// the runtime does; the bare command is one process as well. Run as root inside the test
// sandbox (scripts/bench does so).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "configuration_phases.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/events.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/session.h"
#include "mavo/unix.h"
#include "mavo/vuser.h"

namespace {

int run(const std::vector<std::string>& argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void write(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    MAVO::mkdir_p_helper(path, true, nullptr);
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

std::string home;
std::string delta;
std::string fixtures;
pid_t service = -1;

struct World {
    World()
    {
        if (getuid() != 0) {
            fprintf(stderr, "run as root inside the test sandbox (scripts/bench)\n");
            exit(1);
        }
        MAVO::log.set_level(PELOR_LOG_ERR);
        const std::string user = getenv("PELOR_MC_USER") ? getenv("PELOR_MC_USER") : "marun-mavo";
        write("/var/lib/mavo/settings.node", "PELOR_MC_USER=\"" + user + "\"\nPELOR_DBG_MOD_ALL=ERR\n");
        home = MAVO::Env::service_home();
        write(home + "/.mavo-local/settings.cluster", "# cluster\n");
        write(home + "/.mavo/settings.global.mc", "# global\n");
        MAVO::Env::set_multi_tenant_separation(true);
        for (const char* d : {"/mavo-orgs", "/.mavo-pools", "/.mavo-users"})
            MAVO::mkdir_p_helper(home + d, false, nullptr);
        for (const char* program : {"pelor-print", "smbd", "qemu-kvm"})
            write(std::string("/usr/lib/mavo/bin/") + program, "#!/bin/sh\n", 0755);

        // Gold g1 (version 1, a real qcow2 layer) and alice's static desktop d1 with its delta.
        write(home + "/.mavo/imagetab", "g1=\"" + home + "\"\n");
        const std::string gold = home + "/mavo-orgs/org-0/gold/g1";
        MAVO::mkdir_p_helper(gold, false, nullptr);
        {
            MAVO::Session g(MAVO::Mc_user::get(), "g1", false);
            g.update_gold_flags(PELOR_SFLG_GOLD | PELOR_SFLG_PUBLISHED, "");
        }
        write(gold + "/mavo.gold", "type=qcow2\nversion=1\ndetails=c-d1\nmtime=m-1700000000\n");
        write(gold + "/settings.local", "PELOR_MACH_TYPE=\"70\"\n");
        const std::string layer = gold + "/" + MAVO::Disk_image::layer_name(1);
        if (run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", layer, "64M"}) != 0)
            abort();
        MAVO::Composite_user alice("alice", false);
        MAVO::Session d(alice, "d1", false);
        MAVO::mkdir_p_helper(d.dir(), false, nullptr);
        MAVO::Session::create_session_info(d.dir() + "/.session-info",
                                           PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_PROVISIONED_STATIC, "", 0, gold,
                                           "org-0", "-", "-", "0", "0");
        write(d.dir() + "/settings.local.policy", "PELOR_POLICY=\"pol1\"\n");
        // The desktop booted this gold before: its delta is kept and checked.
        write(d.dir() + "/mavo.gold.last", "version=1\ndetails=d1\nmtime=1700000000\n");
        write(home + "/.mavo/settings.pol1", "");
        delta = d.dir() + "/DELTA.IMG";
        if (run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", layer, delta}) != 0)
            abort();

        // The stand-in node service and its console answers.
        char templ[] = "/tmp/runtime-bench-XXXXXX";
        if (!mkdtemp(templ))
            abort();
        fixtures = templ;
        const std::string mc = fixtures + "/cm/mc_request/";
        write(mc + "mc_mavo_assignMACAddress",
              "<?xml version=\"1.0\"?>\n<assignedMACAddress id=\"17\" formattedAddress=\"52:54:00:aa:bb:0c\"/>\n");
        write(mc + "mc_unauth_incrementConfigValue", "37\n");
        write(mc + "mc_mavo_getExtraSessionInfo_imagename_d1_username_alice_policyuuid_",
              "{\"advance\": {\"server_ha\": false, \"vm_ha\": 0}, \"nic2\": \"tap-alice-d1\"}");
        write(mc + "mc_mavo_getExtraSessionInfo_imagename_d1_username_alice_policyuuid_pol1",
              "{\"niclist\": [], \"desktopniclist\": [], \"diskList\": []}");
        write(fixtures + "/fixture/netcfg_query.reply", "");
        service = fork();
        if (service == 0) {
            const std::string bin = std::string(PELOR_FAKES_BIN) + "/fake-pelorprod";
            const std::string sock = MAVO::Svc::get_socket(0);
            execl(bin.c_str(), bin.c_str(), "-socket", sock.c_str(), "-cm-fixture", (fixtures + "/cm").c_str(),
                  "-fixture", (fixtures + "/fixture").c_str(), "-level", "ERR", "-log", "/dev/null",
                  static_cast<char*>(nullptr));
            _exit(79);
        }
        for (int i = 0; i < 1000 && pelor_unix_connect(MAVO::Svc::get_socket(0), true) != 0; ++i)
            usleep(10000);
    }
    ~World()
    {
        kill(service, SIGKILL);
        waitpid(service, nullptr, 0);
    }
};

World& world()
{
    static World w;
    return w;
}

void BM_ConfigurationPhases(benchmark::State& state)
{
    world();
    double spent[3] = {0, 0, 0};
    for (auto _ : state) {
        int times[2];
        if (pipe(times) != 0)
            abort();
        pid_t pid = fork();
        if (pid == 0) {
            close(times[0]);
            if (!getenv("PELOR_BENCH_VERBOSE")) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
            }
            else
                MAVO::log.set_level(PELOR_LOG_DBG);
            static MAVO::Events::Reporter reporter;
            Runtime::state.events = &reporter;
            std::vector<std::string> args = {"pelor-runtime", "-C", "d1", "-N", "alice"};
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            double took[3];
            auto t0 = std::chrono::steady_clock::now();
            Runtime::configuration_phase_1(static_cast<int>(args.size()), argv.data());
            auto t1 = std::chrono::steady_clock::now();
            Runtime::configuration_phase_2();
            auto t2 = std::chrono::steady_clock::now();
            Runtime::configuration_phase_3();
            auto t3 = std::chrono::steady_clock::now();
            took[0] = std::chrono::duration<double, std::milli>(t1 - t0).count();
            took[1] = std::chrono::duration<double, std::milli>(t2 - t1).count();
            took[2] = std::chrono::duration<double, std::milli>(t3 - t2).count();
            if (::write(times[1], took, sizeof took) != sizeof took)
                _exit(4);
            _exit(Runtime::cfg.run_img == delta ? 0 : 3);
        }
        close(times[1]);
        double took[3] = {0, 0, 0};
        if (read(times[0], took, sizeof took) == sizeof took)
            for (int i = 0; i < 3; ++i)
                spent[i] += took[i];
        close(times[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("the phases failed");
            break;
        }
    }
    // Where the time goes, per start.
    const double n = static_cast<double>(state.iterations());
    state.counters["phase1_ms"] = spent[0] / n;
    state.counters["phase2_ms"] = spent[1] / n;
    state.counters["phase3_ms"] = spent[2] / n;
}
BENCHMARK(BM_ConfigurationPhases)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the phases run of qemu-img: the backing-file query of the delta.
void BM_QemuImgBare(benchmark::State& state)
{
    world();
    for (auto _ : state)
        if (run({"/usr/bin/qemu-img", "info", "-U", delta}) != 0) {
            state.SkipWithError("qemu-img failed");
            break;
        }
}
BENCHMARK(BM_QemuImgBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
