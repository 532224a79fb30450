// Host tools beside their peers (run as root inside the test sandbox, scripts/bench):
//   - BM_handover / BM_monitor_pass: the time from a second mavo-dbmond's start until the first
//     one has stepped down, against the monitor's own one-second watch pass (the interval between
//     two touches of the address file); target: at most 2x;
//   - BM_sessions_tool / BM_sessions_bare_client: pelor-sessions' listing of 500 sessions (request,
//     parsing into session states, the table) against a bare library client sending the same
//     "query_sessions" and reading the answer; target: at most 1.3x;
//   - BM_cmon_exchange / BM_socat_exchange: one mavocmon-ni command against socat doing the same
//     exchange on the same socket; target: at most 1.2x;
//   - BM_session_list_tool / BM_session_list_load: mavo-session-list "-v4" of a user with 1000
//     desktops against loading the same desktop list in-process without printing; target: 2x;
//   - BM_print_get_ps / BM_cp_job: mavo-print-get "-t ps" of a 50 MiB job against cp of it
//     (target 1.2x); BM_print_get_pdf / BM_ps2pdf_job: "-t pdf" of a 200-page job against ps2pdf
//     alone (target 1.05x).
// A stand-in node service and a stand-in command socket run as child processes of the benchmark.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <pwd.h>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/vuser.h"
#include "mavo/unix.h"
#include "sessions.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const service_user = "marun-mavo";

std::string tool(const std::string& name)
{
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0)
        return name;
    std::string dir = exe;
    return dir.substr(0, dir.rfind('/')) + "/../src/tools/" + name;
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// The settings a tool needs to find the service account; false outside the sandbox.
bool prepare_node()
{
    if (geteuid() != 0 || access("/var/run/mavo", W_OK) != 0)
        return false;
    passwd* pw = getpwnam(service_user);
    if (!pw)
        return false;
    write_text("/var/lib/mavo/settings.node", std::string("PELOR_MC_USER=") + service_user + "\n");
    std::string home = pw->pw_dir;
    // The organisation layout is settled when the service account is first used in a process:
    // "/mavo-orgs" exists before any benchmark uses it, so that the desktops made in this process
    // lie where the tools, run later, look for them.
    for (const char* dir : {"/.mavo-local", "/.mavo", "/mavo-orgs"}) {
        mkdir((home + dir).c_str(), 0755);
        if (chown((home + dir).c_str(), pw->pw_uid, pw->pw_gid) != 0)
            return false;
    }
    write_text(home + "/.mavo-local/settings.cluster", "");
    write_text(home + "/.mavo/settings.global.mc", "");
    return true;
}

std::string dbaddress_path() { return std::string(getpwnam(service_user)->pw_dir) + "/.mavo-local/dbaddress"; }

// The sessions text of a "query_sessions" answer.
std::string sessions_text(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) {
        MAVO::Session::State s;
        s.init(i + 1, -1);
        s.run().username = "user" + std::to_string(i % 37);
        s.run().desktop = "desktop-" + std::to_string(i);
        s.run().title = "Desktop number " + std::to_string(i);
        s.run().r_pid = 10000 + i;
        s.run().flags = 0xc;
        s.run().pmask = 0x24;
        s.run().ipv4addr = "10.1.2." + std::to_string(i % 250);
        std::ostringstream text;
        s.serialize(text);
        out += "__SPLIT__0\n" + text.str();
    }
    return out;
}

// A node service that answers every request on any number of connections: registration with
// its pid, "query_sessions" with the given sessions, anything else with the request's text.
pid_t start_service(const std::string& path, const std::string& sessions)
{
    unlink(path.c_str());
    int lfd = pelor_unix_create(path);
    if (lfd < 0)
        return -1;
    chmod(path.c_str(), 01777);
    pid_t pid = fork();
    if (pid != 0) {
        close(lfd);
        return pid;
    }
    signal(SIGPIPE, SIG_IGN);
    pelorprod_key_t key = MAVO::Svc::make_key(path);
    std::vector<int> conns;
    for (;;) {
        std::vector<pollfd> fds = {{lfd, POLLIN, 0}};
        for (int c : conns)
            fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents)
            conns.push_back(pelor_unix_accept(lfd));
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            int c = fds[i].fd;
            std::string text;
            if (MAVO::Svc::recv_msg(c, key, text, 1000) < 0) {
                close(c);
                conns.erase(std::find(conns.begin(), conns.end(), c));
                continue;
            }
            if (text.find("disconnecting: true") != std::string::npos)
                continue;  // the client closes without reading
            std::string answer = text;
            if (text.find("mavo_cmd: set_peer_status") == 0)
                answer += "pid: " + std::to_string(getpid()) + "\n";
            else if (text.find("mavo_cmd: query_sessions") == 0)
                answer += sessions;
            MAVO::Svc::send_msg(c, key, answer, 1000);
        }
    }
}

void stop(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
            int stdin_fd = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        for (auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        dup2(stdin_fd >= 0 ? stdin_fd : null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int wait_status(pid_t pid)
{
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

long long mtime_ns(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// Polls until pred holds or 30 s pass.
template <class Pred>
bool wait_for(Pred pred)
{
    auto end = Clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::map<std::string, std::string> node_env(const std::string& pubaddr)
{
    return {{"PELOR_MAVO_PUBADDR", pubaddr}, {"PELOR_DBG_MOD_ALL", "ERR"}};
}

// A test-instance monitor (no database) that is watching: its foreground holds the role.
pid_t start_watching_monitor(const std::string& pubaddr)
{
    std::string path = dbaddress_path();
    pid_t pid = spawn({tool("mavo-dbmond"), "-nodaemonize", "-test", "1"}, node_env(pubaddr));
    std::string uuid = "UUID=test-0001-mavo-stress-1." + pubaddr + "\n";
    auto names_it = [&] {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str().find(uuid) != std::string::npos;
    };
    if (!wait_for(names_it))
        return -1;
    long long t0 = mtime_ns(path);
    if (!wait_for([&] { return mtime_ns(path) != t0; }))
        return -1;
    return pid;
}

void BM_monitor_pass(benchmark::State& state)
{
    if (!prepare_node()) {
        state.SkipWithError("needs root in the test sandbox (scripts/bench)");
        return;
    }
    pid_t svc = start_service(MAVO::Svc::get_socket(1), "");
    pid_t mon = start_watching_monitor("10.0.0.1");
    std::string path = dbaddress_path();
    for (auto _ : state) {
        long long t0 = mtime_ns(path);
        wait_for([&] { return mtime_ns(path) != t0; });
        auto start = Clock::now();
        long long t1 = mtime_ns(path);
        wait_for([&] { return mtime_ns(path) != t1; });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    stop(mon);
    stop(svc);
}
BENCHMARK(BM_monitor_pass)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_handover(benchmark::State& state)
{
    if (!prepare_node()) {
        state.SkipWithError("needs root in the test sandbox (scripts/bench)");
        return;
    }
    pid_t svc = start_service(MAVO::Svc::get_socket(1), "");
    int round = 0;
    pid_t owner = start_watching_monitor("10.0.0." + std::to_string(++round));
    for (auto _ : state) {
        auto start = Clock::now();
        pid_t next = spawn({tool("mavo-dbmond"), "-nodaemonize", "-test", "1"},
                           node_env("10.0.0." + std::to_string(++round)));
        int status = wait_status(owner);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (status != 99) {
            state.SkipWithError("the first monitor did not step down with 99");
            stop(next);
            break;
        }
        state.PauseTiming();
        long long t0 = mtime_ns(dbaddress_path());
        wait_for([&] { return mtime_ns(dbaddress_path()) != t0; });  // the new owner watches
        owner = next;
        state.ResumeTiming();
    }
    stop(owner);
    stop(svc);
}
BENCHMARK(BM_handover)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

class Null_buf : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void BM_sessions_tool(benchmark::State& state)
{
    if (!prepare_node()) {
        state.SkipWithError("needs root in the test sandbox (scripts/bench)");
        return;
    }
    pid_t svc = start_service(MAVO::Svc::get_socket(0), sessions_text(500));
    Null_buf buf;
    std::ostream out(&buf);
    for (auto _ : state)
        list_sessions(out, 0, false);
    stop(svc);
}
BENCHMARK(BM_sessions_tool)->Unit(benchmark::kMicrosecond);

void BM_sessions_bare_client(benchmark::State& state)
{
    if (!prepare_node()) {
        state.SkipWithError("needs root in the test sandbox (scripts/bench)");
        return;
    }
    pid_t svc = start_service(MAVO::Svc::get_socket(0), sessions_text(500));
    for (auto _ : state) {
        MAVO::Svc::client.connect("bench", 0);
        MAVO::Svc::Request req;
        req << "mavo_cmd: query_sessions\n"
            << "all: true\n";
        benchmark::DoNotOptimize(req.send_recv());
        MAVO::Svc::client.disconnect(true);
    }
    stop(svc);
}
BENCHMARK(BM_sessions_bare_client)->Unit(benchmark::kMicrosecond);

// A command socket that answers each connection's command with "hello" and the end byte, then
// closes it (so that socat, which knows no end byte, ends too).
pid_t start_text_socket(const std::string& path)
{
    unlink(path.c_str());
    int lfd = pelor_unix_create(path);
    if (lfd < 0)
        return -1;
    pid_t pid = fork();
    if (pid != 0) {
        close(lfd);
        return pid;
    }
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        int c = pelor_unix_accept(lfd);
        if (c < 0)
            continue;
        char buf[4096];
        if (read(c, buf, sizeof buf) > 0)
            pelor_unix_send(c, "hello from the cluster master\n\x03", 31);
        close(c);
    }
}

void BM_cmon_exchange(benchmark::State& state)
{
    if (!prepare_node()) {
        state.SkipWithError("needs root in the test sandbox (scripts/bench)");
        return;
    }
    pid_t cm = start_text_socket(MAVO::get_mavocmd_socket(0));
    for (auto _ : state)
        wait_status(spawn({tool("mavocmon-ni"), "hello"}));
    stop(cm);
}
BENCHMARK(BM_cmon_exchange)->Unit(benchmark::kMicrosecond);

void BM_socat_exchange(benchmark::State& state)
{
    if (!prepare_node()) {
        state.SkipWithError("needs root in the test sandbox (scripts/bench)");
        return;
    }
    std::string path = MAVO::get_mavocmd_socket(0);
    pid_t cm = start_text_socket(path);
    std::string input = "/tmp/pelor-bench-cmon-input";
    write_text(input, "hello");
    for (auto _ : state) {
        int in = open(input.c_str(), O_RDONLY);
        wait_status(spawn({"socat", "-t", "5", "-", "UNIX-CONNECT:" + path}, {}, in));
        close(in);
    }
    unlink(input.c_str());
    stop(cm);
}
BENCHMARK(BM_socat_exchange)->Unit(benchmark::kMicrosecond);

// ---- desktop listing and print retrieval

constexpr int listed_desktops = 1000;
constexpr const char* bench_user = "benchuser";

// A gold and `listed_desktops` desktops deployed from it for bench_user (once per process);
// the first desktop's directory, empty when the tree cannot be made.
std::string desktop_tree()
{
    static std::string first;
    if (!first.empty())
        return first;
    const std::string H = getpwnam(service_user)->pw_dir;
    const std::string gold = H + "/mavo-orgs/org-0/gold/g1";
    for (const std::string& dir : {gold, H + "/.mavo-pools", H + "/.mavo-users"})
        if (MAVO::mkdir_p(dir, nullptr) != 0)
            return "";
    write_text(H + "/.mavo/imagetab", "g1=\"" + H + "\"\n");
    MAVO::Session g(MAVO::Mc_user::get(), "g1", false);
    if (g.update_gold_flags(PELOR_SFLG_GOLD | PELOR_SFLG_PUBLISHED, "") != 0)
        return "";
    write_text(gold + "/mavo.gold", "version=1\ndistro=win10\n");
    write_text(gold + "/" + MAVO::Disk_image::layer_name(1), "");
    write_text(gold + "/settings.local", "PELOR_TITLE=\"Gold g1\"\nPELOR_MACH_TYPE=\"53\"\n");
    MAVO::Composite_user user(bench_user, false);
    // Provisioning always names the desktop's storage location (the service account's home is
    // the local one); without it every load of a desktop logs an error no deployed desktop gives.
    for (int i = 0; i < listed_desktops; ++i) {
        const std::string dir = user.home() + "/d" + std::to_string(i);
        if (MAVO::mkdir_p(dir, nullptr) != 0 ||
            MAVO::Session::create_session_info(dir + "/.session-info", PELOR_SFLG_PROVISIONED_FOR_VDI, H, 0, gold,
                                               "org-0", "-", "-", "0", "0") != 0)
            return "";
    }
    first = user.home() + "/d0";
    return first;
}

void BM_session_list_tool(benchmark::State& state)
{
    if (!prepare_node() || desktop_tree().empty()) {
        state.SkipWithError("needs root in the test sandbox (scripts/bench)");
        return;
    }
    for (auto _ : state)
        if (wait_status(spawn({tool("mavo-session-list"), "-v4", bench_user})) != 0)
            state.SkipWithError("mavo-session-list failed");
}
BENCHMARK(BM_session_list_tool)->Unit(benchmark::kMillisecond);

void BM_session_list_load(benchmark::State& state)
{
    if (!prepare_node() || desktop_tree().empty()) {
        state.SkipWithError("needs root in the test sandbox (scripts/bench)");
        return;
    }
    MAVO::Composite_user user(bench_user, false);
    for (auto _ : state) {
        MAVO::Session_list list(user, false);
        benchmark::DoNotOptimize(list.load());
        if (list.items.size() != size_t(listed_desktops))
            state.SkipWithError("desktops missing from the list");
    }
}
BENCHMARK(BM_session_list_load)->Unit(benchmark::kMillisecond);

// The job files, made once: 50 MiB of PostScript comment lines for the copy, 200 pages for the
// conversion.
std::string print_job(bool pages)
{
    const std::string path = std::string(getpwnam(service_user)->pw_dir) + (pages ? "/bench-pages.ps" : "/bench-big.ps");
    if (access(path.c_str(), R_OK) == 0)
        return path;
    std::ofstream out(path, std::ios::trunc);
    out << "%!PS-Adobe-3.0\n";
    if (pages) {
        out << "/Helvetica findfont 12 scalefont setfont\n";
        for (int p = 0; p < 200; ++p) {
            for (int l = 0; l < 40; ++l)
                out << "72 " << 740 - 16 * l << " moveto (page " << p << " line " << l << ") show\n";
            out << "showpage\n";
        }
    } else {
        const std::string line = "%" + std::string(79, 'x') + "\n";
        for (size_t n = 0; n < (50u << 20) / line.size(); ++n)
            out << line;
        out << "showpage\n";
    }
    out << "%%EOF\n";
    return path;
}

// One delivery per iteration; the job is put back (a hard link) outside the timing.
void print_get(benchmark::State& state, const char* format, bool pages)
{
    if (!prepare_node() || desktop_tree().empty()) {
        state.SkipWithError("needs root in the test sandbox (scripts/bench)");
        return;
    }
    pid_t svc = start_service(MAVO::Svc::get_socket(0), "");
    const std::string job = print_job(pages), slot = desktop_tree() + "/zerivod.ps";
    const std::string dest = "/tmp/pelor-bench-print.out";
    for (auto _ : state) {
        state.PauseTiming();
        unlink(dest.c_str());
        unlink(slot.c_str());
        if (link(job.c_str(), slot.c_str()) != 0)
            state.SkipWithError("cannot place the job");
        state.ResumeTiming();
        if (wait_status(spawn({tool("mavo-print-get"), "-t", format, bench_user, "d0", dest})) != 0)
            state.SkipWithError("mavo-print-get failed");
    }
    unlink(dest.c_str());
    stop(svc);
}

void peer(benchmark::State& state, const std::vector<std::string>& argv)
{
    for (auto _ : state) {
        state.PauseTiming();
        unlink(argv.back().c_str());
        state.ResumeTiming();
        if (wait_status(spawn(argv)) != 0)
            state.SkipWithError("the peer failed");
    }
    unlink(argv.back().c_str());
}

void BM_print_get_ps(benchmark::State& state) { print_get(state, "ps", false); }
BENCHMARK(BM_print_get_ps)->Unit(benchmark::kMillisecond);

void BM_cp_job(benchmark::State& state)
{
    if (!prepare_node()) {
        state.SkipWithError("needs root in the test sandbox (scripts/bench)");
        return;
    }
    peer(state, {"cp", print_job(false), "/tmp/pelor-bench-print.out"});
}
BENCHMARK(BM_cp_job)->Unit(benchmark::kMillisecond);

void BM_print_get_pdf(benchmark::State& state) { print_get(state, "pdf", true); }
BENCHMARK(BM_print_get_pdf)->Unit(benchmark::kMillisecond);

void BM_ps2pdf_job(benchmark::State& state)
{
    if (!prepare_node()) {
        state.SkipWithError("needs root in the test sandbox (scripts/bench)");
        return;
    }
    peer(state, {"ps2pdf", print_job(true), "/tmp/pelor-bench-print.out"});
}
BENCHMARK(BM_ps2pdf_job)->Unit(benchmark::kMillisecond);

}  // namespace


BENCHMARK_MAIN();
