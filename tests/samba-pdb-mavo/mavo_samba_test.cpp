// The console answer of a Samba account: user name, password and switch, split at every ":".
#include "mavo_samba.h"

#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"

namespace {

TEST(MavoSamba, SplitAnswer)
{
    struct Case {
        std::string answer, uname, passwd;
        int sw;
    };
    const std::string long_text(300, 'x');
    const Case cases[] = {
        {"mavo1:secret:1", "mavo1", "secret", 1},
        {"mavo1:secret:1\n", "mavo1", "secret", 1},
        {"mavo1:secret:0", "mavo1", "secret", 0},
        // Two fields: no switch, nothing kept.
        {"mavo1:secret", "", "", 0},
        {"", "", "", 0},
        // A ":" in the password cuts it; what follows is read as the switch.
        {"mavo1:sec:ret:1", "mavo1", "sec", 0},
        {"mavo1:sec:1:ret", "mavo1", "sec", 1},
        {"::7", "", "", 7},
        {long_text + ":" + long_text + ":1", std::string(255, 'x'), std::string(255, 'x'), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 40));
        std::string uname = "old", passwd = "old";
        int sw = 9;
        mavo_samba::split_answer(c.answer, uname, passwd, sw);
        EXPECT_EQ(c.uname, uname);
        EXPECT_EQ(c.passwd, passwd);
        EXPECT_EQ(c.sw, sw);
    }
}

TEST(MavoSamba, NamesThatAreNeverAsked)
{
    // No console is configured: a name that reached it would fail differently.
    for (const char* name :
         {static_cast<const char*>(nullptr), "", "mav", "root", "xmavo1", "Mavo1"}) {
        SCOPED_TRACE(name ? name : "(null)");
        std::string uname, passwd;
        int sw = 0;
        EXPECT_EQ(-1, mavo_samba::select_samba_by_username(name, uname, passwd, sw));
    }
    // Four characters are enough to be asked: the missing console address is its own failure.
    pelor_test::write_service_settings();
    std::string uname, passwd;
    int sw = 0;
    EXPECT_EQ(-7, mavo_samba::select_samba_by_username("mavo", uname, passwd, sw));
}

}  // namespace
