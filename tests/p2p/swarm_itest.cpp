// The distributor end to end: a cluster master seeding through the tracker it starts, and
// nodes in namespaces of their own fetching the image.
#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "p2p_itest_util.h"

using namespace std::chrono_literals;
using p2p_test::Host;

namespace {

class Swarm : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=INFO\n");
        home = pelor_test::service_home();
        golds = home + "/golds";
        torrents = home + "/torrent";
        // Nothing of an earlier test's master (resume data with its uploads) carries over.
        std::filesystem::remove_all(torrents);
        for (const std::string& d : {golds, torrents, home + "/n1/gold", home + "/n2/gold"}) {
            std::filesystem::create_directories(d);
            chown(d.c_str(), pelor_test::service_uid(), pelor_test::service_gid());
        }
        std::string data(3 * 1024 * 1024 + 12345, '\0');
        std::mt19937 rng(61);
        for (auto& c : data)
            c = char(rng());
        pelor_test::write_file(golds + "/win10", data);
        chown((golds + "/win10").c_str(), pelor_test::service_uid(), pelor_test::service_gid());
        image = data;
        hash = p2p_test::make_torrent(golds, "win10", golds + ",extra", torrents);
        chown((torrents + "/win10.torrent").c_str(), pelor_test::service_uid(), pelor_test::service_gid());
        setup = p2p_test::cluster_master_setup(tmp.path(), {hash});
    }

    std::function<void()> cm_setup() { return setup; }

    std::function<void()> setup;
    pelor_test::Temp_dir tmp{"p2p-swarm"};
    std::string home, golds, torrents, image, hash;
};

TEST_F(Swarm, NodesFetchTheImageSeededByTheClusterMasterAndTheSeedResumes)
{
    Host cm("cm", "10.61.0.1", tmp / "cm");
    ASSERT_TRUE(cm.start({"-cm"}, "", {}, cm_setup()));
    ASSERT_TRUE(cm.log_has("add alert new torrent:" + torrents + "/win10.torrent hash:" + hash)) << cm.log();
    EXPECT_TRUE(cm.log_has("add_torrent:: save path: " + golds));
    ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_test::try_read_file(tmp / "tracker.args").has_value(); }));
    EXPECT_EQ(pelor_test::read_file(tmp / "tracker.args"), "-p\n6969\n-P\n6969\n");
    ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_test::try_read_file(tmp / "tracker.env").has_value(); }));
    EXPECT_EQ(pelor_test::read_file(tmp / "tracker.env"), "");

    std::vector<std::unique_ptr<Host>> nodes;
    for (int i = 1; i <= 2; ++i) {
        std::string gold = home + "/n" + std::to_string(i) + "/gold";
        std::filesystem::copy_file(torrents + "/win10.torrent", gold + "/win10.torrent");
        nodes.push_back(std::make_unique<Host>("node" + std::to_string(i), "10.61.0." + std::to_string(10 + i),
                                               tmp / ("node" + std::to_string(i))));
        ASSERT_TRUE(nodes.back()->start({}, "PELOR_P2P_MONITOR_DIR=" + gold + "/\n"));
    }
    for (int i = 1; i <= 2; ++i) {
        Host& n = *nodes[size_t(i - 1)];
        ASSERT_TRUE(n.log_has("download finished", 180s)) << n.log() << cm.log();
        EXPECT_TRUE(n.log_has("valid insert path "));
        EXPECT_EQ(pelor_test::read_file(home + "/n" + std::to_string(i) + "/gold/win10"), image);
    }

    // An orderly stop saves resume data and the session state in the host directory.
    cm.signal(SIGTERM);
    int st = cm.wait_exit();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::string host_dir = torrents + "//cm";
    EXPECT_TRUE(std::filesystem::exists(host_dir + "/.resume/" + hash + ".resume")) << cm.log();
    EXPECT_TRUE(std::filesystem::exists(host_dir + "/.session_state"));
    auto tracker_pid = atoi(pelor_test::read_file(cm.dir("run") + "/opentracker.pid").c_str());
    ASSERT_GT(tracker_pid, 1);

    // The restart adds the torrent with its resume data and seeds without checking the data
    // again; the tracker of the first run is ended first.
    std::filesystem::remove(tmp / "tracker.args");
    size_t first_run = cm.log().size();
    Host cm2("cm", "10.61.0.1", tmp / "cm");
    ASSERT_TRUE(cm2.start({"-cm"}, "", {}, cm_setup()));
    ASSERT_TRUE(pelor_test::wait_until(
        [&] { return cm2.log().find("torrent print:", first_run) != std::string::npos; }, 60s))
        << cm2.log();
    std::string second = cm2.log().substr(first_run);
    EXPECT_EQ(second.find("failed to load resume data"), std::string::npos) << second;
    EXPECT_EQ(second.find("checking"), std::string::npos) << second;
    EXPECT_NE(second.find("seeding"), std::string::npos) << second;
    EXPECT_TRUE(pelor_test::wait_until([&] { return kill(tracker_pid, 0) != 0; }, 30s));

    // SIGINT ends the distributor and its tracker at once.
    ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_test::try_read_file(tmp / "tracker.args").has_value(); }));
    int tracker2 = 0;
    ASSERT_TRUE(pelor_test::wait_until([&] {
        tracker2 = atoi(pelor_test::try_read_file(cm.dir("run") + "/opentracker.pid").value_or("0").c_str());
        return tracker2 > 1 && tracker2 != tracker_pid;
    }));
    cm2.signal(SIGINT);
    st = cm2.wait_exit(20s);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(pelor_test::wait_until([&] { return kill(tracker2, 0) != 0; }, 20s));
}

// The clean-up of torrents that never uploaded, through the process's own clock moved by
// Debian's libfaketime: a frozen clock read from a file the test rewrites, so every age is
// exact. The clean-up runs when the next scan's second is a multiple of 30; the start is
// chosen so that this happens exactly 3601 s after the first torrent was added. It is taken
// from the real clock, just ahead of it, so that no file the test makes is from the future.
TEST_F(Swarm, CleanUpUnderAMovedClockDropsOnlyTorrentsOlderThanAnHour)
{
    const time_t start = (time(nullptr) / 30 + 2) * 30 - 2;  // a multiple of 30, less 2
    const std::string clock = tmp / "clock";
    auto set_clock = [&](time_t t) {
        char text[32];
        tm parts;
        gmtime_r(&t, &parts);
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S\n", &parts);
        pelor_test::write_file(clock + ".new", text, 0644);
        ASSERT_EQ(rename((clock + ".new").c_str(), clock.c_str()), 0);
    };
    set_clock(start);
    const char* asan = getenv("ASAN_OPTIONS");
    const std::vector<std::string> faketime = {
        // A clock moved for the whole run (FAKETIME) would win over the file; the test's own
        // clock already carries it.
        "env", "-u", "FAKETIME", "TZ=UTC", "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
        "FAKETIME_TIMESTAMP_FILE=" + clock, "FAKETIME_NO_CACHE=1", "DONT_FAKE_MONOTONIC=1",
        // The preloaded library comes before the sanitizer's runtime.
        std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};

    Host cm("cm", "10.61.0.1", tmp / "cm");
    ASSERT_TRUE(cm.start({"-cm"}, "", faketime, cm_setup()));
    ASSERT_TRUE(cm.log_has("add alert new torrent:" + torrents + "/win10.torrent hash:" + hash)) << cm.log();
    const std::string resume = torrents + "//cm/.resume/" + hash + ".resume";
    ASSERT_TRUE(pelor_test::wait_until([&] { return std::filesystem::exists(resume); })) << cm.log();

    // A second torrent, one second younger.
    pelor_test::write_file(golds + "/win11", std::string(200000, 'y'));
    // Made beside the torrent directory and moved in whole.
    std::filesystem::create_directories(home + "/stage");
    std::string young_hash = p2p_test::make_torrent(golds, "win11", golds + ",extra", home + "/stage");
    chown((home + "/stage/win11.torrent").c_str(), pelor_test::service_uid(), pelor_test::service_gid());
    std::filesystem::rename(home + "/stage/win11.torrent", torrents + "/win11.torrent");
    set_clock(start + 1);
    ASSERT_TRUE(cm.log_has("add alert new torrent:" + torrents + "/win11.torrent hash:" + young_hash)) << cm.log();
    size_t before = cm.log().size();

    set_clock(start + 3601);
    // One cleaning pass names both torrents, in the session's order, and deletes the older one.
    const std::string older = "name: " + torrents + "/win10.torrent, time_since_upload: -1, added_time: " +
                              std::to_string(start) + ", now: " + std::to_string(start + 3601);
    const std::string younger = "name: " + torrents + "/win11.torrent, time_since_upload: -1, added_time: " +
                                std::to_string(start + 1) + ", now: " + std::to_string(start + 3601);
    ASSERT_TRUE(pelor_test::wait_until(
        [&] {
            const std::string log = cm.log();
            return log.find("delete torrent", before) != std::string::npos &&
                   log.find(older, before) != std::string::npos && log.find(younger, before) != std::string::npos;
        },
        60s))
        << cm.log().substr(before);
    EXPECT_FALSE(std::filesystem::exists(torrents + "/win10.torrent"));
    EXPECT_FALSE(std::filesystem::exists(resume));
    EXPECT_TRUE(std::filesystem::exists(torrents + "/win11.torrent"));
    EXPECT_EQ(pelor_test::read_file(golds + "/win10"), image);  // the data stays
    cm.signal(SIGINT);
    int st = cm.wait_exit(20s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
