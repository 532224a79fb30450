// Copies of image-sized files and the copy rate limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "mavo/file.h"
#include "sandbox.h"

namespace {

using pelor_test::Temp_dir;

// Writes `mib` MiB of a pattern that differs in every 8-byte word; returns false on failure.
bool write_pattern(const std::string& path, int mib)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int m = 0; m < mib; m++) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        if (fwrite(block.data(), 8, block.size(), f) != block.size()) {
            fclose(f);
            return false;
        }
    }
    return fclose(f) == 0;
}

bool same_content(const std::string& a, const std::string& b)
{
    FILE* fa = fopen(a.c_str(), "r");
    FILE* fb = fopen(b.c_str(), "r");
    bool same = fa && fb;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (same) {
        size_t na = fread(ba.data(), 1, ba.size(), fa), nb = fread(bb.data(), 1, bb.size(), fb);
        same = na == nb && std::equal(ba.begin(), ba.begin() + na, bb.begin());
        if (na == 0)
            break;
    }
    if (fa)
        fclose(fa);
    if (fb)
        fclose(fb);
    return same;
}

struct Counter : MAVO::Sys::Copy_observer_interface {
    bool progress(uint64_t bytes) override
    {
        calls++;
        last = bytes;
        return true;
    }
    int calls = 0;
    uint64_t last = 0;
};

TEST(FileCopyLarge, ManyMovesAreByteIdentical)
{
    // More than 1024 pipe-sized moves, so the periodic flush to disk is on the way.
    Temp_dir dir;
    const int mib = 72;
    ASSERT_TRUE(write_pattern(dir / "image", mib));
    Counter c;
    ASSERT_EQ(MAVO::Sys::copy_file(dir / "image", dir / "copy", &c), 0);
    EXPECT_TRUE(same_content(dir / "image", dir / "copy"));
    EXPECT_EQ(c.last, uint64_t(mib) << 20);
    EXPECT_GT(c.calls, 1024);
}

TEST(FileCopyLarge, AcrossFileSystemsAsWithinOne)
{
    // The sandbox's tmpfs and the scratch directory's file system: the kernel may refuse to copy
    // between them file to file, and the copy must then go on through the pipe with the same
    // pace of progress reports.
    Temp_dir dir;
    const std::string far = "/var/run/mavo/copy-source";
    ASSERT_TRUE(write_pattern(far, 3));
    for (const auto& [from, to] : {std::pair{far, dir / "near"}, std::pair{dir / "near", far + ".back"}}) {
        Counter c;
        ASSERT_EQ(MAVO::Sys::copy_file(from, to, &c), 0) << from;
        EXPECT_TRUE(same_content(far, to)) << to;
        EXPECT_EQ(c.last, uint64_t(3) << 20);
        EXPECT_GE(c.calls, 3 * 16 + 1) << "moves larger than the pipe holds";
    }
    ::unlink(far.c_str());
    ::unlink((far + ".back").c_str());
}

TEST(FileCopyLarge, RateLimitHolds)
{
    // 2 MiB at 1024 KiB/s takes about two seconds; only the lower bound is checked, with room
    // for the limiter's allowance before it first sleeps.
    Temp_dir dir;
    ASSERT_TRUE(write_pattern(dir / "src", 2));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(MAVO::Sys::copy_file_limit(dir / "src", dir / "dst", 1024, nullptr), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_TRUE(same_content(dir / "src", dir / "dst"));
}

}  // namespace
