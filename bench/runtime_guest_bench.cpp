// The guest-service agent's channel: status polls ("Q") through Guest_io and one pass of the
// runtime's select loop per frame, beside a bare loop echoing the same 24-byte frames over a
// socket pair; and the time from a protocol frame ("p") to the "update_session" it causes at
// the stand-in node service (confirmed by a ping behind it on the same connection), beside one
// ping round trip to that service.
//
// The second pair needs the stand-in node service on the node's socket: run as root inside the
// test sandbox (scripts/bench does so).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "channels.h"
#include "configuration.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/session.h"
#include "mavo/unix.h"
#include "runtime_core.h"
#include "socket_echo.h"

namespace {

std::string frame(uint32_t cmd, const std::string& body = "")
{
    Runtime::guest_msg_header h{Runtime::GUEST_MSG_MAGIC, 0, 0, cmd, uint32_t(body.size())};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + body;
}

using socket_echo::put;
using socket_echo::take;

// One turn of the runtime's loop: the read set from the registry, select, dispatch.
void loop_pass(Runtime::Connection_mgr& registry)
{
    fd_set set;
    FD_ZERO(&set);
    int bound = 0;
    registry.fd_set_fill(set, bound);
    timeval tv = {1, 0};
    if (::select(bound, &set, nullptr, nullptr, &tv) > 0)
        registry.select_proc(set);
}

void BM_GuestStatusPolls(benchmark::State& state)
{
    MAVO::log.set_level(PELOR_LOG_INFO);
    Runtime::cfg.os_type = 4;
    Runtime::cfg.pelor_flags = PELOR_SFLG_PROVISIONED_FOR_VDI;
    Runtime::Connection_mgr registry;
    auto* io = new Runtime::Guest_io;
    registry["guest_io"] = io;
    const int guest = io->new_fd();
    const std::string start = frame('S'), poll = frame('Q');
    put(guest, start);
    loop_pass(registry);
    take(guest, 24);
    Runtime::state.set_flag(Runtime::State_flag::session_started);
    for (auto _ : state) {
        if (!put(guest, poll)) {
            state.SkipWithError("send failed");
            break;
        }
        loop_pass(registry);
        if (!take(guest, 25)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuestStatusPolls)->Iterations(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawFrameEcho(benchmark::State& state) { socket_echo::raw_echo(state, frame('Q'), "no frame"); }
BENCHMARK(BM_RawFrameEcho)->Iterations(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The stand-in node service on the node's socket.
struct Service {
    pid_t pid = -1;
    char dir[64] = "/tmp/runtime-guest-bench-XXXXXX";
    bool up = false;
    Service()
    {
        if (getuid() != 0 || !mkdtemp(dir))
            return;
        const std::string user = getenv("PELOR_MC_USER") ? getenv("PELOR_MC_USER") : "marun-mavo";
        MAVO::mkdir_p_helper("/var/lib/mavo/settings.node", true, nullptr);
        std::ofstream("/var/lib/mavo/settings.node") << "PELOR_MC_USER=\"" << user << "\"\nPELOR_DBG_MOD_ALL=ERR\n";
        const std::string base = dir;
        for (const char* d : {"/fixture", "/record", "/cm"})
            MAVO::mkdir_p_helper(base + d, false, nullptr);
        pid = fork();
        if (pid == 0) {
            const std::string bin = std::string(PELOR_FAKES_BIN) + "/fake-pelorprod";
            const std::string sock = MAVO::Svc::get_socket(0);
            execl(bin.c_str(), bin.c_str(), "-socket", sock.c_str(), "-cm-fixture", (base + "/cm").c_str(), "-fixture",
                  (base + "/fixture").c_str(), "-level", "ERR", "-log", "/dev/null", static_cast<char*>(nullptr));
            _exit(79);
        }
        for (int i = 0; i < 1000 && pelor_unix_connect(MAVO::Svc::get_socket(0), true) != 0; ++i)
            usleep(10000);
        up = MAVO::Svc::client.connect("bench", 0) == 0;
    }
    ~Service()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (dir[0] && strchr(dir, 'X') == nullptr)
            MAVO::Sys::rmdir(dir);
    }
};

Service& service()
{
    static Service s;
    return s;
}

// Both the frame's run and the ping start after the same idle second, so that the service's
// wake-up counts alike; the back-to-back ping shows the warm round trip.
void wait_for_next_second()
{
    const time_t now = time(nullptr);
    while (time(nullptr) == now)
        usleep(1000);
}

void BM_ProtocolFrameToUpdateSession(benchmark::State& state)
{
    if (!service().up) {
        state.SkipWithError("no stand-in node service (run as root in the test sandbox)");
        return;
    }
    MAVO::log.set_level(PELOR_LOG_ERR);
    Runtime::cfg.os_type = 4;
    Runtime::cfg.pelor_flags = PELOR_SFLG_PROVISIONED_FOR_VDI;
    Runtime::state.sid = 7;
    Runtime::Connection_mgr registry;
    auto* io = new Runtime::Guest_io;
    registry["guest_io"] = io;
    const int guest = io->new_fd();
    put(guest, frame('S'));
    loop_pass(registry);
    take(guest, 24);
    const std::string protocols = frame('p', std::string("\x04\0\0\0", 4));
    for (auto _ : state) {
        // The runtime reports at most once a second: start each frame on a fresh second.
        state.PauseTiming();
        wait_for_next_second();
        state.ResumeTiming();
        put(guest, protocols);
        loop_pass(registry);
        if (Runtime::state.flag(Runtime::State_flag::report_now))
            Runtime::update_pelorprod();
        // The service serves one connection in order: the ping's answer says that it has
        // taken the report.
        MAVO::Svc::Request ping;
        ping << "mavo_cmd: ping\n";
        if (Runtime::state.flag(Runtime::State_flag::report_now) || ping.send_recv() < 0 || !take(guest, 24)) {
            state.SkipWithError("no report");
            break;
        }
    }
}
BENCHMARK(BM_ProtocolFrameToUpdateSession)->Iterations(10)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_NodePingForGuest(benchmark::State& state)
{
    if (!service().up) {
        state.SkipWithError("no stand-in node service (run as root in the test sandbox)");
        return;
    }
    const bool idle_first = state.range(0) != 0;
    for (auto _ : state) {
        if (idle_first) {
            state.PauseTiming();
            wait_for_next_second();
            state.ResumeTiming();
        }
        MAVO::Svc::Request ping;
        ping << "mavo_cmd: ping\n";
        if (ping.send_recv() < 0) {
            state.SkipWithError("ping failed");
            break;
        }
    }
}
BENCHMARK(BM_NodePingForGuest)->Arg(1)->Iterations(10)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NodePingForGuest)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
