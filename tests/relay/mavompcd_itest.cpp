// The broker as a daemon: command line, test instances, the direct RDP port following its
// setting, the SPICE security files, and the end of every connection child with the parent.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <iostream>

#include "relay_test_util.h"

using namespace relay_test;

namespace {

class Mavompcd : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"mavompcd-itest"};
    Desktops desktops;
    std::unique_ptr<Node> node;

    void SetUp() override { desktops.create("win7"); }
    void TearDown() override
    {
        if ((HasFailure() || getenv("RELAY_TEST_LOGS")) && node) {
            std::string b = node->broker_log();
            std::cerr << "---- broker log ----\n" << b.substr(b.size() > 8000 ? b.size() - 8000 : 0);
        }
        node.reset();
    }
};

struct Ran {
    int status;
    std::string out;
};

// The daemon with args, standard output and error together; as root or as uid.
Ran run_daemon(const std::vector<std::string>& args, uid_t uid = 0)
{
    int p[2];
    if (pipe(p) < 0)
        return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        if (uid > 0 && setuid(uid) < 0)
            _exit(98);
        std::vector<std::string> all = {bin("mavompcd")};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(79);
    }
    close(p[1]);
    std::string out = pelor_test::read_to_end(p[0]);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), out};
}

}  // namespace

TEST_F(Mavompcd, CommandLineErrors)
{
    struct Case {
        std::vector<std::string> args;
        uid_t uid;
        int status;
        std::string out;
    } cases[] = {
        {{"-bogus"}, 0, 20, "unrecognized argument '-bogus'\n"},
        {{"-noredirect", "-t"}, 0, 85, "missing argument to -test\n"},
        {{}, pelor_test::service_uid(), 20, "must run as root\n"},
    };
    for (auto& c : cases) {
        Ran r = run_daemon(c.args, c.uid);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Mavompcd, TestInstanceUsesItsPortAndLogAndNeverDirectRdp)
{
    node = std::make_unique<Node>(2, tmp / "n2");
    ASSERT_TRUE(node->start_service());
    // "-t" and "2" select test instance 2; without "-noredirect" the log goes to its file.
    pelor_test::write_service_settings("PELOR_MAVO_RDESKTOP_ENABLED=yes\n");
    ASSERT_TRUE(node->start_broker({}, {"-t", "2"}, false));
    EXPECT_TRUE(port_open(49602));
    std::string log = "/var/log/mavo/1/mavompcd.txt.2";
    ASSERT_TRUE(pelor_test::wait_until([&] {
        return pelor_test::try_read_file(log).value_or("").find("test instance does not support direct RDP") !=
               std::string::npos;
    }));
    std::string text = pelor_test::read_file(log);
    EXPECT_NE(text.find("Running in test mode, instance 2"), std::string::npos);
    EXPECT_NE(text.find("Starting Broker Service"), std::string::npos);
    EXPECT_FALSE(port_open(3389));
    EXPECT_FALSE(port_open(48622));
}

TEST_F(Mavompcd, DirectRdpPortFollowsTheSettingAndSurvivesABusyPort)
{
    node = std::make_unique<Node>(0, tmp / "n0");
    ASSERT_TRUE(node->start());
    EXPECT_FALSE(port_open(3389));
    for (int round = 0; round < 2; ++round) {
        pelor_test::write_service_settings("PELOR_MAVO_RDESKTOP_ENABLED=yes\n");
        EXPECT_TRUE(pelor_test::wait_until([&] { return port_open(3389); }, 20s)) << round;
        pelor_test::write_service_settings("PELOR_MAVO_RDESKTOP_ENABLED=no\n");
        EXPECT_TRUE(pelor_test::wait_until([&] { return !port_open(3389); }, 20s)) << round;
    }
    EXPECT_TRUE(node->broker_log_has("rdesktop connections now enabled on 3389"));
    EXPECT_TRUE(node->broker_log_has("rdesktop connections now disabled on 3389"));

    // Someone else holds 3389: one ERR, the broker keeps serving, and takes the port later.
    auto busy = std::make_unique<Listener>(3389);
    pelor_test::write_service_settings("PELOR_MAVO_RDESKTOP_ENABLED=yes\n");
    ASSERT_TRUE(node->broker_log_has("direct RDP stays off"));
    int s = tcp_connect(48622);
    ASSERT_TRUE(send_all(s, v2_header("protocol: VNC\nusername: tina\ndesktop: win7\nticket: " +
                                      desktops.ticket("win7") + "\n")));
    EXPECT_EQ(recv_n(s, 12), "RFB 003.008\n");
    close(s);
    busy.reset();
    auto count = [&](const std::string& text) {
        std::string log = node->broker_log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(pelor_test::wait_until([&] { return count("rdesktop connections now enabled on 3389") == 3; }, 90s));
    EXPECT_TRUE(port_open(3389));
    EXPECT_EQ(count("direct RDP stays off"), 1u);
    pelor_test::write_service_settings();
}

TEST_F(Mavompcd, SigtermToTheParentEndsEveryConnection)
{
    node = std::make_unique<Node>(2, tmp / "n2");
    ASSERT_TRUE(node->start());
    std::string ticket = desktops.ticket("win7");
    std::vector<int> viewers;
    for (int i = 0; i < 3; ++i) {
        int s = tcp_connect(49602);
        ASSERT_TRUE(send_all(s, v2_header("protocol: VNC\nusername: tina\ndesktop: win7\nticket: " + ticket + "\n")));
        ASSERT_EQ(recv_n(s, 12), "RFB 003.008\n");
        viewers.push_back(s);
    }
    pid_t parent = node->broker_pid();
    ASSERT_EQ(kill(parent, SIGTERM), 0);
    int st = 0;
    ASSERT_TRUE(pelor_test::wait_until([&] { return waitpid(parent, &st, WNOHANG) == parent; }, 30s));
    node->forget_broker();
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    for (int s : viewers) {
        bool closed = false;
        recv_to_close(s, closed);
        EXPECT_TRUE(closed);
        close(s);
    }
    // No process of the broker's group is left.
    EXPECT_TRUE(pelor_test::wait_until([&] { return kill(-parent, 0) < 0 && errno == ESRCH; }, 30s));
    EXPECT_TRUE(node->broker_log_has("caught signal 15, terminating"));
    EXPECT_TRUE(node->broker_log_has("detected mavompcd exit"));
}

// One host cannot hold every connection child: beyond the bound its connections are closed
// unread while another address is served, and a child that ended makes room again. A peer that
// never completes its header (here the RDP form, whose read once waited without end) is closed
// after the header time-out.
TEST_F(Mavompcd, OneAddressIsBoundedAndAnUnfinishedHeaderIsClosed)
{
    pelor_test::write_service_settings("PELOR_MAVO_RDESKTOP_ENABLED=yes\n");
    node = std::make_unique<Node>(0, tmp / "n0");
    ASSERT_TRUE(node->start({"MAVO_BROKER_CONNECTIONS_PER_ADDRESS=3", "MAVO_BROKER_HEADER_TIMEOUT=2"}));
    ASSERT_TRUE(pelor_test::wait_until([&] { return port_open(3389); }, 20s));
    const std::string header =
        v2_header("protocol: VNC\nusername: tina\ndesktop: win7\nticket: " + desktops.ticket("win7") + "\n");
    auto served = [&](int s) { return s >= 0 && send_all(s, header) && recv_n(s, 12, 10s) == "RFB 003.008\n"; };

    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(tcp_connect(48622, "127.0.0.1", "127.0.0.2"));
        ASSERT_TRUE(served(held.back())) << i;
    }
    int beyond = tcp_connect(48622, "127.0.0.1", "127.0.0.2");
    ASSERT_GE(beyond, 0);
    send_all(beyond, header);
    bool closed = false;
    EXPECT_EQ(recv_to_close(beyond, closed, 10s), "");
    EXPECT_TRUE(closed);
    close(beyond);
    EXPECT_TRUE(node->broker_log_has("refusing connections from 127.0.0.2: it holds 3"));

    int other = tcp_connect(48622, "127.0.0.1", "127.0.0.3");
    EXPECT_TRUE(served(other));
    close(other);

    close(held.back());
    held.pop_back();
    EXPECT_TRUE(pelor_test::wait_until(
        [&] {
            int s = tcp_connect(48622, "127.0.0.1", "127.0.0.2");
            bool ok = served(s);
            if (ok)
                held.push_back(s);
            else if (s >= 0)
                close(s);
            return ok;
        },
        30s));
    for (int s : held)
        close(s);

    // The first bytes of an RDP connection request, then nothing.
    int trickle = tcp_connect(48622, "127.0.0.1", "127.0.0.4");
    ASSERT_TRUE(send_all(trickle, std::string("\x03\x00\x00\x2c\x27\xe0\x00", 7)));
    closed = false;
    recv_to_close(trickle, closed, 15s);
    EXPECT_TRUE(closed);
    close(trickle);
    pelor_test::write_service_settings();
}

// The broker's connection children: processes whose parent is the daemon.
int children_of(pid_t parent)
{
    int n = 0;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            auto stat = pelor_test::try_read_file(std::string("/proc/") + e->d_name + "/stat");
            if (!stat || !isdigit(static_cast<unsigned char>(e->d_name[0])))
                continue;
            size_t paren = stat->rfind(')');
            int ppid = 0;
            char state = 0;
            if (paren != std::string::npos && sscanf(stat->c_str() + paren + 2, "%c %d", &state, &ppid) == 2 &&
                ppid == parent && state != 'Z')
                ++n;
        }
        closedir(d);
    }
    return n;
}

// Many addresses that open connections and send nothing (each below its own bound) hold no
// connection child and no node-service link: they wait in the accept loop, the oldest of the
// busiest address closed once the waiting bound is reached, while a viewer with its header and a
// start tool are served at once.
TEST_F(Mavompcd, HeaderlessConnectionsFromManyAddressesHoldNoChildAndViewersAreServed)
{
    node = std::make_unique<Node>(0, tmp / "n0");
    ASSERT_TRUE(node->start({"MAVO_BROKER_PENDING_CONNECTIONS=60", "MAVO_BROKER_HEADER_TIMEOUT=120"}));
    const pid_t broker = node->broker_pid();
    std::vector<int> flood;
    for (int round = 0; round < 5; ++round)
        for (int a = 10; a < 30; ++a) {
            int s = tcp_connect(48622, "127.0.0.1", "127.0.0." + std::to_string(a));
            ASSERT_GE(s, 0);
            flood.push_back(s);
        }
    // 100 connections, 60 wait: the first 40 (the first two rounds) are closed by the broker.
    for (size_t i = 0; i < 40; ++i) {
        bool closed = false;
        recv_to_close(flood[i], closed, 30s);
        EXPECT_TRUE(closed) << i;
    }
    EXPECT_EQ(children_of(broker), 0);

    const std::string header =
        v2_header("protocol: VNC\nusername: tina\ndesktop: win7\nticket: " + desktops.ticket("win7") + "\n");
    int viewer = tcp_connect(48622, "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(send_all(viewer, header));
    EXPECT_EQ(recv_n(viewer, 12, 30s), "RFB 003.008\n");
    EXPECT_EQ(children_of(broker), 1);
    close(viewer);
    // The rest of the flood still waits: their time has not run out. The viewer's own connection
    // waited too until its header was there (under load it is accepted before its bytes arrive),
    // and room for it may have cost the flood one more.
    size_t ended = 0;
    for (size_t i = 40; i < flood.size(); ++i) {
        pollfd p{flood[i], POLLIN, 0};
        ended += poll(&p, 1, 0) != 0;
    }
    EXPECT_LE(ended, 1u);
    EXPECT_TRUE(node->broker_log_has("beyond the waiting bound (MAVO_BROKER_PENDING_CONNECTIONS)"));
    for (int s : flood)
        close(s);
}

TEST_F(Mavompcd, WithoutForkTheDaemonServesOneConnectionAndEnds)
{
    node = std::make_unique<Node>(2, tmp / "n2");
    // start() connects once to see the port open: that is the one connection.
    ASSERT_TRUE(node->start({"PELOR_DBG_DONT_FORK=1"}));
    int st = 0;
    pid_t pid = node->broker_pid();
    ASSERT_TRUE(pelor_test::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 30s));
    node->forget_broker();
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(node->broker_log_has(std::to_string(pid) + " terminating"));
    EXPECT_FALSE(port_open(49602));
}

TEST_F(Mavompcd, SpiceSecurityFilesFromTheCertificates)
{
    std::string certs = tmp / "certs";
    MAVO::mkdir_p(certs, nullptr);
    chmod(tmp.path().c_str(), 0755);
    chmod(certs.c_str(), 0755);
    ASSERT_EQ(system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/C=XX/O=Pelor Test/CN=node-1' "
                      "-keyout " + certs + "/key.pem -out " + certs + "/cert.pem >/dev/null 2>&1").c_str()),
              0);
    chmod((certs + "/cert.pem").c_str(), 0644);
    pelor_test::write_file(certs + "/ca.pem", "the CA\n");
    chmod("/var/lib/mavo", 0777);
    std::string local = pelor_test::service_home() + "/.mavo-local";
    MAVO::mkdir_p(local, nullptr);
    Desktops::chown_tree(local);
    std::string subject = local + "/spice-server-host-subject.txt";

    node = std::make_unique<Node>(0, tmp / "n0");
    ASSERT_TRUE(node->start_service());
    ASSERT_TRUE(node->start_broker({"MAVO_SPICE_CA_FILE=" + certs + "/ca.pem",
                                    "MAVO_SPICE_SERVER_CERT=" + certs + "/cert.pem"}));
    ASSERT_TRUE(pelor_test::wait_until([&] { return MAVO::file_exists(subject); }));
    EXPECT_EQ(pelor_test::read_file(subject), "SUBJECT=\"C=XX,O=Pelor Test,CN=node-1\"\n");
    EXPECT_EQ(pelor_test::read_file("/var/lib/mavo/mavo-ca.pem"), "the CA\n");
    EXPECT_FALSE(MAVO::file_exists("/var/lib/mavo/mavo-ca.pem.tmp"));
    node->stop_broker();

    // An unreadable server certificate leaves the subject file as it was.
    ASSERT_TRUE(node->start_broker({"MAVO_SPICE_CA_FILE=" + certs + "/ca.pem",
                                    "MAVO_SPICE_SERVER_CERT=" + certs + "/key.pem"}));
    EXPECT_TRUE(node->broker_log_has("could not open server certificate " + certs + "/key.pem"));
    EXPECT_EQ(pelor_test::read_file(subject), "SUBJECT=\"C=XX,O=Pelor Test,CN=node-1\"\n");
    node->stop_broker();
}
