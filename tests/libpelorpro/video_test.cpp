#include "mavo/video.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mavo/debug.h"

namespace {

struct Mode_case {
    int qxl;
    int width, height;
    int want_width, want_height;
};

std::string show(const Mode_case& c) {
    return std::string(c.qxl ? "qxl " : "vbe ") + std::to_string(c.width) + "x" + std::to_string(c.height);
}

TEST(Vidmode, ChoosesClosestFittingMode) {
    const Mode_case cases[] = {
        {1, 1920, 1080, 1920, 1080},  // exact
        {1, 3840, 2160, 1920, 1080},  // high density: 3840/1920 and 2160/1080
        {1, 1366, 768, 1366, 768},
        {1, 1365, 768, 1360, 768},    // one pixel short of 1366: the next narrower of that height
        {0, 1920, 1080, 1400, 1050},  // distance 550 beats 1440x900's 660
        {1, 600, 400, 640, 480},      // nothing fits: the lowest mode
        {0, 600, 400, 800, 600},
        {0, 2560, 1600, 1280, 800},   // 2560 is not a multiple of 1600, 1440, 1400: 1280 is first
        {1, 2560, 1440, 1280, 1024},  // only the width is reduced (to 1280); 1440 is not above the limit
        {1, 2880, 1800, 1440, 900},   // 2880/1440 and 1800/900
        {0, 1600, 1200, 1600, 1200},
        {0, 1024, 700, 800, 600},     // 1024x768 is too high
        {1, 1921, 1441, 1920, 1440},  // just above the limits, no factor divides
    };
    for (const Mode_case& c : cases) {
        int w = -1, h = -1, depth = -1;
        pelor_vidmode_guest(c.qxl, c.width, c.height, 60, &w, &h, &depth);
        EXPECT_EQ(w, c.want_width) << show(c);
        EXPECT_EQ(h, c.want_height) << show(c);
        EXPECT_EQ(depth, 32) << show(c);
    }
}

TEST(Vidmode, RepeatedCallsChooseTheSame) {
    // The lists are process-wide; one choice must not change the next.
    for (int round = 0; round < 3; ++round) {
        int w, h, d;
        pelor_vidmode_guest(0, 1920, 1080, 60, &w, &h, &d);
        EXPECT_EQ(w, 1400);
        pelor_vidmode_guest(1, 1280, 1000, 60, &w, &h, &d);
        EXPECT_EQ(w, 1280);
        EXPECT_EQ(h, 960);
    }
}

TEST(Vidmode, LaterEntryWinsATie) {
    // 1200x800 and 1100x900 are both 100 short of 1200x900 in total.
    const pelor_vidmode_t modes[] = {{1200, 800}, {1100, 900}, {900, 700}};
    EXPECT_EQ(pelor_vidmode_closest(modes, 3, 1200, 900), 1u);
    const pelor_vidmode_t reversed[] = {{1100, 900}, {1200, 800}, {900, 700}};
    EXPECT_EQ(pelor_vidmode_closest(reversed, 3, 1200, 900), 1u);
    EXPECT_EQ(pelor_vidmode_closest(modes, 3, 800, 600), 3u);  // none fits
}

struct Capture : MAVO::Log::Observer {
    std::vector<std::pair<pelor_log_level_t, std::string>> lines;
    void line(pelor_log_level_t level, const char* message) override { lines.emplace_back(level, message); }
};

TEST(Vidmode, LogsReducedRequestAndChoice) {
    Capture cap;
    MAVO::log.set_observer(&cap);
    pelor_log_level_t old = MAVO::log.level();
    MAVO::log.set_level(PELOR_LOG_INFO);
    int w, h, d;
    pelor_vidmode_guest(1, 3840, 2160, 75, &w, &h, &d);
    MAVO::log.set_level(old);
    MAVO::log.set_observer(nullptr);
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(cap.lines[0].second, "requested mode: 1920x1080@75");
    EXPECT_EQ(cap.lines[1].second, "selected mode:  1920x1080@32");
}

}  // namespace
