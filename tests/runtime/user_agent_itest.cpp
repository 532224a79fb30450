// The classic user agent as QEMU's user network brings it: a connection to the forwarded
// port's listener "PORT-guestsvc" is handed to the user agent, which serves its records in the
// select loop; a second connection replaces the first.
#include <sys/socket.h>

#include "forwarded_services.h"
#include "guest_fixture.h"
#include "mavo/file.h"
#include "mavo/unix.h"

using namespace guest_test;

namespace {

class ClassicAgent : public Guest_channel_test {
protected:
    Connection_mgr registry;
    User_agent* agent = new User_agent("/home/alice");
    Slirp_connection* listener = nullptr;

    void SetUp() override
    {
        Guest_channel_test::SetUp();
        cfg.rundir = "/var/run/mavo/users/alice/d1";
        ASSERT_EQ(MAVO::mkdir_p_helper(cfg.rundir.str(), false, nullptr), 0);
        listener = new Slirp_connection(4, 1984, "guestsvc", "handled-internally", true);
        ASSERT_TRUE(listener->is_valid());
        registry["guestsvc"] = listener;
        registry["user_agent"] = agent;
        state.user_agent = agent;
        state.user_name = "alice";
        cfg.desktop_base_name = "d1";
    }
    void TearDown() override
    {
        state.user_agent = nullptr;
        state.user_name.clear();
        Guest_channel_test::TearDown();
    }
    // One pass of the loop with whatever is ready now.
    void loop_pass()
    {
        fd_set set;
        FD_ZERO(&set);
        int bound = 0;
        registry.fd_set_fill(set, bound);
        timeval tv = {0, 100000};
        if (::select(bound, &set, nullptr, nullptr, &tv) > 0)
            registry.select_proc(set);
    }
    bool serve_until(const std::function<bool()>& pred)
    {
        for (int i = 0; i < 300; ++i) {
            if (pred())
                return true;
            loop_pass();
        }
        return false;
    }
    int guest_connect() { return pelor_unix_connect(cfg.rundir.str() + "/PORT-guestsvc", false); }
    static std::string record(uint8_t type, const std::string& payload = "")
    {
        std::string r(36, '\0');
        r[0] = static_cast<char>(type);
        r.replace(4, payload.size(), payload);
        return r;
    }
    int events_of(const std::string& type)
    {
        int n = 0;
        for (const auto& e : sink.events)
            n += e.find(type) != std::string::npos;
        return n;
    }
};

TEST_F(ClassicAgent, AConnectionOnTheForwardedPortIsServed)
{
    const int first = guest_connect();
    ASSERT_GE(first, 0);
    const std::string locale = record(16, "fr_FR.UTF-8") + record(255);
    ASSERT_EQ(::send(first, locale.data(), locale.size(), 0), 72);
    ASSERT_TRUE(serve_until([&] { return events_of("Session Login") == 1; }));
    EXPECT_STREQ(agent->guest_locale(), "fr_FR");
    std::string answer(36, '\0');
    ASSERT_TRUE(serve_until([&] { return ::recv(first, answer.data(), 36, MSG_DONTWAIT) == 36; }));
    EXPECT_EQ(answer, record(255));

    // A second connection replaces the first without a logout; the first sees its end.
    const int second = guest_connect();
    ASSERT_GE(second, 0);
    ASSERT_TRUE(serve_until([&] { return agent->fd() >= 0 && !agent->is_active(); }));
    EXPECT_EQ(events_of("Session Logout"), 0);
    char byte;
    EXPECT_EQ(::recv(first, &byte, 1, 0), 0);
    ::close(first);

    // The agent on the second connection goes: the logout.
    const std::string ping = record(255);
    ASSERT_EQ(::send(second, ping.data(), ping.size(), 0), 36);
    ASSERT_TRUE(serve_until([&] { return agent->is_active(); }));
    ::close(second);
    ASSERT_TRUE(serve_until([&] { return agent->fd() < 0; }));
    EXPECT_EQ(events_of("Session Logout"), 1);
}

}  // namespace
