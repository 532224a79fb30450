// The monitor's input path and QEMU's start, each beside the bare system work it wraps.
//
// Echo: QEMU 7.2 echoes a typed command by redrawing the line after every character, so a
// command of 200 characters comes back as 80,630 bytes and one of 4,000 as 32,012,030 (the
// echo, "unknown command: '...'" and the next prompt). drain_fd takes them into a Qemu_buffer
// from a file holding that recording, beside a bare loop reading the same file (in 4 KiB
// chunks, the goal's peer, and in the drain's own 64 KiB chunks), and (for scale) beside
// reading them one byte per poll and read. The drain writes the three lines the monitor logs
// at NOTE for that exchange (the echo, the error and the prompt); the bare loops write none.
//
// Launch: Launcher::launch of /bin/true with the runtime's 15-entry descriptor map, beside a
// bare fork and execve of /bin/true; each iteration waits for the child.
//
// The log runs at WARN so both sides measure the work, not the terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "../tests/fakes/qemu_echo.h"
#include "channels.h"
#include "mavo/debug.h"
#include "runtime_core.h"

namespace {

// The recording of one unknown command of n characters, in a file; its descriptor.
int recording(size_t n)
{
    const std::string command(n, 'x');
    const std::string bytes =
        fake_qemu::line_editor_echo(command) + "unknown command: '" + command + "'\r\n(qemu) ";
    char path[] = "/tmp/monitor-bench-XXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        abort();
    return fd;
}

size_t expected_size(size_t n) { return n == 200 ? 80630 : n == 4000 ? 32012030 : 0; }

void quiet() { MAVO::log.set_level(PELOR_LOG_WARN); }

void BM_EchoThroughDrainFd(benchmark::State& state)
{
    quiet();
    const size_t n = state.range(0);
    const int fd = recording(n);
    const off_t size = lseek(fd, 0, SEEK_END);
    if (static_cast<size_t>(size) != expected_size(n))
        state.SkipWithError("recording has the wrong size");
    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        Runtime::Qemu_buffer buffer(false);
        benchmark::DoNotOptimize(Runtime::drain_fd(fd, &buffer, true));
        benchmark::DoNotOptimize(buffer.get_cmd_str().size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    close(fd);
}

void BM_EchoBareRead(benchmark::State& state)
{
    const size_t n = state.range(0);
    const int fd = recording(n);
    const off_t size = lseek(fd, 0, SEEK_END);
    static char chunk[65536];
    const size_t chunk_size = std::min<size_t>(state.range(1), sizeof chunk);
    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        size_t total = 0;
        ssize_t got;
        while ((got = read(fd, chunk, chunk_size)) > 0)
            total += got;
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    close(fd);
}

// For scale: the same bytes read one at a time behind a zero-timeout poll, as a drain that
// reads byte by byte would (no processing at all).
void BM_EchoBytewiseRead(benchmark::State& state)
{
    const size_t n = state.range(0);
    const int fd = recording(n);
    const off_t size = lseek(fd, 0, SEEK_END);
    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        size_t total = 0;
        char byte;
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || read(fd, &byte, 1) != 1)
                break;
            ++total;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    close(fd);
}

void BM_LaunchWithFifteenDescriptors(benchmark::State& state)
{
    quiet();
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    const int null = open("/dev/null", O_RDWR);
    // Monitor on 0 and 1, standard error, the socket pairs and listeners QEMU gets, the rest -1.
    const int map[15] = {pair[1], pair[1], 2, -1, null, -1, pair[1], -1, null, -1, pair[1], null, -1, -1, -1};
    Runtime::Launcher launcher("/bin/true");
    for (auto _ : state) {
        const pid_t pid = launcher.launch(map, 15);
        int status;
        waitpid(pid, &status, 0);
    }
    close(pair[0]);
    close(pair[1]);
    close(null);
}

void BM_BareForkExecve(benchmark::State& state)
{
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) {
            execve(program, argv, environ);
            _exit(127);
        }
        int status;
        waitpid(pid, &status, 0);
    }
}

}  // namespace

BENCHMARK(BM_EchoThroughDrainFd)->Arg(200)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoBareRead)->ArgsProduct({{200, 4000}, {4096, 65536}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoBytewiseRead)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LaunchWithFifteenDescriptors)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareForkExecve)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
