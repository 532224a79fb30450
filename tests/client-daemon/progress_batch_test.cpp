// The worker's progress events as they reach the main loop: summed block reports, every other
// event at once and in order, and a record that ends as the events one by one leave it.
#include <gtest/gtest.h>

#include <vector>

#include "progress_batch.h"

namespace {

using MAVO::Dl_monitor_state_t;
using Events = std::vector<Progress_batch::Event>;

// Gathers what one call hands on into a vector, so a test can compare count, order and values at
// once. Two slots are enough: a held sum, then the event that pushed it out. An empty result means
// the report was held back.
Events add(Progress_batch& batch, Dl_monitor_state_t kind, unsigned long value, int64_t now_ms)
{
    Progress_batch::Event out[2];
    int n = batch.add(kind, value, now_ms, out);
    return Events(out, out + n);
}

TEST(ProgressBatch, BlockReportsAreSummedUntilTheIntervalAndGoFirstBeforeAnyOtherEvent)
{
    Progress_batch batch(50);
    batch.reset();
    EXPECT_EQ(add(batch, MAVO::DL_DOWNLOAD_STARTED, 1000, 0), (Events{{MAVO::DL_DOWNLOAD_STARTED, 1000}}));
    // Reports at 1, 11, 21, 31 and 41 are held. The one at 50 completes the interval counted from
    // 0, though it comes only 49 after the first report, and its own 64 bytes join the sum: 6 * 64
    // = 384.
    for (int64_t t = 1; t < 50; t += 10)
        EXPECT_TRUE(add(batch, MAVO::DL_PROGRESS, 64, t).empty()) << t;
    EXPECT_EQ(add(batch, MAVO::DL_PROGRESS, 64, 50), (Events{{MAVO::DL_PROGRESS, 6 * 64}}));
    EXPECT_TRUE(add(batch, MAVO::DL_PROGRESS, 64, 60).empty());
    // Only 11 has passed since the last sum, so it is the finish that forces the held 64 out,
    // ahead of itself.
    EXPECT_EQ(add(batch, MAVO::DL_FINISHED, 0, 61), (Events{{MAVO::DL_PROGRESS, 64}, {MAVO::DL_FINISHED, 0}}));
    Progress_batch::Event e;
    EXPECT_FALSE(batch.flush(e)) << "nothing left once the finish went";

    EXPECT_TRUE(add(batch, MAVO::DL_PROGRESS, 0, 70).size() == 1) << "a report that may set the total goes alone";
    // A start with a total makes the next report an ordinary one again, so the 5 is held and only
    // flush can hand it on.
    add(batch, MAVO::DL_DOWNLOAD_STARTED, 10, 80);
    add(batch, MAVO::DL_PROGRESS, 5, 81);
    ASSERT_TRUE(batch.flush(e));
    EXPECT_EQ(e, (Progress_batch::Event{MAVO::DL_PROGRESS, 5})) << "the worker's end hands the rest on";
}

TEST(ProgressBatch, ReportsThatSetTheTotalAreNeverSummed)
{
    // The record takes its total from a block report while it has none.
    struct Case {
        const char* what;
        std::vector<Progress_batch::Event> before;
    } cases[] = {
        {"a new job", {}},
        {"a start without a total", {{MAVO::DL_DOWNLOAD_STARTED, 0}}},
        {"a finished transfer", {{MAVO::DL_DOWNLOAD_STARTED, 100}, {MAVO::DL_FINISHED, 0}}},
        {"a first report of no bytes", {{MAVO::DL_PROGRESS, 0}}},
    };
    for (const Case& c : cases) {
        Progress_batch batch(50);
        batch.reset();
        for (const Progress_batch::Event& e : c.before)
            add(batch, e.kind, e.value, 1);
        // Time 3 is far inside the interval of 50, so the report comes out at once because of the
        // missing total, not because time ran out.
        EXPECT_EQ(add(batch, MAVO::DL_PROGRESS, 4096, 3), (Events{{MAVO::DL_PROGRESS, 4096}})) << c.what;
        EXPECT_TRUE(add(batch, MAVO::DL_PROGRESS, 1, 4).empty()) << c.what << ": later reports only add";
    }
}

// The record fed the batched events ends, after each event that is not a block report and at the
// end, exactly as the record fed every event.
TEST(ProgressBatch, TheRecordEndsAsWithEveryEventApplied)
{
    struct Step {
        Dl_monitor_state_t kind;
        unsigned long value;
    };
    // The 700 and the 300 each meet a record without a total and go alone; the 10 and 20 after the
    // first are held until the copy event pushes out 30.
    std::vector<Step> steps = {{MAVO::DL_PROGRESS, 700},        {MAVO::DL_PROGRESS, 10},      {MAVO::DL_PROGRESS, 20},
                               {MAVO::DL_COPY_PROGRESS, 5},     {MAVO::DL_DOWNLOAD_STARTED, 0}, {MAVO::DL_PROGRESS, 300},
                               {MAVO::DL_PROGRESS, 3},          {MAVO::DL_COPY_STARTED, 900}, {MAVO::DL_COPY_PROGRESS, 400},
                               {MAVO::DL_DOWNLOAD_STARTED, 5000}};
    // 100 reports of 50 add up to the 5000 announced by the start before them.
    for (int i = 0; i < 100; ++i)
        steps.push_back({MAVO::DL_PROGRESS, 50});
    steps.push_back({MAVO::DL_FINISHED, 0});
    steps.push_back({MAVO::DL_DOWNLOAD_STARTED, 64});
    steps.push_back({MAVO::DL_PROGRESS, 32});
    steps.push_back({MAVO::DL_PROGRESS, 32});

    Progress_batch batch(50);
    batch.reset();
    MAVO::Download_monitor each, batched;
    int64_t now = 0;
    size_t handed_on = 0;
    for (const Step& s : steps) {
        each.update(s.kind, s.value);
        // At 7 per step, eight reports span 56, enough to pass the interval, so long runs shrink
        // to roughly an eighth.
        now += 7;
        for (const Progress_batch::Event& e : add(batch, s.kind, s.value, now)) {
            batched.update(e.kind, e.value);
            ++handed_on;
        }
        // While reports are held, the batched record lags behind in done, so the two are compared
        // only after an event that forces the held sum out.
        if (s.kind != MAVO::DL_PROGRESS) {
            EXPECT_EQ(batched.state, each.state) << s.kind;
            EXPECT_EQ(batched.total, each.total) << s.kind;
            EXPECT_EQ(batched.done, each.done) << s.kind;
        }
    }
    Progress_batch::Event e;
    // The last two reports of 32 come 7 and 14 after their start and are still held; without this
    // flush done would fall short by 64.
    if (batch.flush(e)) {
        batched.update(e.kind, e.value);
        ++handed_on;
    }
    EXPECT_EQ(batched.state, each.state);
    EXPECT_EQ(batched.total, each.total);
    EXPECT_EQ(batched.done, each.done);
    // There are 114 steps, so integer division sets the limit at 28 events.
    EXPECT_LT(handed_on, steps.size() / 4) << "block reports were summed";
}

}  // namespace
