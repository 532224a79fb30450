// pelor-ha's real wait before a crashed desktop is started again (10 s).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "tools_itest_util.h"

using namespace tools_test;

// Runs the real pelor-ha with a fake mavompc-start in place and times the whole run on the steady
// clock. The argument file shows that the start did follow the wait, and 9900 ms leaves 100 ms of
// slack.
TEST(Pelor_ha_slow, VmHaWaitsTenSecondsBeforeTheStart)
{
    pelor_test::write_service_settings();
    pelor_test::install_fake("mavompc-start");
    auto t0 = std::chrono::steady_clock::now();
    Ran r = run({tool("pelor-ha"), "--vm-ha", "--username", "u", "--desktop", "d"});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("-w -P 2 -u u -c d\n", pelor_test::try_read_file("/var/log/mavo/mavompc-start.args").value_or(""));
    EXPECT_GE(took, std::chrono::milliseconds(9900));
}
