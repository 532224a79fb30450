// mavompc-client as a child process in the sandbox: a viewer reaching QEMU's VNC through the
// relay and the real broker, the header and ports it uses, a broker that is down, a paused
// reader against a gigabyte offered, where the ticket comes from and who may connect, and the
// command line as a new user meets it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "relay_test_util.h"

using namespace relay_test;

namespace {

// The ports the client listens on when its command line names none. Most tests here rely on that,
// so these numbers must match the client's defaults.
constexpr int display_port = 5555;
constexpr int usb_port = 6666;

// Owns one client process. pid is above 0 while the child still has to be reaped; wait() and the
// destructor both go by it.
struct Client_run {
    pid_t pid = -1;
    std::string log_path;
    std::string log() const { return pelor_test::try_read_file(log_path).value_or(""); }
    bool log_has(const std::string& text, std::chrono::milliseconds timeout = 20s) const
    {
        return pelor_test::wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
    }
    // The exit status, or -1 when it did not end within the time.
    int wait(std::chrono::milliseconds timeout = 20s)
    {
        int st = 0;
        if (!pelor_test::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeout))
            return -1;
        // The child is reaped and its number may be reused, so the destructor must not signal it.
        // After a time-out pid stays set and the destructor kills the child.
        pid = -1;
        // A death by signal is told apart from an exit by adding 128, so an unhandled SIGTERM
        // gives 143.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ~Client_run()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Whether something listens on the TCP port, read from the namespace's socket table: a probe
// connection would itself become a relayed connection.
bool listening(int port)
{
    // The table shows addresses and ports in hexadecimal: 5555 is searched for as ":15B3 ". The
    // colon and the space pin the match to the whole port field.
    char local[16];
    snprintf(local, sizeof(local), ":%04X ", port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local_addr, remote_addr, state;
        fields >> slot >> local_addr >> remote_addr >> state;
        // State 0A is LISTEN. Without this check an established connection on the same port would
        // count as a listener.
        if (state == "0A" && (local_addr + " ").find(local) != std::string::npos)
            return true;
    }
    return false;
}

// Each test starts real clients on fixed ports, so one client must be gone before the next can
// listen. The runs counter numbers the log files, which lets TearDown find them again.
class MpcClient : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"mpc-client-itest"};
    int runs = 0;

    // The client with its log in the test directory; env holds NAME=value settings, stdin_text
    // is what it finds on standard input.
    std::unique_ptr<Client_run> start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                      const std::string& stdin_text = "")
    {
        auto run = std::make_unique<Client_run>();
        run->log_path = tmp / ("client-" + std::to_string(++runs) + ".log");
        int in[2];
        EXPECT_EQ(pipe(in), 0);
        run->pid = fork();
        if (run->pid == 0) {
            dup2(in[0], 0);
            close(in[0]);
            // The child must drop its own copy of the write end, or its standard input would never
            // reach the end.
            close(in[1]);
            int log = open(run->log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(log, 1);
            dup2(log, 2);
            // putenv keeps the pointer it is given and wants it writable, hence the copy. The
            // settings are added to the inherited environment and replace variables of the same
            // name.
            for (auto& e : env)
                putenv(strdup(e.c_str()));
            std::vector<std::string> all = {bin("mavompc-client")};
            all.insert(all.end(), args.begin(), args.end());
            // argv points into the strings of all, which must stay unchanged until execv.
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stream buffers
            // copied from the test process; a status of 79 from wait() therefore points to a
            // client that could not be started.
            _exit(79);
        }
        close(in[0]);
        if (!stdin_text.empty()) {
            EXPECT_TRUE(write(in[1], stdin_text.data(), stdin_text.size()) == ssize_t(stdin_text.size()));
        }
        // Closing the write end gives the client its end of input, right after the text or, with
        // no text, at once.
        close(in[1]);
        return run;
    }

    // Started and listening on both ports.
    std::unique_ptr<Client_run> start_listening(const std::vector<std::string>& args,
                                                const std::vector<std::string>& env = {},
                                                const std::string& stdin_text = "")
    {
        auto run = start(args, env, stdin_text);
        // Both ports must be up before a test connects. A client that ended early shows up here as
        // a time-out with its log, and the run is still returned.
        bool up = pelor_test::wait_until([&] { return listening(display_port) && listening(usb_port); }, 30s);
        EXPECT_TRUE(up) << run->log();
        return run;
    }

    void TearDown() override
    {
        // The test body's Client_run objects are destroyed by now, so those clients have ended and
        // their logs are complete; tmp still exists, as members go after TearDown.
        if (HasFailure())
            for (int i = 1; i <= runs; ++i)
                std::cerr << "---- client log " << i << " ----\n"
                          << pelor_test::try_read_file(tmp / ("client-" + std::to_string(i) + ".log")).value_or("");
    }
};

// The header the client is expected to write, compared byte for byte, so the order of the fields
// counts.
std::string header_of(const std::string& protocol, const std::string& ticket)
{
    return v2_header("protocol: " + protocol + "\nusername: tina\ndesktop: win7\nticket: " + ticket + "\n");
}

TEST_F(MpcClient, ViewerReachesQemuVncThroughTheRelayAndTheBroker)
{
    Desktops desktops;
    desktops.create("win7");
    Node node(0, tmp / "node0");
    ASSERT_TRUE(node.start());
    std::string ticket = desktops.ticket("win7");
    // With -P 5 the broker sees the protocol VNC, as the referral below shows; the tests that
    // leave -P out expect SPICE.
    auto client = start_listening({"-u", "tina", "-c", "win7", "-P", "5", "-w", ticket, "--verbose"});

    int viewer = tcp_connect(display_port);
    ASSERT_GE(viewer, 0);
    EXPECT_EQ(vnc_handshake(viewer), "ok") << node.broker_log();
    auto referral = node.requests("get_referral");
    ASSERT_EQ(referral.size(), 1u);
    MAVO::Util::Map r;
    r.parse(referral[0], '0');
    EXPECT_EQ(r["username"], "tina");
    EXPECT_EQ(r["desktop"], "win7");
    EXPECT_EQ(r["protocol"], "VNC");
    close(viewer);
    // Even with --verbose the ticket given on the command line must stay out of the log.
    EXPECT_EQ(client->log().find(ticket), std::string::npos);
}

TEST_F(MpcClient, DisplayHeaderGoesToTheBrokerPortAndUsbToMpcPortUnchanged)
{
    Listener broker(48622), usb_broker(49601);
    auto client = start_listening({"-u", "tina", "-c", "win7", "-w", "t-123", "-q", "49601", "--verbose"});

    int viewer = tcp_connect(display_port);
    ASSERT_GE(viewer, 0);
    int from_viewer = broker.accept();
    ASSERT_GE(from_viewer, 0);
    const std::string header = header_of("SPICE", "t-123");
    // The viewer has sent nothing yet, so these bytes come from the client itself, ahead of
    // anything the viewer says.
    EXPECT_EQ(recv_n(from_viewer, header.size()), header);
    ASSERT_TRUE(send_all(viewer, "REDQ"));
    EXPECT_EQ(recv_n(from_viewer, 4), "REDQ");
    ASSERT_TRUE(send_all(from_viewer, "answer"));
    EXPECT_EQ(recv_n(viewer, 6), "answer");

    int device = tcp_connect(usb_port);
    ASSERT_GE(device, 0);
    int from_device = usb_broker.accept();
    ASSERT_GE(from_device, 0);
    // A USB peer brings its own header. It must be the first thing to arrive, which shows that the
    // client puts none of its own before it.
    const std::string own_header = v1_header(MPC_USB_DATA, "tina", "win7", "dev-ticket", true);
    ASSERT_TRUE(send_all(device, own_header));
    EXPECT_EQ(recv_n(from_device, own_header.size()), own_header);

    // A viewer that leaves takes its broker side with it.
    close(viewer);
    bool closed = false;
    recv_to_close(from_viewer, closed, 10s);
    EXPECT_TRUE(closed);
    close(from_viewer);
    close(device);
    close(from_device);
    EXPECT_EQ(client->log().find("t-123"), std::string::npos);
}

TEST_F(MpcClient, DisplayConnectionIsClosedAtOnceWhenTheBrokerIsDown)
{
    // Nothing listens on 48622 here. The client still accepts the viewer first and learns of the
    // failure when it connects onward.
    auto client = start_listening({"-u", "tina", "-c", "win7"});
    int viewer = tcp_connect(display_port);
    ASSERT_GE(viewer, 0);
    bool closed = false;
    recv_to_close(viewer, closed, 10s);
    EXPECT_TRUE(closed);
    close(viewer);
    EXPECT_TRUE(client->log_has("failed to connect to MPC on 127.0.0.1"));
    // The relay goes on serving.
    EXPECT_TRUE(listening(display_port));
}

// Order-sensitive 64-bit FNV-1a over a stream in pieces.
struct Fnv {
    uint64_t h = 1469598103934665603ull;
    // h carries over between calls, so the result depends on the bytes and not on how they were
    // cut: 1 MiB chunks on one side, whatever recv returns on the other.
    void add(const char* p, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            h = (h ^ uint8_t(p[i])) * 1099511628211ull;
    }
};

// The resident memory of a process in KiB, or -1 without a VmRSS line, as when the process is
// gone. stol skips the blanks after the label and stops before the unit.
long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST_F(MpcClient, PausedReaderKeepsTheRelaysMemoryBoundedAndGetsEveryByte)
{
    // Without -q the USB stream goes to port 48622 as well, so this listener gets it.
    Listener sink(48622);
    auto client = start_listening({"-u", "tina", "-c", "win7"});
    int device = tcp_connect(usb_port);
    ASSERT_GE(device, 0);
    int reader = sink.accept();
    ASSERT_GE(reader, 0);
    const long rss_before = rss_kib(client->pid);
    ASSERT_GT(rss_before, 0);

    constexpr size_t total = size_t(1) << 30;
    std::atomic<size_t> sent{0};
    std::atomic<bool> stalled{false};
    // Not atomic: the writer alone touches it until join(), and it is read only after that.
    Fnv sent_hash;
    std::thread writer([&] {
        std::string chunk(1 << 20, '\0');
        size_t offset = 0;
        // word runs on across chunks, so every 8-byte word of the stream has its own value, and a
        // lost, repeated or swapped piece changes the hash.
        uint64_t word = 0;
        while (offset < total) {
            for (size_t i = 0; i + 8 <= chunk.size(); i += 8, ++word) {
                uint64_t v = word * 0x9E3779B97F4A7C15ull;
                memcpy(&chunk[i], &v, 8);
            }
            sent_hash.add(chunk.data(), chunk.size());
            size_t done = 0;
            while (done < chunk.size()) {
                pollfd p{device, POLLOUT, 0};
                // No progress for a second: the relay no longer reads from this side.
                if (poll(&p, 1, 1000) == 0) {
                    stalled = true;
                    continue;
                }
                // MSG_DONTWAIT makes send take what fits rather than block past the poll, which
                // would hide a stall. MSG_NOSIGNAL turns a broken connection into an error instead
                // of a SIGPIPE that ends the test program.
                ssize_t n = send(device, chunk.data() + done, chunk.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
                // A real error ends the thread with sent below total, which the check after join()
                // reports.
                if (n < 0 && errno != EAGAIN)
                    return;
                if (n > 0)
                    done += size_t(n);
            }
            offset += chunk.size();
            sent = offset;
        }
        // Closing just the sending half lets the end of the stream pass through the relay, so the
        // reader stops on recv returning 0 and not on its 30-second time-out.
        shutdown(device, SHUT_WR);
    });

    // Without a bound the relay would take the whole gigabyte in instead.
    pelor_test::wait_until([&] { return stalled.load() || sent.load() == total; }, 120s);
    const long rss_stalled = rss_kib(client->pid);
    // These checks must not be ASSERTs: returning while the writer is still joinable would end the
    // program through std::terminate.
    EXPECT_TRUE(stalled.load());
    // sent counts whole chunks that left the writer, so it includes what the socket buffers along
    // the way hold; a quarter of the total, 256 MiB, leaves room for them.
    EXPECT_LT(sent.load(), total / 4);
    // The queue bound is 1 MiB; the rest is the sanitizer's and the allocator's slack.
    EXPECT_LT(rss_stalled - rss_before, 1024 + 24 * 1024) << "before " << rss_before << " KiB, stalled " << rss_stalled;

    Fnv got_hash;
    size_t got = 0;
    std::vector<char> buf(1 << 20);
    for (;;) {
        pollfd p{reader, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            break;
        ssize_t n = recv(reader, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        got_hash.add(buf.data(), size_t(n));
        got += size_t(n);
    }
    writer.join();
    EXPECT_EQ(sent.load(), total);
    EXPECT_EQ(got, total);
    EXPECT_EQ(got_hash.h, sent_hash.h);
    close(reader);
    close(device);
}

TEST_F(MpcClient, TicketComesFromTheOptionStandardInputTheSettingOrTheBuiltInOne)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string stdin_text, ticket;
    };
    // The first case sets both sources and expects the option to win. The second sends a line
    // break that must not become part of the ticket.
    const std::vector<Case> cases = {
        {"option", {"-w", "from-option"}, {"PELOR_MPC_CLIENT_TICKET=from-setting"}, "", "from-option"},
        {"standard input", {"-w", "-"}, {}, "from-stdin\n", "from-stdin"},
        {"setting", {}, {"PELOR_MPC_CLIENT_TICKET=from-setting"}, "", "from-setting"},
        {"built in", {}, {}, "", "zqj"},
    };
    Listener broker(48622);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-u", "tina", "-c", "win7", "--verbose"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto client = start_listening(args, c.env, c.stdin_text);
        int viewer = tcp_connect(display_port);
        ASSERT_GE(viewer, 0);
        int got = broker.accept();
        ASSERT_GE(got, 0);
        const std::string header = header_of("SPICE", c.ticket);
        EXPECT_EQ(recv_n(got, header.size()), header);
        close(viewer);
        close(got);
        EXPECT_EQ(client->log().find(c.ticket), std::string::npos);
        // The next case listens on the same ports, so this client must be ended and its port seen
        // free first.
        kill(client->pid, SIGTERM);
        client->wait();
        ASSERT_TRUE(pelor_test::wait_until([] { return !listening(display_port); }));
    }
    // An empty standard input gives no ticket at all.
    auto client = start({"-u", "tina", "-c", "win7", "-w", "-"});
    // The client gives up before it listens, which is why it is started with start() and not
    // start_listening().
    EXPECT_EQ(client->wait(), 20);
    EXPECT_NE(client->log().find("no ticket on standard input"), std::string::npos);
}

TEST_F(MpcClient, ListensOnLoopbackUnlessAllAddressesAreAskedFor)
{
    {
        auto client = start_listening({"-u", "tina", "-c", "win7"});
        EXPECT_FALSE(port_open(display_port, "127.0.0.2"));
        EXPECT_FALSE(port_open(usb_port, "127.0.0.2"));
        kill(client->pid, SIGTERM);
        client->wait();
    }
    ASSERT_TRUE(pelor_test::wait_until([] { return !listening(display_port); }));
    auto client = start_listening({"-u", "tina", "-c", "win7", "-l", "0.0.0.0"});
    EXPECT_TRUE(port_open(display_port, "127.0.0.2"));
    EXPECT_TRUE(port_open(usb_port, "127.0.0.2"));
    EXPECT_TRUE(client->log_has("Listening for SPICE on ANY:5555, USB on ANY:6666"));
}

TEST_F(MpcClient, CommandLineAsANewUserMeetsIt)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    // Each of these command lines, --help included, must end with status 20 and print all of its
    // expected texts; texts that begin with a comma check just the tail of the message.
    const std::vector<Case> cases = {
        {{"--help"},
         {"Supported options", "displays this message", "owner of the desktop", "--mpc_port", "examples:\n",
          "   to forward SPICE and USB connections for user test1 desktop 9win7 to localhost: \n",
          "   mavompc-client -P 2 -p 2000 -u test1 -c 9win7 -s 127.0.0.1 -w zqj \n"}},
        {{}, {"username must be specified"}},
        {{"-u", "tina"}, {"desktop must be specified"}},
        {{"-u", "tina", "-c", "win7", "--bogus"}, {"unrecognised option '--bogus', see --help"}},
        {{"-u", "tina", "-c", "win7", "stray"}, {", see --help"}},
        {{"-u", "tina", "-c", "win7", "-p", "five"}, {", see --help"}},
        {{"-u", "tina", "-c", "win7", "-p", "70000"}, {"port 70000 is not between 1 and 65535"}},
        {{"-u", "tina", "-c", "win7", "-l", "any"}, {"listen address any is not an IPv4 address"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args.back());
        auto client = start(c.args);
        EXPECT_EQ(client->wait(), 20);
        std::string log = client->log();
        for (const std::string& text : c.expected)
            EXPECT_NE(log.find(text), std::string::npos) << text << "\nin:\n" << log;
    }
    // A port another program holds ends the start with 85.
    Listener busy(display_port);
    // The command line is valid here, so the failure comes from the bind, and its status differs
    // from the 20 of a bad command line.
    auto client = start({"-u", "tina", "-c", "win7"});
    EXPECT_EQ(client->wait(), 85);
}

}  // namespace
