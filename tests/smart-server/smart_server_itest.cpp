// A logged-in session (its login state set by a test subclass, the login handlers being built
// elsewhere) in a child process over a socketpair, with the stand-in node service: relaying,
// who may relay where, a service that cannot be reached, and the periodic work.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include "../libpelorpro/svc_test_util.h"
#include "../smart/smart_test_util.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "sandbox.h"
#include "smart_server.h"

using MAVO::Smart::Mode;
using MAVO::Smart::Msg;

namespace {

class Test_session : public Smart_server {
public:
    using Smart_server::Smart_server;
    void log_in(int mode)
    {
        m_logged_in = true;
        m_mode = Mode(mode);
    }
    bool reauth_due() const { return m_reauth_due; }
};

class SmartSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings();
        pelor_test::write_file(m_dir / "cm/branch_ping.reply", "answer: 42\n");
        pelor_test::write_file(m_dir / "cm/branch_fail.error", "-40\n");
        mkdir((m_dir / "record").c_str(), 0755);
        m_svc = std::make_unique<svc_test::Fake_service>(
            MAVO::Svc::get_socket(0), std::vector<std::string>{"-cm-fixture", m_dir / "cm", "-record", m_dir / "record"},
            m_dir / "svc.txt");
        ASSERT_TRUE(m_svc->ready());
    }
    void TearDown() override
    {
        if (m_child > 0) {
            kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
        }
    }
    // A session of the given mode in a child; the test talks to it through m_client.
    void serve(int mode)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        m_child = fork();
        if (m_child == 0) {
            close(sv[0]);
            if (MAVO::Svc::client.connect_instance("mavosmartd", MAVO::Svc::get_socket(0)) != 0)
                _exit(107);
            MAVO::Svc::client.handles_service_disconnects();
            auto socket = smart_test::plain_socket(sv[1]);
            Test_session session(*socket, "10.99.0.2", false, "");
            session.log_in(mode);
            session.run();
            _exit(0);
        }
        close(sv[1]);
        m_client = smart_test::plain_socket(sv[0]);
    }
    int ask(const std::string& text, std::string& reply)
    {
        Msg m(text);
        int rv = m.send_recv(*m_client);
        reply = m.str();
        return rv;
    }
    // The texts the stand-in service received for a command from its clients.
    std::vector<std::string> recorded(const std::string& cmd)
    {
        std::vector<std::string> out;
        if (DIR* d = opendir((m_dir / "record").c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name.find("-local-" + cmd + ".txt") != std::string::npos)
                    out.push_back(pelor_test::read_file(m_dir / ("record/" + name)));
            }
            closedir(d);
        }
        return out;
    }

    pelor_test::Temp_dir m_dir{"smart-session"};
    std::unique_ptr<svc_test::Fake_service> m_svc;
    std::unique_ptr<MAVO::Smart::Socket> m_client;
    pid_t m_child = -1;
};

TEST_F(SmartSession, RelayBringsTheAnswerBackWithoutReservedLines)
{
    serve(Mode::BRANCH);
    std::string reply;
    EXPECT_EQ(ask("mavo_route: cm\nmavo_cmd: branch_ping\nrsvp: true\nmavo_response: true\nsvc_id: 77\n"
                  "mavo_error: -5\nx: 1\n",
                  reply),
              0);
    EXPECT_NE(reply.find("answer: 42\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("x: 1\n"), std::string::npos) << reply;
    auto sent = recorded("branch_ping");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("mavo_route: cm\n"), std::string::npos) << sent[0];
    for (const char* reserved : {"svc_id: 77", "mavo_error: -5", "mavo_response"})
        EXPECT_EQ(sent[0].find(reserved), std::string::npos) << reserved;

    // An error answer of the target reaches the client as the reply.
    EXPECT_EQ(ask("mavo_route: cm\nmavo_cmd: branch_fail\nrsvp: true\n", reply), -40);

    // Without rsvp nothing comes back: the next reply is that of the next request.
    Msg oneway("mavo_route: cm\nmavo_cmd: branch_note\n");
    ASSERT_EQ(oneway.send(*m_client), 0);
    EXPECT_EQ(ask("mavo_cmd: no_such_thing\n", reply), -82);
    EXPECT_TRUE(pelor_test::wait_until([&] { return recorded("branch_note").size() == 1; }));
}

TEST_F(SmartSession, OnlyBranchAndCacheSessionsReachTheClusterMaster)
{
    struct Case {
        int mode;
        const char* route;
        int result;
    } cases[] = {
        {Mode::BRANCH_CTL, "cm", 0}, {Mode::CACHEIO, "cm", 0},  {Mode::TEVO, "cm", -97},
        {Mode::BRANCH_UDS, "cm", -97}, {Mode::BRANCH, "desktop-1", -97}, {Mode::BRANCH, "service", -97},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.route);
        serve(c.mode);
        std::string reply;
        EXPECT_EQ(ask(std::string("mavo_route: ") + c.route + "\nmavo_cmd: branch_ping\nrsvp: true\n", reply), c.result);
        if (c.result != 0) {
            char byte;
            EXPECT_EQ(m_client->recv(&byte, 1), -1);  // the session has ended
        }
        m_client.reset();
        int st = 0;
        waitpid(m_child, &st, 0);
        m_child = -1;
    }
}

TEST_F(SmartSession, UnreachableServiceGivesAFailureReply)
{
    serve(Mode::BRANCH);
    std::string reply;
    ASSERT_EQ(ask("mavo_cmd: no_such_thing\n", reply), -82);  // the child has registered
    m_svc->stop();
    EXPECT_EQ(ask("mavo_route: cm\nmavo_cmd: branch_ping\nrsvp: true\n", reply), -85);
    EXPECT_EQ(reply, "mavo_error: -85\nresponse_str: \n");
}

// A request reads the settings as they are when it arrives: a change made between two requests
// of one session shows in the second, however many lookups the first one made.
TEST_F(SmartSession, SettingsChangedBetweenRequestsAreSeenByTheNext)
{
    pelor_test::write_file(m_dir / "cm/get_organization_info.reply", "org_id: org-0\n");
    serve(Mode::TEVO);
    std::string reply;
    ASSERT_EQ(ask("mavo_cmd: tevo_config\n", reply), 0);
    EXPECT_NE(reply.find("status_interval: 300\n"), std::string::npos) << reply;
    for (const char* minutes : {"7", "11", "3"}) {
        pelor_test::write_service_settings(std::string("PELOR_TEVO_STATUS_INTERVAL=") + minutes +
                                           "\nPELOR_TEVO_BACKUP_COPIES=" + minutes + "\n");
        ASSERT_EQ(ask("mavo_cmd: tevo_config\n", reply), 0);
        const std::string seconds = std::to_string(atoi(minutes) * 60);
        EXPECT_NE(reply.find("status_interval: " + seconds + "\n"), std::string::npos) << minutes << "\n" << reply;
        EXPECT_NE(reply.find(std::string("backup_copies: ") + minutes + "\n"), std::string::npos) << reply;
    }
}

TEST(SmartPeriodic, BackwardsClockRestartsTheMarks)
{
    MAVO::Smart::Socket unused;
    Test_session s(unused, "127.0.0.1", false, "");
    s.log_in(Mode::TEVO);
    pelor_test::Log_capture log;
    time_t t = 2000000000;
    s.do_periodical_ops(t);
    EXPECT_TRUE(s.reauth_due());
    s.do_periodical_ops(t - 3600);
    s.do_periodical_ops(t - 3599);
    EXPECT_EQ(log.count(PELOR_LOG_WARN, "backwards time change detected"), 1);
}

}  // namespace
