// "set_up_bridge" round trip through the node service (request over a socket pair, handler:
// tap from /dev/net/tun, brctl addif, answer, descriptor) against the same steps done
// directly (TUNSETIFF, brctl addif, one sendmsg with the descriptor). Each round replaces the
// previous round's tap, as a desktop's new primary NIC does.
//
// Needs root in a private network namespace (scripts/bench runs it in the test sandbox).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "mavo/debug.h"
#include "mavo/pelorprod.h"
#include "mavo/sys.h"
#include "mavo/unix.h"
#include "svc.h"

namespace {

int run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[3] = {-1, -1, 2};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, argv[0], argv.data(), fds, 3, nullptr);
    return MAVO::Sys::waitpid(pid);
}

bool g_ready = false;

void setup_network()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    MAVO::log.set_level(PELOR_LOG_DISABLED);
    pelor_set_paths();
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
    g_ready = run({"/usr/sbin/ip", "link", "add", "br-b", "type", "bridge"}) == 0 &&
              run({"/usr/sbin/ip", "link", "set", "br-b", "up"}) == 0;
    unlink((std::string(BINPATH) + "/brctl").c_str());
    if (symlink("/usr/sbin/brctl", (std::string(BINPATH) + "/brctl").c_str()) != 0)
        g_ready = false;
}

void BM_SetUpBridgeThroughService(benchmark::State& state)
{
    setup_network();
    if (!g_ready) {
        state.SkipWithError("cannot make bridge br-b (root in a private network namespace needed)");
        return;
    }
    Svc svc(1, 30, true);
    svc.m_key = 0x1234abcd;
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    svc.add_client(sv[0]);
    MAVO::Util::Map rec;
    rec.parse("username: bench\ndesktop: d1\n");
    svc.sessions[sv[0]] = MAVO::Session_records::State(rec);
    const std::string request = "mavo_cmd: set_up_bridge\nbridge: br-b\ntap: btap0\n";
    int held = -1;
    for (auto _ : state) {
        // The runtime drops its copy of the previous tap before it asks for the next.
        if (held >= 0)
            close(held);
        std::string body;
        if (MAVO::Svc::send_msg(sv[1], svc.key(), request, 1000) < 0 || svc.proc_sfd(sv[0]) < 0 ||
            MAVO::Svc::recv_msg(sv[1], svc.key(), body, 5000) < 0 || body.find("mavo_error") != std::string::npos) {
            state.SkipWithError("set_up_bridge failed");
            break;
        }
        held = pelor_unix_recv_fd(sv[1]);
        if (held < 0) {
            state.SkipWithError("no descriptor");
            break;
        }
    }
    if (held >= 0)
        close(held);
    svc.release_sfd(sv[0], false);
    // The service takes a released desktop's taps down at its next periodic pass, which this
    // benchmark has none of: without it the next run of the benchmark finds "btap0" busy.
    svc.monitor_terminating_sessions();
    close(sv[1]);
}

void BM_SetUpBridgeDirect(benchmark::State& state)
{
    setup_network();
    if (!g_ready) {
        state.SkipWithError("cannot make bridge br-b (root in a private network namespace needed)");
        return;
    }
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::string brctl = program_path("brctl");
    int mine = -1, held = -1;
    for (auto _ : state) {
        // The previous tap goes before the next takes its name.
        if (mine >= 0)
            close(mine);
        if (held >= 0)
            close(held);
        mine = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        struct ifreq ifr{};
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
        strncpy(ifr.ifr_name, "btap1", IFNAMSIZ - 1);
        if (mine < 0 || ioctl(mine, TUNSETIFF, &ifr) < 0 || run({brctl, "addif", "br-b", "btap1"}) != 0 ||
            pelor_unix_send_fd(sv[0], mine) < 0 || (held = pelor_unix_recv_fd(sv[1])) < 0) {
            state.SkipWithError("direct steps failed");
            break;
        }
    }
    if (mine >= 0)
        close(mine);
    if (held >= 0)
        close(held);
    close(sv[0]);
    close(sv[1]);
}

BENCHMARK(BM_SetUpBridgeThroughService)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SetUpBridgeDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
