// Also the running runtime (a fake guest, against the same stand-in): its idle CPU over a
// period beside a bare process looping on a one-second select, and the drain of 100 queued
// requests through "get_message", per request, beside one round trip of a node ping.
//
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
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/select.h>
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
std::string messages;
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
        // The user disk and the template a missing one is made from.
        if (run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", d.dir() + "/USER.IMG", "64M"}) != 0 ||
            run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "/usr/lib/mavo/etc/USER.512", "64M"}) != 0)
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
        write(fixtures + "/fixture/register_new_session.reply", "sid: 7\nvnc_port: 3\nhost_ipaddr: 127.0.0.1\n");
        messages = fixtures + "/messages";
        MAVO::mkdir_p_helper(messages, false, nullptr);
        service = fork();
        if (service == 0) {
            const std::string bin = std::string(PELOR_FAKES_BIN) + "/fake-pelorprod";
            const std::string sock = MAVO::Svc::get_socket(0);
            execl(bin.c_str(), bin.c_str(), "-socket", sock.c_str(), "-cm-fixture", (fixtures + "/cm").c_str(),
                  "-fixture", (fixtures + "/fixture").c_str(), "-messages", messages.c_str(), "-level", "ERR",
                  "-log", "/dev/null",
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
        MAVO::Sys::rmdir(fixtures);  // the scratch directory under /tmp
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

// CPU seconds a process has run so far (the scheduler's nanosecond count: clock ticks are too
// coarse for an idle process).
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = -1;
    in >> ns;
    return ns / 1e9;
}

// A running runtime with a fake guest, registered with the stand-in.
pid_t start_runtime()
{
    world();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(getenv("PELOR_BENCH_VERBOSE") ? "/var/log/mavo/1/bench-runtime.log" : "/dev/null",
                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execl(PELOR_RUNTIME_BIN, PELOR_RUNTIME_BIN, "-C", "d1", "-N", "alice", "-Z", static_cast<char*>(nullptr));
        _exit(79);
    }
    // SIGUSR1 ends a process that has not installed its handler yet: wait for the handler.
    for (int i = 0; i < 6000; ++i) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        unsigned long long caught = 0;
        while (std::getline(status, line))
            if (line.rfind("SigCgt:", 0) == 0)
                caught = strtoull(line.c_str() + 7, nullptr, 16);
        if (caught & (1ULL << (SIGUSR1 - 1)))
            break;
        usleep(10000);
    }
    // Registered and looping once it pulls: a probe message comes back out of the queue.
    write(messages + "/0", "mavo_cmd: password_rewrite\n");
    for (int i = 0; i < 6000 && access((messages + "/0").c_str(), F_OK) == 0; ++i) {
        kill(pid, SIGUSR1);
        usleep(10000);
    }
    if (getenv("PELOR_BENCH_VERBOSE"))
        system("cat /var/log/mavo/1/bench-runtime.log >&2");
    return pid;
}

void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int idle_seconds() { return getenv("PELOR_BENCH_IDLE_SECS") ? atoi(getenv("PELOR_BENCH_IDLE_SECS")) : 60; }

void BM_IdleRuntimeCpu(benchmark::State& state)
{
    const pid_t pid = start_runtime();
    double used = 0;
    for (auto _ : state) {
        const double before = cpu_seconds(pid);
        sleep(idle_seconds());
        used = cpu_seconds(pid) - before;
    }
    stop(pid);
    state.counters["cpu_ms"] = used * 1000;
}
BENCHMARK(BM_IdleRuntimeCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleSelectLoop(benchmark::State& state)
{
    const pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            struct timeval tv = {1, 0};
            select(0, nullptr, nullptr, nullptr, &tv);
        }
    }
    double used = 0;
    for (auto _ : state) {
        const double before = cpu_seconds(pid);
        sleep(idle_seconds());
        used = cpu_seconds(pid) - before;
    }
    stop(pid);
    state.counters["cpu_ms"] = used * 1000;
}
BENCHMARK(BM_IdleSelectLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Drain100Messages(benchmark::State& state)
{
    const pid_t pid = start_runtime();
    double runtime_cpu = 0, service_cpu = 0, first_pull_ms = 0, pulls_us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double cpu_before = cpu_seconds(pid), service_before = cpu_seconds(service);
        for (int i = 1; i <= 100; ++i) {
            char name[16];
            snprintf(name, sizeof name, "%03d", i);
            write(messages + "/." + name, "mavo_cmd: password_rewrite\n");
            rename((messages + "/." + name).c_str(), (messages + "/" + name).c_str());
        }
        // Told when the last one is taken, rather than polling: a poll every 200 us beside the
        // two processes at work costs the drain more than it measures.
        const int watch = inotify_init1(IN_CLOEXEC);
        inotify_add_watch(watch, messages.c_str(), IN_DELETE);
        state.ResumeTiming();
        const auto signalled = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point first_taken{};
        kill(pid, SIGUSR1);
        for (bool last = false; !last && access((messages + "/100").c_str(), F_OK) == 0;) {
            alignas(inotify_event) char buf[4096];
            const ssize_t n = read(watch, buf, sizeof buf);
            if (n > 0 && first_taken == std::chrono::steady_clock::time_point{})
                first_taken = std::chrono::steady_clock::now();
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                last = last || (e->len > 0 && strcmp(e->name, "100") == 0);
                at += sizeof(inotify_event) + e->len;
            }
        }
        const auto done = std::chrono::steady_clock::now();
        state.PauseTiming();
        // The wait before the first pull (the loop's pause after a select a signal interrupted)
        // apart from the pulls themselves.
        first_pull_ms += std::chrono::duration<double, std::milli>(first_taken - signalled).count();
        pulls_us += std::chrono::duration<double, std::micro>(done - first_taken).count() / 99.0;
        close(watch);
        runtime_cpu += cpu_seconds(pid) - cpu_before;
        service_cpu += cpu_seconds(service) - service_before;
        state.ResumeTiming();
    }
    stop(pid);
    state.SetItemsProcessed(state.iterations() * 100);
    // The runtime's own processor time per request: its share of the drain, beside the wait.
    state.counters["runtime_cpu_us"] = runtime_cpu * 1e6 / (state.iterations() * 100.0);
    state.counters["service_cpu_us"] = service_cpu * 1e6 / (state.iterations() * 100.0);
    state.counters["first_pull_ms"] = first_pull_ms / state.iterations();
    state.counters["per_pull_us"] = pulls_us / state.iterations();
}
BENCHMARK(BM_Drain100Messages)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 100 requests pulled by this process itself, with no runtime: what the stand-in's
// file queue costs on its own, to tell it apart from the runtime's share of the drain.
void BM_Drain100MessagesWithoutRuntime(benchmark::State& state)
{
    world();
    static bool connected = MAVO::Svc::client.connect("bench", 0) == 0;
    if (!connected) {
        state.SkipWithError("no connection to the stand-in");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 1; i <= 100; ++i) {
            char name[16];
            snprintf(name, sizeof name, "%03d", i);
            write(messages + "/." + name, "mavo_cmd: password_rewrite\n");
            rename((messages + "/." + name).c_str(), (messages + "/" + name).c_str());
        }
        state.ResumeTiming();
        for (;;) {
            MAVO::Svc::Request pull;
            pull << "mavo_cmd: get_message\n";
            if (pull.send_recv() < 0)
                break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Drain100MessagesWithoutRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NodePing(benchmark::State& state)
{
    world();
    static bool connected = MAVO::Svc::client.connect("bench", 0) == 0;
    if (!connected) {
        state.SkipWithError("no connection to the stand-in");
        return;
    }
    for (auto _ : state) {
        MAVO::Svc::Request ping;
        ping << "mavo_cmd: ping\n";
        if (ping.send_recv() < 0) {
            state.SkipWithError("ping failed");
            break;
        }
    }
}
BENCHMARK(BM_NodePing)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The second network card's set-up against the stand-in node service (policy lookup, the
// "set_up_bridge" exchange, the tap passed with SCM_RIGHTS), beside a bare request whose answer
// carries one descriptor the same way ("fake_pass_fd"), on the same connection. Both run in one
// child that has done configuration phases 1 and 2, so only the card's own work is timed.
void BM_ConfigureNic2BesideABareDescriptorRequest(benchmark::State& state)
{
    world();
    constexpr int rounds = 5000;
    for (auto _ : state) {
        int times[2];
        if (pipe(times) != 0)
            abort();
        const pid_t pid = fork();
        if (pid == 0) {
            close(times[0]);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            static MAVO::Events::Reporter reporter;
            Runtime::state.events = &reporter;
            std::vector<std::string> args = {"pelor-runtime", "-C", "d1", "-N", "alice"};
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            Runtime::configuration_phase_1(static_cast<int>(args.size()), argv.data());
            Runtime::configuration_phase_2();
            // Interleaved, so that a change of the machine's load falls on both alike.
            double took[2] = {0, 0};
            for (int i = 0; i < rounds; ++i) {
                auto t0 = std::chrono::steady_clock::now();
                Runtime::configure_nic2();
                close(Runtime::state.tap_fd);
                auto t1 = std::chrono::steady_clock::now();
                MAVO::Svc::Request req;
                req << "mavo_cmd: fake_pass_fd\nrsvp: true\npath: /dev/null\n";
                if (req.send_recv() < 0)
                    _exit(5);
                int fd = -1;
                req.recv_fd(fd);
                close(fd);
                auto t2 = std::chrono::steady_clock::now();
                took[0] += std::chrono::duration<double, std::micro>(t1 - t0).count();
                took[1] += std::chrono::duration<double, std::micro>(t2 - t1).count();
            }
            took[0] /= rounds;
            took[1] /= rounds;
            if (::write(times[1], took, sizeof took) != sizeof took)
                _exit(4);
            _exit(0);
        }
        close(times[1]);
        double took[2] = {0, 0};
        const bool got = read(times[0], took, sizeof took) == sizeof took;
        close(times[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        if (!got || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("the card's set-up failed");
            break;
        }
        state.counters["configure_nic2_us"] = took[0];
        state.counters["bare_fd_request_us"] = took[1];
        state.counters["ratio"] = took[0] / took[1];
    }
}
BENCHMARK(BM_ConfigureNic2BesideABareDescriptorRequest)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
