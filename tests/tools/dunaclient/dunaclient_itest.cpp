// dunaclient against the stand-in deployment agent (tests/fakes/fake-rds-agent) on
// 127.0.0.1:43210 of the test's own network namespace: the request bytes it sends, and what it
// makes of the agent's answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../tools_itest_util.h"
#include "sandbox.h"

namespace {

using pelor_test::read_file;
using pelor_test::Temp_dir;
using pelor_test::write_file;
using tools_test::Ran;

// The built program is run as a child process, so the tests judge it only by its exit status, its
// output, the files it writes and the bytes that reach the agent.
const std::string client = std::string(PELOR_TEST_BINARY_DIR) + "/src/tools/dunaclient/dunaclient";
// Ends in a slash because file names are appended to it directly.
const std::string data_dir = std::string(PELOR_TEST_DATA_DIR) + "/dunaclient/";

// One agent message: marker, type, status, payload length at 20.
std::string response(int type, int status, const std::string& payload)
{
    // The header is 28 bytes; whatever the lines below do not set stays zero.
    std::string m(28, '\0');
    // Seven bytes replace seven, so the header keeps its length and byte 7 stays zero.
    m.replace(0, 7, "qwer421");
    m[8] = char(type);
    m[9] = char(status);
    uint32_t n = uint32_t(payload.size());
    // The length goes out lowest byte first, whatever the byte order of the host: a payload of 10
    // bytes gives 0a 00 00 00, one of 1 MiB gives 00 00 10 00.
    for (int i = 0; i < 4; ++i)
        m[20 + i] = char((n >> (8 * i)) & 0xff);
    // The payload follows without a terminator, and since it is a std::string it may hold zero
    // bytes itself.
    return m + payload;
}

// Type 99 with no payload makes dunaclient stop reading and exit with 0; a message placed after it
// is not printed. A scripted answer without it needs another way to end, such as an error status
// or a closed connection.
std::string end_of_answer()
{
    return response(99, 0, "");
}

// A type-23 payload: the 64-byte name slot, then the icon data.
std::string icon(const std::string& name, const std::string& data)
{
    // The name may have at most 64 bytes. A name of exactly 64 fills the slot and leaves no zero
    // behind it; a longer one would make the slot grow and shift the icon data.
    std::string slot(64, '\0');
    slot.replace(0, name.size(), name);
    return slot + data;
}

class Agent {
public:
    // Each chunk is sent with a write of its own, gap_ms apart.
    explicit Agent(const std::vector<std::string>& chunks, int gap_ms = 0, bool close_after = false)
    {
        // The directory given to -record also receives the "ready" file that the constructor waits
        // for.
        std::vector<std::string> argv = {tools_test::fake("fake-rds-agent"), "-record",
                                         m_dir.path()};
        // Each chunk goes into a file of its own, which lets it hold zero bytes that a
        // command-line argument could not carry. The -reply options keep the order of the chunks.
        for (size_t i = 0; i < chunks.size(); ++i) {
            std::string f = m_dir / ("reply." + std::to_string(i));
            write_file(f, chunks[i]);
            argv.insert(argv.end(), {"-reply", f});
        }
        if (gap_ms > 0)
            argv.insert(argv.end(), {"-gap", std::to_string(gap_ms)});
        if (close_after)
            argv.push_back("-close");
        // Started only now, when every reply file it is told about exists.
        m_proc = std::make_unique<tools_test::Process>(argv);
        // Without this wait dunaclient could try to connect before the agent listens. A fatal
        // ASSERT cannot be used in a constructor, so after a timeout the test is marked failed but
        // goes on.
        EXPECT_TRUE(
            pelor_test::wait_until([&] { return access((m_dir / "ready").c_str(), F_OK) == 0; },
                                   std::chrono::seconds(60)));
    }
    // The request of the first connection, "" when none came.
    std::string request() const
    {
        // A client that connected and sent nothing gives "" as well; connected() tells the two
        // apart.
        return pelor_test::try_read_file(m_dir / "000001.req").value_or("");
    }
    // Whether a client connected before this call (asked once per agent). The agent records a connection only once the
    // client has closed it, which may be after the client has ended; a probe of our own is served
    // after every connection already queued, so its record tells how many came first.
    bool connected() const
    {
        // Twenty bytes, as long as the request header that slot() skips: 16 of text, then four
        // zero bytes.
        const std::string probe = std::string("probe-of-a-test!") + std::string(4, '\0');  // no body
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(43210);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // send() is reached only when connect() succeeded, and a partial send counts as failure.
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
        // SIGPIPE that would end the test program.
        const bool sent = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                          send(s, probe.data(), probe.size(), MSG_NOSIGNAL) == ssize_t(probe.size());
        // Must come before the wait below: the agent writes the record only after the connection
        // is closed.
        close(s);
        EXPECT_TRUE(sent);
        int probe_at = 0;
        EXPECT_TRUE(pelor_test::wait_until(
            [&] {
                // Records are numbered from 1. dunaclient runs at most once per agent, so the
                // probe is in 000001.req when no client came and in 000002.req when one did; no
                // higher number needs a look.
                for (int n = 1; n <= 2; ++n) {
                    char name[32];
                    std::snprintf(name, sizeof name, "%06d.req", n);
                    // Compares the content, not just the presence of the file. A missing file
                    // gives an empty optional, which never equals the probe, so the wait simply
                    // goes round again.
                    if (pelor_test::try_read_file(m_dir / name) == probe) {
                        probe_at = n;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(60)));
        // After a timeout probe_at is still 0, so the answer is false and the expectation above
        // has already failed.
        return probe_at == 2;
    }

private:
    // Declared before m_proc and therefore destroyed after it, so the directory outlives the
    // process object that works in it.
    Temp_dir m_dir{"rds-agent"};
    std::unique_ptr<tools_test::Process> m_proc;
};

// Runs the program to its end and returns its status and output. The input goes through a file, so
// with the default empty text a read from standard input meets the end of the file at once instead
// of waiting for a terminal.
Ran dunaclient(const std::vector<std::string>& args, const std::string& stdin_text = "")
{
    std::vector<std::string> argv = {client};
    argv.insert(argv.end(), args.begin(), args.end());
    Temp_dir in_dir("dunaclient-in");
    write_file(in_dir / "stdin", stdin_text);
    std::string in_path = in_dir / "stdin";
    // The callback puts the input file on descriptor 0, which is where "--password -" reads from.
    tools_test::Process p(argv, {}, [&] {
        int fd = open(in_path.c_str(), O_RDONLY);
        dup2(fd, 0);
    });
    return p.result();
}

// Returns text slot n of a request: a 20-byte header, then slots of 64 bytes counted from 0. Slot
// 1 starts at 84 and slot 9 at 596. substr() throws when the request ends before the slot starts.
std::string slot(const std::string& body, int n, size_t width = 64)
{
    return body.substr(20 + 64 * size_t(n), width);
}
// Gives the text as a slot holds it, filled up with zero bytes. The text must not be longer than
// the width, or the unsigned subtraction wraps and the string constructor throws.
std::string padded(const std::string& text, size_t width = 64)
{
    return text + std::string(width - text.size(), '\0');
}

TEST(Dunaclient, RequestBytesMatchGoldenFiles)
{
    // The expected request is a file in data_dir, compared in full. Two cases may name the same
    // file, which shows that the way an argument was given leaves no trace in the bytes sent.
    struct Case {
        std::vector<std::string> args;
        std::string golden;
        std::string stdin_text;
    };
    const std::vector<Case> cases = {
        {{"--type", "1", "--domain", "corp.example", "--admin", "Administrator", "--password",
          "p@ss word"},
         "request-1.bin",
         ""},
        // The password from the first line of standard input gives the same bytes.
        {{"--type", "1", "--domain", "corp.example", "--admin", "Administrator", "--password", "-"},
         "request-1.bin",
         "p@ss word\nsecond line\n"},
        {{"--type", "11", "--HostServerFQDN", "aps1.corp.example", "--SessionId", "12"},
         "request-11.bin",
         ""},
        // Empty pieces of the host list are skipped; --Output is never sent.
        {{"--type", "14", "--ConnectionBrokerFQDN", "cb.corp.example", "--CollectionName", "apps",
          "--SessionHostFQDN", "h1,,h2", "--Output", "/tmp/x"},
         "request-14.bin",
         ""},
    };
    for (const auto& c : cases) {
        // args[1] is the value after --type, so every case has to begin with --type.
        SCOPED_TRACE(c.golden + " " + c.args[1]);
        // The agent answers with nothing but the end, so a run that sent its request ends with
        // status 0 and no other effect.
        Agent agent({end_of_answer()});
        std::vector<std::string> args = {"--server", "127.0.0.1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran r = dunaclient(args, c.stdin_text);
        EXPECT_EQ(0, r.status) << r.out;
        // Both sides are std::string, so the comparison covers zero bytes and the total length
        // too.
        EXPECT_EQ(read_file(data_dir + c.golden), agent.request());
    }
}

TEST(Dunaclient, TextsAndTheirSlots)
{
    // One text that fills a slot exactly and one that is a byte too long.
    const std::string h64(64, 'a'), h65(65, 'b');
    {
        Agent agent({end_of_answer()});
        Ran r = dunaclient({"--server", "127.0.0.1", "--type", "18", "--CollectionName", "apps",
                            "--SessionHostFQDN", h64 + ",next"});
        EXPECT_EQ(0, r.status) << r.out;
        std::string req = agent.request();
        // The header and ten slots of 64 bytes. Fatal, because slot() would throw on a shorter
        // request.
        ASSERT_EQ(20u + 640u, req.size());
        // Compared without padding: a host of 64 bytes takes the whole slot and has no zero at its
        // end. The next host still starts in a slot of its own.
        EXPECT_EQ(h64, slot(req, 1));
        EXPECT_EQ(padded("next"), slot(req, 2));
        EXPECT_EQ(padded("apps"), slot(req, 9));
    }
    {
        // Hosts beyond the free slots are dropped with a message; the collection keeps slot 9.
        Agent agent({end_of_answer()});
        // Hosts start at slot 1 and the collection holds slot 9, so eight of the ten fit. Leaving
        // out the rest is not an error: the status stays 0 and the request is sent.
        Ran r = dunaclient({"--server", "127.0.0.1", "--type", "14", "--CollectionName", "apps",
                            "--SessionHostFQDN", "h1,h2,h3,h4,h5,h6,h7,h8,h9,h10"});
        EXPECT_EQ(0, r.status);
        EXPECT_NE(std::string::npos, r.out.find("dropped: h9,h10")) << r.out;
        std::string req = agent.request();
        // The last host that fits sits right before the collection, so a ninth one would have
        // overwritten it.
        EXPECT_EQ(padded("h8"), slot(req, 8));
        EXPECT_EQ(padded("apps"), slot(req, 9));
    }
    {
        // Type 20 has no collection: nine hosts fit.
        Agent agent({end_of_answer()});
        Ran r = dunaclient({"--server", "127.0.0.1", "--type", "20", "--SessionHostFQDN",
                            "h1,h2,h3,h4,h5,h6,h7,h8,h9"});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(padded("h9"), slot(agent.request(), 9));
        EXPECT_EQ(std::string::npos, r.out.find("dropped"));
    }
    struct Refused {
        std::vector<std::string> args;
        std::string message;
    };
    // Too many hosts are dropped, but a text too long for its field stops the whole run, even when
    // a valid host such as h1 stands before it. The session id has nine digits, one more than the
    // field takes.
    const std::vector<Refused> refused = {
        {{"--type", "14", "--CollectionName", "apps", "--SessionHostFQDN", "h1," + h65},
         "SessionHostFQDN"},
        {{"--type", "5", "--CollectionName", h65}, "CollectionName"},
        {{"--type", "11", "--HostServerFQDN", "aps1", "--SessionId", "123456789"},
         "SessionId is longer than 8 bytes"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        Agent agent({end_of_answer()});
        std::vector<std::string> args = {"--server", "127.0.0.1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran r = dunaclient(args);
        EXPECT_EQ(255, r.status);
        EXPECT_NE(std::string::npos, r.out.find(c.message)) << r.out;
        // Asked first on purpose: once the probe is recorded, the earlier connection is too. The
        // empty request below then means that the client connected but sent nothing.
        EXPECT_TRUE(agent.connected());
        EXPECT_EQ("", agent.request());
    }
}

TEST(Dunaclient, BadInvocations)
{
    // Besides status and message, each case fixes whether the mistake is found before or after
    // dunaclient connects to the server.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_prefix;
        bool connects;
    };
    // The messages are compared letter for letter, spelling included. A type that is a number but
    // not supported is refused only after connecting; one that is not a number fails in option
    // parsing, with status 1 and no connection.
    const std::vector<Case> cases = {
        {{"--type", "3", "--SessionHostFQDN", "aps1"},
         255,
         "CollectionName and SessionHostFQDN must not empty\n",
         true},
        {{"--type", "22"}, 255, "unkown supported type\n", true},
        {{"--type", "24"}, 255, "unkown supported type\n", true},
        {{"--type", "-1"}, 255, "unkown supported type\n", true},
        {{"--type", "16", "--CollectionName", "c", "--DisplayName", "d"},
         255,
         "CollectionName and Outpute /DisplayName must not empty\n",
         true},
        {{"--type", "1", "--domain", "d", "--admin", "a", "--password", "-"},
         255,
         "no password on standard input",
         false},
        {{"--type", "x"}, 1, "option parsing failed: ", false},
        {{}, 255, "unkown type , see --usageUsage:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out_prefix);
        Agent agent({end_of_answer()});
        std::vector<std::string> args = {"--server", "127.0.0.1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran r = dunaclient(args);
        EXPECT_EQ(c.status, r.status);
        // Only the start is compared, because more text such as the usage may follow. substr()
        // shortens the count when the output is shorter, so that fails the test without throwing.
        EXPECT_EQ(c.out_prefix, r.out.substr(0, c.out_prefix.size())) << r.out;
        EXPECT_EQ(c.connects, agent.connected());
    }
    // No agent is needed: the missing --server is reported before any connection.
    Ran r = dunaclient({"--type", "2"});
    EXPECT_EQ(255, r.status);
    // A result of 0 means the output begins with this text; text that is absent gives npos and
    // fails.
    EXPECT_EQ(0u, r.out.find("server is empty, see --usageUsage:")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("--CollectionName")) << r.out;
    // Nobody listens on another address of the namespace.
    r = dunaclient({"--server", "127.0.0.9", "--type", "2"});
    // The address is in the loopback range as well, so the attempt is refused at once instead of
    // running into a timeout.
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(0u, r.out.find("connect to server err ")) << r.out;
}

TEST(Dunaclient, UsageTextWithoutOtherOptions)
{
    // --usage is the one call here that succeeds without --server.
    Ran r = dunaclient({"--usage"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(read_file(data_dir + "usage.txt"), r.out);
}

TEST(Dunaclient, FramingOfTheAnswers)
{
    // 38 bytes: the 28 of the header and 10 of payload.
    const std::string listing = response(15, 0, "apps\r\nmore");
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::string out;
    };
    // The first case cuts the listing inside the header at 10, then at 30, two bytes into the
    // payload. The garbage begins with the first six bytes of the marker, so a search that gives
    // up or skips too far after a partial match would miss the real one. Types 2, 7 and 17 are
    // printed although type 15 was asked for: the type of the answer decides what is done. Each
    // printed payload is followed by two newlines.
    const std::vector<Case> cases = {
        {"split over reads",
         {listing.substr(0, 10), listing.substr(10, 20), listing.substr(30) + end_of_answer()},
         "apps\r\nmore\n\n"},
        {"two in one read",
         {response(2, 0, "roles") + response(17, 0, "10.0.0.1") + end_of_answer()},
         "roles\n\n10.0.0.1\n\n"},
        {"garbage before the marker",
         {std::string("qwer42xxgarbage") + std::string(40, '\0') + listing + end_of_answer()},
         "apps\r\nmore\n\n"},
        {"text up to a zero byte",
         {response(15, 0, std::string("c1\0c2", 5)) + end_of_answer()},
         "c1\n\n"},
        {"types without an action are skipped",
         {response(3, 0, "ok") + response(7, 0, "app") + end_of_answer()},
         "app\n\n"},
        {"nothing after the end", {end_of_answer() + response(15, 0, "late")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The 100 ms between the writes make it likely that the client gets each chunk in a read
        // of its own.
        Agent agent(c.chunks, 100);
        Ran r = dunaclient({"--server", "127.0.0.1", "--type", "15"});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.out, r.out);
    }
    // The agent closing the connection ends the run as well.
    Agent closing({response(15, 0, "only")}, 0, true);
    Ran r = dunaclient({"--server", "127.0.0.1", "--type", "15"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("only\n\n", r.out);
}

// A status other than 0 ends the run whatever the message type: dunaclient prints the fixed text
// for it and exits with the same number.
TEST(Dunaclient, ErrorStatusesWhateverTheType)
{
    const std::vector<std::pair<int, std::string>> cases = {{1, "Host contains Broker FQDN\n"},
                                                            {2, "RDMS server not running\n"},
                                                            {3, "Need admin cert\n"}};
    for (const auto& [status, text] : cases) {
        SCOPED_TRACE(status);
        // Type 77 has no meaning of its own in these tests, so only the status can cause the
        // result. The answer before it is still printed; the payload "x" is not.
        Agent agent({response(15, 0, "first") + response(77, status, "x") + end_of_answer()});
        Ran r = dunaclient({"--server", "127.0.0.1", "--type", "15"});
        EXPECT_EQ(status, r.status);
        EXPECT_EQ("first\n\n" + text, r.out);
    }
}

TEST(Dunaclient, IconFiles)
{
    Temp_dir out("icons");
    {
        // Type 16 creates or truncates the --Output file.
        write_file(out / "one.ico", std::string(100, 'o'));
        // The explicit length of 8 keeps the zero byte in the payload. Unlike a printed answer, an
        // icon is not cut there. The old file had 100 bytes, so a rest of it would show if it were
        // not truncated.
        Agent agent({response(16, 0, std::string("ICO\0data", 8)) + end_of_answer()});
        Ran r = dunaclient({"--server", "127.0.0.1", "--type", "16", "--CollectionName", "c",
                            "--DisplayName", "Calc", "--Output", out / "one.ico"});
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_EQ(std::string("ICO\0data", 8), read_file(out / "one.ico"));
        EXPECT_EQ(padded("Calc"), slot(agent.request(), 2));
    }
    {
        // For type 23 --Output is a directory and each message names its file. The second name
        // takes all 64 bytes, so it has to be read by the slot's width, not up to a zero.
        Agent agent({response(23, 0, icon("calc", "C1")) +
                     response(23, 0, icon(std::string(64, 'n'), "N")) + end_of_answer()});
        Ran r = dunaclient({"--server", "127.0.0.1", "--type", "23", "--CollectionName", "c",
                            "--Output", out.path()});
        EXPECT_EQ(0, r.status) << r.out;
        // The path of each written file is printed on a line of its own, in the order of the
        // messages.
        EXPECT_EQ(out / "calc.icon\n" + out / (std::string(64, 'n') + ".icon\n"), r.out);
        EXPECT_EQ("C1", read_file(out / "calc.icon"));
        EXPECT_EQ("N", read_file(out / (std::string(64, 'n') + ".icon")));
    }
    // Names from the agent that would leave --Output, and payloads without a whole name.
    struct Bad {
        const char* what;
        std::string payload;
        std::string message;
    };
    // A name with a zero inside is refused as a whole, not shortened to "ok". The last payload has
    // 30 bytes, less than the 64 of the name slot.
    const std::vector<Bad> bad = {
        {"parent", icon("../evil", "E"), "refused icon name"},
        {"slash", icon("a/b", "E"), "refused icon name"},
        {"dots", icon("..", "E"), "refused icon name"},
        {"empty", icon("", "E"), "refused icon name"},
        {"NUL inside", icon(std::string("ok\0evil", 7), "E"), "refused icon name"},
        {"short", std::string(30, 'n'), "icon message without its name"},
    };
    Temp_dir inner("icons-inner");
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        Agent agent({response(23, 0, c.payload) + end_of_answer()});
        Ran r = dunaclient({"--server", "127.0.0.1", "--type", "23", "--CollectionName", "c",
                            "--Output", inner.path()});
        EXPECT_EQ(255, r.status);
        EXPECT_NE(std::string::npos, r.out.find(c.message)) << r.out;
    }
    // Neither the file outside the directory nor one with the shortened name may exist after all
    // the cases.
    EXPECT_NE(0, access((inner / "../evil.icon").c_str(), F_OK));
    EXPECT_NE(0, access((inner / "ok.icon").c_str(), F_OK));
    {
        // An icon file that is a symbolic link is not followed.
        write_file(out / "target", "keep");
        // The link has the very name that an icon called "link" would get.
        ASSERT_EQ(0, symlink((out / "target").c_str(), (out / "link.icon").c_str()));
        Agent agent({response(23, 0, icon("link", "E")) + end_of_answer()});
        Ran r = dunaclient({"--server", "127.0.0.1", "--type", "23", "--CollectionName", "c",
                            "--Output", out.path()});
        EXPECT_EQ(255, r.status);
        EXPECT_EQ(0u, r.out.find("creat ico file err ")) << r.out;
        // The status alone would not show whether the target had been emptied before the error.
        EXPECT_EQ("keep", read_file(out / "target"));
    }
    {
        // Directories missing from --Output are not created; the error of the system is printed
        // and the status is 255.
        Agent agent({response(16, 0, "x") + end_of_answer()});
        Ran r = dunaclient({"--server", "127.0.0.1", "--type", "16", "--CollectionName", "c",
                            "--DisplayName", "d", "--Output", out / "missing/dir/x.ico"});
        EXPECT_EQ(255, r.status);
        EXPECT_EQ("creat ico file err No such file or directory\n", r.out);
    }
}

TEST(Dunaclient, ReceiveBuffer)
{
    {
        // Many answers in one conversation: handled ones make room, well past 1 MiB in all.
        std::string many;
        // Each message has 28 + 64 + 8000 = 8092 bytes, so the 300 make about 2.4 million, more
        // than twice 1 MiB. They only get through if the space of handled messages is used again.
        for (int i = 0; i < 300; ++i)
            many += response(23, 0, icon("i" + std::to_string(i), std::string(8000, 'x')));
        Temp_dir out("icons");
        Agent agent({many + end_of_answer()});
        Ran r = dunaclient({"--server", "127.0.0.1", "--type", "23", "--CollectionName", "c",
                            "--Output", out.path()});
        // Every icon prints a path, so only the start of the output goes into the failure text.
        EXPECT_EQ(0, r.status) << r.out.substr(0, 200);
        // The last icon: intact only if the framing held through all the messages before it.
        EXPECT_EQ(std::string(8000, 'x'), read_file(out / "i299.icon"));
    }
    {
        // One message larger than the buffer.
        std::string big = response(15, 0, std::string(1024 * 1024, 'b'));
        Agent agent({big + end_of_answer()});
        Ran r = dunaclient({"--server", "127.0.0.1", "--type", "15"});
        EXPECT_EQ(255, r.status);
        EXPECT_NE(std::string::npos, r.out.find("larger than the receive buffer"))
            << r.out.substr(0, 200);
    }
}

}  // namespace
