// The progress record, the unit conversion, the run list of block requests and the fronts'
// choice of implementation.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "../desktop/log_capture.h"
#include "mavo/download_observer.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/image_transfer.h"
#include "mavo/qcow2_download.h"
#include "mavo/raz3_download.h"
#include "sandbox.h"
#include "smart_test_util.h"

using MAVO::Download_monitor;

namespace {

std::string shown(const Download_monitor& m)
{
    std::ostringstream out;
    out << m;
    return out.str();
}

std::string lines(const char* kind, unsigned long total, const char* done_word, unsigned long done)
{
    return std::string("      total to ") + kind + ":   " + std::to_string(total) + "\n      bytes " + done_word +
           ":    " + std::to_string(done) + "\n";
}

}  // namespace

TEST(DownloadMonitor, EventsGiveTheRecordAndItsTwoLines)
{
    using E = std::pair<MAVO::Dl_monitor_state_t, unsigned long>;
    struct Case {
        const char* name;
        std::vector<E> events;
        uint32_t state;
        std::string text;
    } cases[] = {
        {"fresh", {}, 0, lines("download", 0, "downloaded", 0)},
        {"part done", {{MAVO::DL_DOWNLOAD_STARTED, 1000}, {MAVO::DL_PROGRESS, 400}}, 3,
         lines("download", 1000, "downloaded", 400)},
        {"all done shows 0",
         {{MAVO::DL_DOWNLOAD_STARTED, 1000}, {MAVO::DL_PROGRESS, 400}, {MAVO::DL_PROGRESS, 600}}, 3,
         lines("download", 1000, "downloaded", 0)},
        {"progress without a total sets it", {{MAVO::DL_PROGRESS, 500}}, 3, lines("download", 500, "downloaded", 0)},
        {"copy", {{MAVO::DL_COPY_STARTED, 10}, {MAVO::DL_COPY_PROGRESS, 4}}, 3, lines("copy", 10, "copied", 4)},
        {"started", {{MAVO::DL_DOWNLOAD_STARTED, 7}}, 1, lines("download", 7, "downloaded", 0)},
        {"finished keeps done, drops total",
         {{MAVO::DL_DOWNLOAD_STARTED, 1000}, {MAVO::DL_PROGRESS, 400}, {MAVO::DL_FINISHED, 0}}, 5,
         lines("download", 0, "downloaded", 0)},
        {"idle and unknown kinds change nothing",
         {{MAVO::DL_DOWNLOAD_STARTED, 9}, {MAVO::DL_IDLE, 3}, {static_cast<MAVO::Dl_monitor_state_t>(7), 3}}, 1,
         lines("download", 9, "downloaded", 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Download_monitor m;
        for (const E& e : c.events)
            m.update(e.first, e.second);
        EXPECT_EQ(m.state, c.state);
        EXPECT_EQ(shown(m), c.text);
    }
    Download_monitor finished;
    finished.update(MAVO::DL_DOWNLOAD_STARTED, 1000);
    finished.update(MAVO::DL_PROGRESS, 400);
    EXPECT_EQ(finished.update(MAVO::DL_FINISHED, 0), MAVO::DL_FINISHED);
    EXPECT_EQ(finished.done, 400u);
}

TEST(DownloadMonitor, MoreDoneThanTotalWarnsAndShowsZero)
{
    pelor_test::write_service_settings();
    Download_monitor m;
    m.update(MAVO::DL_DOWNLOAD_STARTED, 1000);
    m.update(MAVO::DL_PROGRESS, 1200);
    testing::internal::CaptureStderr();
    std::string text = shown(m);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, lines("download", 1000, "downloaded", 0));
    EXPECT_NE(err.find("bytes done > total: 1200, 1000"), std::string::npos) << err;
}

TEST(ImageTransfer, BlocksToMegabytes)
{
    EXPECT_EQ(MAVO::Smart::blocks_to_mb(16), 1.0);
    EXPECT_EQ(MAVO::Smart::blocks_to_mb(3), 0.1875);
    EXPECT_EQ(MAVO::Smart::blocks_to_mb(4194304), 262144.0);
}

TEST(ImageTransfer, RunListCoversNeededBlocksInRunsOfAtMost126)
{
    struct Case {
        const char* name;
        uint32_t first, end;
        std::set<uint32_t> needed;
        std::vector<uint32_t> words;
        uint32_t total;
    } cases[] = {
        {"5, 6, 9", 0, 20, {5, 6, 9}, {(2u << 24) | 5, (1u << 24) | 9}, 3},
        {"nothing", 0, 20, {}, {}, 0},
        {"last block closes its run", 0, 10, {8, 9}, {(2u << 24) | 8}, 2},
        {"only the last block", 0, 10, {9}, {(1u << 24) | 9}, 1},
        {"range start is honoured", 6, 10, {5, 6, 9}, {(1u << 24) | 6, (1u << 24) | 9}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t total = 99;
        auto words = MAVO::Smart::Raz3_download::run_list(c.first, c.end,
                                                          [&](uint32_t b) { return c.needed.count(b) != 0; }, total);
        EXPECT_EQ(words, c.words);
        EXPECT_EQ(total, c.total);
    }
    uint32_t total = 0;
    auto words = MAVO::Smart::Raz3_download::run_list(0, 20000, [](uint32_t b) { return b >= 1000 && b < 1300; },
                                                      total);
    EXPECT_EQ(words, (std::vector<uint32_t>{(126u << 24) | 1000, (126u << 24) | 1126, (48u << 24) | 1252}));
    EXPECT_EQ(total, 300u);
}

// Only the exact type "raz3" transfers blocks; every other type transfers layers. Both create
// their directory before they talk to the (here closed) server.
TEST(ImageTransfer, FrontChoosesBlocksOnlyForRaz3)
{
    pelor_test::write_service_settings();
    pelor_test::Temp_dir base("front");
    smart_test::Pair pair;
    pair.b->close();
    MAVO::Smart::Qcow2_download::start_delay = 0;
    struct Case {
        std::string type;
        bool blocks;
    } cases[] = {{"raz3", true}, {"qcow2", false}, {"", false}, {"RAZ3", false}, {"raz3 ", false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("type '" + c.type + "'");
        std::string desktop = "win" + std::to_string(n++);
        smart_test::Recording_observer observer;
        MAVO::Smart::Client client;
        {
            desktop_test::Log_capture cap(PELOR_LOG_INFO);
            MAVO::Smart::Image_download download(c.type, *pair.a, desktop, client, observer, false, 1, true, "");
            int rv = download.run(base.path(), 0);
            EXPECT_EQ(rv, -1);
            EXPECT_TRUE(cap.has(PELOR_LOG_INFO, c.blocks ? "Raz3 download setup:" : "Qcow2 download setup:"))
                << cap.all();
        }
        EXPECT_TRUE(MAVO::is_directory(base / desktop));
        // Every transfer reports its end when it goes.
        ASSERT_FALSE(observer.events.empty());
        EXPECT_EQ(observer.events.back().first, MAVO::DL_FINISHED);
    }
}

// Layer lists of the server's description: one number per "-"-separated piece, a piece that is
// no number as 0.
TEST(ImageTransfer, LayerListsParsePiecesAsNumbers)
{
    struct Case {
        std::string text;
        std::vector<uint64_t> list;
    } cases[] = {
        {"1000-2000", {1000, 2000}},
        {"5", {5}},
        {"No info", {0}},
        {"7--x-18446744073709551615", {7, 0, 0, 18446744073709551615ULL}},
        {"", {0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MAVO::Smart::Qcow2_download::parse_list(c.text), c.list) << c.text;
}
