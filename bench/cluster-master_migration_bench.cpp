// Progress reports of live migrations, in this process: 100 desktops of one source node are
// migrating and their runtimes report once each (a batch of 100 "migrate_progress2" frames,
// what 100 migrations send in a second). The cluster master receives each, records it, files
// the console event (which goes to the local node link) and forwards it to the destination;
// an iteration ends when the destination has read all 100 forwarded frames. Against a bare
// relay written here: one thread reads the same frames from a loopback link and writes the
// same forwarded frames to another, which the destination reads.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster-master_settings.h"
#include "../tests/cluster-master/test_node.h"
#include "cm.h"
#include "mavo/debug.h"

namespace {

namespace asio = boost::asio;

constexpr int migrations = 100;
constexpr int cm_port = 48587;
constexpr int raw_port = 48586;
const std::string S = "127.0.0.51", D = "127.0.0.52";

std::string desktop(int i) { return "w" + std::to_string(i); }

std::string report(int i)
{
    return "mavo_cmd: migrate_progress2\nresult: inprogress\nusername: alice\ndesktop: " + desktop(i) +
           "\nmigrate_dest_ip: " + D + "\nmigrate_source_ip: " + S + "\nmigrate_progress: 42\ntaskid: t" +
           std::to_string(i) + "\nmigrate_dest_storage: st1\n";
}

std::string forwarded(int i)
{
    return "mavo_route: desktop\nmavo_cmd: migrate_progress2\nusername: alice\ndesktop: " + desktop(i) +
           "\nmigrate_dest_ip: " + D + "\nmigrate_source_ip:" + S + "\nmigrate_progress:42\ntaskid:t" +
           std::to_string(i) + "\nmigrate_dest_storage:st1\nresult:inprogress\n";
}

std::string batch_of(std::string (*text)(int))
{
    std::string batch;
    for (int i = 0; i < migrations; ++i)
        batch += cm_test::Test_node::frame(text(i));
    return batch;
}

struct Cm_side {
    asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    asio::executor_work_guard<asio::io_context::executor_type> guard{main_ios.get_executor()};
    std::string addr = "127.0.0.1";
    std::unique_ptr<Cm> cm;
    std::unique_ptr<Tcp_server> server;
    std::vector<std::thread> threads;
    std::unique_ptr<cm_test::Test_node> local, src, dst;
    std::atomic<bool> stop{false};

    std::unique_ptr<cm_test::Test_node> join(const std::string& address, const std::string& uuid)
    {
        auto n = std::make_unique<cm_test::Test_node>(address, "127.0.0.1", cm_port);
        n->send(cm_test::Test_node::new_server(address, uuid));
        if (!n->recv_cmd("send_desktop_status"))
            abort();
        return n;
    }
    Cm_side()
    {
        MAVO::log.set_level(PELOR_LOG_WARN);
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        server = std::make_unique<Tcp_server>(*cm, tcp_ios, "127.0.0.1", std::to_string(cm_port));
        cm->set_node_server(server.get());
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([this] { tcp_ios.run(); });
        threads.emplace_back([this] { main_ios.run(); });
        // The local node takes the events; what it is sent is read and dropped.
        local = join("127.0.0.1", "u-local");
        threads.emplace_back([this] {
            while (!stop)
                local->recv(std::chrono::milliseconds(200));
        });
        src = join(S, "u-src");
        dst = join(D, "u-dst");
        std::string status = "mavo_cmd: desktop_status\n";
        for (int i = 0; i < migrations; ++i)
            status += "__SPLIT__0\nusername: alice\ndesktop: " + desktop(i) + "\nflags: 130\n";
        src->send(status);
        if (!src->sent_so_far())
            abort();
    }
};

Cm_side& cm_side()
{
    static Cm_side* side = new Cm_side;  // lives until the process ends
    return *side;
}

// CPU seconds the calling thread has used.
double thread_cpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The main thread's CPU seconds so far, read on it.
double main_cpu(Cm_side& side)
{
    std::promise<double> cpu;
    asio::post(side.main_ios, [&] { cpu.set_value(thread_cpu()); });
    return cpu.get_future().get();
}

// Reads n frames from the node link.
void read_frames(cm_test::Test_node& n, int count)
{
    for (int i = 0; i < count; ++i)
        if (!n.recv())
            abort();
}

void BM_ProgressReports(benchmark::State& state)
{
    Cm_side& side = cm_side();
    const std::string batch = batch_of(report);
    const double cpu0 = main_cpu(side);
    for (auto _ : state) {
        if (!side.src->write_raw(batch))
            abort();
        read_frames(*side.dst, migrations);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * migrations);
    // What the issue weighs: the main thread's own share of each report.
    state.counters["cpu_us_per_report"] = (main_cpu(side) - cpu0) * 1e6 / double(state.iterations() * migrations);
}

// A loopback link pair: the writer's end and the reader's end.
struct Link {
    int out = -1, in = -1;
};

Link connect_pair(int lfd)
{
    Link l;
    l.out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(raw_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(l.out, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        abort();
    l.in = accept(lfd, nullptr, nullptr);
    return l;
}

bool read_exact(int fd, char* p, size_t n)
{
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool write_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

void BM_BareRelay(benchmark::State& state)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(raw_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 16) != 0)
        abort();
    Link from_source = connect_pair(lfd), to_dest = connect_pair(lfd);
    std::vector<std::string> out;
    for (int i = 0; i < migrations; ++i)
        out.push_back(cm_test::Test_node::frame(forwarded(i)));
    // The relay: frame by frame, read one report and write its forwarded frame.
    std::atomic<double> relay_cpu{0};
    std::thread relay([&] {
        for (int i = 0;; i = (i + 1) % migrations) {
            relay_cpu = thread_cpu();
            unsigned char h[MAVO::Cm::frame_header_size];
            uint64_t len = 0;
            if (!read_exact(from_source.in, reinterpret_cast<char*>(h), sizeof(h)) || !MAVO::Cm::parse_frame_header(h, len))
                return;
            std::string body(len, '\0');
            if (!read_exact(from_source.in, body.data(), len) || !write_all(to_dest.out, out[size_t(i)]))
                return;
        }
    });
    const std::string batch = batch_of(report);
    std::string expect;
    for (auto& f : out)
        expect += f;
    std::string got(expect.size(), '\0');
    // One batch first, so that the relay thread's clock has been read.
    if (!write_all(from_source.out, batch) || !read_exact(to_dest.in, got.data(), got.size()))
        abort();
    const double cpu0 = relay_cpu;
    for (auto _ : state) {
        if (!write_all(from_source.out, batch) || !read_exact(to_dest.in, got.data(), got.size()))
            abort();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * migrations);
    // The relay thread waits for the next frame: its clock was read at the batch's last one.
    state.counters["cpu_us_per_report"] = (relay_cpu - cpu0) * 1e6 / double(state.iterations() * migrations);
    close(from_source.out);
    relay.join();
    for (int fd : {from_source.in, to_dest.out, to_dest.in, lfd})
        close(fd);
}

BENCHMARK(BM_ProgressReports)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRelay)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    cm_bench::write_settings();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
