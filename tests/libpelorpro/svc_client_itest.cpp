// The node-service client against the stand-in service, in the sandbox: real unix sockets,
// real processes, the framed and scrambled protocol on both ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mavo/cm_msg.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/tcp.h"
#include "mavo/unix.h"
#include "svc_test_util.h"

namespace {

using MAVO::Svc::client;
using svc_test::Fake_service;

std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && !strstr(e->d_name, ".tmp"))
                out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class SvcClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=" + pelor_test::service_user() + "\n");
        client.silent_disconnect();
    }
    void TearDown() override { client.silent_disconnect(); }

    // A stand-in on test instance n's socket, its log and record directory in dir.
    std::unique_ptr<Fake_service> start(int n, std::vector<std::string> args = {})
    {
        args.insert(args.end(), {"-record", m_dir.path(), "-level", "VERBOSE"});
        auto svc = std::make_unique<Fake_service>(MAVO::Svc::get_socket(n), args, m_dir / ("svc.log"));
        EXPECT_TRUE(svc->ready());
        return svc;
    }
    std::string recorded(size_t i)
    {
        auto names = list_dir(m_dir.path());
        std::vector<std::string> records;
        for (auto& n : names)
            if (n.find("-local-") != std::string::npos || n.find("-cm-") != std::string::npos)
                records.push_back(n);
        return i < records.size() ? pelor_test::read_file(m_dir / records[i]) : "";
    }

    pelor_test::Temp_dir m_dir;
};

TEST_F(SvcClient, RegistersAndDisconnectsInOrder)
{
    auto svc = start(3);
    ASSERT_EQ(0, client.connect("svc-itest", 3));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(MAVO::Svc::get_socket(3), client.sockfile());
    EXPECT_EQ(MAVO::Svc::make_key(MAVO::Svc::get_socket(3)), client.key());
    EXPECT_EQ("/proc/" + std::to_string(svc->pid()), client.service_proc_dir());
    const std::string id = "svc-itest/" + std::to_string(getpid());
    EXPECT_EQ("mavo_cmd: set_peer_status\nid: " + id + "\ndbg.log_level: dbg\n", recorded(0));
    EXPECT_TRUE(svc->log_has(id + " connected"));

    client.disconnect(true);
    EXPECT_EQ(-1, client.fd());
    EXPECT_TRUE(svc->log_has(id + " disconnected\n")) << svc->log();
    EXPECT_EQ("mavo_cmd: set_peer_status\ndisconnecting: true\ndbg.log_level: dbg\n", recorded(1));
    EXPECT_EQ(std::string::npos, svc->log().find(id + " disconnected abruptly")) << svc->log();

    // Not connected: nothing is sent.
    client.disconnect(true);
    EXPECT_EQ(-1, client.fd());
    EXPECT_EQ("", recorded(2));

    // Without the notice the service sees an abrupt end.
    ASSERT_EQ(0, client.connect("svc-itest", 3));
    client.silent_disconnect();
    EXPECT_TRUE(svc->log_has(id + " disconnected abruptly"));
}

TEST_F(SvcClient, NoticesTheServiceExit)
{
    auto svc = start(4);
    // Before registration the service's process is not known: healthy.
    EXPECT_EQ(0, client.health_check());
    ASSERT_EQ(0, client.connect("svc-itest", 4));
    EXPECT_EQ(0, client.health_check());
    EXPECT_EQ(0, client.msleep(20));
    EXPECT_FALSE(client.disconnected());

    svc->stop();
    svc_test::Log_capture cap;
    EXPECT_EQ(-1, client.health_check());
    EXPECT_EQ(1, cap.count(PELOR_LOG_WARN, "detected MAVO service exit"));
    EXPECT_TRUE(client.disconnected());
    EXPECT_EQ(1, cap.count(PELOR_LOG_WARN, "unexpected activity on pelorprod fd "));
}

TEST_F(SvcClient, ClusterMasterQueries)
{
    struct Case {
        std::vector<std::string> args;
        bool enabled;
        int addr_rc;
        std::string addr;
    } cases[] = {
        {{}, false, -PELOR_ERR_NOT_CONNECTED, "unchanged"},
        {{"-cm-enabled", "-cm-addr", "10.9.8.7"}, true, 0, "10.9.8.7"},
    };
    for (auto& c : cases) {
        auto svc = start(5, c.args);
        ASSERT_EQ(0, client.connect("svc-itest", 5));
        EXPECT_EQ(c.enabled, client.is_cm_enabled_nonblocking());
        EXPECT_EQ(c.enabled ? 0 : -PELOR_ERR_REFUSED, client.is_cm_enabled(false, false));
        std::string addr = "unchanged";
        svc_test::Log_capture cap;
        EXPECT_EQ(c.addr_rc, client.get_cm_address(addr));
        EXPECT_EQ(c.addr, addr);
        EXPECT_EQ(0, cap.count_any("failed to obtain a cm addr")) << "-107 is not an error worth a line";
        EXPECT_EQ("mavo_cmd: get_cm_addr\ndbg.log_level: dbg\n", recorded(3));
        client.silent_disconnect();
        svc.reset();
        for (auto& n : list_dir(m_dir.path()))
            unlink((m_dir / n).c_str());
    }
}

TEST_F(SvcClient, BlockingCmQueryWaitsForTheMonitor)
{
    auto svc = start(6);
    // The cluster master's wait, in a child: it returns only when a monitor enables the mode.
    pid_t child = fork();
    if (child == 0) {
        if (client.connect("mavocmd", 6) != 0)
            _exit(2);
        _exit(client.is_cm_enabled_blocking(true) ? 0 : 1);
    }
    ASSERT_TRUE(svc->log_has("mavocmd/" + std::to_string(child) + " connected"));
    ASSERT_TRUE(pelor_test::wait_until([&] { return recorded(1).find("block: true") != std::string::npos; }));
    int status;
    EXPECT_EQ(0, waitpid(child, &status, WNOHANG)) << "still held";

    // The monitor, speaking the frame by hand.
    std::string sock = MAVO::Svc::get_socket(6);
    int mon = pelor_unix_connect(sock, false);
    ASSERT_GE(mon, 0);
    pelorprod_key_t key = MAVO::Svc::make_key(sock);
    ASSERT_EQ(0, MAVO::Svc::send_msg(mon, key, "mavo_cmd: enable_cm\n", 250));
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));

    ASSERT_EQ(0, client.connect("svc-itest", 6));
    EXPECT_TRUE(client.is_cm_enabled_nonblocking());
    close(mon);  // the monitor goes: the mode ends with it
    ASSERT_TRUE(svc->log_has("CM Standby"));
    EXPECT_FALSE(client.is_cm_enabled_nonblocking());
}

TEST_F(SvcClient, ReceivesAPassedDescriptor)
{
    auto svc = start(7);
    pelor_test::write_file(m_dir / "tap", "tap device stand-in");
    ASSERT_EQ(0, client.connect("pelor-runtime", 7));
    MAVO::Svc::Request req;
    req << "mavo_cmd: fake_pass_fd\n"
        << "path: " << (m_dir / "tap") << "\n";
    ASSERT_EQ(0, req.send_recv());
    EXPECT_EQ("fake_pass_fd", req["mavo_cmd"]);
    int fd = -1;
    req.recv_fd(fd);
    ASSERT_GE(fd, 0);
    char buf[64] = {};
    EXPECT_EQ(19, read(fd, buf, sizeof(buf)));
    EXPECT_STREQ("tap device stand-in", buf);
    close(fd);
    // The connection carries on after the descriptor.
    MAVO::Svc::Request ping;
    ping << "mavo_cmd: ping\n";
    EXPECT_EQ(0, ping.send_recv());
}

// How a program ends when the service fails it, in forked children.
TEST_F(SvcClient, ExitStatusTable)
{
    auto svc = start(8);
    struct Case {
        const char* mode;  // nullptr: no listener at all
        bool handled;
        int expected;  // exit status (>= 0) or the result seen by a program that handles it
    } cases[] = {
        {nullptr, false, 107},
        {nullptr, true, -107},
        {"close", false, 107},
        {"close", true, -107},
        {"version59", false, 87},
        {"version59", true, 87},
        {"magic", false, 87},
        {"markers", false, 87},
        {"biglen", false, 87},
        {"biglen", true, 87},
        {"shortbody", false, 85},
        {"shortbody", true, -107},
    };
    for (const Case& c : cases) {
        int status = pelor_test::run_in_child([&]() -> int {
            if (c.handled)
                client.handles_service_disconnects();
            int rc;
            if (!c.mode) {
                rc = client.connect_instance("svc-itest", m_dir / "nobody-listens");
            } else {
                if (client.connect("svc-itest", 8) != 0)
                    return 200;
                MAVO::Svc::Request req;
                req << "mavo_cmd: fake_bad_reply\nmode: " << c.mode << "\n";
                rc = req.send_recv();
            }
            return rc < 0 ? 150 + (-rc - 100) : 199;  // -107 -> 157
        });
        ASSERT_TRUE(WIFEXITED(status)) << (c.mode ? c.mode : "no listener");
        int expected = c.expected >= 0 ? c.expected : 150 + (-c.expected - 100);
        EXPECT_EQ(expected, WEXITSTATUS(status)) << (c.mode ? c.mode : "no listener") << " handled " << c.handled;
    }
}

TEST_F(SvcClient, ResultsComeFromMavoError)
{
    pelor_test::write_file(m_dir / "sessions/1", "username: ann\ndesktop: win10\nid: 1\n");
    pelor_test::write_file(m_dir / "sessions/2", "username: bob\ndesktop: pool/3\nid: 2\n");
    auto svc = start(9, {"-sessions", m_dir / "sessions"});
    ASSERT_EQ(0, client.connect("svc-itest", 9));
    struct Case {
        std::string lines;
        int rc;
        std::vector<std::string> ids;
    } cases[] = {
        {"all: true\n", 0, {"1", "2"}},
        {"username: ann\ndesktop: win10\n", 0, {"1"}},
        {"username: eve\ndesktop: pool/3\n", 0, {"2"}},  // instance form: any user
        {"username: bob\ndesktop: pool\n", 0, {"2"}},    // the user's instance of the pool
        {"username: eve\ndesktop: win10\n", -PELOR_ERR_NOT_FOUND, {}},
    };
    for (auto& c : cases) {
        MAVO::Svc::Request req;
        req << "mavo_cmd: query_sessions\n" << c.lines;
        EXPECT_EQ(c.rc, req.send_recv()) << c.lines;
        EXPECT_EQ("query_sessions", req["mavo_cmd"]) << "the answer repeats the request";
        std::vector<std::string> ids;
        for (auto& inner : req.inner())
            ids.push_back(inner["id"]);
        EXPECT_EQ(c.ids, ids) << c.lines;
    }
}

TEST_F(SvcClient, RequestsRoutedToAnInProcessClusterMaster)
{
    pelor_test::write_file(m_dir / "cm/can_merge.reply", "can_merge:false\n");
    pelor_test::write_file(m_dir / "cm/mc_request/mc_mavo_getThing", "<thing/>\n");
    pelor_test::write_file(m_dir / "cm/mc_request/mc_mavo_getThing.code", "0\n");
    auto svc = start(10, {"-cm-fixture", m_dir / "cm"});
    ASSERT_EQ(0, client.connect("svc-itest", 10));

    MAVO::Svc::Request merge;
    merge << "mavo_route: cm\nmavo_cmd: can_merge\nrsvp: true\ndesktop: gold1\n";
    EXPECT_EQ(0, merge.send_recv());
    EXPECT_EQ("false", merge["can_merge"]);
    EXPECT_EQ("50", merge["svc_id"]) << "request numbers start at 50";
    EXPECT_EQ("true", merge["mavo_response"]);

    MAVO::Svc::Request mc;
    mc << "mavo_route: cm\nmavo_cmd: mc_request\nrsvp: true\nurl: /mc/mavo/getThing?x=1\n";
    EXPECT_EQ(0, mc.send_recv());
    EXPECT_EQ("0", mc["mc_response_code"]);
    EXPECT_EQ("51", mc["svc_id"]);
    EXPECT_EQ("<thing/>\n", mc.data());

    // Without rsvp nothing comes back; the next request still gets its own answer.
    MAVO::Svc::Request quiet;
    quiet << "mavo_route: cm\nmavo_cmd: revert_desktop\nusername: ann\ndesktop: d\n";
    EXPECT_EQ(0, quiet.send());
    MAVO::Svc::Request ping;
    ping << "mavo_cmd: ping\n";
    EXPECT_EQ(0, ping.send_recv());
    EXPECT_EQ("ping", ping["mavo_cmd"]);
}

TEST_F(SvcClient, RoutedRequestWithoutClusterMaster)
{
    auto svc = start(11);
    ASSERT_EQ(0, client.connect("svc-itest", 11));
    MAVO::Svc::Request req;
    req << "mavo_route: cm\nmavo_cmd: can_merge\nrsvp: true\ndesktop: g\n";
    EXPECT_EQ(-PELOR_ERR_NOT_CONNECTED, req.send_recv());
    EXPECT_TRUE(svc->log_has("Cannot forward can_merge to CM, not connected"));
}

// The stand-in keeps a real cluster-master link: this test plays the cluster master.
TEST_F(SvcClient, RequestsRelayedOverTheClusterMasterLink)
{
    int port = 0;
    int lfd = pelor_tcp_create(port, true, nullptr);
    ASSERT_GE(lfd, 0);
    auto svc = start(12, {"-cm", "127.0.0.1:" + std::to_string(port)});
    int cm = pelor_tcp_accept(lfd, nullptr);
    ASSERT_GE(cm, 0);
    std::vector<char> buf;
    MAVO::Cm::Msg hello;
    ASSERT_EQ(0, hello.recv(cm, buf));
    EXPECT_EQ(0, std::string(buf.begin(), buf.end()).find("mavo_cmd: new_server\n"));

    pid_t child = fork();
    if (child == 0) {
        close(cm);  // only the parent plays the cluster master
        close(lfd);
        if (client.connect("svc-itest", 12) != 0)
            _exit(2);
        MAVO::Svc::Request req;
        req << "mavo_route: cm\nmavo_cmd: can_merge\nrsvp: true\ndesktop: g\n";
        int rc = req.send_recv();
        if (rc != -PELOR_ERR_NOT_FOUND || req["can_merge"] != "true")
            _exit(3);
        // The link is dropped while this one waits: it is answered -107.
        MAVO::Svc::Request second;
        second << "mavo_route: cm\nmavo_cmd: can_merge\nrsvp: true\ndesktop: h\n";
        _exit(second.send_recv() == -PELOR_ERR_NOT_CONNECTED ? 0 : 4);
    }
    MAVO::Cm::Msg fwd;
    ASSERT_EQ(0, fwd.recv(cm, buf));
    std::string text(buf.begin(), buf.end());
    std::string ipaddr;
    MAVO::Config::management_ipaddr(0, ipaddr);
    EXPECT_EQ("svc_id: 50\nsvc_ipaddr: " + ipaddr + "\nmavo_route: cm\nmavo_cmd: can_merge\nrsvp: true\ndesktop: g\n",
              text);
    MAVO::Cm::Msg answer;
    answer << text << "mavo_response: true\ncan_merge:true\nmavo_error: -7\n";
    ASSERT_EQ(0, answer.send(cm));

    MAVO::Cm::Msg fwd2;
    ASSERT_EQ(0, fwd2.recv(cm, buf));
    EXPECT_NE(std::string::npos, std::string(buf.begin(), buf.end()).find("svc_id: 51\n"));
    close(cm);
    int status;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    close(lfd);
}

// Sequential console requests: the second is forwarded only after the first one's answer.
TEST_F(SvcClient, SequentialRequestsWaitTheirTurn)
{
    int port = 0;
    int lfd = pelor_tcp_create(port, true, nullptr);
    ASSERT_GE(lfd, 0);
    auto svc = start(15, {"-cm", "127.0.0.1:" + std::to_string(port)});
    int cm = pelor_tcp_accept(lfd, nullptr);
    ASSERT_GE(cm, 0);
    std::vector<char> buf;
    MAVO::Cm::Msg hello;
    ASSERT_EQ(0, hello.recv(cm, buf));

    auto requester = [&](const char* url) {
        pid_t child = fork();
        if (child == 0) {
            close(cm);
            close(lfd);
            if (client.connect("svc-itest", 15) != 0)
                _exit(2);
            MAVO::Svc::Request req;
            req << "mavo_route: cm\nmavo_cmd: mc_request\nrsvp: true\nsequential: true\nurl: " << url << "\n";
            _exit(req.send_recv() == 0 && req["answer_for"] == url ? 0 : 3);
        }
        return child;
    };
    pid_t first = requester("/mc/a");
    MAVO::Cm::Msg m1;
    ASSERT_EQ(0, m1.recv(cm, buf));
    std::string t1(buf.begin(), buf.end());
    EXPECT_NE(std::string::npos, t1.find("url: /mc/a\n"));
    pid_t second = requester("/mc/b");
    ASSERT_TRUE(svc->log_has(" - pushed"));
    EXPECT_EQ(0, pelor_tcp_check_connection(cm)) << "the second waits in the queue";

    MAVO::Cm::Msg a1;
    a1 << t1 << "mavo_response: true\nanswer_for: /mc/a\n";
    ASSERT_EQ(0, a1.send(cm));
    MAVO::Cm::Msg m2;
    ASSERT_EQ(0, m2.recv(cm, buf));
    std::string t2(buf.begin(), buf.end());
    EXPECT_NE(std::string::npos, t2.find("url: /mc/b\n"));
    EXPECT_NE(std::string::npos, t2.find("svc_id: 51\n"));
    MAVO::Cm::Msg a2;
    a2 << t2 << "mavo_response: true\nanswer_for: /mc/b\n";
    ASSERT_EQ(0, a2.send(cm));
    for (pid_t child : {first, second}) {
        int status;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    EXPECT_TRUE(svc->log_has(" - response received"));
    close(cm);
    close(lfd);
}

TEST_F(SvcClient, QueuedEventsGetNoAnswer)
{
    auto svc = start(14, {"-events", m_dir / "events.txt"});
    ASSERT_EQ(0, client.connect("svc-itest", 14));
    for (const char* event : {"Server Status|1797653100122653|info|up", "Log Collect|1|info|logs"}) {
        MAVO::Svc::Request req;
        req << "mavo_cmd: queue_event\nevent: " << event << "\nflush_queue: true\n";
        EXPECT_EQ(0, req.send());
    }
    // Nothing is waiting on the socket: the next answer is the ping's own.
    MAVO::Svc::Request ping;
    ping << "mavo_cmd: ping\n";
    EXPECT_EQ(0, ping.send_recv());
    EXPECT_EQ("ping", ping["mavo_cmd"]);
    EXPECT_FALSE(client.disconnected());
    EXPECT_EQ("Server Status|1797653100122653|info|up\nLog Collect|1|info|logs\n",
              pelor_test::read_file(m_dir / "events.txt"));
    EXPECT_TRUE(svc->log_has(" queuing log: Log Collect|1|info|logs"));
}

TEST_F(SvcClient, IoDumpsHideSecrets)
{
    auto svc = start(13);
    std::string dump = m_dir / "stderr.txt";
    int status = pelor_test::run_in_child([&]() -> int {
        int fd = open(dump.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
        MAVO::log.set_level(PELOR_LOG_IO);
        if (client.connect("svc-itest", 13) != 0)
            return 2;
        MAVO::Svc::Request req;
        req << "mavo_cmd: ping\nusername: ann\npassword: s3cret-pw\nticket: t1ck3t\nauth_token: tok3n\n";
        return req.send_recv() == 0 && req["password"] == "s3cret-pw" ? 0 : 3;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the answer itself keeps the values";
    std::string text = pelor_test::read_file(dump);
    EXPECT_NE(std::string::npos, text.find("To Svc"));
    EXPECT_NE(std::string::npos, text.find("From Svc"));
    EXPECT_NE(std::string::npos, text.find("username: ann"));
    EXPECT_NE(std::string::npos, text.find("password: <hidden>"));
    for (const char* secret : {"s3cret-pw", "t1ck3t", "tok3n"})
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
}

}  // namespace
