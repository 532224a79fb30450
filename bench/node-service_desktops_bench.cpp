// Desktop registration in the node service.
//
// BM_Register/N: the N-th "register_new_session" while N-1 desktops are registered (the
// registry's linear lookups and the VNC index search), against the first (N = 1). The service
// is the real Svc driven over socket pairs in this process; report 480 against 1.
//
// BM_LaunchToRegistration/service and /bare: from "launch_desktop" to the runtime's
// registration answer, against a bare fork/exec of the same launcher and runtime. This program
// plays both: started as "launcher" it replaces itself with "runtime", which connects to the
// service, registers, reports through a FIFO and exits. The service runs its real loop on a
// thread with its socket at the test instance's path (run in the sandbox, as scripts/bench does).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mavo/debug.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"
#include "mavo/unix.h"
#include "svc.h"

namespace {

constexpr int instance = 9;
std::string g_self;
std::string g_dir;

// Known to the runtimes without the environment, which the launch clears.
std::string fifo_path() { return "/var/run/mavo/desktops-bench.fifo"; }

// ---- BM_Register

class Registry {
public:
    Registry() : svc(1, instance, true)
    {
        svc.m_key = 0x5a5a1234;
        svc.max_fds = 4096;
        svc.max_sessions = 100000;
        svc.events.set_path(g_dir + "/events.dat");
        svc.events.open_write();
    }
    ~Registry() { clear(); }
    // Registers one desktop from a new socket pair (this process is its runtime).
    void register_one(int n)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            abort();
        svc.add_client(sv[0]);
        pelor_unix_setnb(sv[1], 0);
        ends.push_back(sv[1]);
        std::string text = "mavo_cmd: register_new_session\nusername: user" + std::to_string(n) + "\ndesktop: win10\nr_pid: " +
                           std::to_string(getpid()) + "\nuuid: 0000-" + std::to_string(n) + "\n";
        if (MAVO::Svc::send_msg(sv[1], svc.key(), text, 1000) != 0 || svc.proc_sfd(sv[0]) != 0)
            abort();
        std::string body;
        if (MAVO::Svc::recv_msg(sv[1], svc.key(), body, 1000) != 0 || body.find("sid: ") == std::string::npos)
            abort();
    }
    void clear()
    {
        for (auto& c : svc.connections)
            close(c.first);
        for (int fd : ends)
            close(fd);
        ends.clear();
        svc.connections.clear();
        svc.sessions.clear();
        svc.session_pids.clear();
        svc.peers.clear();
        svc.peer_creds.clear();
    }
    Svc svc;
    std::vector<int> ends;
};

void BM_Register(benchmark::State& state)
{
    static Registry* r = new Registry();
    int n = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        r->clear();
        for (int i = 1; i < n; ++i)
            r->register_one(i);
        state.ResumeTiming();
        r->register_one(n);
    }
    r->clear();
}
BENCHMARK(BM_Register)->Arg(1)->Arg(480)->Iterations(300)->Unit(benchmark::kMicrosecond);

// ---- BM_LaunchToRegistration

Svc* g_svc = nullptr;

void start_service()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    std::string sock = MAVO::Svc::get_socket(instance);
    unlink(sock.c_str());
    g_svc = new Svc(1, instance, true);
    g_svc->mfd = pelor_unix_create(sock);
    if (g_svc->mfd < 0)
        abort();
    pelor_unix_setnb(g_svc->mfd, 1);
    g_svc->m_key = MAVO::Svc::make_key(sock);
    g_svc->max_fds = 4096;
    g_svc->max_sessions = 100000;
    g_svc->launcher_path = g_self;
    g_svc->events.set_path(g_dir + "/events-launch.dat");
    g_svc->events.open_write();
    std::thread([] {
        for (;;)
            g_svc->poll_and_dispatch(1000);
    }).detach();
}

// Waits for the runtime's report through the FIFO.
void wait_registered(int fifo)
{
    char buf[64];
    while (read(fifo, buf, sizeof(buf)) <= 0)
        std::this_thread::yield();
}

void BM_LaunchToRegistration(benchmark::State& state)
{
    bool through_service = state.range(0) == 1;
    start_service();
    int fifo = open(fifo_path().c_str(), O_RDWR);
    std::string sock = MAVO::Svc::get_socket(instance);
    int client = pelor_unix_connect(sock, false);
    pelor_unix_setnb(client, 0);
    pelorprod_key_t key = MAVO::Svc::make_key(sock);
    int n = 0;
    for (auto _ : state) {
        std::string user = "u" + std::to_string(++n);
        if (through_service) {
            std::string text = "mavo_cmd: launch_desktop\nrsvp: true\nusername: " + user + "\ndesktop: d\nhome: /root\n";
            std::string body;
            if (MAVO::Svc::send_msg(client, key, text, 1000) != 0 || MAVO::Svc::recv_msg(client, key, body, 5000) != 0)
                abort();
        } else {
            std::string t = std::to_string(instance);
            int fds[3] = {-1, 1, 2};
            char* argv[] = {g_self.data(), const_cast<char*>("-T"), t.data(), user.data(), const_cast<char*>("d"), nullptr};
            if (pelor_sys_execvx(PELOR_EXEC_DEFAULT, g_self.c_str(), argv, fds, 3, nullptr) < 0)
                abort();
        }
        wait_registered(fifo);
    }
    close(client);
    close(fifo);
}
BENCHMARK(BM_LaunchToRegistration)->ArgName("service")->Arg(0)->Arg(1)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// Started by the service (or the bench) as the launcher: argv[0] -T n user desktop.
[[noreturn]] void launcher_main(int argc, char** argv)
{
    std::vector<char*> v = {argv[0], const_cast<char*>("runtime")};
    for (int i = 1; i < argc; ++i)
        v.push_back(argv[i]);
    v.push_back(nullptr);
    execv("/proc/self/exe", v.data());
    _exit(79);
}

[[noreturn]] void runtime_main(int argc, char** argv)
{
    MAVO::log.set_level(PELOR_LOG_DISABLED);
    std::string user = argc > 4 ? argv[4] : "u";
    MAVO::Svc::client.handles_service_disconnects();
    if (MAVO::Svc::client.connect("pelor-runtime", instance) != 0)
        _exit(107);
    MAVO::Svc::Request reg;
    reg << "mavo_cmd: register_new_session\nusername: " << user << "\ndesktop: d\nr_pid: " << getpid() << "\n";
    int rc = reg.send_recv();
    int fifo = open(fifo_path().c_str(), O_WRONLY);
    std::string line = std::to_string(rc) + "\n";
    ssize_t w = write(fifo, line.data(), line.size());
    (void)w;
    _exit(rc == 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "runtime") == 0)
        runtime_main(argc - 1, argv + 1);
    if (argc > 1 && strcmp(argv[1], "-T") == 0)
        launcher_main(argc, argv);

    char path[4096];
    ssize_t len = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (len <= 0)
        return 1;
    g_self.assign(path, size_t(len));
    char templ[] = "/tmp/pelor-desktops-bench-XXXXXX";
    g_dir = mkdtemp(templ);
    unlink(fifo_path().c_str());
    if (mkfifo(fifo_path().c_str(), 0666) != 0)
        return 1;
    if (access("/var/lib/mavo/settings.node", F_OK) != 0) {
        FILE* f = fopen("/var/lib/mavo/settings.node", "w");
        if (f) {
            fputs("PELOR_MC_USER=marun-mavo\n", f);
            fclose(f);
        }
    }
    // "RUD": the launched processes stay root (the program lives where the service account
    // may not reach); the launch still forks, prepares the child and executes it.
    setenv("MAVO_INITIAL_RESOURCE_TAGS", "RUD", 1);
    MAVO::log.set_level(PELOR_LOG_DISABLED);
    pelor_set_paths();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The service thread still runs: leave without the static destructors it would race.
    fflush(nullptr);
    _exit(0);
}
