// Which listeners the image server opens, from the address settings and the node's addresses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "log_capture.h"
#include "sandbox.h"
#include "smartd.h"

namespace {

TEST(SmartdListeners, PlanPerAddressSetting)
{
    pelor_test::write_service_settings();
    struct Case {
        const char* name;
        const char* mgmt_on;
        const char* user_on;
        const char* pubaddr;
        const char* user_pubaddr;
        const char* plain;
        Smartd::Listen_plan want;
        const char* warning;
    } cases[] = {
        {"defaults", nullptr, nullptr, "10.1.2.3", nullptr, nullptr, {"127.0.0.1", "10.1.2.3", "", "*"}, nullptr},
        {"management off", "no", nullptr, "10.1.2.3", nullptr, nullptr, {"*", "", "", "*"}, nullptr},
        {"loopback management", nullptr, nullptr, "127.0.0.1", nullptr, nullptr, {"*", "", "", "*"},
         "mgmt public address 127.0.0.1 is not public"},
        {"host name resolving to loopback", nullptr, nullptr, "pelor-test", nullptr, nullptr, {"*", "", "", "*"},
         "is not public"},
        {"user equal to management", nullptr, "yes", "10.1.2.3", "10.1.2.3", nullptr,
         {"127.0.0.1", "10.1.2.3", "", "*"}, nullptr},
        {"user only", "no", "yes", "10.1.2.3", "10.5.6.7", nullptr, {"127.0.0.1", "", "10.5.6.7", "*"}, nullptr},
        {"both", nullptr, "yes", "10.1.2.3", "10.5.6.7", nullptr, {"127.0.0.1", "10.1.2.3", "10.5.6.7", "*"}, nullptr},
        {"plain on loopback", "no", nullptr, "10.1.2.3", nullptr, "127.0.0.1", {"*", "", "", "127.0.0.1"}, nullptr},
    };
    auto put = [](const char* key, const char* value) {
        if (value)
            setenv(key, value, 1);
        else
            unsetenv(key);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("PELOR_MAVOSMART_ACCEPT_ON_MGMT_PUBADDR", c.mgmt_on);
        put("PELOR_MAVOSMART_ACCEPT_ON_USER_PUBADDR", c.user_on);
        put("PELOR_MAVO_PUBADDR", c.pubaddr);
        put("MAVO_USER_PUBADDR", c.user_pubaddr);
        put("PELOR_MAVOSMART_PLAIN_ADDR", c.plain);
        pelor_test::Log_capture log;
        Smartd::Listen_plan plan;
        ASSERT_EQ(Smartd::plan_listeners(plan), 0);
        EXPECT_EQ(plan.main_host, c.want.main_host);
        EXPECT_EQ(plan.mgmt, c.want.mgmt);
        EXPECT_EQ(plan.user, c.want.user);
        EXPECT_EQ(plan.plain_host, c.want.plain_host);
        if (c.warning) {
            EXPECT_TRUE(log.has(PELOR_LOG_WARN, c.warning));
        }
    }
}

TEST(SmartdOptions, MatchedByPrefix)
{
    struct Case {
        std::vector<std::string> args;
        int rc;
        bool noredirect;
    } cases[] = {
        {{}, 0, false},           {{"-n"}, 0, true},     {{""}, 0, true},       {{"-"}, 0, true},
        {{"-noredirect", "-X"}, 0, true}, {{"-noredirectx"}, 1, false}, {{"-Y"}, 1, false},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("mavosmartd")};
        for (const auto& a : c.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        Smartd::Options o;
        EXPECT_EQ(Smartd::parse_options((int)argv.size(), argv.data(), o), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(o.noredirect, c.noredirect);
        }
    }
}

}  // namespace
