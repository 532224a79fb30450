// The user agent over a socket pair: records in and out, the locale and the session events it
// files, resolution changes and their acknowledges, the routed agent's texts, and how a
// connection ends.
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>

#include "guest_fixture.h"
#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/vuser.h"
#include "runtime_core.h"
#include "sandbox.h"

using namespace guest_test;

namespace {

class UserAgent : public Guest_channel_test {
protected:
    User_agent agent{"/home/alice"};
    int guest_end = -1;

    void SetUp() override
    {
        Guest_channel_test::SetUp();
        state.user_agent = &agent;
        state.user_agent_port = 0;
        state.user_name = "alice#org2";
        state.report.uuid = "gold-uuid-1";
        state.client_width = state.client_height = state.client_depth = 0;
        cfg.desktop_base_name = "d1";
        cfg.host_uuid = "host-uuid-1";
        connect();
    }
    void TearDown() override
    {
        state.user_agent = nullptr;
        state.user_name.clear();
        Guest_channel_test::TearDown();
    }
    // A fresh connection from the agent, as the forwarded port hands it over.
    void connect()
    {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        if (guest_end >= 0)
            ::close(guest_end);
        guest_end = pair[1];
        agent.new_fd(pair[0]);
    }
    static std::string record(uint8_t type, const std::string& payload = "")
    {
        std::string r(36, '\0');
        r[0] = static_cast<char>(type);
        r.replace(4, std::min<size_t>(payload.size(), 32), payload.substr(0, 32));
        return r;
    }
    void send_bytes(const std::string& bytes)
    {
        ASSERT_EQ(::send(guest_end, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void deliver(const std::string& bytes)
    {
        send_bytes(bytes);
        agent.handle_io();
    }
    // One select pass with the agent's socket readable or not.
    void pass(bool readable = false)
    {
        fd_set set;
        FD_ZERO(&set);
        if (readable && agent.fd() >= 0)
            FD_SET(agent.fd(), &set);
        agent.select_proc(set);
    }
    std::string from_agent_side() { return waiting(guest_end); }
    static uint32_t u32_at(const std::string& bytes, size_t at)
    {
        uint32_t v;
        memcpy(&v, bytes.data() + at, 4);
        return v;
    }
    int events_of(const std::string& type)
    {
        int n = 0;
        for (const auto& e : sink.events)
            n += e.find(type) != std::string::npos;
        return n;
    }
};

TEST_F(UserAgent, LocalesAreNormalisedAndTheLoginEventCarriesTheDesktopsNames)
{
    struct Case {
        const char* given;
        const char* locale;
        bool error;
    };
    const Case cases[] = {
        {"de-DE", "de_DE", false}, {"fr_FR.UTF-8", "fr_FR", false}, {"lang=2052", "zh_CN", false},
        {"lang=1049", "en", true}, {"german", "en", true},          {"de_DEX", "en", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        logs.lines.clear();
        sink.events.clear();
        deliver(record(16, c.given));
        EXPECT_STREQ(agent.guest_locale(), c.locale);
        EXPECT_TRUE(agent.is_active());
        EXPECT_EQ(logs.count(PELOR_LOG_ERR, std::string("Unrecognized locale [") + c.given + "], defaulting to 'en'"),
                  c.error ? 1 : 0);
        EXPECT_EQ(logs.count(PELOR_LOG_NOTE, std::string("set to '") + c.locale + "'"), c.error ? 0 : 1);
        ASSERT_EQ(sink.events.size(), 1u);
        const std::string text = "user=alice|user_org=org2|dbg.gold=d1|gold_uuid=gold-uuid-1|host_uuid=host-uuid-1";
        const std::string& e = sink.events[0];
        EXPECT_NE(e.find("Session Login"), std::string::npos) << e;
        EXPECT_EQ(e.substr(e.size() - text.size()), text) << e;
    }
    // A pool instance names its pool; a percent sign in a name is filed as it is.
    sink.events.clear();
    cfg.pool_instance = 3;
    state.user_name = "b%sob";
    agent.get_guest_locale("en_US");
    ASSERT_EQ(sink.events.size(), 1u);
    const std::string tail = "user=b%sob|user_org=org-0|dbg.gold=d1|gold_uuid=gold-uuid-1|host_uuid=host-uuid-1|pool=d1/3";
    EXPECT_EQ(sink.events[0].substr(sink.events[0].size() - tail.size()), tail);
    // Without a user there is nothing to file.
    sink.events.clear();
    state.user_name.clear();
    agent.get_guest_locale("en_US");
    EXPECT_TRUE(sink.events.empty());
}

TEST_F(UserAgent, ResolutionChangesWaitForTheAcknowledge)
{
    deliver(record(255));  // makes the agent active
    from_agent_side();
    // Right after a reset the client's 0x0x0 equals the last one sent: nothing goes out.
    pass();
    EXPECT_EQ(from_agent_side(), "");

    const auto change = [&](int w, int h, int d) {
        state.client_width = w;
        state.client_height = h;
        state.client_depth = d;
        pass();
    };
    change(1920, 1080, 32);
    std::string sent = from_agent_side();
    ASSERT_EQ(sent.size(), 36u);
    EXPECT_EQ(sent[0], 1);
    EXPECT_EQ(u32_at(sent, 4), 1920u);
    EXPECT_EQ(u32_at(sent, 8), 1080u);
    EXPECT_EQ(u32_at(sent, 12), 32u);
    EXPECT_GT(u32_at(sent, 16), 0u);
    EXPECT_LE(u32_at(sent, 16), 1920u);
    EXPECT_EQ(u32_at(sent, 24), 32u);
    EXPECT_EQ(state.guest_resolution.get_width(), 1920u);

    change(1280, 1024, 16);
    change(1024, 768, 24);
    EXPECT_EQ(from_agent_side(), "") << "queued while the acknowledge is pending";
    EXPECT_EQ(logs.count(PELOR_LOG_INFO, "user agent: queuing resolution change due to pending ack"), 2);
    deliver(record(3));
    sent = from_agent_side();
    ASSERT_EQ(sent.size(), 36u) << "one record: the last change replaced the one before";
    EXPECT_EQ(u32_at(sent, 4), 1024u);
    EXPECT_EQ(u32_at(sent, 8), 768u);
    EXPECT_EQ(u32_at(sent, 12), 24u);
    EXPECT_EQ(logs.count(PELOR_LOG_NOTE, "user agent: sent queued resolution change: 1024x768"), 1);
    // A second acknowledge has nothing queued.
    deliver(record(3));
    EXPECT_EQ(from_agent_side(), "");
}

TEST_F(UserAgent, ARoutedAgentGetsTexts)
{
    state.user_agent_port = 5000;
    agent.get_guest_locale("en_US");
    state.client_width = 800;
    state.client_height = 600;
    state.client_depth = 32;
    pass();
    ASSERT_EQ(state.messages_to_guest.size(), 1u);
    const std::string& text = state.messages_to_guest.front();
    EXPECT_EQ(text.rfind("mavo_route: 5000\nmavo_cmd: set_display_resolution\nwidth: 800\nheight: 600\ndepth: 32\n"
                         "base_width: ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\nbase_depth: 32\n"), std::string::npos) << text;
    state.messages_to_guest.clear();
    agent.guest_ping();
    state.set_flag(State_flag::docs_shared);
    cfg.set_flag(Cfg_flag::uses_legacy_doc_location);
    agent.guest_queries_for_shared_docs();
    ASSERT_EQ(state.messages_to_guest.size(), 2u);
    EXPECT_EQ(state.messages_to_guest[0], "mavo_route: 5000\nmavo_cmd: ping\n");
    EXPECT_EQ(state.messages_to_guest[1], "mavo_route: 5000\nmavo_cmd: shared_document_location\nlegacy: true\n");
    EXPECT_EQ(from_agent_side(), "") << "nothing on the classic connection";
}

TEST_F(UserAgent, ClassicAnswers)
{
    deliver(record(255));
    EXPECT_EQ(from_agent_side(), record(255));
    deliver(record(8));
    EXPECT_EQ(from_agent_side(), record(9)) << "documents not shared";
    state.set_flag(State_flag::docs_shared);
    deliver(record(8));
    std::string one = record(9);
    one[4] = 1;
    EXPECT_EQ(from_agent_side(), one);
    agent.guest_queries_for_shared_docs();
    EXPECT_EQ(from_agent_side(), record(9));
    deliver(record(7));
    EXPECT_TRUE(state.flag(State_flag::shutdown_requested));
    // Log lines: the level letter and a blank choose the level; the 256th byte is always the end.
    std::string line = "W careful";
    line.resize(256, '\0');
    deliver(record(212) + line);
    std::string full(256, 'x');
    full.replace(0, 2, "E ");
    deliver(record(212) + full);
    EXPECT_EQ(logs.exact(PELOR_LOG_WARN, "U: careful"), 1);
    EXPECT_EQ(logs.exact(PELOR_LOG_ERR, "U: " + std::string(253, 'x')), 1);
    EXPECT_GE(agent.fd(), 0);
}

TEST_F(UserAgent, HowAConnectionEnds)
{
    struct Case {
        const char* what;
        std::string bytes;
        bool close_after;
        bool logout;
        const char* logged;
    };
    std::string short_line = record(212) + std::string(100, 'a');
    const Case cases[] = {
        {"an unknown type, even first", record(2), false, true, "user agent: protocol error, type = 0x2"},
        {"a log line cut short", short_line, true, false, "user agent: got 100 bytes instead of 256"},
        {"a record cut short", std::string(10, '\x03'), true, false, "user agent: got 10 bytes instead of 36"},
        {"the peer gone before anything", "", true, false, "user agent: disconnected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connect();
        sink.events.clear();
        logs.lines.clear();
        if (!c.bytes.empty())
            send_bytes(c.bytes);
        if (c.close_after)
            ::shutdown(guest_end, SHUT_WR);
        agent.handle_io();
        EXPECT_EQ(agent.fd(), -1);
        EXPECT_EQ(logs.count(c.logged), 1);
        EXPECT_EQ(events_of("Session Logout"), c.logout ? 1 : 0);
    }
    // An active agent that goes runs the logout; a new connection replacing it does not.
    connect();
    deliver(record(255));
    sink.events.clear();
    connect();
    EXPECT_TRUE(sink.events.empty());
    EXPECT_FALSE(agent.is_active());
    deliver(record(255));
    ::shutdown(guest_end, SHUT_WR);
    agent.handle_io();
    EXPECT_EQ(events_of("Session Logout"), 1);
}

TEST_F(UserAgent, TheExitRecordIsADebuggingAid)
{
    deliver(record(4));
    EXPECT_GE(agent.fd(), 0) << "ignored";
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "ignored without MAVO_DBG_GUEST"), 1);
    const pid_t child = fork();
    if (child == 0) {
        setenv("MAVO_DBG_GUEST", "1", 1);
        send_bytes(record(4));
        agent.handle_io();
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(UserAgent, DisconnectLocksAShortLifeDisplayOrRestartsTheAgent)
{
    struct Case {
        const char* what;
        unsigned pelor_flags;
        std::vector<Cfg_flag> flags;
        bool locks;
        bool restart;
    };
    const Case cases[] = {
        {"short-life", PELOR_SFLG_PROVISIONED_FOR_VDI, {}, true, false},
        {"short-life on QEMU 2.6", PELOR_SFLG_PROVISIONED_FOR_VDI, {Cfg_flag::kvm_ver_26}, false, false},
        {"short-life on QEMU 2.10", PELOR_SFLG_PROVISIONED_FOR_VDI, {Cfg_flag::kvm_ver_210}, false, false},
        {"long-life", PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_PROVISIONED_LONG_VDI, {}, false, true},
        {"gold", PELOR_SFLG_GOLD, {}, false, true},
        {"immediate SPICE availability", PELOR_SFLG_PROVISIONED_FOR_VDI, {Cfg_flag::immediate_spice_availability},
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cfg.flags = 0;
        for (Cfg_flag f : c.flags)
            cfg.set_flag(f);
        cfg.pelor_flags = c.pelor_flags;
        state.clear_flag(State_flag::notify_clock_resumed);
        hmp_lines();
        agent.disconnected();
        EXPECT_EQ(hmp_lines(), c.locks ? "set_password spice 0 disconnect\nexpire_password spice +0\n" : "");
        EXPECT_EQ(state.flag(State_flag::notify_clock_resumed), c.restart);
    }
    EXPECT_GE(logs.count("set_password spice ***"), 1);
    EXPECT_EQ(logs.count("spice 0 disconnect"), 0) << "the lock line is logged masked";
}

// --- Alerts and messages ---

class UserAgentAlerts : public UserAgent {
protected:
    pelor_test::Temp_dir dirs{"alerts"};
    std::string alias_table;

    void SetUp() override
    {
        UserAgent::SetUp();
        pelor_test::write_service_settings("");
        alias_table = MAVO::Mc_user::get().home() + "/.mavo/aliastab";
        ASSERT_EQ(MAVO::mkdir_p_helper(alias_table, true, nullptr), 0);
        ::unlink(alias_table.c_str());
        cfg.master_dir = dirs / "master";
        cfg.dir = dirs / "desktop";
        ASSERT_EQ(MAVO::mkdir_p_helper(cfg.master_dir.str(), false, nullptr), 0);
        ASSERT_EQ(MAVO::mkdir_p_helper(cfg.dir.str(), false, nullptr), 0);
        cfg.update_interval = 3;
        cfg.push_interval = 0;
        cfg.push_target_type = 0;
        cfg.welcome_message.reset();
        state.report.username = "alice";
        state.report.desktop = "d1";
        state.report.ipv4addr = "10.0.2.15";
        deliver(record(255));  // the agent is active from its first record on
        from_agent_side();
    }
    void TearDown() override
    {
        ::unlink(alias_table.c_str());
        UserAgent::TearDown();
    }
    static void alert_file(const std::string& path, const std::string& caption, const std::string& text)
    {
        pelor_test::write_file(path, std::to_string(caption.size()) + " " + std::to_string(text.size()) + "\n" +
                                         caption + "\n" + text);
    }
    // The classic alert record and its two texts, as the agent reads them.
    struct Alert {
        bool sent = false;
        uint32_t shutdown = 0;
        int32_t period = 0;
        std::string caption, text;
    };
    Alert classic_alert()
    {
        const std::string bytes = from_agent_side();
        Alert a;
        if (bytes.empty())
            return a;
        EXPECT_GE(bytes.size(), 36u);
        EXPECT_EQ(bytes[0], 5);
        const uint32_t text_len = u32_at(bytes, 4), caption_len = u32_at(bytes, 8);
        EXPECT_EQ(bytes.size(), 36 + caption_len + text_len);
        a.sent = true;
        a.shutdown = u32_at(bytes, 12);
        a.period = static_cast<int32_t>(u32_at(bytes, 16));
        EXPECT_EQ(bytes.substr(1, 3), std::string(3, '\0'));
        EXPECT_EQ(bytes.substr(20, 16), std::string(16, '\0'));
        a.caption = bytes.substr(36, caption_len);
        a.text = bytes.substr(36 + caption_len, text_len);
        EXPECT_EQ(a.caption.back(), '\0');
        EXPECT_EQ(a.text.back(), '\0');
        a.caption.pop_back();
        a.text.pop_back();
        return a;
    }
};

TEST_F(UserAgentAlerts, AnImageChangeAlertsOnceUntilTheAgentStartsAfresh)
{
    alert_file(cfg.master_dir.str() + "/hints-text.txt", "Update", "The desktop will restart.\nSave your work.");
    state.set_flag(State_flag::guest_image_changed);
    state.set_flag(State_flag::gold_updated);
    state.set_flag(State_flag::notify_message);
    pass();
    const Alert a = classic_alert();
    ASSERT_TRUE(a.sent);
    EXPECT_EQ(a.caption, "Update");
    EXPECT_EQ(a.text, "The desktop will restart.\nSave your work.");
    EXPECT_EQ(a.shutdown, 1u);
    EXPECT_EQ(a.period, 3);
    EXPECT_TRUE(agent.updates_popup());
    EXPECT_TRUE(state.flag(State_flag::guest_image_changed)) << "the change stays known";
    EXPECT_FALSE(state.flag(State_flag::gold_updated));
    EXPECT_FALSE(state.flag(State_flag::notify_message));
    EXPECT_EQ(logs.count(PELOR_LOG_INFO, "user agent: image change alert, caption=[Update]"), 1);

    // While the pop-up stands nothing else goes out: no second alert, no push, no welcome.
    state.set_flag(State_flag::notify_message);
    state.set_flag(State_flag::welcome_message_pending);
    cfg.welcome_message = "Hello";
    pass();
    pass();
    EXPECT_EQ(from_agent_side(), "");
    EXPECT_TRUE(state.flag(State_flag::notify_message));
    EXPECT_TRUE(state.flag(State_flag::welcome_message_pending));

    // A new connection clears the pop-up: the image change is shown again.
    connect();
    deliver(record(255));
    from_agent_side();
    pass();
    EXPECT_EQ(classic_alert().caption, "Update");
}

TEST_F(UserAgentAlerts, ARoutedAgentGetsTheAlertTextByteForByte)
{
    alert_file(cfg.master_dir.str() + "/hints-text.txt", "Update", "line one\nline two");
    alert_file(cfg.master_dir.str() + "/hints-text-close.txt", "Rolled back", "Nothing to do.");
    state.user_agent_port = 5000;
    state.set_flag(State_flag::gold_updated);
    pass();
    ASSERT_EQ(state.messages_to_guest.size(), 1u);
    EXPECT_EQ(state.messages_to_guest.back(), "mavo_route: 5000\nmavo_cmd: shutdown_alert\ncaption: Rolled back\n"
                                              "shutdown: false\nperiod: -1\n__DATA__\nNothing to do.");
    EXPECT_FALSE(state.flag(State_flag::gold_updated));
    EXPECT_FALSE(agent.updates_popup()) << "a rollback does not hold back what follows";

    state.set_flag(State_flag::guest_image_changed);
    pass();
    ASSERT_EQ(state.messages_to_guest.size(), 2u);
    EXPECT_EQ(state.messages_to_guest.back(), "mavo_route: 5000\nmavo_cmd: shutdown_alert\ncaption: Update\n"
                                              "shutdown: true\nperiod: 3\n__DATA__\nline one\nline two");
    EXPECT_EQ(logs.count(PELOR_LOG_NOTE, "sent image change alert, caption=Update"), 1);
    EXPECT_EQ(from_agent_side(), "") << "nothing on the classic connection";
}

TEST_F(UserAgentAlerts, AMissingAlertFileSkipsTheMessage)
{
    // The rollback and the push clear their flag first, so they are not retried.
    state.set_flag(State_flag::gold_updated);
    pass();
    EXPECT_FALSE(state.flag(State_flag::gold_updated));
    state.set_flag(State_flag::notify_message);
    pass();
    EXPECT_FALSE(state.flag(State_flag::notify_message));
    EXPECT_EQ(from_agent_side(), "");
    EXPECT_EQ(logs.count(PELOR_LOG_DBG, "load_alert() failed"), 2);
}

TEST_F(UserAgentAlerts, MessagePushesCarryTheirShutdownAndPeriod)
{
    alert_file(cfg.dir.str() + "/hints-text-message.txt", "Notice", "From the desktop directory");
    struct Case {
        const char* what;
        const char* request;
        uint32_t shutdown;
        int32_t period;
        const char* caption;
        const char* text;
    };
    const Case cases[] = {
        {"shutdown, interval 0: the alert period",
         "intervalTime: 0\nshutdownFlag: 1\ntargetType: 0\n", 1, 3, "Notice",
         "From the desktop directory"},
        {"shutdown, interval 7", "intervalTime: 7\nshutdownFlag: 1\n", 1, 7, "Notice",
         "From the desktop directory"},
        {"no shutdown: -1", "intervalTime: 7\nshutdownFlag: 0\n", 0, -1, "Notice",
         "From the desktop directory"},
        {"the message given in the request",
         "intervalTime: 0\nshutdownFlag: 0\ntargetType: 1\nmessageContent: Back%20at%205\n"
                         "captionStr: Mainten%41nce\n",
         0, -1, "MaintenAnce", "Back at 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MAVO::Util::Map request;
        request.parse(c.request);
        ASSERT_EQ(message_push(request), 0);
        pass();
        const Alert a = classic_alert();
        ASSERT_TRUE(a.sent);
        EXPECT_EQ(a.shutdown, c.shutdown);
        EXPECT_EQ(a.period, c.period);
        EXPECT_EQ(a.caption, c.caption);
        EXPECT_EQ(a.text, c.text);
        EXPECT_FALSE(state.flag(State_flag::notify_message));
    }
}

TEST_F(UserAgentAlerts, WelcomeMessagesFillTheirPlaceholders)
{
    struct Case {
        const char* what;
        const char* setting;
        const char* aliases;
        const char* caption;
        const char* text;
    };
    const Case cases[] = {
        {"caption and text, the name twice", "Welcome#Hi &USERNAME&, &USERNAME& on &DESKTOP& at &IP&", "",
         "Welcome", "Hi alice, alice on d1 at 10.0.2.15"},
        {"no \"#\": all of it is the text", "Hi &USERNAME&", "", "", "Hi alice"},
        {"two \"#\": likewise", "a#b#c", "", "", "a#b#c"},
        {"an alias holding the placeholder is not expanded again", "W#Hi &USERNAME& and &USERNAME&",
         "alice\nbob,Bobby\nalice,Al &USERNAME&,more\nalice,second\n", "W", "Hi Al &USERNAME& and Al &USERNAME&"},
        {"only the caption keeps its placeholder", "&USERNAME&#x", "", "&USERNAME&", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (*c.aliases)
            pelor_test::write_file(alias_table, c.aliases);
        else
            ::unlink(alias_table.c_str());
        cfg.welcome_message = c.setting;
        state.set_flag(State_flag::welcome_message_pending);
        pass();
        const Alert a = classic_alert();
        ASSERT_TRUE(a.sent);
        EXPECT_EQ(a.caption, c.caption);
        EXPECT_EQ(a.text, c.text);
        EXPECT_FALSE(state.flag(State_flag::welcome_message_pending));
    }
    // Unset: nothing, and the request is gone.
    cfg.welcome_message.reset();
    state.set_flag(State_flag::welcome_message_pending);
    pass();
    EXPECT_EQ(from_agent_side(), "");
    EXPECT_FALSE(state.flag(State_flag::welcome_message_pending));
    EXPECT_EQ(logs.count(PELOR_LOG_NOTE, "no welcomeMessage"), 1);
}

}  // namespace
