// The gold checks of a running desktop: the pending merge, and the gold modification time
// against the desktop's marker, with the marker's own life across checks.
#include <sys/stat.h>
#include <unistd.h>

#include "configuration.h"
#include "gold_checks.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "sandbox.h"

using namespace Runtime;
using pelor_test::read_file;
using pelor_test::write_file;

namespace {

class GoldChecks : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"gold-checks"};
    std::string gold = tmp / "gold/mavo.gold";
    std::string marker;
    pelor_test::Log_capture logs{PELOR_LOG_DBG};

    void SetUp() override
    {
        cfg.tracked_path = gold;
        cfg.dir = tmp / "desktop";
        marker = cfg.dir.str() + "/updateAndRollback";
        ASSERT_EQ(MAVO::mkdir_p_helper(cfg.dir.str(), false, nullptr), 0);
        ASSERT_EQ(MAVO::mkdir_p_helper(tmp / "gold", false, nullptr), 0);
    }
    void metadata(const std::string& extra)
    {
        write_file(gold, "type=qcow2\nversion=3\ndetails=c-d1\n" + extra);
    }
};

TEST_F(GoldChecks, TheMarkerRemembersTheLastGoldTimeSeen)
{
    EXPECT_EQ(update_and_rollback_path(), marker);
    // No marker yet: one change, and the marker is written.
    metadata("mtime=2026-12-01-1764547200\n");
    EXPECT_TRUE(check_mavoGold_goldAndUser());
    EXPECT_EQ(read_file(marker), "MAVO_GOLD_MTIME=\"1764547200\"\n");
    struct stat st;
    ASSERT_EQ(stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(check_mavoGold_goldAndUser()) << "the next check sees no change";

    struct Case {
        const char* what;
        const char* mtime;
        bool changed;
        const char* recorded;
    };
    const Case cases[] = {
        {"only the part after the last dash counts", "other-date-1764547200", false, "1764547200"},
        {"an older gold is a change too", "1700000000", true, "1700000000"},
        {"without a dash the whole text", "abc", true, "abc"},
        {"the same whole text", "abc", false, "abc"},
        {"no mtime at all", "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        metadata(std::string("mtime=") + c.mtime + "\n");
        EXPECT_EQ(check_mavoGold_goldAndUser(), c.changed);
        EXPECT_EQ(read_file(marker), std::string("MAVO_GOLD_MTIME=\"") + c.recorded + "\"\n");
    }
}

TEST_F(GoldChecks, WithoutMetadataOrAWritableMarkerNothingChanges)
{
    EXPECT_FALSE(check_mavoGold_goldAndUser());
    EXPECT_FALSE(check_gold_merge());
    EXPECT_FALSE(MAVO::file_exists(marker));
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "file " + gold + " is not exist"), 2);

    // The marker cannot be written: no change now, the next check tries again.
    metadata("mtime=5\n");
    ASSERT_EQ(mkdir(marker.c_str(), 0755), 0);
    EXPECT_FALSE(check_mavoGold_goldAndUser());
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "update " + marker + " failed: "), 1);
    ASSERT_EQ(rmdir(marker.c_str()), 0);
    EXPECT_TRUE(check_mavoGold_goldAndUser());
}

TEST_F(GoldChecks, ALinkAtTheMarkerIsReplacedNotWrittenThrough)
{
    // The desktop's directory is the service account's: a link it plants at the marker's name
    // must not carry the write to the file it points at.
    const std::string secret = tmp / "secret";
    write_file(secret, "root only\n", 0600);
    ASSERT_EQ(symlink(secret.c_str(), marker.c_str()), 0);
    metadata("mtime=2026-12-01-1764547200\n");
    EXPECT_TRUE(check_mavoGold_goldAndUser());
    struct stat st;
    ASSERT_EQ(lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(marker), "MAVO_GOLD_MTIME=\"1764547200\"\n");
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(secret), "root only\n");
}

TEST_F(GoldChecks, AnyMergeTextIsAMergeInProgress)
{
    struct Case {
        const char* line;
        bool merging;
    };
    const Case cases[] = {
        {"merge=\" \"\n", true},
        {"merge=\"c-d1-c-d2\"\n", true},
        {"merge=\"\"\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        metadata(c.line);
        EXPECT_EQ(check_gold_merge(), c.merging);
    }
}

}  // namespace
