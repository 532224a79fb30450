// Passwords, the user-data filter on a real tree, one HTTP GET against a real server, and the
// TLS test pair as two processes on loopback (and a raw TLS peer sending an oversized header).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <gtest/gtest.h>

#include "fake_mc.h"
#include "mavo/http_server.h"
#include "mavo/sys.h"
#include "mavo/tcp.h"
#include "util_fixture.h"

using namespace util_test;
using namespace std::chrono_literals;

namespace {

// A program left running: standard input a pipe we hold open (the TLS server ends on input
// there), standard output and error in files.
class Background {
public:
    // Returns as soon as the fork is done, with no sign yet that the program runs. Callers have to
    // poll out() or a port before they use it.
    explicit Background(const std::vector<std::string>& argv)
    {
        int in[2];
        if (pipe(in) != 0)
            throw std::runtime_error("pipe");
        // Empties the stdio buffers before the fork, so the child does not start with a copy of
        // output still pending in the test process.
        fflush(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            // The child opens the files itself, so for a short time after the constructor they may
            // not exist yet.
            int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> a;
            for (auto& s : argv)
                a.push_back(const_cast<char*>(s.c_str()));
            // execvp finds the end of the argument list by this null pointer.
            a.push_back(nullptr);
            execvp(a[0], a.data());
            // Reached only when execvp fails. _exit ends the child at once, so it neither returns
            // into the test code nor runs the parent's exit handlers.
            _exit(79);
        }
        close(in[0]);
        // While this end stays open, a program reading its standard input waits instead of seeing
        // the end of input.
        m_stdin = in[1];
    }
    ~Background()
    {
        // SIGKILL cannot be ignored, so the wait that follows does end. Reaping the child here
        // also means that it is gone before m_dir, destroyed after this body, goes away with its
        // output files.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        close(m_stdin);
    }
    // The file is read again on each call, so a polling caller sees the output grow. A file that
    // is not there yet counts as empty.
    std::string out() const { return try_read_file(m_out).value_or(""); }
    std::string err() const { return try_read_file(m_err).value_or(""); }
    // With WNOHANG, waitpid returns 0 only while the child is still running; the pid of an ended
    // child, or -1, makes this false.
    bool alive() const { return waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    // m_dir must stay declared before m_out and m_err, whose initial values are built from it.
    pelor_test::Temp_dir m_dir{"mavo-util-bg"};
    std::string m_out = m_dir / "out", m_err = m_dir / "err";
    pid_t m_pid = -1;
    int m_stdin = -1;
};

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // The search goes on one character after the last match, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Probes by making a real connection and closing it at once, so the server sees a client that
// sends nothing.
bool port_open(int port)
{
    int fd = pelor_tcp_connect("127.0.0.1", static_cast<unsigned short>(port));
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

class Connection : public Util_test {};

TEST_F(Connection, PasswordsComeBackWhole)
{
    // The first password has a space and a semicolon. The second is 203 characters long and ends
    // in END, so a cut at the end would be noticed.
    for (const std::string& password : {std::string("s3cret pass;word"), std::string(200, 'p') + "END"}) {
        Util_run enc = util({"--encrypt-password"}, true, password + "\n");
        ASSERT_EQ(enc.status, 0) << enc.err;
        // Exactly one newline means the stored form is a single line even for the long password.
        // Removing the last character below depends on that.
        ASSERT_EQ(count(enc.out, "\n"), 1u) << enc.out;
        const std::string stored = enc.out.substr(0, enc.out.size() - 1);
        Util_run dec = util({"--decrypt-password", "--data", stored});
        EXPECT_EQ(dec.status, 0);
        EXPECT_EQ(dec.out, password + "\n") << password.size();
        // "-": the stored form on standard input, out of the process list.
        Util_run piped = util({"--decrypt-password", "--data", "-"}, true, stored + "\n");
        EXPECT_EQ(piped.out, password + "\n");
    }
    // Without --data the tool succeeds and prints nothing; it is not treated as a missing option.
    Util_run none = util({"--decrypt-password"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
}

TEST_F(Connection, UdFilterTracesEachRegularFileOfTheTree)
{
    pelor_test::Temp_dir tree("udfilter-tree");
    // The sizes 5, 1 and 0 come back in the trace lines; the empty file shows that a size of zero
    // is still reported.
    write_file(tree / "a.doc", "12345");
    write_file(tree / "sub/b.tmp", "x");
    write_file(tree / "sub/deeper/c.doc", "");
    // One link leads to a directory and one to a file. Following either would add lines to the
    // total of three expected below.
    symlink((tree / "sub").c_str(), (tree / "link-to-sub").c_str());
    symlink((tree / "a.doc").c_str(), (tree / "link-to-a").c_str());
    Util_run r = util({"--check-ud-filter", "--filter", "exclude|*|*.tmp|*", "--path", tree.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "* include ") + count(r.out, "* exclude "), 3u) << r.out;
    // Names are printed as the directory relative to the root, two slashes and the file name. The
    // root itself is ".", which gives .//a.doc.
    EXPECT_TRUE(has(r.out, "* include .//a.doc size=5")) << r.out;
    EXPECT_TRUE(has(r.out, "* exclude sub//b.tmp size=1")) << r.out;
    EXPECT_TRUE(has(r.out, "* include sub/deeper//c.doc size=0")) << r.out;
    EXPECT_FALSE(has(r.out, "link-to")) << "links are not followed: " << r.out;

    // No path is not an error: the filter is accepted and there is simply nothing to trace.
    Util_run no_path = util({"--check-ud-filter", "--filter", "exclude|*|*.tmp|*"});
    EXPECT_EQ(no_path.status, 0);
    EXPECT_EQ(count(no_path.out, "* include ") + count(no_path.out, "* exclude "), 0u);

    // A filter that is refused ends the run with 85 before any file is traced, although a valid
    // path was given.
    Util_run bad = util({"--check-ud-filter", "--filter", "exclude|*|*|<12Q", "--path", tree.path()});
    EXPECT_EQ(bad.status, 85) << bad.err;
    EXPECT_EQ(bad.out, "");
    Util_run missing = util({"--check-ud-filter"});
    EXPECT_EQ(missing.status, 20);
    EXPECT_TRUE(has(missing.err, "error: operation requires --filter"));
}

TEST_F(Connection, HttpTestAgainstAPlainServer)
{
    pelor_test::Temp_dir docs("http-docs");
    write_file(docs / "hello.txt", "hello from the server");
    Background server({"python3", "-m", "http.server", "8089", "--bind", "127.0.0.1", "--directory", docs.path()});
    // The interpreter needs time before it listens, and a request sent too early would fail. 60
    // seconds is only the upper limit; the wait ends with the first successful connection.
    ASSERT_TRUE(pelor_test::wait_until([] { return port_open(8089); }, 60s)) << server.err();

    Util_run ok = util({"--http-test", "--hostname", "127.0.0.1", "--port", "8089", "--path", "/hello.txt"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "Contents returned by server:\nhello from the server\n");

    Util_run missing = util({"--http-test", "--hostname", "127.0.0.1", "--port", "8089", "--path", "/nothing"});
    // The TLS test expects the same 224 for an absent page, so the status does not depend on
    // --ssl.
    EXPECT_EQ(missing.status, 224) << missing.err;
    EXPECT_TRUE(has(missing.err, "http://127.0.0.1:8089/nothing returned: ")) << missing.err;

    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--http-test", "--path", "/x"}, "operation requires --hostname"},
        {{"--http-test", "--hostname", "127.0.0.1"}, "operation requires --path"},
    };
    // The server is still running here, so a status of 20 can only come from the check of the
    // options.
    for (auto& c : cases) {
        Util_run r = util(c.args);
        EXPECT_EQ(r.status, 20);
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
}

TEST_F(Connection, HttpTestOverTlsAgainstTheConsoleStandIn)
{
    pelor_test::Fake_mc mc;
    ASSERT_TRUE(mc.ready());
    // The reply is stored under the requested path plus .reply: the tool asks for /probe below.
    mc.set_reply("/probe.reply", "HTTP/1.0 200 OK\n\nconsole says hi");
    pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=INFO\nPELOR_HTTPS_CA_FILE=" + pelor_test::Fake_mc::ca_file() +
                                       "\n");
    Util_run ok = util({"--http-test", "--hostname", "127.0.0.1", "--port", mc.port_text(), "--path", "/probe", "--ssl"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "Contents returned by server:\nconsole says hi\n");
    // Checks the request as the server received it, which the printed contents alone would not
    // prove.
    EXPECT_TRUE(has(mc.last_request(), "GET /probe ")) << mc.last_request();
    Util_run missing =
        util({"--http-test", "--hostname", "127.0.0.1", "--port", mc.port_text(), "--path", "/absent", "--ssl"});
    EXPECT_EQ(missing.status, 224) << missing.err;
    EXPECT_TRUE(has(missing.err, "https://127.0.0.1:" + mc.port_text() + "/absent returned: ")) << missing.err;
}

// TLS material of the product's "etc", made once; the client trusts the test authority.
class Tls_pair : public Util_test {
protected:
    // Runs once before the first test of the suite; both tests share the certificates because
    // making them again would add nothing.
    static void SetUpTestSuite()
    {
        pelor_set_paths();
        s_dir = new pelor_test::Temp_dir("util-tls");
        const std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-test-ca.sh";
        // The script gets the product's default passphrase, so the server can open the generated
        // key without further settings.
        const std::string cmd = "sh " + script + " " + s_dir->path() + " " + MAVO::https_key_passphrase_default +
                                " >/dev/null 2>&1";
        // The copies below need the script's files. A failing ASSERT leaves this function at once,
        // so they are not tried.
        ASSERT_EQ(system(cmd.c_str()), 0);
        // Overwriting is needed because a bundle left from an earlier run would otherwise make
        // copy_file throw.
        std::filesystem::copy_file(*s_dir / "server-bundle.pem", std::string(ETCPATH) + "/mavotevod-server.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(*s_dir / "dh2048.pem", std::string(ETCPATH) + "/mavotevod-dh2048.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        // OpenSSL takes its default trusted certificates from this variable. Programs started
        // later inherit it, which is how the client comes to accept the server.
        setenv("SSL_CERT_FILE", (*s_dir / "ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() { delete s_dir; }
    static pelor_test::Temp_dir* s_dir;
};
// The pointer is static because SetUpTestSuite and TearDownTestSuite run without a test object.
pelor_test::Temp_dir* Tls_pair::s_dir = nullptr;

TEST_F(Tls_pair, ClientAndServerExchangeOneMessage)
{
    Background server({tool_path(), "--ssl-server", "--port", "4433"});
    // The client must not start before this line appears, or its connection would be refused.
    ASSERT_TRUE(pelor_test::wait_until([&] { return has(server.out(), "Will now accept on localhost:port 4433\n"); },
                                       60s))
        << server.err();
    Util_run client = util({"--ssl-client", "--port", "4433"});
    EXPECT_EQ(client.status, 0) << client.err;
    // n=8 is the size of the header, two 32-bit numbers, and len=20 is the length of "this is the
    // response".
    EXPECT_EQ(client.out, "GOT: n=8, cmd=987, len=20\nAnd body=this is the response\n");
    // The client may exit before the server has written its last lines, so the server's output is
    // polled and not read just once.
    ASSERT_TRUE(pelor_test::wait_until([&] { return has(server.out(), "Done\n"); }, 60s)) << server.out();
    EXPECT_TRUE(has(server.out(), "GOT: len=8, cmd=123, len=11\nAnd body=hello there\n")) << server.out();
    // One finished exchange must not end the server; it is still there for the next client.
    EXPECT_TRUE(server.alive());

    // No server: the connect's own code is the exit status.
    Util_run nobody = util({"--ssl-client", "--port", "4434"});
    // Only a nonzero status is required, since the exact code depends on how the connection fails.
    EXPECT_NE(nobody.status, 0);
    EXPECT_EQ(nobody.out, "");
}

TEST_F(Tls_pair, IdleServerReportsTimeoutsAndRefusesAnOversizedHeader)
{
    Background server({tool_path(), "--ssl-server", "--port", "4435"});
    // Two timeouts, not one, show that the server goes back to waiting after the first.
    ASSERT_TRUE(pelor_test::wait_until([&] { return count(server.out(), "timeout\n") >= 2; }, 60s)) << server.out();

    namespace asio = boost::asio;
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // This raw peer is only there to send a bad header, so it skips the check of the certificate.
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> peer(io, ctx);
    peer.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), 4435});
    peer.handshake(asio::ssl::stream_base::client);
    // The same 8-byte header that the real client sends, command first and then length, in the
    // machine's byte order. It announces 5000 bytes of body, but none follow.
    const int32_t header[2] = {123, 5000};
    asio::write(peer, asio::buffer(header, sizeof header));
    char reply[8];
    boost::system::error_code ec;
    // Reads until 8 bytes have arrived or the connection ends. The error_code form keeps the
    // expected close from throwing, and n at 0 shows that not even part of an answer was sent.
    size_t n = asio::read(peer, asio::buffer(reply), ec);
    EXPECT_TRUE(ec) << "the connection is closed without an answer";
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(pelor_test::wait_until([&] { return has(server.out(), "Done\n"); }, 60s)) << server.out();
    // The header is printed before the length is refused, so its line appears but no body line
    // follows.
    EXPECT_TRUE(has(server.out(), "GOT: len=8, cmd=123, len=5000\n"));
    EXPECT_FALSE(has(server.out(), "And body="));
    // The refusal costs only this connection; the server process itself goes on.
    EXPECT_TRUE(server.alive()) << server.err();
}

}  // namespace
