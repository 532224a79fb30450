// "sessions" and "servers" over the cluster master's real command socket, with 1000 nodes and
// 10 000 desktops in its model (10 per node, each with the figures a node reports), against a
// minimal unix-socket server written here that answers each command with the same text,
// formatted once beforehand. The difference is the price of formatting from the model. The
// counter bytes is the answer's size. At the end, each command's ratio to the plain server (of
// the medians of the reported runs, repeated with --benchmark_repetitions). Run in the sandbox:
// tests/support/sandbox.sh.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster-master_settings.h"
#include "cm.h"
#include "mavo/debug.h"
#include "ratio_line.h"
#include "run_medians.h"

namespace {

namespace asio = boost::asio;

// The product, 10 000 desktops, and the 1000 nodes also stand as plain text in the row labels that
// main prints, so a change here needs the same change there.
constexpr int node_count = 1000, desktops_per_node = 10;
// run() tells the two servers apart by comparing pointers with this constant, so callers must pass
// the constant itself and not an equal string.
const char* const cm_socket = "/var/run/mavo/reports-bench-socket";
const char* const plain_socket = "/var/run/mavo/reports-bench-plain";

void setup_process()
{
    cm_bench::write_settings();
}

// The running number n makes users, computers and taps distinct across the cluster as long as k
// stays below desktops_per_node: node 3 with k 4 gives user34, pc-34 and tap34. Addresses do
// repeat, since node 250 wraps to the same 10.1.0.x as node 0.
std::string desktop_record(int node, int k)
{
    const std::string n = std::to_string(node * desktops_per_node + k);
    return "username: user" + n + "#org" + std::to_string(node % 7) + "\ndesktop: desktop" + std::to_string(k) +
           "\ncomputer_name: pc-" + n + "\nipv4addr: 10.1." + std::to_string(node % 250) + "." + std::to_string(k) +
           "\nmacaddr: 52:54:00:12:34:56\nstorage_location: nfs" + std::to_string(node % 4) +
           "\nflags: 10\nstart_time: 1700000000\nprotocol: 2\ncpu_usage: 12\ncpu_per_thread: 30\n"
           "memsize: 4194304\nmax_memsize: 8388608\nvcpus: 2\nmax_vcpus: 4\ndisp_kbps: 900\ntap_rkbps: 40\n"
           "tap_xkbps: 50\nsess_cpu_use: 21\nsess_mem_use: 43\nsess_swappiness: 60\nsess_sysdisk_use: 70\n"
           "sess_userdisk_use: 12\nbridge: br0\ntap: tap" +
           n + "\nvlan: 100\nguest_states: running\ntotal_disks_info: sys:40G\ntotal_networks_info: br0\n";
}

struct Cluster_master {
    asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    // Without pending work main_ios.run() would return at once and its thread would end; the guard
    // keeps it running. No thread here runs tcp_ios, mc_ios or timer_ios.
    asio::executor_work_guard<asio::io_context::executor_type> guard{main_ios.get_executor()};
    std::string addr = "127.0.0.1";
    std::unique_ptr<Cm> cm;
    std::unique_ptr<Unix_socket_server> commands;
    std::vector<std::thread> threads;

    Cluster_master()
    {
        setup_process();
        MAVO::log.set_level(PELOR_LOG_WARN);
        unlink(cm_socket);
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        // The model is filled before the main thread runs, so nothing else touches it.
        for (int i = 0; i < node_count; ++i) {
            Slot_t slot = -1;
            const std::string a = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            Node& node = *cm->assign_node(a, "uuid-" + std::to_string(i), 3001 + i, slot);
            node.ready = node.online = true;
            node.role = "vdi";
            node.max_sessions = 40;
            for (int k = 0; k < desktops_per_node; ++k) {
                MAVO::Util::Map record;
                record.parse(desktop_record(i, k));
                Desktop d;
                d.deserialize(record);
                node.desktops.emplace(d.username() + ":" + d.name(), d);
            }
        }
        commands = std::make_unique<Unix_socket_server>(*cm, unix_ios, cm_socket);
        cm->set_cmd_server(commands.get());
        // Two threads share unix_ios, so handlers for different connections can run at the same
        // time.
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { unix_ios.run(); });
        threads.emplace_back([this] { main_ios.run(); });
    }
};

Cluster_master& cluster_master()
{
    // Never deleted: destroying the object would destroy joinable threads, which ends the process
    // through std::terminate. The first benchmark to call this pays for filling the model, before
    // its timing starts.
    static Cluster_master* cm = new Cluster_master;  // lives until the process ends
    return *cm;
}

// The caller owns the returned descriptor and must close it. A failed socket() gives -1, which
// makes connect() fail too, so both cases end in abort().
int connect_to(const char* path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        abort();
    return fd;
}

// One command on an open connection: the answer up to its final 0x03, without it.
std::string ask(int fd, const std::string& command)
{
    if (write(fd, command.data(), command.size()) != ssize_t(command.size()))
        abort();
    std::string answer;
    char buf[65536];
    // A long answer arrives in several reads, so chunks are joined until one ends in 0x03. Looking
    // at the last byte alone is enough because only one command is outstanding at a time and
    // nothing follows its terminator. A closed connection (0) aborts, so answer is never empty
    // when back() is called.
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            abort();
        answer.append(buf, size_t(n));
        if (answer.back() == '\x03')
            break;
    }
    answer.pop_back();
    return answer;
}

// The comparison peer: reads one command per read and writes its stored answer and 0x03.
struct Plain_server {
    std::map<std::string, std::string> answers;
    int listener = -1;
    std::thread thread;

    explicit Plain_server(std::map<std::string, std::string> texts) : answers(std::move(texts))
    {
        // ask() removed the terminator from the stored texts; without it back, a client of this
        // server would wait forever.
        for (auto& [command, text] : answers)
            text += '\x03';
        // A socket file left by an earlier run would make bind() fail.
        unlink(plain_socket);
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", plain_socket);
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 4) != 0)
            abort();
        // The socket is already listening here, so a client can connect before the thread reaches
        // accept4(). Connections are served one after another: a second client waits in the
        // backlog until the first closes its end.
        thread = std::thread([this] {
            for (;;) {
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                char buf[4096];
                ssize_t n;
                while ((n = read(fd, buf, sizeof(buf))) > 0) {
                    // The bytes of one read are the whole lookup key. This holds because ask()
                    // sends a short command and waits for the full answer before the next one.
                    const std::string& text = answers.at(std::string(buf, size_t(n)));
                    // write() may take only part of the text: of 100 000 bytes it could accept 65
                    // 536, and the next turn sends the other 34 464.
                    for (size_t done = 0; done < text.size();) {
                        ssize_t w = write(fd, text.data() + done, text.size() - done);
                        if (w <= 0)
                            break;
                        done += size_t(w);
                    }
                }
                close(fd);
            }
        });
        thread.detach();  // lives until the process ends
    }
};

// cluster_master() must have been called before, since the first call here fetches both texts over
// its socket and connect_to() aborts if nobody listens.
Plain_server& plain_server()
{
    static Plain_server* server = [] {
        int fd = connect_to(cm_socket);
        std::map<std::string, std::string> texts;
        for (const char* command : {"sessions", "servers"})
            texts[command] = ask(fd, command);
        close(fd);
        return new Plain_server(std::move(texts));
    }();
    return *server;
}

// Seconds per answer of each benchmark, over its runs.
std::map<std::string, bench_runs::Runs> g_runs;

// The monotonic clock does not jump when the system time is set.
double now_s()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void run(benchmark::State& state, const char* path, const std::string& command)
{
    int fd = connect_to(path);
    size_t bytes = 0;
    const double t0 = now_s();
    for (auto _ : state)
        bytes = ask(fd, command).size();
    // main looks the figures up by these exact keys, such as "cm sessions". The library may call a
    // benchmark several times to find its iteration count, and every call adds an entry.
    g_runs[std::string(path == cm_socket ? "cm " : "plain ") + command].add(int64_t(state.iterations()),
                                                                              now_s() - t0);
    close(fd);
    state.counters["bytes"] = double(bytes);
}

void BM_CmSessions(benchmark::State& state)
{
    cluster_master();
    run(state, cm_socket, "sessions");
}

void BM_PlainSessions(benchmark::State& state)
{
    // Needed even though only the plain server is timed, because a filter may select this
    // benchmark alone.
    cluster_master();
    plain_server();
    run(state, plain_socket, "sessions");
}

void BM_CmServers(benchmark::State& state)
{
    cluster_master();
    run(state, cm_socket, "servers");
}

void BM_PlainServers(benchmark::State& state)
{
    cluster_master();
    plain_server();
    run(state, plain_socket, "servers");
}

}  // namespace

BENCHMARK(BM_CmSessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CmServers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainServers)->Unit(benchmark::kMillisecond);
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const char* command : {"sessions", "servers"}) {
        auto cm = g_runs.find(std::string("cm ") + command), plain = g_runs.find(std::string("plain ") + command);
        // A filter can leave out either side of a pair; that command then gets no ratio line. The
        // median check also prevents a division by zero.
        if (cm == g_runs.end() || plain == g_runs.end() || plain->second.median() <= 0)
            continue;
        const std::string row = std::string("cluster-master \"") + command + "\", " +
                                (command == std::string("sessions") ? "10 000 desktops" : "1000 nodes") + " (cm/plain)";
        // With medians of 3 ms for the cluster master and 1 ms for the plain server the ratio is
        // 3.
        bench_ratio::print(row.c_str(), "the same text formatted once", cm->second.median() / plain->second.median(),
                           "none stated");
    }
    benchmark::Shutdown();
    return 0;
}
