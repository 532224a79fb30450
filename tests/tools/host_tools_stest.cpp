// pelor-shutdown's timed escalation on a runtime that ignores both SIGUSR2 and SIGTERM: SIGTERM
// after the timeout, SIGKILL after 20 more one-second checks. Slow by nature (about 25 s).
#include <gtest/gtest.h>

#include "signal_target.h"
#include "tools_itest_util.h"

using namespace tools_test;

namespace {

TEST(Pelor_shutdown_slow, EscalatesToTermThenKill)
{
    pelor_test::Temp_dir tmp("shutdown-slow");
    Signal_target target(Signal_target::ignores_all, tmp / "record");
    ASSERT_GT(target.pid(), 1);
    Ran r = run({tool("pelor-shutdown"), "-t", "5", std::to_string(target.pid())});
    EXPECT_EQ(0, r.status) << r.err;
    ASSERT_TRUE(pelor_test::wait_until([&] { return target.ended(); }, 60s)) << target.record();
    EXPECT_NE(std::string::npos, target.record().find("killed 9")) << target.record();
    long long usr2 = target.at("USR2"), term = target.at("TERM"), killed = target.at("killed");
    ASSERT_GE(usr2, 0);
    ASSERT_GE(term, 0);
    // Lower bounds only: the waits are whole seconds of sleep, and a loaded machine only adds.
    EXPECT_GE(term - usr2, 4500) << target.record();
    EXPECT_GE(killed - term, 19500) << target.record();
}

}  // namespace
