// Interface byte counters turned into kbit/s rates.
#include <gtest/gtest.h>

#include "svc.h"

TEST(NetBytes, RateBetweenReadings)
{
    struct Step {
        uint64_t count;
        int64_t now;
        uint32_t rate;
    } steps[] = {
        {0, 100, 0},                    // first reading at t=100 (0 bytes since 0)
        {1048576, 101, 8192},           // 1 MiB in one second
        {1048576 + 4 * 131072, 105, 1024},  // 512 KiB over four seconds
        {1048576 + 4 * 131072 + 999, 105, 1024},  // same second: nothing changes
        {1048576 + 4 * 131072 + 127, 106, 0},  // below one kbit/s after the same-second reading was ignored
        {1000, 107, 0},                 // counter went backwards: new reading, rate kept
        {1000 + 3 * 128 * 1000, 110, 1000},
    };
    Net_bytes nb;
    for (auto& s : steps) {
        nb.update(s.count, s.now);
        EXPECT_EQ(nb.rate, s.rate) << s.count << " at " << s.now;
    }
    EXPECT_EQ(nb.at, 110);
}
