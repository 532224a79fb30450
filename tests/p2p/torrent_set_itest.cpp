// The torrent set against a real session: scans, bad files, listing failures, files replaced
// in place, and the clean-up of torrents that never uploaded.
#include <gtest/gtest.h>

#include <random>

#include "log_capture.h"
#include "p2p.h"
#include "p2p_itest_util.h"

using namespace std::chrono_literals;

namespace {

// Fixture that drives the scan functions directly, without a daemon, against one in-process
// session. The torrent records live in the global g_fullpath_to_info, so the helpers lock
// g_map_mutex before they read it.
class TorrentSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A corrupt torrent file is asked of the console, which needs the service account.
        pelor_test::write_service_settings("");
        gold = tmp / "gold";
        std::filesystem::create_directories(gold);
        g_monitor_dir = gold;
        mkdir_state_save(gold);
        lt::settings_pack s;
        // Port 0 lets the system pick a free port, and with the discovery services below turned
        // off the session stays on loopback.
        s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
        s.set_bool(lt::settings_pack::enable_dht, false);
        s.set_bool(lt::settings_pack::enable_lsd, false);
        s.set_bool(lt::settings_pack::enable_upnp, false);
        s.set_bool(lt::settings_pack::enable_natpmp, false);
        s.set_int(lt::settings_pack::alert_mask, 2951039);
        ses = std::make_unique<lt::session>(lt::session_params(s));
    }
    void TearDown() override
    {
        // The map outlives the fixture: records left here would make known() true in the next
        // test. They go while the session still exists, since the members are destroyed after
        // TearDown.
        std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
        g_fullpath_to_info.clear();
    }

    // Writes seeded data to src and its torrent to gold, and returns the info hash. The same seed
    // gives the same bytes, so calling again with the same name and another seed replaces the
    // torrent file with one of a different hash.
    std::string torrent(const std::string& name, int seed)
    {
        std::string data(200000, '\0');
        std::mt19937 rng(seed);
        for (auto& c : data)
            c = char(rng());
        pelor_test::write_file(tmp / ("src/" + name), data);
        return p2p_test::make_torrent(tmp / "src", name, "", gold);
    }
    // One pass over the directory. The set starts empty each time and goes through scan_dir before
    // clear_dir_torrent gets it, so the two calls can't be swapped.
    void scan()
    {
        std::set<std::string> valid;
        scan_dir(gold, *ses, lt::storage_mode_sparse, gold, kDefaultRateLimit, kDefaultRateLimit, valid);
        clear_dir_torrent(*ses, gold, valid);
    }
    // Handles the session's alerts until every record has its handle.
    bool settle()
    {
        // Torrents are added asynchronously, so a record can exist before its handle is valid. An
        // empty map counts as settled at once; after 30 seconds without success the result is
        // false.
        return pelor_test::wait_until(
            [&] {
                std::deque<std::string> ev;
                pop_alerts(ss, ts, *ses, ev);
                std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
                for (auto& [k, r] : g_fullpath_to_info)
                    if (!r.handle.is_valid())
                        return false;
                return true;
            },
            30s, 50ms);
    }
    // Tells only that a record exists under the torrent file's full path, not that its handle is
    // valid. count() is used because operator[] would insert the missing record.
    bool known(const std::string& name)
    {
        std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
        return g_fullpath_to_info.count(gold + "/" + name + ".torrent") != 0;
    }

    pelor_test::Temp_dir tmp{"p2p-set"};
    std::string gold;
    // Declared after tmp, so it is destroyed first and the session ends before its directory
    // object does.
    std::unique_ptr<lt::session> ses;
    SessionStatus ss;
    TorrentStatus ts;
};

TEST_F(TorrentSet, ScanAddsReplacesAndDropsTorrentsOfTheDirectory)
{
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    std::string hash = torrent("win10", 1);
    // Unreadable resume data must cost only an error line: win10 is still added below, while
    // junk.torrent gets no record.
    pelor_test::write_file(resume_file(gold, hash), "garbage");
    pelor_test::write_file(gold + "/junk.torrent", "not a torrent");
    scan();
    EXPECT_TRUE(log.has("valid insert path " + gold + "/win10.torrent"));
    EXPECT_TRUE(log.has(PELOR_LOG_ERR, "  failed to load resume data:"));
    EXPECT_TRUE(log.has(PELOR_LOG_ERR, "failed to load torrent " + gold + "/junk.torrent"));
    EXPECT_TRUE(log.has("torrent file " + gold + "/junk.torrent" + "is corrupt, request it from mc again"));
    EXPECT_FALSE(known("junk"));
    ASSERT_TRUE(known("win10"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(get_torrent_handle(gold, "win10").is_valid(), true);
    EXPECT_FALSE(torrent_is_change("win10", hash));
    EXPECT_TRUE(torrent_is_change("win10", std::string(40, '0')));

    // A listing refused for another reason than a missing directory keeps the set.
    chmod(gold.c_str(), 0700);
    // Root would pass the 0700 mode, so the scans run as the service account. The group changes
    // first because the process may not change it once the user is dropped; the way back restores
    // the user first.
    ASSERT_EQ(setegid(pelor_test::service_gid()), 0);
    ASSERT_EQ(seteuid(pelor_test::service_uid()), 0);
    scan();
    // The next passes of the session loop fail alike: the failure is told once, not each pass.
    scan();
    scan();
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(setegid(0), 0);
    // 13 is EACCES. Three scans failed, yet the error is logged once.
    EXPECT_EQ(log.count(PELOR_LOG_ERR, "failed to list directory:system value:13"), 1);
    EXPECT_TRUE(known("win10"));
    EXPECT_FALSE(log.has("local torrent file deleted:"));

    // Replaced in place by another version: the old torrent goes, the next scan adds the new.
    std::string hash2 = torrent("win10", 2);
    // Replacement takes two passes: this one only drops the record with the old hash, and the next
    // one adds the file under hash2.
    scan();
    EXPECT_TRUE(log.has("local torrent file update:win10|" + hash2 + " old:" + hash));
    EXPECT_FALSE(known("win10"));
    scan();
    EXPECT_TRUE(known("win10"));
    ASSERT_TRUE(settle());

    // A directory that is gone drops every torrent; the data stays.
    std::filesystem::rename(gold, tmp / "moved");
    // The missing directory is treated unlike the refused listing above: here the record goes.
    scan();
    EXPECT_TRUE(log.has("local torrent file deleted:" + gold + "/win10.torrent"));
    EXPECT_FALSE(known("win10"));
    EXPECT_TRUE(std::filesystem::exists(tmp / "src/win10"));
}

TEST_F(TorrentSet, TorrentFilesOverTheLimitAreRefused)
{
    pelor_test::write_file(gold + "/big.torrent", std::string(8000001, 'd'));
    std::string name = "kept", hash = "kept", comment = "kept";
    testing::internal::CaptureStderr();
    // True means failure here, and the three output strings must keep what they held. The message
    // goes to stderr, which is why that is captured rather than the log.
    EXPECT_TRUE(get_hash_info((gold + "/big.torrent").c_str(), name, hash, comment));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "file (" + gold + "/big.torrent) too big, aborting\n");
    EXPECT_EQ(name + hash + comment, "keptkeptkept");
}

TEST_F(TorrentSet, TorrentsThatNeverUploadedGoAfterAnHour)
{
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    std::string old_hash = torrent("old", 3), young_hash = torrent("young", 4);
    scan();
    ASSERT_TRUE(settle());
    pelor_test::write_file(resume_file(gold, old_hash), "r");
    pelor_test::write_file(resume_file(gold, young_hash), "r");
    // Right after the clock's second changes, so both ages hold while the clean-up runs.
    time_t start = time(nullptr);
    // If the second ticked over between setting the ages and the clean-up, young would turn from
    // 3600 to 3601 seconds old and be removed too.
    ASSERT_TRUE(pelor_test::wait_until([&] { return time(nullptr) != start; }, 5s, 1ms));
    {
        std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
        time_t now = time(nullptr);
        // The limit is exclusive: at 3601 seconds old is removed with its torrent and resume
        // files, at exactly 3600 young keeps both.
        g_fullpath_to_info[gold + "/old.torrent"].added_time = now - 3601;
        g_fullpath_to_info[gold + "/young.torrent"].added_time = now - 3600;
    }
    clear_inactive_torrent(*ses, gold);
    EXPECT_TRUE(log.has("Torrent has not uploaded: -1 seconds, consider removing"));
    EXPECT_FALSE(known("old"));
    EXPECT_FALSE(std::filesystem::exists(gold + "/old.torrent"));
    EXPECT_FALSE(std::filesystem::exists(resume_file(gold, old_hash)));
    EXPECT_TRUE(std::filesystem::exists(tmp / "src/old"));
    EXPECT_TRUE(known("young"));
    EXPECT_TRUE(std::filesystem::exists(gold + "/young.torrent"));
    EXPECT_TRUE(std::filesystem::exists(resume_file(gold, young_hash)));
}

TEST_F(TorrentSet, TheClusterMasterSeedsOnlyFromGoldStorageOrTheServiceHome)
{
    pelor_test::write_service_settings();
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    std::string home = pelor_test::service_home() + "/gold-store";
    pelor_test::write_file(home + "/inside", std::string(70000, 'i'));
    pelor_test::write_file(tmp / "outside/outside", std::string(70000, 'o'));
    // The torrent's comment carries the save path; the part after the comma must not stop inside
    // from being accepted.
    p2p_test::make_torrent(home, "inside", home + ",extra", gold);
    p2p_test::make_torrent(tmp / "outside", "outside", tmp / "outside", gold);
    // A comment naming the service home through "..": its canonical form is outside.
    std::filesystem::copy_file(tmp / "outside/outside", tmp / "outside/sneaky");
    // The text begins with the service home, so a plain prefix comparison would accept it.
    p2p_test::make_torrent(tmp / "outside", "sneaky", home + "/../../../" + tmp.path() + "/outside", gold);
    // A gold storage location of the image table.
    pelor_test::write_file(pelor_test::service_home() + "/.mavo/imagetab", "win=\"" + tmp / "store" + "\"\n");
    pelor_test::write_file(tmp / "store/stored", std::string(70000, 's'));
    p2p_test::make_torrent(tmp / "store", "stored", tmp / "store", gold);
    // A global flag, set for this one scan and reset before the checks, so that a failing check
    // can't leave it on for later tests.
    is_cm = true;
    scan();
    is_cm = false;
    EXPECT_TRUE(log.has("add_torrent:: save path: " + home));
    EXPECT_TRUE(known("inside"));
    EXPECT_TRUE(known("stored"));
    EXPECT_FALSE(known("outside"));
    EXPECT_FALSE(known("sneaky"));
    // The two refusals are outside and sneaky.
    EXPECT_EQ(log.count(PELOR_LOG_ERR, "is not under a gold storage location"), 2);
    EXPECT_TRUE(settle());
}

}  // namespace
