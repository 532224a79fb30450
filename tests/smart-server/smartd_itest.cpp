// mavosmartd as a real process, run as root in the sandbox beside the stand-in node service:
// exit statuses, the requests a session refuses or passes over, frames that end only their
// child, the children's account, and stopping. Clients speak real TLS with the test CA trusted
// through SSL_CERT_FILE; one client runs in the device namespace across the veth pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>

#include "../libpelorpro/svc_test_util.h"
#include "../smart/smart_test_util.h"
#include "device_ns.h"
#include "mavo/pubaddr.h"
#include "mavo/smart.h"
#include "mavo/tcp.h"
#include "sandbox.h"

using namespace std::chrono_literals;
using MAVO::Smart::Msg;
using MAVO::Smart::Socket;

namespace {

const std::string smartd_log = "/var/log/mavo/1/mavosmartd.txt";

std::string smartd_bin() { return std::string(PELOR_TEST_BINARY_DIR) + "/src/smart-server/mavosmartd"; }

class Smartd : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings("PELOR_MAVO_PUBADDR=127.0.0.1\nPELOR_DBG_MOD_ALL=INFO\n");
        unlink(smartd_log.c_str());
        std::string ca = m_dir / "ca";
        std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-test-ca.sh";
        ASSERT_EQ(system(("sh " + script + " " + ca + " '' IP:10.99.0.1").c_str()), 0);
        setenv("SSL_CERT_FILE", (ca + "/ca.pem").c_str(), 1);
        setenv("PELOR_MAVOSMART_TIMEOUT", "5", 1);
        Socket::set_timeout_interval();
    }
    void TearDown() override
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        kill(-m_pid, SIGKILL);
        m_svc.reset();
    }

    void install_tls()
    {
        pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-server.pem", pelor_test::read_file(m_dir / "ca/server-bundle.pem"), 0600);
        pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-dh2048.pem", pelor_test::read_file(m_dir / "ca/dh2048.pem"));
    }
    void start_service()
    {
        m_svc = std::make_unique<svc_test::Fake_service>(MAVO::Svc::get_socket(0), std::vector<std::string>{},
                                                         m_dir / "svc.txt");
        ASSERT_TRUE(m_svc->ready());
    }
    // Starts the daemon; its standard error goes to m_dir/stderr.
    void start(const std::vector<std::string>& args = {}, uid_t as = 0)
    {
        std::string err = m_dir / "stderr";
        m_pid = fork();
        if (m_pid == 0) {
            int fd = open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            dup2(fd, 2);
            if (as != 0 && setuid(as) != 0)
                _exit(77);
            std::vector<std::string> all = {smartd_bin()};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(79);
        }
    }
    void start_serving()
    {
        install_tls();
        start_service();
        start();
        ASSERT_TRUE(log_has("Document location: "));
    }
    // The exit status, or -1 when it does not end in time.
    int wait_exit(std::chrono::milliseconds timeout = 30s)
    {
        int st = 0;
        if (!pelor_test::wait_until([&] { return waitpid(m_pid, &st, WNOHANG) == m_pid; }, timeout, 20ms))
            return -1;
        m_pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::string log() { return pelor_test::try_read_file(smartd_log).value_or(""); }
    bool log_has(const std::string& text, std::chrono::milliseconds timeout = 20s)
    {
        return pelor_test::wait_until([&] { return log().find(text) != std::string::npos; }, timeout, 20ms);
    }
    std::string err() { return pelor_test::try_read_file(m_dir / "stderr").value_or(""); }

    static std::unique_ptr<Socket> tls_client(const std::string& host = "127.0.0.1")
    {
        int fd = pelor_tcp_connect(host, 48642);
        if (fd < 0)
            return nullptr;
        auto s = std::make_unique<Socket>();
        if (s->handshake(fd, host) != 0)
            return nullptr;
        return s;
    }
    static std::unique_ptr<Socket> plain_client(const std::string& host = "127.0.0.1")
    {
        int fd = pelor_tcp_connect(host, 48643);
        return fd < 0 ? nullptr : smart_test::plain_socket(fd);
    }
    // Sends text and reads the reply; the reply's text lands in `reply`.
    static int ask(Socket& s, const std::string& text, std::string& reply)
    {
        Msg m(text);
        int rv = m.send_recv(s);
        reply = m.str();
        return rv;
    }
    // True when the server has ended the connection (a read gives -1, not a time-out).
    static bool closed(Socket& s)
    {
        char c;
        return s.recv(&c, 1) == -1 && s.get_rv() == -1;
    }

    pelor_test::Temp_dir m_dir{"smartd"};
    std::unique_ptr<svc_test::Fake_service> m_svc;
    pid_t m_pid = -1;
};

TEST_F(Smartd, ExitStatuses)
{
    start({"-bogus"});
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_NE(err().find("unrecognized argument '-bogus'"), std::string::npos);

    start({}, pelor_test::service_uid());
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_NE(err().find("must run as root"), std::string::npos);

    start({"-n"});  // no node service yet
    EXPECT_EQ(wait_exit(), 107);

    start_service();
    start({"-noredirect"});  // no certificate
    EXPECT_EQ(wait_exit(), 85);
    EXPECT_NE(err().find("mavotevod-server.pem not found"), std::string::npos) << err();

    // The plain port taken: logged, and the same status as a TLS listener that cannot listen.
    install_tls();
    int port = 48643;
    int busy = pelor_tcp_create(port, false, nullptr);
    ASSERT_GE(busy, 0);
    start({"-noredirect"});
    EXPECT_EQ(wait_exit(), 85);
    EXPECT_NE(err().find("cannot listen on *:48643"), std::string::npos) << err();
    close(busy);
}

TEST_F(Smartd, RequestsBeforeLogin)
{
    ASSERT_NO_FATAL_FAILURE(start_serving());
    std::string reply;

    // Unknown commands get -82 alone and the session goes on, logged in or not; then a
    // command that needs a login ends it.
    auto s = tls_client();
    ASSERT_TRUE(s);
    EXPECT_EQ(ask(*s, "mavo_cmd: no_such_thing\n", reply), -82);
    EXPECT_EQ(reply, "mavo_error: -82\n");
    EXPECT_EQ(ask(*s, "mavo_cmd: get_desktop_config_v9\n", reply), -82);
    EXPECT_EQ(ask(*s, "mavo_cmd: get_desktop_list\n", reply), -85);
    EXPECT_EQ(reply, "mavo_error: -85\nresponse_str: \n");
    EXPECT_TRUE(closed(*s));
    EXPECT_TRUE(log_has("must first log in"));
    EXPECT_TRUE(log_has("unrecognized protocol command [no_such_thing]"));

    // A routed message is refused the same way, on the plain port too.
    auto p = plain_client();
    ASSERT_TRUE(p);
    EXPECT_EQ(ask(*p, "mavo_route: cm\nmavo_cmd: mc_request\nrsvp: true\n", reply), -85);
    EXPECT_TRUE(closed(*p));

    // Missing mavo_cmd ends a TLS session but not a plain one.
    auto t = tls_client();
    ASSERT_TRUE(t);
    EXPECT_EQ(ask(*t, "uuid: 1\n", reply), -85);
    EXPECT_TRUE(closed(*t));
    auto q = plain_client();
    ASSERT_TRUE(q);
    EXPECT_EQ(ask(*q, "uuid: 1\n", reply), -85);
    EXPECT_EQ(ask(*q, "mavo_cmd: no_such_thing\n", reply), -82);
    EXPECT_TRUE(log_has("request is missing mavo_cmd"));
}

TEST_F(Smartd, BadInputEndsOnlyItsChild)
{
    ASSERT_NO_FATAL_FAILURE(start_serving());
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"bad magic", smart_test::frame("mavo_cmd: login\n", 0, "MAVOSMAR")},
        {"huge text", smart_test::frame("", 0, "mavosmar", 0xFFFFFFFFLL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = tls_client();
        ASSERT_TRUE(s);
        ASSERT_EQ(s->send(c.bytes.data(), c.bytes.size()), 0);
        // A text longer than a login can be is answered before the session ends.
        if (std::string(c.name) == "huge text") {
            Msg reply;
            EXPECT_EQ(reply.recv(*s), -85);
        }
        EXPECT_TRUE(closed(*s));
    }
    EXPECT_TRUE(log_has("header does not contain magic"));
    EXPECT_TRUE(log_has("above the limit"));

    // A garbage handshake: its child ends with 255.
    int fd = pelor_tcp_connect("127.0.0.1", 48642);
    ASSERT_GE(fd, 0);
    std::string garbage(400, '\x16');
    ASSERT_EQ(write(fd, garbage.data(), garbage.size()), (ssize_t)garbage.size());
    EXPECT_TRUE(log_has("exit code 255"));
    close(fd);

    // The next connection is served.
    auto s = tls_client();
    ASSERT_TRUE(s);
    std::string reply;
    EXPECT_EQ(ask(*s, "mavo_cmd: no_such_thing\n", reply), -82);
}

std::vector<pid_t> children_of(pid_t ppid);

TEST_F(Smartd, SilenceBeforeLoginIsBoundedByTheSocketInterval)
{
    ASSERT_NO_FATAL_FAILURE(start_serving());
    auto s = tls_client();
    ASSERT_TRUE(s);
    auto start = std::chrono::steady_clock::now();
    s->set_next_timeout(60);
    EXPECT_TRUE(closed(*s));  // the server gave up on us (interval 5 s), not our own time-out
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(Smartd, DontForkServesOneConnectionInTheProcess)
{
    install_tls();
    start_service();
    setenv("PELOR_DBG_DONT_FORK", "1", 1);
    start();
    unsetenv("PELOR_DBG_DONT_FORK");
    ASSERT_TRUE(log_has("Document location: "));
    {
        auto s = tls_client();
        ASSERT_TRUE(s);
        std::string reply;
        EXPECT_EQ(ask(*s, "mavo_cmd: no_such_thing\n", reply), -82);
        EXPECT_TRUE(children_of(m_pid).empty());
    }
    EXPECT_EQ(wait_exit(), 0);
}

// The pids of processes whose parent is ppid.
std::vector<pid_t> children_of(pid_t ppid)
{
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        auto stat = pelor_test::try_read_file("/proc/" + std::to_string(pid) + "/stat");
        if (!stat)
            continue;
        size_t close_paren = stat->rfind(')');
        if (close_paren == std::string::npos)
            continue;
        int parent = 0;
        char state;
        if (sscanf(stat->c_str() + close_paren + 1, " %c %d", &state, &parent) == 2 && parent == ppid && state != 'Z')
            out.push_back(pid);
    }
    if (d)
        closedir(d);
    return out;
}

uid_t real_uid_of(pid_t pid)
{
    auto status = pelor_test::try_read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
    size_t at = status.find("Uid:");
    return at == std::string::npos ? (uid_t)-1 : (uid_t)atol(status.c_str() + at + 4);
}

TEST_F(Smartd, ChildrenRunAsServiceAccountAndEndWithTheParent)
{
    ASSERT_NO_FATAL_FAILURE(start_serving());
    auto a = tls_client();
    auto b = plain_client();
    ASSERT_TRUE(a && b);
    std::string reply;
    ASSERT_EQ(ask(*a, "mavo_cmd: no_such_thing\n", reply), -82);
    ASSERT_EQ(ask(*b, "mavo_cmd: no_such_thing\n", reply), -82);
    std::vector<pid_t> kids;
    ASSERT_TRUE(pelor_test::wait_until([&] { return (kids = children_of(m_pid)).size() == 2; }));
    EXPECT_EQ(real_uid_of(m_pid), pelor_test::service_uid());
    for (pid_t k : kids)
        EXPECT_EQ(real_uid_of(k), pelor_test::service_uid());

    kill(m_pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
    for (pid_t k : kids)
        EXPECT_TRUE(pelor_test::wait_until([&] { return kill(k, 0) != 0; })) << k;
    EXPECT_TRUE(closed(*a));
    EXPECT_TRUE(closed(*b));
}

TEST_F(Smartd, NodeServiceGoneEndsTheParentQuietly)
{
    ASSERT_NO_FATAL_FAILURE(start_serving());
    m_svc->stop();
    auto gone = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_exit(), 0);
    // The poll wakes up at least every 3 s; a loaded machine gets some slack.
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 10s);
    EXPECT_EQ(err().find("caught signal"), std::string::npos) << err();
}

TEST_F(Smartd, ManagementListenerServesTheDevice)
{
    pelor_test::Device_ns device;
    pelor_test::write_service_settings("PELOR_MAVO_PUBADDR=10.99.0.1\nPELOR_DBG_MOD_ALL=INFO\n");
    ASSERT_NO_FATAL_FAILURE(start_serving());
    EXPECT_TRUE(log_has("will listen on 127.0.0.1:48642"));
    EXPECT_TRUE(log_has("will listen on 10.99.0.1:48642"));
    std::string ca = std::getenv("SSL_CERT_FILE");
    int st = device.run([&] {
        setenv("SSL_CERT_FILE", ca.c_str(), 1);
        auto s = tls_client("10.99.0.1");
        auto p = plain_client("10.99.0.1");
        std::string reply;
        if (!s || ask(*s, "mavo_cmd: no_such_thing\n", reply) != -82)
            return 1;
        if (!p || ask(*p, "mavo_cmd: no_such_thing\n", reply) != -82)
            return 2;
        // The main listener is on the server's loopback only.
        if (pelor_tcp_connect("10.99.0.1", 48642) < 0)
            return 3;
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // Warnings of a session name its peer.
    EXPECT_TRUE(log_has("from 10.99.0.2]"));
}

}  // namespace
