// Cm's timer: the schedule of the periodic steps driven tick by tick with a given clock, and
// the role check against the stand-in node service, which ends the ticks when the role goes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cm.h"
#include "cm_test_util.h"
#include "log_capture.h"

using namespace cm_test;

namespace {

// Checks when a Cm's periodic steps run and how its ticks end. The first two tests call
// timer_action_at() with given times, so 130 seconds of schedule pass without waiting, and the
// returned bits tell which steps ran. The last test runs the real timer on timer_ios while the
// test thread handles the ticks on main_ios, then takes the role away. Due times are reached
// through the static Cm::due_times() and outlast a Cm, while the tick count starts anew with each
// one.
class CmTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=INFO\n");
        MAVO::log.start("cm-timer-test", "mavocmd", "test", false);
        // Due times left by an earlier test in the same process would hold steps back here, so
        // they are put back to their initial state.
        Cm::due_times() = Cm::Due_times();
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
    }

    std::string addr = "10.0.0.1";
    boost::asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    std::unique_ptr<Cm> cm;
};

TEST_F(CmTimer, StepsRunOnTheirTicksAndSeconds)
{
    const time_t t0 = 1700000000;
    struct Step {
        Cm::Tick_step bit;
        const char* name;
        std::vector<int> ticks;  // within ticks 1..130, one tick a second
    };
    std::vector<int> every_fifth, every;
    for (int i = 1; i <= 130; ++i) {
        every.push_back(i);
        if (i % 5 == 0)
            every_fifth.push_back(i);
    }
    // The sweep, the report and the reservations run on the first tick and then 121, 61 and 31
    // seconds apart, as in 1, 62, 123 for the report. The gold clean-up has no run at the start;
    // its first is on tick 60.
    std::vector<Step> steps = {
        {Cm::Tick_log_levels, "log levels", every_fifth},
        {Cm::Tick_organizations, "organisations", every_fifth},
        {Cm::Tick_health_check, "health check", every_fifth},
        {Cm::Tick_pools, "pools", every},
        {Cm::Tick_custom, "customisation", every},
        {Cm::Tick_rud_sweep, "RUD sweep", {1, 122}},
        {Cm::Tick_session_report, "session report", {1, 62, 123}},
        {Cm::Tick_reservations, "reservations", {1, 32, 63, 94, 125}},
        {Cm::Tick_gold_cleanup, "gold clean-up", {60, 120}},
    };
    std::vector<unsigned> ran(131, 0);
    // The settings push follows the look at the settings files on a look thread.
    std::vector<int> pushed;
    for (int i = 1; i <= 130; ++i) {
        if (i == 12) {
            // The settings change between the second and the third five-tick step.
            std::string path = "/var/lib/mavo/settings.node";
            pelor_test::write_file(path, pelor_test::read_file(path) + "MAVO_SOMETHING=new\n");
            // A modification time 10 seconds ahead differs from the first write's even when both
            // writes fall within the same second.
            struct timespec later[2] = {{time(nullptr) + 10, 0}, {time(nullptr) + 10, 0}};
            ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), later, 0));
        }
        const uint64_t seq = cm->settings_push_seq();
        ran[size_t(i)] = cm->timer_action_at(t0 + i);
        // Waiting for the look to end before the next tick ties a push to the tick that caused it.
        // A poll that runs out of work stops the context, hence the restart before each one.
        ASSERT_TRUE(pelor_test::wait_until([&] {
            main_ios.restart();
            main_ios.poll();
            return !cm->settings_looking();
        }));
        if (cm->settings_push_seq() != seq)
            pushed.push_back(i);
    }
    // The first look, on tick 5, pushes; tick 10 finds nothing new; the change made at tick 12 is
    // picked up on tick 15.
    EXPECT_EQ(std::vector<int>({5, 15}), pushed) << "settings push";
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        std::vector<int> got;
        for (int i = 1; i <= 130; ++i)
            if (ran[size_t(i)] & s.bit)
                got.push_back(i);
        EXPECT_EQ(s.ticks, got);
    }
    EXPECT_EQ(130u, cm->tick_count());
}

TEST_F(CmTimer, DueTimesOutliveTheRolePeriod)
{
    const time_t t0 = 1700000000;
    EXPECT_TRUE(cm->timer_action_at(t0) & Cm::Tick_session_report);
    // Assigning the new Cm directly would build it while the old one still exists, so the old one
    // goes first.
    cm.reset();
    cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
    unsigned first = cm->timer_action_at(t0 + 30);
    EXPECT_FALSE(first & (Cm::Tick_session_report | Cm::Tick_rud_sweep | Cm::Tick_reservations));
    // Reservations ran at t0, so 30 seconds later they are not yet due and at 31 they are.
    EXPECT_TRUE(cm->timer_action_at(t0 + 31) & Cm::Tick_reservations);
    EXPECT_FALSE(cm->timer_action_at(t0 + 31) & Cm::Tick_log_levels) << "the five-tick count is the new Cm's own";
}

TEST_F(CmTimer, WithdrawnRoleStopsTheTicks)
{
    const int instance = 5;
    Child svc = start_fake_svc(instance);
    MAVO::Svc::client.handles_service_disconnects();
    ASSERT_EQ(0, MAVO::Svc::client.connect("cm-timer-test", instance));
    auto role = grant_role(instance);
    pelor_test::Locked_log_capture log;

    // Keeps run_one() and run() waiting when no handler is queued; with it held, run() below
    // returns only when main_ios is stopped.
    auto guard = boost::asio::make_work_guard(main_ios);
    // The timer must be armed before the thread starts, or timer_ios.run() would find no work and
    // return at once.
    cm->reset_timer();
    std::thread timer_thread([&] { timer_ios.run(); });  // returns once the timer is not re-armed
    while (cm->tick_count() < 2)
        main_ios.run_one();
    role.reset();
    main_ios.run();  // until the role check ends the role period
    timer_thread.join();

    EXPECT_TRUE(cm->is_disabled());
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "query cm status no, notify disable cm"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "cm has been disabled"));
    EXPECT_TRUE(tcp_ios.stopped());
    EXPECT_TRUE(unix_ios.stopped());
    unsigned long ticks = cm->tick_count();
    EXPECT_GE(ticks, 2u);
    // A stopped context runs nothing, so it is restarted to let any handler still queued show
    // itself in the tick count.
    main_ios.restart();
    main_ios.poll();
    EXPECT_EQ(ticks, cm->tick_count()) << "no tick was left queued after the role went";
    MAVO::Svc::client.disconnect(true);
}

}  // namespace
