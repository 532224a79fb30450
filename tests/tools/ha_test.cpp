// pelor-ha's retry schedule and which starter statuses end the tries.
#include "ha.h"

#include <gtest/gtest.h>

#include "mavo/err.h"

namespace {

TEST(Ha_retry, TheWaitDoublesUpToTheLongest)
{
    struct Case {
        int failures, first, longest, wait;
    };
    const Case cases[] = {
        {1, 15, 300, 15}, {2, 15, 300, 30}, {3, 15, 300, 60}, {5, 15, 300, 240}, {6, 15, 300, 300},
        {1000, 15, 300, 300},  // no overflow however long the node stays away
        {1, 0, 0, 1},          // a zero setting still waits, so that tries never spin
        {3, 20, 10, 20},       // a longest below the first is the first
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.wait, ha::retry_wait_seconds(c.failures, c.first, c.longest))
            << c.failures << " failures, first " << c.first << ", longest " << c.longest;
}

TEST(Ha_retry, OnlyARunningDesktopOrAFinalRefusalEndsTheTries)
{
    EXPECT_TRUE(ha::start_is_final(0));
    EXPECT_TRUE(ha::start_is_final(PELOR_ERR_USAGE));
    EXPECT_TRUE(ha::start_is_final(PELOR_ERR_REFUSED));
    // Not placed yet, the broker or the master unreachable, the start timed out, the desktop or
    // its user not readable while the storage is away, the image lock still held elsewhere.
    for (int status : {int(PELOR_ERR_ALL_SERVER_NOREADY), int(PELOR_ERR_MPC_CONNECT), int(PELOR_ERR_WAIT),
                       int(PELOR_ERR_SYSTEM), int(PELOR_ERR_INVALID_USER), int(PELOR_ERR_OFFLINE),
                       int(PELOR_ERR_NO_STORAGE_LOCATION)})
        EXPECT_FALSE(ha::start_is_final(status)) << status;
}

}  // namespace
