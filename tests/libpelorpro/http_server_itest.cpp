// The HTTP(S) server over real sockets: curl and an Asio TLS client as peers, a test CA made
// with openssl, the raw mode's message and file replies, and the accept loop's recovery.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "mavo/debug.h"
#include "mavo/http_client.h"
#include "mavo/http_server.h"
#include "mavo/sys.h"
#include "sandbox.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::HasSubstr;

namespace {

// Runs the servers inside the test process and compares what real clients receive with what the
// handler saw. An io_context runs on a background thread, where the server calls Handler; Handler
// records each call in Seen under a mutex, and the test thread reads it back under the same mutex.
// Clients are curl in a child process, an Asio TLS client, a plain socket and the library's own
// client. The order of locals matters: the loop comes first, then the server, then the guard that
// joins the loop's thread before the server is destroyed. The TLS tests share one set of
// certificates.
const std::string stock_400 =
    "HTTP/1.0 400 Bad Request\r\nContent-Length: 89\r\nContent-Type: text/html\r\n\r\n"
    "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>";

// Receives the log from construction to destruction. The destructor sets the observer to null
// instead of putting an earlier one back, so two captures must not overlap. The mutex is there
// because lines may come from the loop's thread while the test is searching.
struct Log_capture : MAVO::Log::Observer {
    Log_capture() { MAVO::log.set_observer(this); }
    ~Log_capture() override { MAVO::log.set_observer(nullptr); }
    void line(pelor_log_level_t level, const char* message) override {
        std::lock_guard<std::mutex> hold(mutex);
        // The level picks its letter by position, so it must lie between 0 and 6. Searches can
        // then include the severity, as in "E https accept failed: ".
        text += std::string(1, "EWNIDXV"[level]) + " " + message + "\n";
    }
    // Searches everything since construction, so a line from an earlier step still matches.
    bool has(const std::string& s) {
        std::lock_guard<std::mutex> hold(mutex);
        return text.find(s) != std::string::npos;
    }
    std::mutex mutex;
    std::string text;
};

// argv's child with its standard output on pipefd[1] (limit: its descriptor limit, if any). The
// argument vector is made before the fork: the server's loop runs on a thread of this process,
// and a lock it held at the fork (the allocator's, say) stays held in the child for good.
pid_t spawn_to(const std::vector<std::string>& argv, const int pipefd[2], const struct rlimit* limit = nullptr) {
    // The pointers refer to the strings in argv, which must stay unchanged until the exec. The
    // cast is needed because execvp takes pointers to non-const char.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child inherits the parent's limit, so a lowered one has to be replaced before the
        // new program starts opening descriptors.
        if (limit)
            setrlimit(RLIMIT_NOFILE, limit);
        dup2(pipefd[1], 1);
        // Descriptor 1 now refers to the pipe, so both original numbers can go.
        close(pipefd[0]);
        close(pipefd[1]);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stdio flushing that belong to the parent's copy of the
        // process. 127 is what a shell reports for a command it cannot find.
        _exit(127);
    }
    // The reader sees the end of the output once every write end is closed, so the parent must
    // give up its own copy or it would wait on itself.
    close(pipefd[1]);
    return pid;
}

// Runs argv (no shell) and returns its exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return {-1, ""};
    pid_t pid = spawn_to(argv, pipefd);
    // Reading comes before waitpid: a child that fills the pipe blocks until someone reads, and
    // waiting for it first would hang both sides.
    std::string out = pelor_test::read_to_end(pipefd[0]);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as -1, the same as a pipe that
    // could not be made.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Written by the handler on the loop's thread and read by the test, so every field is used with
// the mutex held while the loop runs.
struct Seen {
    std::mutex mutex;
    std::vector<MAVO::Request> requests;
    int raw_calls = 0;
    std::string raw_data;
};

class Handler : public MAVO::Http_request_handler {
public:
    explicit Handler(Seen& seen) : m_seen(seen) {}
    // The reply's status goes to the client, while the returned number shows up in the server's
    // log line, as the 7 in "--> 200 (7)".
    int handle_http_request(const MAVO::Request& req, MAVO::Reply& rep) override {
        {
            // The inner block releases the lock before the reply is built.
            std::lock_guard<std::mutex> hold(m_seen.mutex);
            m_seen.requests.push_back(req);
        }
        if (req.uri == "/missing") {
            rep = MAVO::Reply::stock_reply(MAVO::Reply::not_found);
            return -7;
        }
        rep.status = MAVO::Reply::ok;
        rep.content = "hello " + req.method + " " + req.uri + " body=" +
                      std::to_string(req.content.size());
        // Serialising a Reply adds no headers, so the handler has to state the length itself,
        // after the content is final.
        rep.headers.push_back({"Content-Length", std::to_string(rep.content.size())});
        rep.headers.push_back({"Content-Type", "text/plain"});
        return 7;
    }
    // Replies with an acknowledgement if raw_data is set, with a file if reply_file is set, and
    // otherwise just counts the call.
    void handle_raw(MAVO::Raw_reply& raw) override {
        std::lock_guard<std::mutex> hold(m_seen.mutex);
        ++m_seen.raw_calls;
        if (raw_data) {
            // Copies exactly 16 bytes, since the message has no terminating zero.
            m_seen.raw_data.assign(raw_data, 16);
            m_ack = "ACK:" + m_seen.raw_data;
            // The buffer refers to m_ack without copying it. It is a member because a local string
            // would be gone once this method returns, before the bytes are sent.
            raw.buffers.push_back(asio::buffer(m_ack));
        }
        if (!reply_file.empty()) {
            // The stream is handed over open; the connection closes it after sending.
            raw.fp() = fopen(reply_file.c_str(), "r");
            // The size is what the test announces, not what the file holds, so that a test can
            // make the two differ.
            raw.size() = reply_size;
        }
    }
    // Set to the same array as Raw_args::data, so the handler reads the bytes the server has just
    // received.
    const char* raw_data = nullptr;
    std::string reply_file;
    std::uint64_t reply_size = 0;

private:
    Seen& m_seen;
    std::string m_ack;
};

// TLS material in ETCPATH, made once per test program.
class Tls_material {
public:
    Tls_material() {
        pelor_set_paths();
        const std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-test-ca.sh";
        // The key is protected with the server's default passphrase, so servers can load it while
        // the environment names no other.
        auto [rc, out] = run({"sh", script, dir.path(), MAVO::https_key_passphrase_default});
        if (rc != 0)
            throw std::runtime_error("make-test-ca.sh failed");
        // Overwriting lets a second run replace the files left by an earlier one.
        std::filesystem::copy_file(dir / "server-bundle.pem", std::string(ETCPATH) + "/mavotevod-server.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(dir / "dh2048.pem", std::string(ETCPATH) + "/mavotevod-dh2048.pem",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::string ca() const { return dir / "ca.pem"; }
    // Members are initialised before the constructor body runs, so the directory exists when the
    // script needs it. It has to last as long as the suite, because clients load the CA from it.
    pelor_test::Temp_dir dir{"pelor-tls"};
};

class Loop {
public:
    // Members are built in declaration order, so the thread starts last and finds io and the work
    // guard ready. The guard keeps run() from returning before a server has queued any work.
    Loop() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~Loop() { stop(); }
    // May be called more than once: after the first join the thread is no longer joinable and
    // nothing happens. Stopping the context abandons handlers that are still waiting. It must not
    // be called from the loop's own thread, which cannot join itself.
    void stop() {
        if (thread.joinable()) {
            work.reset();
            io.stop();
            thread.join();
        }
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
};

// Goes through logging and error-code handling while descriptors can still be opened, so that
// their first use does not fall into the period when none are left.
void flog_warm_up() {
    MAVO::log.printf(PELOR_LOG_ERR, "warming up the log observer");
    boost::system::error_code e(EMFILE, boost::system::system_category());
    boost::system::error_code none;
    std::string text = e.message() + none.message();
    bool same = e == asio::error::no_descriptors || e == asio::error::operation_aborted ||
                none == asio::error::operation_aborted || e.value() == ENFILE;
    MAVO::log.printf(PELOR_LOG_DBG, "%s %d", text.c_str(), same);
}

// Declared after a server: the loop's thread ends before the server goes away.
struct Stop_on_exit {
    Loop& loop;
    // Loop's own destructor would come too late: the loop is declared before the server, so it is
    // destroyed after it. This guard, declared last, goes first.
    ~Stop_on_exit() { loop.stop(); }
};

// Servers are started on port 0, which lets the system choose a free one, so the real number has
// to be read from the bound socket.
std::string port_of(tcp::acceptor& a) { return std::to_string(a.local_endpoint().port()); }

struct Tls_result {
    // The size of each successful read. A TLS read returns data from one record at most, so these
    // sizes show how the server divided its reply.
    std::vector<std::size_t> chunks;
    std::string data;
    // Becomes true once connecting, the handshake, all writes and the reading are over. It does
    // not tell how the reading ended.
    bool ok = false;
};

// Connects with verification against the test CA, writes each piece (pausing between them so
// they travel as separate records), then reads until the server closes.
Tls_result tls_exchange(const std::string& port, const std::string& ca,
                        const std::vector<std::string>& pieces, std::size_t read_until = 0,
                        bool read = true) {
    Tls_result r;
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(ca);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> s(io, ctx);
    // The certificate must carry this address as well as being signed by the test CA.
    s.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    boost::system::error_code ec;
    s.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(std::stoi(port))), ec);
    if (ec)
        return r;
    s.handshake(asio::ssl::stream_base::client, ec);
    if (ec)
        return r;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        asio::write(s, asio::buffer(pieces[i]), ec);
        if (ec)
            return r;
    }
    // As large as the biggest plaintext a TLS record can hold, so no record is split over two
    // reads.
    char buf[16384];
    while (read) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        // Data is kept before the error is looked at, so nothing that arrived is lost when the
        // stream ends.
        if (n) {
            r.chunks.push_back(n);
            r.data.append(buf, n);
        }
        // A read_until of 0 reads up to the end of the stream. Raw connections stay open for
        // another message, so tests that use them give the expected size instead of waiting for a
        // close.
        if (ec || (read_until && r.data.size() >= read_until))
            break;
    }
    r.ok = true;
    return r;
}

std::string http_get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Certificates are made once for the suite, while seen and handler are new for each test. As
// fixture members they outlive the server and loop, which are locals of the test body.
class HttpsServer : public testing::Test {
protected:
    static void SetUpTestSuite() { tls = new Tls_material(); }
    static void TearDownTestSuite() {
        delete tls;
        tls = nullptr;
    }
    static Tls_material* tls;
    Seen seen;
    Handler handler{seen};
};
Tls_material* HttpsServer::tls = nullptr;

}  // namespace

TEST_F(HttpsServer, HandlerReplyThroughCurlWithBodies) {
    // An inherited limit could refuse the 300000-byte body below.
    unsetenv(MAVO::https_max_body_key);
    Log_capture logs;
    Loop loop;
    MAVO::Https_async_server server(handler, "127.0.0.1", "0", loop.io);
    Stop_on_exit stop_loop{loop};
    ASSERT_TRUE(server.good());
    const std::string url = "https://127.0.0.1:" + port_of(server.get_acceptor());
    EXPECT_EQ(server.get_acceptor().local_endpoint().address().to_string(), "127.0.0.1");

    // The --noproxy option keeps proxy settings in the environment from diverting a request to the
    // local server.
    auto [rc, out] = run({"curl", "-sS", "--noproxy", "*", "--cacert", tls->ca(), url + "/hello?x=1"});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "hello GET /hello?x=1 body=0");
    EXPECT_TRUE(logs.has("N HTTP /hello?x=1 --> 200 (7)"));

    // A body in the same read as the headers, and one far larger than a read: the handler
    // always sees the whole declared body.
    pelor_test::Temp_dir dir;
    pelor_test::write_file(dir / "big", std::string(300000, 'z'));
    struct Case {
        std::vector<std::string> data_args;
        std::size_t expected;
    } cases[] = {{{"-d", "abc"}, 3}, {{"--data-binary", "@" + (dir / "big")}, 300000}};
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "--cacert", tls->ca()};
        argv.insert(argv.end(), c.data_args.begin(), c.data_args.end());
        argv.push_back(url + "/post");
        auto [prc, pout] = run(argv);
        EXPECT_EQ(prc, 0);
        EXPECT_EQ(pout, "hello POST /post body=" + std::to_string(c.expected));
    }
    std::lock_guard<std::mutex> hold(seen.mutex);
    // One GET and two POSTs, so indexes 1 and 2 below follow the order of the cases.
    ASSERT_EQ(seen.requests.size(), 3u);
    EXPECT_EQ(seen.requests[1].content, "abc");
    EXPECT_EQ(seen.requests[2].content, std::string(300000, 'z'));
}

TEST_F(HttpsServer, MalformedAndOversizedRequestsGetTheStock400) {
    // Set before the server is made, so the limit is in place for its connections.
    setenv(MAVO::https_max_body_key, "1000", 1);
    Loop loop;
    MAVO::Https_async_server server(handler, "127.0.0.1", "0", loop.io);
    Stop_on_exit stop_loop{loop};
    ASSERT_TRUE(server.good());
    const std::string port = port_of(server.get_acceptor());

    // The third case declares 1001 bytes against the limit of 1000 and is refused on the
    // declaration, with two body bytes sent. The fourth passes the bound on the header block
    // without ever finishing it.
    const std::vector<std::vector<std::string>> cases = {
        {"GET  /two-blanks HTTP/1.1\r\n\r\n"},
        {"GET /a HTTP/1.1\r\nHost:x\r\n\r\n"},
        {"POST /big HTTP/1.1\r\nContent-Length: 1001\r\n\r\nxx"},
        {"GET /a HTTP/1.1\r\nX: ", std::string(70000, 'h')},
    };
    for (const auto& pieces : cases) {
        Tls_result r = tls_exchange(port, tls->ca(), pieces);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.data, stock_400) << pieces[0];
    }
    // A request split over several records is answered once its header block is complete.
    Tls_result split = tls_exchange(port, tls->ca(), {"GET /sp", "lit HTTP/1.1\r\nHo", "st: x\r\n\r\n"});
    // Adding 4 skips the blank line that ends the headers and leaves the body.
    EXPECT_EQ(split.data.substr(split.data.find("\r\n\r\n") + 4), "hello GET /split body=0");
    std::lock_guard<std::mutex> hold(seen.mutex);
    EXPECT_EQ(seen.requests.size(), 1u) << "no malformed request reached the handler";
    unsetenv(MAVO::https_max_body_key);
}

TEST_F(HttpsServer, RawBufferModeGathersOneMessageFromThreePieces) {
    // The server fills this array and the handler reads it. It is declared ahead of the loop and
    // server so that it outlives both.
    char message[16] = {};
    MAVO::Raw_args args;
    args.data = message;
    args.size = 16;
    handler.raw_data = message;
    Loop loop;
    MAVO::Https_async_server server(handler, "127.0.0.1", "0", loop.io, &args);
    Stop_on_exit stop_loop{loop};
    ASSERT_TRUE(server.good());
    // The pieces are 4, 6 and 6 bytes, so the 16-byte message is complete with the third. The
    // reply to wait for is 20 bytes: "ACK:" and the message.
    Tls_result r = tls_exchange(port_of(server.get_acceptor()), tls->ca(),
                                {"0123", "456789", "abcdef"}, 20);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data, "ACK:0123456789abcdef");
    std::lock_guard<std::mutex> hold(seen.mutex);
    // A count of one shows that the handler was not called for a partial message.
    EXPECT_EQ(seen.raw_calls, 1);
}

TEST_F(HttpsServer, RawFileReplyIsSentInChunksAndClosed) {
    pelor_test::Temp_dir dir;
    const std::string file = dir / "reply.bin";
    std::string content;
    // The pattern repeats every 26 bytes and 8192 is not a multiple of 26, so a repeated or
    // misplaced chunk would change the result.
    for (int i = 0; i < 20000; ++i)
        content += static_cast<char>('a' + i % 26);
    pelor_test::write_file(file, content);

    char message[16] = {};
    MAVO::Raw_args args;
    args.data = message;
    args.size = 16;
    // raw_data stays null, so the reply is the file with nothing in front of it.
    handler.reply_file = file;
    handler.reply_size = 20000;
    Loop loop;
    MAVO::Https_async_server server(handler, "127.0.0.1", "0", loop.io, &args);
    Stop_on_exit stop_loop{loop};
    ASSERT_TRUE(server.good());
    const std::string port = port_of(server.get_acceptor());
    Tls_result r = tls_exchange(port, tls->ca(), {std::string(16, 'q')}, 20000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data, content);
    // Two full chunks take 16384 of the 20000 bytes, and 3616 are left for the last one.
    EXPECT_EQ(r.chunks, (std::vector<std::size_t>{8192, 8192, 3616}));

    // The connection closed the file once it was sent.
    bool still_open = false;
    // The server runs in this process, so a stream it had left open would be listed here.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // With an error code, an entry that has vanished since it was listed gives an empty path
        // instead of an exception.
        if (std::filesystem::read_symlink(fd.path(), ec) == file)
            still_open = true;
    }
    EXPECT_FALSE(still_open);

    // A file shorter than announced ends that connection only; the server goes on.
    Log_capture logs;
    handler.reply_size = 30000;
    Tls_result shrunk = tls_exchange(port, tls->ca(), {std::string(16, 'q')});
    ASSERT_TRUE(shrunk.ok);
    // With 30000 announced, the third chunk is expected to be a full 8192 bytes, but the file has
    // 3616 left. The two earlier chunks arrive and the short one is not sent.
    EXPECT_EQ(shrunk.data.size(), 16384u);
    EXPECT_TRUE(logs.has("E In bool MAVO::Ssl_connection::send_response(): fread returned 3616 instead of 8192"));
    handler.reply_size = 20000;
    EXPECT_EQ(tls_exchange(port, tls->ca(), {std::string(16, 'q')}, 20000).data, content);
}

TEST_F(HttpsServer, RawFileModeStoresWhatArrives) {
    pelor_test::Temp_dir dir;
    const std::string sink = dir / "upload";
    FILE* f = fopen(sink.c_str(), "w");
    ASSERT_NE(f, nullptr);
    MAVO::Raw_args args;
    // With a file in place of a data buffer, the server writes the incoming bytes to the stream.
    args.file = f;
    args.size = 10000;
    Loop loop;
    MAVO::Https_async_server server(handler, "127.0.0.1", "0", loop.io, &args);
    Stop_on_exit stop_loop{loop};
    ASSERT_TRUE(server.good());
    std::string payload(10000, 'u');
    // Distinct first and last bytes would reveal a shifted or truncated copy.
    payload[0] = 'A';
    payload[9999] = 'Z';
    std::thread client(
        [&] { tls_exchange(port_of(server.get_acceptor()), tls->ca(), {payload}, 0, false); });
    // The handler call signals that all 10000 bytes have arrived. The client does not read, as
    // this handler sends nothing back.
    EXPECT_TRUE(pelor_test::wait_until([&] {
        std::lock_guard<std::mutex> hold(seen.mutex);
        return seen.raw_calls == 1;
    }));
    loop.stop();  // the raw connection waits for the next message; end it from here
    client.join();
    // The loop's thread has been joined, so nothing else uses the stream. Closing it also flushes
    // buffered bytes, which must happen before the file is read back.
    fclose(f);
    EXPECT_EQ(pelor_test::read_file(sink), payload);
}

TEST_F(HttpsServer, ListeningAddressesAndSetUpFailures) {
    Loop loop;
    {
        Log_capture logs;
        MAVO::Https_server any("*", "0", loop.io);
        ASSERT_TRUE(any.good());
        EXPECT_EQ(any.get_acceptor().local_endpoint().address().to_string(), "0.0.0.0");
        EXPECT_TRUE(logs.has("W listening on every address"));
    }
    {
        Log_capture logs;
        // The .invalid domain is reserved and does not resolve. This failure is logged and shown
        // by good(), whereas the key and parameter file failures below are thrown.
        MAVO::Https_server bad("no-such-host.invalid", "0", loop.io);
        EXPECT_FALSE(bad.good());
        EXPECT_TRUE(logs.has("E failed to initialize https server no-such-host.invalid:0: "));
    }
    {
        // The key was encrypted with the default passphrase, so loading it with another one fails.
        setenv(MAVO::https_key_passphrase_key, "wrong!", 1);
        EXPECT_ANY_THROW(MAVO::Https_server("127.0.0.1", "0", loop.io));
        unsetenv(MAVO::https_key_passphrase_key);
    }
    const std::string dh = std::string(ETCPATH) + "/mavotevod-dh2048.pem";
    // Moved aside rather than deleted, because the other tests of the suite need the file again.
    std::filesystem::rename(dh, dh + ".away");
    try {
        MAVO::Https_server missing("127.0.0.1", "0", loop.io);
        // Records the failure without leaving the test, so the file is still moved back.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), dh + " not found");
    }
    std::filesystem::rename(dh + ".away", dh);
}

TEST_F(HttpsServer, AcceptErrorDoesNotStopTheServer) {
    Log_capture logs;
    Loop loop;
    MAVO::Https_async_server server(handler, "127.0.0.1", "0", loop.io);
    Stop_on_exit stop_loop{loop};
    ASSERT_TRUE(server.good());
    const std::string port = port_of(server.get_acceptor());
    const std::string ca = tls->ca();

    // Every code path of the window without descriptors runs once beforehand: the sanitizer's
    // type checks need a pipe the first time they meet a type.
    auto count_fds = [] {
        int n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
             it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    };
    // Taken with the server already listening, so its socket is part of the baseline.
    const int fds_before = count_fds();
    ASSERT_THAT(tls_exchange(port, ca, {http_get("/before")}).data, HasSubstr("hello GET /before"));
    // The server side ends with a TLS shutdown whose completion comes later: wait for it.
    ASSERT_TRUE(pelor_test::wait_until([&] { return count_fds() == fds_before; }));
    flog_warm_up();
    // The capture keeps old lines, so the wait below proves something only if this message is
    // absent now.
    ASSERT_FALSE(logs.has("E https accept failed: "));

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The client is curl, in a child that gets its descriptors back before its exec; its pipe is
    // made while descriptors are there.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    int lowest_free = 0;
    // F_GETFD fails for a number that is not open, so the loop ends at the first free one.
    while (fcntl(lowest_free, F_GETFD) != -1)
        ++lowest_free;
    // The server's process has no descriptor left for the accepted socket until the limit is
    // raised again; the client child restores the limit for itself.
    struct rlimit tight = saved;
    // The limit is one more than the highest number that may be handed out. With 0 to 11 open, the
    // lowest free is 12, and a limit of 12 allows no new descriptor while those stay open.
    // Descriptors already open keep working.
    tight.rlim_cur = lowest_free;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    pid_t child = spawn_to({"curl", "-sS", "--noproxy", "*", "--cacert", ca, "https://127.0.0.1:" + port + "/after-emfile"},
                           out, &saved);
    // The outcome is stored and checked later, so the limit is raised again even when the wait
    // fails.
    bool failed = pelor_test::wait_until([&] { return logs.has("E https accept failed: "); });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(failed);
    // The system completes curl's connection in the listen queue, before any accept, so curl waits
    // in its handshake. Its answer arrives if the server accepts again after the error.
    const std::string answer = pelor_test::read_to_end(out[0]);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_THAT(answer, HasSubstr("hello GET /after-emfile"));
}

TEST(HttpServer, PlainServerThroughCurl) {
    Seen seen;
    Handler handler(seen);
    Log_capture logs;
    Loop loop;
    // With false the server binds to the loopback address; the next test passes true and gets
    // every address.
    MAVO::Http_async_server server(handler, false, "0", loop.io);
    Stop_on_exit stop_loop{loop};
    EXPECT_EQ(server.get_acceptor().local_endpoint().address().to_string(), "127.0.0.1");
    EXPECT_FALSE(logs.has("W listening on every address"));
    const std::string port = port_of(server.get_acceptor());
    const std::string url = "http://127.0.0.1:" + port;

    auto [rc, out] = run({"curl", "-sS", "--noproxy", "*", url + "/plain"});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "hello GET /plain body=0");
    // The plain server hands no body to its handler.
    auto [prc, pout] = run({"curl", "-sS", "--noproxy", "*", "-d", "abc", url + "/p"});
    EXPECT_EQ(prc, 0);
    EXPECT_EQ(pout, "hello POST /p body=0");

    // Malformed, and split over several segments, through a raw socket.
    auto exchange = [&](const std::vector<std::string>& pieces) {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                static_cast<unsigned short>(std::stoi(port))));
        // Without this option, small writes may be held back and joined, and the pieces would not
        // travel separately.
        s.set_option(tcp::no_delay(true));
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            asio::write(s, asio::buffer(pieces[i]));
        }
        std::string data;
        boost::system::error_code ec;
        char buf[4096];
        // The server closes after its reply, and the end of the stream arrives as an error code
        // that ends the loop.
        while (!ec) {
            std::size_t n = s.read_some(asio::buffer(buf), ec);
            data.append(buf, n);
        }
        return data;
    };
    EXPECT_EQ(exchange({"BAD\x01 / HTTP/1.0\r\n\r\n"}), stock_400);
    std::string split = exchange({"GET /a", "b HTTP/1.0\r\n", "\r\n"});
    EXPECT_THAT(split, testing::EndsWith("\r\n\r\nhello GET /ab body=0"));
    EXPECT_THAT(split, testing::StartsWith("HTTP/1.0 200 OK\r\n"));
}

TEST(HttpServer, AnyAddressAndErrorsThrown) {
    Log_capture logs;
    // Never run: binding happens in the constructor, so its result and its errors show without a
    // loop.
    asio::io_context io;
    MAVO::Http_server any(true, "0", io);
    EXPECT_EQ(any.get_acceptor().local_endpoint().address().to_string(), "0.0.0.0");
    EXPECT_TRUE(logs.has("W listening on every address"));
    // The first server is still alive and holds this port while the second tries to bind to it.
    const std::string taken = port_of(any.get_acceptor());
    // The address is in use without SO_REUSEPORT: bind fails and is thrown.
    EXPECT_THROW(MAVO::Http_server(true, taken, io), boost::system::system_error);
}

TEST_F(HttpsServer, PeerThatNeverAnswersTheCloseIsCutOff) {
    Loop loop;
    MAVO::Https_async_server server(handler, "127.0.0.1", "0", loop.io);
    Stop_on_exit stop_loop{loop};
    ASSERT_TRUE(server.good());

    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(tls->ca());
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> s(io, ctx);
    s.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           server.get_acceptor().local_endpoint().port()));
    s.handshake(asio::ssl::stream_base::client);
    asio::write(s, asio::buffer(http_get("/silent")));
    std::string data;
    char buf[4096];
    boost::system::error_code ec;
    // Stops as soon as the body has been seen. Reading on through the TLS stream could process the
    // server's close and answer it.
    while (data.find("body=0") == std::string::npos && !ec)
        data.append(buf, s.read_some(asio::buffer(buf), ec));
    ASSERT_THAT(data, HasSubstr("hello GET /silent body=0"));

    // The client never answers the server's close: the server's end of the connection still
    // goes (the raw socket sees the end of the stream after the close_notify record).
    const int fd = s.lowest_layer().native_handle();
    bool closed = false;
    // Counts idle seconds alone, up to 30; a round that receives bytes costs nothing. A result of
    // 0 is an orderly end and a negative one an error such as a reset, and either means the server
    // let go.
    for (int waited = 0; waited < 30 && !closed;) {
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 1000);
        if (r == 0) {
            ++waited;
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        closed = n <= 0;
    }
    EXPECT_TRUE(closed);
}

TEST_F(HttpsServer, TheLibrarysOwnClient) {
    Loop loop;
    MAVO::Https_async_server server(handler, "127.0.0.1", "0", loop.io);
    Stop_on_exit stop_loop{loop};
    ASSERT_TRUE(server.good());
    // The client takes its trusted CA from this setting, which must be present before it connects.
    setenv(MAVO::Http::ca_file_setting, tls->ca().c_str(), 1);
    MAVO::Http::Client client("127.0.0.1", port_of(server.get_acceptor()), PELOR_LOG_NOTE);
    client.set_ssl();
    std::string body;
    EXPECT_EQ(client.get("/lib?q=1", body), 0);
    EXPECT_EQ(body, "hello GET /lib?q=1 body=0");
    EXPECT_EQ(client.post("/lib-post", "<xml>payload</xml>", body), 0);
    // The body is 18 bytes: 5 for the opening tag, 7 for the text and 6 for the closing tag.
    EXPECT_EQ(body, "hello POST /lib-post body=18");
    EXPECT_EQ(client.get("/missing", body), -32);  // the stock 404
    unsetenv(MAVO::Http::ca_file_setting);
    std::lock_guard<std::mutex> hold(seen.mutex);
    // The request for /missing counts as well, since the handler records a request before choosing
    // its reply.
    ASSERT_EQ(seen.requests.size(), 3u);
    EXPECT_EQ(seen.requests[1].content, "<xml>payload</xml>");
}
