#include "mavo/copy_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every length around the step and the threshold, at page offsets that put source and
// destination at the same and at different places in their pages; the bytes beside the
// copy stay untouched.
TEST(CopyBytes, CopiesExactlyTheBlockAtEveryLengthAndOffset)
{
    const size_t lengths[] = {0, 1, 15, 63, 64, 65, 2047, 2048, 2049, 2048 + 63, 4096 + 13, 65536, 65536 + 7};
    const size_t offsets[] = {0, 1, 16, 4080};
    std::vector<char> from(70000 + 8192), to(70000 + 8192);
    for (size_t i = 0; i < from.size(); ++i)
        from[i] = char((i * 7 + i / 251) & 0xff);
    for (size_t n : lengths)
        for (size_t src_off : offsets)
            for (size_t dst_off : offsets) {
                std::fill(to.begin(), to.end(), '#');
                MAVO::copy_bytes(to.data() + dst_off + 1, from.data() + src_off, n);
                ASSERT_EQ(0, std::memcmp(to.data() + dst_off + 1, from.data() + src_off, n))
                    << n << " " << src_off << " " << dst_off;
                EXPECT_EQ('#', to[dst_off]) << n;
                EXPECT_EQ('#', to[dst_off + 1 + n]) << n;
            }
}

}  // namespace
