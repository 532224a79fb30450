// The guest-service agent's users and domain commands: the routed user agent's registration
// and departure, the users of a multi-user desktop, and the domain join's outcome.
#include "guest_fixture.h"
#include "mavo/err.h"

using namespace guest_test;

namespace {

class GuestUsers : public Guest_channel_test {
protected:
    User_agent agent{"/home/alice"};

    void SetUp() override
    {
        Guest_channel_test::SetUp();
        state.user_agent = &agent;
        state.user_agent_port = 0;
        state.user_name = "alice";
        state.report.is_rds = false;
        cfg.desktop_base_name = "d1";
    }
    void TearDown() override
    {
        state.user_agent = nullptr;
        state.user_name.clear();
        Guest_channel_test::TearDown();
    }
    // The command's text frame; every one is answered with one empty "#" frame.
    void text(const std::string& body)
    {
        const auto a = exchange(text_frame(body, static_cast<uint32_t>(body.size())));
        ASSERT_EQ(a.size(), 1u) << body;
        EXPECT_EQ(a[0].cmd, '#' + GUEST_REPLY_BASE);
        EXPECT_EQ(a[0].body, "");
    }
    int events_of(const std::string& type)
    {
        int n = 0;
        for (const auto& e : sink.events)
            n += e.find(type) != std::string::npos;
        return n;
    }
    void add_rds_user(const std::string& name)
    {
        state.report.rds_users.info()[name] = MAVO::Session_records::Rds_user();
    }
};

TEST_F(GuestUsers, ARoutedAgentRegistersPingsAndLeaves)
{
    agent.set_updates_popup_triggered(true);
    text("guest_cmd: new_user_agent\nlocale: de-DE\nusername: alice\nport: 0\n");
    EXPECT_EQ(state.user_agent_port, 0);
    EXPECT_EQ(logs.count(PELOR_LOG_DBG, "User agent send hello as PING!"), 1) << "0 is the port of no agent";

    state.spice_connected = 1;
    text("guest_cmd: new_user_agent\nlocale: de-DE\nusername: alice\nport: 5000\n");
    EXPECT_EQ(state.user_agent_port, 5000);
    EXPECT_FALSE(agent.updates_popup());
    EXPECT_STREQ(agent.guest_locale(), "de_DE");
    EXPECT_EQ(state.spice_connected, 2);
    EXPECT_EQ(events_of("Session Login"), 1);
    EXPECT_EQ(logs.count(PELOR_LOG_NOTE, "new user agent connection for alice listening on port 5000"), 1);

    // The same port again is the agent's keep-alive: nothing changes.
    agent.set_updates_popup_triggered(true);
    text("guest_cmd: new_user_agent\nlocale: fr-FR\nusername: alice\nport: 5000\n");
    EXPECT_TRUE(agent.updates_popup());
    EXPECT_STREQ(agent.guest_locale(), "de_DE");
    EXPECT_EQ(events_of("Session Login"), 1);

    text("guest_cmd: user_logged_out\nport: 5001\nuid: 7\n");
    EXPECT_EQ(state.user_agent_port, 5000);
    EXPECT_EQ(logs.count(PELOR_LOG_ERR, "disconnected port 5001 different from user agent port 5000"), 1);
    EXPECT_EQ(events_of("Session Logout"), 0);

    text("guest_cmd: user_logged_out\nport: 5000\nuid: 7\n");
    EXPECT_EQ(state.user_agent_port, 0);
    EXPECT_EQ(events_of("Session Logout"), 1) << "disconnected() ran";
    EXPECT_EQ(logs.count(PELOR_LOG_NOTE, "user 7 on port 5000 has logged out"), 1);
}

TEST_F(GuestUsers, APortThatIsNoneOrNoNumberIsTheAgentLeaving)
{
    for (const char* port : {"0", "abc", "50x", ""}) {
        SCOPED_TRACE(port);
        state.user_agent_port = 5000;
        sink.events.clear();
        logs.lines.clear();
        text(std::string("guest_cmd: new_user_agent\nlocale: de-DE\nusername: alice\nport: ") + port + "\n");
        EXPECT_EQ(state.user_agent_port, 0);
        EXPECT_EQ(logs.count(PELOR_LOG_ERR, std::string("In void Guest_io::new_user_agent(const MAVO::Util::Map&): "
                                                        "bad new user agent port: ") + port),
                  1);
        EXPECT_EQ(events_of("Session Logout"), 1);
        EXPECT_EQ(events_of("Session Login"), 0);
    }
}

TEST_F(GuestUsers, MultiUserDesktopsMatchUsersByTheirIds)
{
    state.report.is_rds = true;
    add_rds_user("bob");
    add_rds_user("carol");
    text("guest_cmd: add_instance_user_ack\nusername: bob\nuid: 11\n");
    text("guest_cmd: add_instance_user_ack\nusername: carol\nuid: 12\n");
    text("guest_cmd: add_instance_user_ack\nusername: dave\nuid: 13\n");
    EXPECT_EQ(state.report.rds_users.info()["bob"].uid, "11");
    EXPECT_EQ(logs.count(PELOR_LOG_INFO, "dave not in rds_users"), 1);
    EXPECT_EQ(state.report.rds_users.info().count("dave"), 0u);

    text("guest_cmd: new_user_agent\nlocale: de-DE\nusername: x\nport: 5000\nuid: 12\n");
    ASSERT_EQ(events_of("Session Login"), 1);
    EXPECT_NE(sink.events.back().find("user=carol|"), std::string::npos) << sink.events.back();
    EXPECT_STREQ(agent.guest_locale(), "C") << "the locale is a single-user matter";
    text("guest_cmd: new_user_agent\nlocale: de-DE\nusername: x\nport: 5001\nuid: 99\n");
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "no matching username for new user uid 99"), 1);

    state.clear_flag(State_flag::report_now);
    text("guest_cmd: user_logged_out\nport: 5001\nuid: 11\n");
    EXPECT_EQ(state.report.rds_users.info().count("bob"), 0u);
    EXPECT_TRUE(state.flag(State_flag::report_now));
    EXPECT_EQ(logs.count(PELOR_LOG_NOTE, "removed RDS user bob"), 1);
    EXPECT_EQ(state.user_agent_port, 5001) << "a multi-user desktop's agent port stays";
    text("guest_cmd: user_logged_out\nport: 5001\nuid: 11\n");
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "no matching username for logged out uid 11"), 1);

    text("guest_cmd: logoff_ack\nusername: carol\n");
    text("guest_cmd: logoff_ack\nusername: carol\n");
    EXPECT_TRUE(state.report.rds_users.info().empty());
    EXPECT_EQ(logs.count(PELOR_LOG_INFO, "carol not in rds_users"), 1);
    EXPECT_EQ(events_of("Session Logout"), 2);
    EXPECT_NE(sink.events.back().find("user=carol|"), std::string::npos);
}

TEST_F(GuestUsers, TheDomainJoinsOutcome)
{
    text("guest_cmd: domain_join_ack\nmavo_error: 0\n");
    EXPECT_TRUE(state.flag(State_flag::domain_join_acked));
    EXPECT_EQ(state.guest_exit_code, 0);

    state.clear_flag(State_flag::domain_join_acked);
    text("guest_cmd: domain_join_ack\nmavo_error: -85\n");
    EXPECT_FALSE(state.flag(State_flag::domain_join_acked));
    EXPECT_EQ(state.guest_exit_code, -85);
    EXPECT_EQ(state.report.message, pelor_err_to_str(-85));
    EXPECT_TRUE(state.flag(State_flag::report_now));
    EXPECT_EQ(state.shutdown_deadline, 0) << "only a pool instance is ended";

    cfg.pool_instance = 2;
    text("guest_cmd: domain_join_ack\nmavo_error: -85\n");
    EXPECT_GT(state.shutdown_deadline, 0);
}

TEST_F(GuestUsers, RoutedAgentRequestsReachTheUserAgent)
{
    state.user_agent_port = 5000;
    agent.get_guest_locale("en_US");
    state.client_width = 1024;
    state.client_height = 768;
    state.client_depth = 32;
    agent.check_resolution_change();
    state.client_width = 800;
    state.client_height = 600;
    agent.check_resolution_change();
    state.messages_to_guest.clear();
    text("guest_cmd: agent_display_ack\n");
    ASSERT_EQ(state.messages_to_guest.size(), 1u);
    EXPECT_NE(state.messages_to_guest.front().find("width: 800\nheight: 600\n"), std::string::npos);
    text("guest_cmd: agent_requesting_shutdown\n");
    EXPECT_TRUE(state.flag(State_flag::shutdown_requested));
    text("guest_cmd: no_such_thing\n");
    EXPECT_EQ(logs.count(PELOR_LOG_ERR, "unknown guest_cmd [no_such_thing]"), 1);
}

}  // namespace
