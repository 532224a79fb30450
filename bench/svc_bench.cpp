// Node-service request round trips and cluster-master frame throughput, each beside its raw peer:
//   - BM_svc_round_trip: MAVO::Svc::Request::send_recv of a 200-byte body against a child process
//     that answers with the library's server codec (recv_msg / send_msg), echoing the body;
//   - BM_raw_unix_ping_pong: the same 232 bytes (header + body) written and read back with plain
//     write/read between two processes over a unix socket;
//   - BM_cm_frame_throughput / BM_raw_tcp_throughput: MAVO::Cm::Msg frames of a 64 KiB body to a
//     child that reads them with Msg::recv, against plain writes of the same bytes read with
//     read(), on TCP loopback; BM_frame_floor_throughput is the least a frame costs by its own
//     rules (a body copied once into the message's stream, written with timed writes that never
//     block), the floor of that ratio.
// The ratios are the figures of interest (round trip: at most 2x the raw one).
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mavo/cm_msg.h"
#include "mavo/copy_bytes.h"
#include "mavo/debug.h"
#include "mavo/pelorprod.h"
#include "mavo/tcp.h"
#include "mavo/unix.h"
#include "ratio_line.h"
#include "run_medians.h"

namespace {

const std::string body_200 = [] {
    std::string s = "mavo_cmd: ping\ndbg.log_level: dbg\npad: ";
    while (s.size() < 199)
        s += "x";
    return s + "\n";
}();

std::string socket_path() { return "/tmp/pelor-bench-svc-" + std::to_string(getpid()); }

// A child that echoes every framed message it receives, as the node service answers.
pid_t start_echo_service(const std::string& path)
{
    unlink(path.c_str());
    int lfd = pelor_unix_create(path);
    if (lfd < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        pelorprod_key_t key = MAVO::Svc::make_key(path);
        int sfd = pelor_unix_accept(lfd);
        std::string text;
        while (MAVO::Svc::recv_msg(sfd, key, text, 0) == 0)
            if (MAVO::Svc::send_msg(sfd, key, text, 250) < 0)
                break;
        _exit(0);
    }
    close(lfd);
    return pid;
}

void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
}

void BM_svc_round_trip(benchmark::State& state)
{
    std::string path = socket_path();
    pid_t pid = start_echo_service(path);
    MAVO::Svc::client.handles_service_disconnects();
    if (pid < 0 || MAVO::Svc::client.connect_instance("svc-bench", path) != 0) {
        state.SkipWithError("no echo service");
        return;
    }
    for (auto _ : state) {
        MAVO::Svc::Request req;
        req << body_200;
        if (req.send_recv() != 0) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(req["mavo_cmd"]);
    }
    MAVO::Svc::client.silent_disconnect();
    stop(pid);
    unlink(path.c_str());
}
BENCHMARK(BM_svc_round_trip)->UseRealTime();

void BM_raw_unix_ping_pong(benchmark::State& state)
{
    const size_t n = 32 + body_200.size();
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        std::vector<char> buf(n);
        for (;;) {
            size_t got = 0;
            while (got < n) {
                ssize_t r = read(sv[1], buf.data() + got, n - got);
                if (r <= 0)
                    _exit(0);
                got += size_t(r);
            }
            if (write(sv[1], buf.data(), n) != ssize_t(n))
                _exit(0);
        }
    }
    close(sv[1]);
    std::vector<char> buf(n, 'x');
    for (auto _ : state) {
        if (write(sv[0], buf.data(), n) != ssize_t(n))
            break;
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(sv[0], buf.data() + got, n - got);
            if (r <= 0)
                break;
            got += size_t(r);
        }
    }
    close(sv[0]);
    stop(pid);
}
BENCHMARK(BM_raw_unix_ping_pong)->UseRealTime();

constexpr size_t frame_body = 64 * 1024;
// Every run of each; the closing ratios are of the medians of the runs the library reports.
bench_runs::Runs g_cm_frame_s, g_raw_frame_s, g_floor_frame_s;

// A TCP loopback pair: the child reads with `cm_reader` (Msg::recv) or plain reads until the end,
// then reports how many bytes it saw through the exit pipe.
struct Tcp_sink {
    int fd = -1;
    pid_t pid = -1;
    int done_pipe = -1;

    explicit Tcp_sink(bool cm_reader)
    {
        int port = 0;
        int lfd = pelor_tcp_create(port, true, nullptr);
        int p[2];
        if (lfd < 0 || pipe(p) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            int sfd = pelor_tcp_accept(lfd, nullptr);
            unsigned long long total = 0;
            if (cm_reader) {
                MAVO::Cm::Msg msg;
                std::vector<char> buf;
                while (msg.recv(sfd, buf) == 0)
                    total += 16 + buf.size();
            } else {
                std::vector<char> buf(1 << 16);
                ssize_t r;
                while ((r = read(sfd, buf.data(), buf.size())) > 0)
                    total += size_t(r);
            }
            if (write(p[1], &total, sizeof(total)) < 0)
                _exit(1);
            _exit(0);
        }
        close(p[1]);
        done_pipe = p[0];
        fd = pelor_tcp_connect("127.0.0.1", static_cast<unsigned short>(port));
        close(lfd);
    }
    unsigned long long finish()
    {
        shutdown(fd, SHUT_WR);
        unsigned long long total = 0;
        if (read(done_pipe, &total, sizeof(total)) != sizeof(total))
            total = 0;
        close(fd);
        close(done_pipe);
        int status;
        waitpid(pid, &status, 0);
        return total;
    }
};

void BM_cm_frame_throughput(benchmark::State& state)
{
    MAVO::log.set_level(PELOR_LOG_NOTE);
    Tcp_sink sink(true);
    if (sink.fd < 0) {
        state.SkipWithError("no sink");
        return;
    }
    const std::string body(frame_body, 'b');
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        MAVO::Cm::Msg msg;
        msg << body;
        if (msg.send(sink.fd) != 0) {
            state.SkipWithError("send failed");
            break;
        }
    }
    unsigned long long total = sink.finish();
    g_cm_frame_s.add(int64_t(state.iterations()),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.SetBytesProcessed(int64_t(total));
}
// Repeated: one run of a second swings by a fifth on a shared machine; the ratio is of the medians.
BENCHMARK(BM_cm_frame_throughput)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_raw_tcp_throughput(benchmark::State& state)
{
    Tcp_sink sink(false);
    if (sink.fd < 0) {
        state.SkipWithError("no sink");
        return;
    }
    std::vector<char> frame(16 + frame_body, 'b');
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        size_t sent = 0;
        while (sent < frame.size()) {
            ssize_t w = write(sink.fd, frame.data() + sent, frame.size() - sent);
            if (w <= 0)
                break;
            sent += size_t(w);
        }
    }
    unsigned long long total = sink.finish();
    g_raw_frame_s.add(int64_t(state.iterations()),
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.SetBytesProcessed(int64_t(total));
}
BENCHMARK(BM_raw_tcp_throughput)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// What the frame's own rules cost on top of raw writes: the message holds a text stream in which
// the body is built, so the body is copied once into a buffer (with the stream's own copy) behind
// its header; and every write is timed (a peer that stops reading must cost the sender a bounded
// wait, not a blocked thread), so it goes without blocking and waits for room in slices of 1 ms.
// (Reading header and body apart costs nothing measurable: the frame's reader keeps up with plain
// reads.)
void BM_frame_floor_throughput(benchmark::State& state)
{
    Tcp_sink sink(false);
    if (sink.fd < 0) {
        state.SkipWithError("no sink");
        return;
    }
    const std::string body(frame_body, 'b');
    std::vector<char> frame(MAVO::Cm::frame_header_size + frame_body);
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        MAVO::copy_bytes(frame.data() + MAVO::Cm::frame_header_size, body.data(), body.size());
        MAVO::Cm::make_frame_header(reinterpret_cast<unsigned char*>(frame.data()), body.size());
        size_t sent = 0;
        while (sent < frame.size()) {
            ssize_t w = send(sink.fd, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0) {
                sent += size_t(w);
            } else if (w < 0 && errno == EAGAIN) {
                pollfd p{sink.fd, POLLOUT, 0};
                poll(&p, 1, 1);
            } else {
                break;
            }
        }
        benchmark::ClobberMemory();
    }
    unsigned long long total = sink.finish();
    g_floor_frame_s.add(
        int64_t(state.iterations()),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.SetBytesProcessed(int64_t(total));
}
BENCHMARK(BM_frame_floor_throughput)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (!g_cm_frame_s.empty() && !g_raw_frame_s.empty())
        bench_ratio::print("cluster-master frames of 64 KiB (frame/raw)", "raw TCP writes",
                           g_cm_frame_s.median() / g_raw_frame_s.median(), "<= 1.1");
    if (!g_floor_frame_s.empty() && !g_raw_frame_s.empty())
        bench_ratio::print("frame floor: copied once into the stream, timed writes (floor/raw)",
                           "raw TCP writes", g_floor_frame_s.median() / g_raw_frame_s.median(),
                           "none: what the frame's rules cost");
    if (!g_cm_frame_s.empty() && !g_floor_frame_s.empty())
        bench_ratio::print("cluster-master frames of 64 KiB (frame/floor)", "the frame floor",
                           g_cm_frame_s.median() / g_floor_frame_s.median(), "<= 1.1");
    benchmark::Shutdown();
    return 0;
}
