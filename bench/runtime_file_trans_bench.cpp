// A 10 MB virtual-application list from the guest, received by User_agent through one pass of
// the runtime's select loop (read, checksum, parsed, "virtapplist.dat" written), beside a bare
// copy of the same bytes over a socket pair.
#include <benchmark/benchmark.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "channels.h"
#include "configuration.h"
#include "file_trans_host.h"
#include "mavo/debug.h"
#include "mavo/unix.h"
#include "socket_echo.h"

namespace {

// Sends one prebuilt message of about 10 MB through a local socket pair, either to a User_agent
// driven by a Connection_mgr or to a plain receive into a buffer. In both cases a second thread
// writes while the benchmark thread reads, and it is joined before the next round. The message is
// built once, before main, and shared unchanged by both.
constexpr size_t list_bytes = 10 * 1000 * 1000;

// Header and body of one list: entries of 10,000 bytes each, their icon data unnamed so that
// no icon file is kept (the benchmark measures the transfer, not the icon directory).
const std::string transfer = [] {
    std::string entries;
    constexpr size_t entry = 10000, icon = entry - Runtime::virt_app_entry_size;
    uint32_t count = 0;
    // The 4 bytes kept back are for the count. The loop stops at 999 entries (9,990,000 bytes), as
    // one more would make 10,000,000, over the limit of 9,999,996.
    while (entries.size() + entry <= list_bytes - 4) {
        std::string e(Runtime::virt_app_entry_size, '\0');
        const std::string name = "app" + std::to_string(count);
        e.replace(0, name.size(), name);
        e.replace(64, name.size(), name);
        e[704] = 1;
        const uint32_t size = icon;
        // Offset 705 is not aligned for a 32-bit value, hence memcpy.
        memcpy(e.data() + 705, &size, 4);
        entries += e + std::string(icon, static_cast<char>(count));
        ++count;
    }
    std::string body(64, '\0');
    body.replace(0, 8, "virtapps");
    body += std::string(reinterpret_cast<const char*>(&count), 4) + entries;
    std::string h(36, '\0');
    h[0] = 21;
    h[4] = 5;
    // The checksum covers the whole body, so the body must be complete before the header is filled
    // in. Only its low byte is kept.
    h[5] = static_cast<char>(Runtime::FileTransHost::crc(body.data(), body.size(), nullptr, 0));
    const uint64_t length = body.size();
    memcpy(h.data() + 6, &length, 8);
    return h + body;
}();

void BM_UserAgentReceivesTheApplicationList(benchmark::State& state)
{
    MAVO::log.set_level(PELOR_LOG_WARN);
    // An array, not a pointer to a literal: mkdtemp writes the final name into it.
    char dir[] = "/tmp/bench-file-trans-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    Runtime::cfg.dir = dir;
    Runtime::state.user_agent_port = 0;
    Runtime::state.user_name = "bench#org1";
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
        // The message is far larger than a socket buffer, so writing it from this thread would
        // block with nobody reading.
        std::thread writer([&] { socket_echo::put(guest, transfer); });
        fd_set set;
        // select overwrites the set and may change the timeout, so both are set up anew each
        // round.
        FD_ZERO(&set);
        int bound = 0;
        registry.fd_set_fill(set, bound);
        timeval tv = {5, 0};
        if (::select(bound, &set, nullptr, nullptr, &tv) > 0)
            registry.select_proc(set);
        writer.join();
        if (agent->fd() < 0) {
            state.SkipWithError("the agent's connection was dropped");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * transfer.size()));
    close(guest);
    const std::string list = std::string(dir) + "/virtapplist.dat";
    // rmdir removes only an empty directory, so the list goes first.
    unlink(list.c_str());
    rmdir(dir);
}
BENCHMARK(BM_UserAgentReceivesTheApplicationList)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSocketCopy(benchmark::State& state)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0) {
        state.SkipWithError("socketpair");
        return;
    }
    // Allocated once, outside the timed loop.
    std::string buf(transfer.size(), '\0');
    for (auto _ : state) {
        std::thread writer([&] { socket_echo::put(pair[1], transfer); });
        if (pelor_unix_recv_nb(pair[0], buf.data(), buf.size(), 5000) != ssize_t(buf.size()))
            state.SkipWithError("short copy");
        writer.join();
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * transfer.size()));
    close(pair[0]);
    close(pair[1]);
}
BENCHMARK(BM_RawSocketCopy)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
