// The user agent's pings (record type 255) answered by User_agent through one pass of the
// runtime's select loop per record, beside a bare loop echoing the same 36-byte records over a
// socket pair.
#include <benchmark/benchmark.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "channels.h"
#include "configuration.h"
#include "mavo/debug.h"
#include "mavo/unix.h"
#include "socket_echo.h"

namespace {

// One record serves both benchmarks: byte 0 holds the type, 255, and the other 35 bytes stay zero.
// The cast is needed because 255 does not fit a signed char.
const std::string ping = [] {
    std::string r(36, '\0');
    r[0] = static_cast<char>(255);
    return r;
}();

using socket_echo::put;
using socket_echo::take;

// A single thread plays both ends: it writes a ping on pair[1], runs one select pass for the agent
// on pair[0], then reads the reply, so only one ping is in flight at a time.
void BM_UserAgentPings(benchmark::State& state)
{
    MAVO::log.set_level(PELOR_LOG_INFO);
    Runtime::state.user_agent_port = 0;
    Runtime::Connection_mgr registry;
    auto* agent = new Runtime::User_agent("/home/bench");
    registry["user_agent"] = agent;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0) {
        state.SkipWithError("socketpair");
        return;
    }
    pelor_unix_setnb(pair[0], 1);
    agent->new_fd(pair[0]);
    const int guest = pair[1];
    for (auto _ : state) {
        if (!put(guest, ping)) {
            state.SkipWithError("send failed");
            break;
        }
        fd_set set;
        // select overwrites the set with the ready descriptors, so it is refilled from the
        // registry on every turn.
        FD_ZERO(&set);
        int bound = 0;
        registry.fd_set_fill(set, bound);
        // Linux's select also counts the timeout down in place, hence a fresh second each time.
        timeval tv = {1, 0};
        if (::select(bound, &set, nullptr, nullptr, &tv) > 0)
            registry.select_proc(set);
        if (!take(guest, 36)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(guest);
}
// Wall-clock time sets the reported rate, so time blocked in the kernel counts too.
BENCHMARK(BM_UserAgentPings)->Iterations(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawRecordEcho(benchmark::State& state) { socket_echo::raw_echo(state, ping, "no record"); }
BENCHMARK(BM_RawRecordEcho)->Iterations(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
