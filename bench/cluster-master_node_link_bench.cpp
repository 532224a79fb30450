// The cluster master's node link and session list, in this process:
//   - ingest: 100 node links (each from its own 127.x address, registered) send batches of
//     "server_update" frames of about 2 KB and of 200 KB; each batch ends with a request whose
//     answer says the link's frames were all reassembled, dispatched to the main thread and
//     handled. Against a raw loopback reader: a thread per link that reads the same bytes and
//     answers one byte at the end of the batch. Rates in bytes per second.
//   - save_session_status with 10 000 desktops on 100 nodes, against writing the same bytes to
//     a scratch file and renaming it over the target.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster-master_settings.h"
#include "../tests/cluster-master/test_node.h"
#include "cm.h"
#include "mavo/debug.h"
#include "mavo/vuser.h"

namespace {

namespace asio = boost::asio;

// Both sides open this many links, and fill_desktops() asks the cluster master for nodes 0 to 99
// by the same constant.
constexpr int links = 100;
constexpr int cm_port = 48598;
// Differs from cm_port because the cluster master's side, once built, stays up until the process
// ends, so its port is not free for the raw listener.
constexpr int raw_port = 48595;

// The node settings of the sandbox scripts/bench runs in (as the command-path benchmark has).
void setup_process()
{
    cm_bench::write_settings();
}

// The whole file as a string; a file that cannot be opened gives an empty string, the same as an
// empty file.
std::string read_all(const std::string& path)
{
    std::string out;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
            out.append(buf, n);
        fclose(f);
    }
    return out;
}

std::string source(int i) { return "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200); }

// The body is exactly size bytes, without the frame header. The fixed text takes 77 bytes and the
// newline one, so 2048 leaves 1970 filler bytes. A size below 78 would wrap the unsigned
// subtraction.
std::string update_of(size_t size)
{
    std::string body = "mavo_cmd: server_update\nloadavg: 0.5\nmem_util: 40\nmax_sessions: 10\nnet_info: ";
    body += std::string(size - body.size() - 1, 'n') + "\n";
    return body;
}

struct Cm_side {
    asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    // Keeps main_ios.run() from returning while nothing is queued. tcp_ios has no such guard, so
    // its threads are started only after the server has been made.
    asio::executor_work_guard<asio::io_context::executor_type> guard{main_ios.get_executor()};
    std::string addr = "127.0.0.1";
    std::unique_ptr<Cm> cm;
    std::unique_ptr<Tcp_server> server;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<cm_test::Test_node>> nodes;

    Cm_side()
    {
        MAVO::log.set_level(PELOR_LOG_WARN);
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        server = std::make_unique<Tcp_server>(*cm, tcp_ios, "127.0.0.1", std::to_string(cm_port));
        cm->set_node_server(server.get());
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([this] { tcp_ios.run(); });
        // A single thread runs main_ios, so handlers posted there run one at a time; the session
        // list benchmarks rely on this to touch the node records.
        threads.emplace_back([this] { main_ios.run(); });
        for (int i = 0; i < links; ++i) {
            auto n = std::make_unique<cm_test::Test_node>(source(i), "127.0.0.1", cm_port);
            n->send(cm_test::Test_node::new_server(source(i), "u" + std::to_string(i), "role: cm\n"));
            // Waiting for this command completes one registration before the next link connects,
            // and before a benchmark can use the cluster master.
            if (!n->recv_cmd("send_desktop_status"))
                abort();
            nodes.push_back(std::move(n));
        }
    }
};

Cm_side& cm_side()
{
    // Built on the first call, which callers make before their timed loop. It is never deleted:
    // destroying it would destroy running std::thread objects, which terminates the process.
    static Cm_side* side = new Cm_side;  // lives until the process ends
    return *side;
}

void BM_NodeLinkIngest(benchmark::State& state)
{
    size_t size = size_t(state.range(0));
    // Fewer of the large frames: 2048 gives ten per batch, 200000 gives two. BM_RawIngest must use
    // the same rule for the byte rates to compare.
    int per_batch = size > 100000 ? 2 : 10;
    Cm_side& side = cm_side();
    std::string batch;
    for (int i = 0; i < per_batch; ++i)
        batch += cm_test::Test_node::frame(update_of(size));
    batch += cm_test::Test_node::frame("mavo_cmd: get_cm_nodes_ads\n");
    for (auto _ : state) {
        std::vector<std::thread> senders;
        for (auto& n : side.nodes)
            senders.emplace_back([&n, &batch] {
                if (!n->write_raw(batch) || !n->recv_cmd("get_cm_nodes_ads"))
                    abort();
            });
        for (auto& t : senders)
            t.join();
    }
    // batch.size() covers the frame headers and the closing request too, and every link sends one
    // batch per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * links * int64_t(batch.size()));
}

// A thread per accepted link: reads `expect` bytes per batch, answers one byte.
struct Raw_side {
    int lfd = -1;
    std::vector<int> clients;
    std::vector<std::thread> readers;
    // Must equal the length of a sender's batch: were it larger, the answer would not come and the
    // sender would wait for ever. It is set before the constructor body starts the readers.
    size_t expect = 0;

    explicit Raw_side(size_t batch_bytes) : expect(batch_bytes)
    {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(raw_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 4096) != 0)
            abort();
        for (int i = 0; i < links; ++i) {
            // The backlog lets the connect finish before accept() is called, so one thread can do
            // both; with one connection made at a time, accept() returns this very link.
            auto n = std::make_unique<cm_test::Test_node>(source(i), "127.0.0.1", raw_port);
            int fd = accept(lfd, nullptr, nullptr);
            // A descriptor of its own, because n is destroyed at the end of this pass and the link
            // has to outlive it.
            clients.push_back(dup(n->fd()));
            readers.emplace_back([fd, this] {
                std::vector<char> buf(65536);
                size_t got = 0;
                for (ssize_t r; (r = read(fd, buf.data(), buf.size())) > 0;) {
                    got += size_t(r);
                    // A read can end anywhere in a batch, so the surplus carries over: with expect
                    // 100, reads of 70 and 60 bytes make 130, which sends one answer and leaves
                    // 30.
                    while (got >= expect) {
                        got -= expect;
                        if (write(fd, "k", 1) != 1)
                            return;
                    }
                }
                close(fd);
            });
        }
    }
    ~Raw_side()
    {
        // Closing the client ends comes first: it makes the readers' read() return 0 and their
        // loops end. Joining before that would block for ever.
        for (int fd : clients)
            close(fd);
        for (auto& t : readers)
            t.join();
        close(lfd);
    }
};

void BM_RawIngest(benchmark::State& state)
{
    size_t size = size_t(state.range(0));
    int per_batch = size > 100000 ? 2 : 10;
    std::string batch;
    for (int i = 0; i < per_batch; ++i)
        batch += cm_test::Test_node::frame(update_of(size));
    batch += cm_test::Test_node::frame("mavo_cmd: get_cm_nodes_ads\n");
    Raw_side raw(batch.size());
    for (auto _ : state) {
        std::vector<std::thread> senders;
        for (int fd : raw.clients)
            senders.emplace_back([fd, &batch] {
                size_t done = 0;
                while (done < batch.size()) {
                    ssize_t n = send(fd, batch.data() + done, batch.size() - done, MSG_NOSIGNAL);
                    if (n <= 0)
                        abort();
                    done += size_t(n);
                }
                // The answer arrives only when the reader has the whole batch, so the iteration
                // times delivery and not just filling socket buffers.
                char c;
                if (read(fd, &c, 1) != 1)
                    abort();
            });
        for (auto& t : senders)
            t.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * links * int64_t(batch.size()));
}

// Wall-clock time, because the work is done on other threads and the benchmark thread mostly waits
// in join().
BENCHMARK(BM_NodeLinkIngest)->Arg(2048)->Arg(200000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawIngest)->Arg(2048)->Arg(200000)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10 000 desktops on 100 nodes, filled on the main thread.
void fill_desktops(Cm_side& side)
{
    std::promise<void> done;
    asio::post(side.main_ios, [&] {
        for (int s = 0; s < links; ++s) {
            Node& node = *side.cm->get_node(s);
            for (int d = 0; d < 100; ++d) {
                MAVO::Util::Map r;
                // Names are unique across nodes: node 3, desktop 7 is user307, stored under
                // "user307:win10".
                std::string user = "user" + std::to_string(s * 100 + d);
                r.parse("username: " + user + "\ndesktop: win10\nflags: 14\nipv4addr: 10.1.2.3\nmacaddr: "
                        "52:54:00:12:34:56\ncomputer_name: pc\nstart_time: 1700000000\nstorage_location: st1\n");
                node.desktops[user + ":win10"].deserialize(r);
            }
        }
        done.set_value();
    });
    done.get_future().wait();
}

void BM_SaveSessionStatus(benchmark::State& state)
{
    Cm_side& side = cm_side();
    // The library may call this function several times while it settles the iteration count; the
    // desktops are filled in only once, outside the timed loop.
    static bool filled = false;
    if (!filled) {
        fill_desktops(side);
        filled = true;
    }
    for (auto _ : state) {
        // A promise can be fulfilled only once, hence a new one per save. The time includes the
        // hop to the main thread and back.
        std::promise<void> done;
        asio::post(side.main_ios, [&] {
            side.cm->save_session_status();
            done.set_value();
        });
        done.get_future().wait();
    }
}

void BM_WriteRenameSameBytes(benchmark::State& state)
{
    std::string path = MAVO::mc_user.home() + "/.mavo/sessions.status";
    // Takes the file as it is on disk, so BM_SaveSessionStatus has to run first, as the
    // registration order below arranges. The label shows how many bytes were found.
    std::string bytes = read_all(path);
    std::string tmp = path + ".raw.tmp";
    for (auto _ : state) {
        FILE* f = fopen(tmp.c_str(), "w");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        // Both names are in the same directory, so the rename stays within one file system and
        // replaces the target in one step. The ".raw" target leaves sessions.status itself
        // untouched.
        rename(tmp.c_str(), (path + ".raw").c_str());
    }
    state.SetLabel(std::to_string(bytes.size()) + " bytes");
}

BENCHMARK(BM_SaveSessionStatus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRenameSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // Writing to a link whose other end has closed then fails with an error the callers check,
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    // The settings have to be in place before the first benchmark constructs the cluster master.
    setup_process();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
