// The client device's desktop record: its update-state rules, the download and launch
// decisions, the shutdown countdown, the information block and the properties kept in the
// desktop's "macaddr" file. Images are small fixtures: a "mavo.gold" and empty layer files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <sstream>

#include "client_desktop.h"
#include "log_capture.h"
#include "mavo/map.h"
#include "mavo/env.h"
#include "mavo/host.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace {

// Every test works on a Desktop named "win" below a base directory of its own. The helpers put
// files into that record's directories and then have the record load them, so SetUp must have run
// before any helper is called.
class Record : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pelor_test::write_service_settings();
        pelor_set_paths();
    }
    // Safe to call again within a test: it replaces the record and moves on to the next rec-N
    // directory, so files written for the previous record are not found by the new one.
    void SetUp() override
    {
        d = Desktop();
        base = "/var/lib/mavo/rec-" + std::to_string(counter++);
        d.init("win", base);
    }

    // A qcow2 image of `layers` versions: the head in the desktop directory, the layers below
    // in the desktop's gold directory.
    void local_image(int layers, const std::string& details)
    {
        // With layers=3 the head is version 3, 100 bytes in the desktop directory, and versions 2
        // and 1 follow in the gold directory with 10 bytes each. With layers=1 the loop below
        // writes nothing.
        pelor_test::write_file(d.get_dir() + "/mavo.gold", "type=qcow2\nversion=" + std::to_string(layers) +
                                                               "\ndetails=" + details + "\n");
        pelor_test::write_file(d.get_dir() + "/" + MAVO::Disk_image::layer_name(layers), std::string(100, 'h'));
        for (int k = layers - 1; k >= 1; --k)
            pelor_test::write_file(d.get_gold_dir() + "/" + MAVO::Disk_image::layer_name(k), std::string(10, 'l'));
        // A failed ASSERT here returns from the helper only; the calling test is marked as failed
        // but runs on.
        ASSERT_EQ(d.get_local_img().from_disk(d.get_dir(), d.get_dir()), 0);
    }
    // The remote image comes from parsed text and needs no files. Its version stays 2 whatever the
    // details say, so "1-2-3" differs from the local "1-2" image by the details string alone.
    void remote_image(const std::string& details)
    {
        MAVO::Util::Map m;
        m.parse("type: qcow2\nversion: 2\ndetails: " + details + "\n");
        ASSERT_EQ(d.get_remote_img().deserialize(m), 0);
    }
    // The file has to exist before the digest is taken from it; that digest is what the "same"
    // rows of UpdateStateRules hand back as the server's.
    void settings_local(const std::string& text)
    {
        pelor_test::write_file(d.get_dir() + "/settings.local", text);
        d.has_local_config();
        d.set_settings_hash(d.get_dir() + "/settings.local");
    }

    // Shared by all tests of the suite and raised on each SetUp, which is what keeps the directory
    // names distinct.
    static inline int counter = 0;
    std::string base;
    Desktop d;
};

// The second argument of to_str selects the user's view, in which states 3 and 4 both read
// CURRENT. A value outside the named ones gives lower-case "unknown", which is distinct from the
// real state UNKNOWN.
TEST(RecordNames, BothViews)
{
    struct Case {
        int value;
        const char* plain;
        const char* user;
    } cases[] = {
        {0, "UNKNOWN", "UNKNOWN"},
        {1, "CURRENT", "CURRENT"},
        {2, "SYNC_NEEDED", "SYNC_NEEDED"},
        {3, "SETTINGS_SYNC_NEEDED", "CURRENT"},
        {4, "APP_LAYER_SYNC_NEEDED", "CURRENT"},
        {5, "UNDEPLOYED", "UNDEPLOYED"},
        {7, "unknown", "unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(to_str(Update_state_t(c.value), false), c.plain) << c.value;
        EXPECT_STREQ(to_str(Update_state_t(c.value), true), c.user) << c.value;
    }
    EXPECT_STREQ(to_str(Desktop_state_t(2)), "DELETED");
    EXPECT_STREQ(to_str(Desktop_state_t(3)), "unknown");
}

// Each case starts from a fresh record that the server lists, with a two-layer local image
// and a "settings.local", then changes one thing; `before` is the state the rule may keep.
TEST_F(Record, UpdateStateRules)
{
    struct Case {
        const char* what;
        bool connected;
        // True stands for a desktop the server no longer lists; it wins here even though the
        // images are equal.
        bool flag;
        bool local;
        bool config;
        const char* remote;
        // The local image has version 2, so a provisioned version of 2 leaves the record CURRENT
        // despite the differing details, while 3 is not present locally and leads to SYNC_NEEDED.
        int provisioned;
        const char* server_hash;  // "same": the local digest
        // Chosen so that a rule which does nothing is noticed: two of the rows ending in CURRENT
        // start from UNKNOWN and SYNC_NEEDED. SETTINGS_SYNC_NEEDED is the exception, as a matching
        // digest does not clear it.
        Update_state_t before;
        Update_state_t expect;
    } cases[] = {
        {"not connected", false, false, true, true, "1-2", 0, "", CURRENT, UNKNOWN},
        {"not listed", true, true, true, true, "1-2", 0, "", CURRENT, UNDEPLOYED},
        {"no local image", true, false, false, true, "1-2", 0, "", CURRENT, SYNC_NEEDED},
        {"no settings.local", true, false, true, false, "1-2", 0, "", CURRENT, SETTINGS_SYNC_NEEDED},
        {"equal, digest not compared", true, false, true, true, "1-2", 0, "", UNKNOWN, CURRENT},
        {"equal, same digest", true, false, true, true, "1-2", 0, "same", SYNC_NEEDED, CURRENT},
        {"equal, other digest", true, false, true, true, "1-2", 0, "ffff", CURRENT, SETTINGS_SYNC_NEEDED},
        {"settings sync kept on a match", true, false, true, true, "1-2", 0, "same", SETTINGS_SYNC_NEEDED,
         SETTINGS_SYNC_NEEDED},
        {"images differ", true, false, true, true, "1-2-3", 0, "", CURRENT, SYNC_NEEDED},
        {"differ, provisioned version here", true, false, true, true, "1-2-3", 2, "", CURRENT, CURRENT},
        {"differ, provisioned version missing", true, false, true, true, "1-2-3", 3, "", CURRENT, SYNC_NEEDED},
    };
    for (const Case& c : cases) {
        // The framework ran SetUp once already; the call per row stops image and settings files of
        // one row from deciding the next.
        SetUp();
        if (c.local)
            local_image(2, "1-2");
        if (c.config)
            settings_local("A=\"1\"\n");
        remote_image(c.remote);
        d.set_flag(c.flag);
        d.set_provisioned_version(c.provisioned);
        d.set_update_state(c.before);
        // "same" is only a marker, replaced by the record's own digest, so this must come after
        // settings_local.
        std::string hash = std::string(c.server_hash) == "same" ? d.get_settings_hash() : c.server_hash;
        d.compute_update_state(c.connected, hash);
        // Compared in the plain view, because the user's view would print SETTINGS_SYNC_NEEDED as
        // CURRENT and hide a wrong result.
        EXPECT_STREQ(to_str(d.get_update_state(), false), to_str(c.expect, false)) << c.what;
    }
}

TEST_F(Record, StateChangesAreLoggedAndADeletedRecordKeepsItsState)
{
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    d.set_update_state(SYNC_NEEDED);
    EXPECT_EQ(log.count("Desktop win changing state from UNKNOWN to SYNC_NEEDED"), 1);
    d.set_update_state(SYNC_NEEDED);
    // The pattern leaves out the state names, so a line for any transition would raise the count;
    // setting the same state again logs none.
    EXPECT_EQ(log.count("changing state from"), 1);
    d.set_state(RUNNING);
    d.set_state(DELETED);
    d.set_state(NOT_RUNNING);
    EXPECT_EQ(d.get_state(), DELETED);
    EXPECT_TRUE(log.has(PELOR_LOG_ERR, "Refusing to change state of deleted dt win"));
}

TEST_F(Record, ShouldDownloadByRound)
{
    d.set_update_state(SYNC_NEEDED);
    EXPECT_FALSE(d.should_download(1));  // nothing requested
    d.set_user_requested_p2p_update(true);
    d.set_dl_round(3);
    EXPECT_FALSE(d.should_download(3));  // handled in this round already
    EXPECT_TRUE(d.should_download(4));
    d.set_update_state(CURRENT);
    EXPECT_FALSE(d.should_download(4));
    // This state reads CURRENT to the user but still calls for a download.
    d.set_update_state(APP_LAYER_SYNC_NEEDED);
    EXPECT_TRUE(d.should_download(4));
}

TEST_F(Record, LaunchPermissionAfterTheConnectionWasLost)
{
    // An arbitrary marker value, to show whether launch_permitted writes to its output.
    int remaining = -7;
    time_t now = time(nullptr);
    EXPECT_TRUE(d.launch_permitted(true, now - 40 * 86400, remaining));
    EXPECT_EQ(remaining, -7);  // not written while connected
    EXPECT_TRUE(d.launch_permitted(false, now - 29 * 86400, remaining));
    // The limit works out at 30 days: 30 - 29 leaves one day, 86400 seconds, less the time the
    // test has taken. The lower bound allows a minute for that.
    EXPECT_GT(remaining, 86400 - 60);
    EXPECT_LE(remaining, 86400);
    // One day past the limit, the remaining time is about -86400, hence the check for zero or
    // less.
    EXPECT_FALSE(d.launch_permitted(false, now - 31 * 86400, remaining));
    EXPECT_LE(remaining, 0);
    d.set_state(RUNNING);  // a running desktop may be launched again
    EXPECT_TRUE(d.launch_permitted(false, now - 31 * 86400, remaining));
}

TEST_F(Record, ShutdownCountdown)
{
    bool refused = false, pending = false;
    d.initiate_shutdown_countdown();
    d.check_shutdown_status(refused, pending);  // not running: the watch ends
    EXPECT_EQ(d.get_abort_countdown(), -1);
    EXPECT_FALSE(refused || pending);

    d.set_state(RUNNING);
    d.initiate_shutdown_countdown();
    int pendings = 0;
    // The countdown lasts 40 checks: the first 39 must not refuse, and the 40th does. Anyone
    // changing its length has to change 40 and 39 together.
    for (int i = 1; i <= 40; ++i) {
        // Cleared on each pass so that the flags read below come from this call alone.
        refused = pending = false;
        d.check_shutdown_status(refused, pending);
        pendings += pending;
        if (i < 40) {
            ASSERT_FALSE(refused) << i;
        }
    }
    EXPECT_EQ(pendings, 39);
    EXPECT_TRUE(refused);
    d.set_state(NOT_RUNNING);
    // Once the desktop has stopped, the next check ends the watch, even after a refusal.
    d.check_shutdown_status(refused, pending);
    EXPECT_EQ(d.get_abort_countdown(), -1);
}

TEST_F(Record, MacaddrFileKeepsItsOtherKeys)
{
    std::string path = d.get_dir() + "/macaddr";
    pelor_test::write_file(path, "macaddr=\"52:54:00:aa:bb:cc\"\nmacaddr_id=\"7\"\n");
    pelor_test::Log_capture log;
    d.init("win", base);  // no "seqnum" in the file
    EXPECT_TRUE(log.has(PELOR_LOG_ERR, "seqnum not found in " + path));
    // A missing key is reported as an error, but the file stays and its other keys are still
    // loaded.
    ASSERT_TRUE(MAVO::file_exists(path));
    EXPECT_EQ(d.get_properties().at("macaddr").value(), "52:54:00:aa:bb:cc");
    EXPECT_FALSE(d.get_properties().at("seqnum").is_set());

    d.store_property("seqnum", "12");
    d.store_property("macaddr", "52:54:00:00:00:01");
    // "macaddr_id" was never stored through the record, yet it survives both stores: a store
    // rewrites one key and keeps the rest.
    EXPECT_EQ(pelor_test::read_file(path), "macaddr=\"52:54:00:00:00:01\"\nmacaddr_id=\"7\"\nseqnum=\"12\"\n");
    d.store_property("colour", "red");
    EXPECT_TRUE(log.has(PELOR_LOG_ERR, "cannot store property colour"));

    // A fresh desktop directory: the first store makes the file.
    Desktop e;
    e.init("other", base);
    // Gives the directory a file but no "macaddr", so the store below has nothing to load or
    // replace.
    pelor_test::write_file(base + "/other/keep", "");
    e.store_property("seqnum", "3");
    EXPECT_EQ(pelor_test::read_file(base + "/other/macaddr"), "seqnum=\"3\"\n");

    // The daemon runs as root in directories of the service account: a link planted at the
    // file's name is never written through, dangling or not.
    pelor_test::Temp_dir outside{"client-outside"};
    const std::string secret = outside / "secret";
    pelor_test::write_file(secret, "root only\n", 0600);
    // The first target does not exist, which makes the link dangling; the second is an existing
    // file with content and mode to preserve.
    for (const std::string& target : {outside / "new", secret}) {
        SCOPED_TRACE(target);
        Desktop f;
        f.init("third", base);
        ::unlink((base + "/third/macaddr").c_str());
        // Both passes use the directory "third", so the previous pass's "macaddr" is removed
        // first; symlink fails if the name is taken.
        pelor_test::write_file(base + "/third/keep", "");
        ASSERT_EQ(symlink(target.c_str(), (base + "/third/macaddr").c_str()), 0);
        f.store_property("seqnum", "4");
        // Opening a dangling link for creation would make its target, so the absence of "new"
        // shows the link was not followed.
        EXPECT_FALSE(MAVO::file_exists(outside / "new"));
        EXPECT_EQ(pelor_test::read_file(secret), "root only\n");
        // stat looks at the mode as well as the content, since a chmod through the link would
        // change the target without touching its text.
        struct stat st;
        ASSERT_EQ(::stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(Record, SizesAndImageCheckFollowTheLayerFiles)
{
    local_image(3, "100-10-10");
    d.update_image_info(false);
    // 100 for the head plus 10 for each of the two lower layers.
    EXPECT_EQ(d.get_guest_image_size(), 120u);
    EXPECT_TRUE(d.check_images_valid());
    ::unlink((d.get_gold_dir() + "/GUEST.IMG").c_str());
    EXPECT_FALSE(d.check_images_valid());
    d.update_image_info(false);
    // The sum runs from the head downwards: 100 + 10, then it stops at GUEST.IMG, the lowest
    // layer. A missing layer gives a partial size, not zero, so the size alone does not prove the
    // image is complete.
    EXPECT_EQ(d.get_guest_image_size(), 110u);  // the sum up to the missing layer

    std::vector<unsigned long> sizes;
    Desktop::parse_sizes("", sizes);
    EXPECT_TRUE(sizes.empty());
    // A zero between the dashes is kept as an entry, so positions still match the layers.
    Desktop::parse_sizes("5-0-17", sizes);
    EXPECT_EQ(sizes, (std::vector<unsigned long>{5, 0, 17}));
}

TEST_F(Record, InformationBlock)
{
    local_image(2, "100-10");
    settings_local("A=\"1\"\n");
    remote_image("100-10");
    pelor_test::write_file(d.get_dir() + "/USER.IMG", std::string(7, 'u'));
    pelor_test::write_file(d.get_dir() + "/macaddr", "macaddr=\"52:54:00:aa:bb:cc\"\nseqnum=\"4\"\n");
    d.init("win", base);  // reads the properties; init keeps the images
    ASSERT_EQ(d.get_local_img().from_disk(d.get_dir(), d.get_dir()), 0);
    remote_image("100-10");
    d.has_local_config();
    d.set_title("Windows");
    d.set_ostype(3);
    d.set_delete_sysimg(true);
    d.set_dl_round(2);
    d.set_provisioned_version(2);
    d.update_image_info(false);
    // The sizes and the state are computed before show is called, which then prints the record as
    // it stands.
    d.compute_update_state(true, "");
    std::ostringstream out;
    d.show(out, true, 0, true, "   p2p: seeding\n");
    std::string golden = pelor_test::read_file(std::string(PELOR_TEST_SOURCE_DIR) +
                                               "/tests/data/client-daemon/desktop-block.txt");
    // The whole block is compared, so a changed label or space in show also needs a change in the
    // data file.
    EXPECT_EQ(out.str(), golden);

    // Disconnected: the two lines of the lost connection follow the provisioned version.
    std::ostringstream off;
    time_t lost = time(nullptr) - 86400;
    d.show(off, false, lost, false, "");
    // The expected text uses the same formatting function as the production code's time helpers,
    // so the check does not depend on the time zone.
    EXPECT_NE(off.str().find("   DBG: connection lost at:         " + MAVO::Sys::time_to_str_full(lost) + "\n"),
              std::string::npos);
    // Only the label is checked, because the remaining time moves with the clock.
    EXPECT_NE(off.str().find("   DBG: launch time remaining:      "), std::string::npos);

    // An undeployed desktop without its image shows nothing.
    Desktop gone;
    gone.init("gone", base);
    gone.set_flag(true);
    // The flag alone is not the state; this call turns it into UNDEPLOYED before show is asked.
    gone.compute_update_state(true, "");
    std::ostringstream none;
    gone.show(none, true, 0, false, "");
    EXPECT_EQ(none.str(), "");
}

}  // namespace
