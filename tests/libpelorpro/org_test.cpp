// Organisation suffixes, the image table, the cache directory, assembly_path and the file
// system's clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/org.h"
#include "mavo/vuser.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

class Node_settings : public ::testing::Environment {
public:
    void SetUp() override {
        pelor_test::write_service_settings();
        // Decide the separation mode once, so that each test can set it explicitly.
        MAVO::mc_user.initialize();
    }
};
const auto* const node_settings = ::testing::AddGlobalTestEnvironment(new Node_settings);

using pelor_test::Log_capture;

class Org_test : public ::testing::Test {
protected:
    void SetUp() override { MAVO::Env::set_multi_tenant_separation(true); }
    void TearDown() override {
        MAVO::Env::set_multi_tenant_separation(true);
        unsetenv("MAVO_CACHEIO_DIR");
    }
};

TEST_F(Org_test, SeparateOrg) {
    struct Case {
        bool separation;
        std::string name, user, org;
    } cases[] = {
        {true, "alice", "alice", "org-0"},
        {false, "alice", "alice", ""},
        {true, "alice#org7", "alice", "org7"},
        {true, "alice#org7/desk1", "alice", "org7"},
        {false, "alice#org7/desk1", "alice", "org7"},
        {true, "bob@corp#org-0", "bob@corp", "org-0"},
        {true, "alice/desk1", "alice/desk1", "org-0"},
        {true, "alice#", "alice", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.separation ? " (separation on)" : " (separation off)"));
        MAVO::Env::set_multi_tenant_separation(c.separation);
        std::string user = "stale";
        std::string org = "stale";
        MAVO::Util::separate_org(c.name, user, org);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(org, c.org);
        EXPECT_EQ(MAVO::Util::get_org(c.name), c.org);
    }
}

TEST_F(Org_test, SuffixEditing) {
    struct Case {
        std::string name, trimmed, trimmed_pool;
        std::string::size_type hash;
    } trims[] = {
        {"alice#org-0", "alice", "alice", 5},
        {"alice#org-0/desk1", "alice/desk1", "alice/desk1", 5},
        {"alice#org7/desk1", "alice#org7/desk1", "alice#org7/desk1", 5},
        {"alice", "alice", "alice", std::string::npos},
        {"alice#org-01", "alice#org-01", "alice#org-01", 5},
        {"pool-mgr#org7", "pool-mgr#org7", "pool-mgr", 8},
        {"pool-mgr#org-0", "pool-mgr", "pool-mgr", 8},
        {"pool-mgr", "pool-mgr", "pool-mgr", std::string::npos},
        {"pool-mgrx#org7", "pool-mgrx#org7", "pool-mgrx#org7", 9},
    };
    for (const auto& c : trims) {
        SCOPED_TRACE(c.name);
        std::string in_place = c.name;
        EXPECT_EQ(MAVO::Util::trim_org0(in_place), c.hash);
        EXPECT_EQ(in_place, c.trimmed);
        EXPECT_EQ(MAVO::Util::trimmed_org0(c.name), c.trimmed);
        EXPECT_EQ(MAVO::Util::trimmed_org0_and_pool_mgr(c.name), c.trimmed_pool);
    }

    struct Add {
        std::string name, org, added;
    } adds[] = {
        {"gold1", "org7", "gold1#org7"},
        {"gold1", "org-0", "gold1"},
        {"gold1#org3", "org7", "gold1#org3"},
        {"alice/desk1", "org7", "alice#org7/desk1"},
    };
    for (const auto& c : adds) {
        EXPECT_EQ(MAVO::Util::additional_org(c.name, c.org), c.added) << c.name;
    }

    struct Replace {
        std::string name, org, replaced;
    } replaces[] = {
        {"alice#org3", "org7", "alice#org7"},
        {"alice#org3/desk1", "org7", "alice#org7"},
        {"alice#org3/desk1", "org-0", "alice"},
        {"alice", "org7", "alice#org7"},
        {"alice/desk1", "org7", "alice#org7"},
    };
    for (const auto& c : replaces) {
        std::string name = c.name;
        MAVO::Util::replace_org(name, c.org);
        EXPECT_EQ(name, c.replaced) << c.name;
    }
}

TEST_F(Org_test, CacheioDir) {
    EXPECT_EQ(MAVO::Util::cacheio_dir(0), "/var/lib/mavo/cacheio");
    EXPECT_EQ(MAVO::Util::cacheio_dir(-1), "/var/lib/mavo/cacheio");
    EXPECT_EQ(MAVO::Util::cacheio_dir(2), "/var/lib/mavo/cacheio.2");
    setenv("MAVO_CACHEIO_DIR", "/srv/cache", 1);
    EXPECT_EQ(MAVO::Util::cacheio_dir(3), "/srv/cache.3");
    EXPECT_EQ(MAVO::Util::to_str(-42), "-42");
}

class Imagetab_test : public Org_test {
protected:
    pelor_test::Temp_dir dir{"imagetab"};
    void write_table(const std::string& text) { pelor_test::write_file(dir / "imagetab", text); }
};

TEST_F(Imagetab_test, GoldStorageLocation) {
    write_table(
        "# comment line\n"
        "win10=\"/storage/a\"\n"
        "win10=\"/storage/second\"\n"
        "win10#org7=\"/storage/b\"\n"
        "empty=\"\"\n");
    std::string d = dir.path();
    Log_capture cap;
    struct Case {
        std::string gold, location;
    } cases[] = {
        {"win10", "/storage/a"},  // the first line counts
        {"win10#org-0", "/storage/a"},
        {"win10#org7", "/storage/b"},
        {"missing", ""},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MAVO::Util::gold_storage_location(c.gold, d), c.location) << c.gold;
    }
    EXPECT_TRUE(cap.has(PELOR_LOG_WARN, "Storage location of missing is not set in file " + dir / "imagetab" +
                                            ", normal when operation is clone"));
    EXPECT_EQ(d, dir.path());

    EXPECT_EQ(MAVO::Util::gold_storage_location_by_org("win10", "org7", d), "/storage/b");
    EXPECT_EQ(MAVO::Util::gold_storage_location_by_org("win10", "org-0", d), "/storage/a");
    EXPECT_EQ(MAVO::Util::gold_storage_location_by_org("win10", "org9", d), "");
    EXPECT_TRUE(cap.has(PELOR_LOG_WARN, "Storage location of win10 and org9 is not set in file "));
}

TEST_F(Imagetab_test, MissingTableAndDefaultDirectory) {
    std::string d = dir / "nowhere";
    Log_capture cap;
    EXPECT_EQ(MAVO::Util::gold_storage_location("win10", d), "");
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "File " + dir / "nowhere/imagetab" + " is not exist"));

    // An empty directory is the service home's settings directory, handed back to the caller.
    pelor_test::write_file(pelor_test::service_home() + "/.mavo/imagetab", "gold9=\"/storage/home\"\n");
    std::string empty;
    EXPECT_EQ(MAVO::Util::gold_storage_location("gold9", empty), "/storage/home");
    EXPECT_EQ(empty, pelor_test::service_home() + "/.mavo");
    std::vector<std::string> all;
    empty.clear();
    MAVO::Util::all_gold_storage_location(all, empty);
    EXPECT_EQ(all, std::vector<std::string>{"/storage/home"});
    ::unlink((pelor_test::service_home() + "/.mavo/imagetab").c_str());

    all = {"stale"};
    d = dir / "nowhere";
    MAVO::Util::all_gold_storage_location(all, d);
    EXPECT_TRUE(all.empty());
}

// The table is asked once per desktop loaded or listed: each answer is the table as it is at
// that moment, whether it changed, went away or came back.
TEST_F(Imagetab_test, EveryAnswerFollowsTheTableAsItIsNow) {
    const std::string table = dir / "imagetab";
    std::string d = dir.path();
    write_table("g1=\"/storage/a\"\n");
    const timespec ago{::time(nullptr) - 10, 0};
    const timespec times[2] = {ago, ago};
    ASSERT_EQ(::utimensat(AT_FDCWD, table.c_str(), times, 0), 0);
    EXPECT_EQ(MAVO::Util::gold_storage_location("g1", d), "/storage/a");
    EXPECT_EQ(MAVO::Util::gold_storage_location("g1", d), "/storage/a");
    write_table("g1=\"/storage/b\"\n");  // same size
    EXPECT_EQ(MAVO::Util::gold_storage_location("g1", d), "/storage/b");
    write_table("g1=\"/storage/c\"\n");  // at once: the stamp may be the same
    EXPECT_EQ(MAVO::Util::gold_storage_location("g1", d), "/storage/c");

    ::unlink(table.c_str());
    Log_capture cap;
    EXPECT_EQ(MAVO::Util::gold_storage_location("g1", d), "");
    EXPECT_EQ(MAVO::Util::gold_storage_location("g1", d), "");
    EXPECT_EQ(cap.count(PELOR_LOG_ERR, "File " + table + " is not exist"), 2);
    write_table("g1=\"/storage/d\"\n");
    EXPECT_EQ(MAVO::Util::gold_storage_location("g1", d), "/storage/d");
}

TEST_F(Imagetab_test, AllGoldStorageLocations) {
    write_table(
        "g1=\"/storage/a\"\n"
        "# g0=\"/storage/commented\"\n"
        "\n"
        "g2=\"/storage/b\"\n"
        "g3=/storage/unquoted\n"
        "g4=\"/storage/a\"\n"
        "g5#org7=\"/storage/c\"\n");
    std::string d = dir.path();
    std::vector<std::string> all = {"stale"};
    MAVO::Util::all_gold_storage_location(all, d);
    EXPECT_EQ(all, (std::vector<std::string>{"/storage/a", "/storage/b", "/storage/c"}));

    // Reading stops after an over-long line.
    write_table("g1=\"/storage/a\"\n" + std::string(20000, 'x') + "\ng2=\"/storage/after\"\n");
    MAVO::Util::all_gold_storage_location(all, d);
    EXPECT_EQ(all, std::vector<std::string>{"/storage/a"});
}

TEST_F(Org_test, AssemblyPathCreatesOnlyWhenNotRoot) {
    pelor_test::Temp_dir dir("assembly");
    ::chmod(dir.path().c_str(), 0777);
    EXPECT_EQ(MAVO::Util::assembly_path(dir.path(), ""), dir.path());
    EXPECT_EQ(MAVO::Util::assembly_path(dir.path(), "a/b"), dir / "a/b");
    struct stat st;
    EXPECT_NE(::stat((dir / "a").c_str(), &st), 0);  // root never creates here

    int status = pelor_test::run_in_child([&] {
        if (MAVO::mc_user.runas() != 0) {
            return 98;
        }
        return MAVO::Util::assembly_path(dir.path(), "x/y") == dir / "x/y" ? 0 : 97;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(::stat((dir / "x/y").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, pelor_test::service_uid());
}

TEST_F(Org_test, FileSystemTime) {
    pelor_test::Temp_dir dir("fstime");
    time_t before = time(nullptr);
    time_t t = MAVO::get_fs_time(dir.path());
    time_t after = time(nullptr);
    EXPECT_GE(t, before - 1);
    EXPECT_LE(t, after + 1);
    // The marker is gone.
    EXPECT_EQ(::rmdir(dir.path().c_str()), 0);
    ::mkdir(dir.path().c_str(), 0755);

    // A marker of this process left behind with an old time: touched, so the time is now's,
    // and removed.
    {
        const char* uuid = MAVO::env->get("MAVO_SERVER_UUID");
        const std::string stale = dir / (".mavo.time." + std::string(uuid ? uuid : "") + "." + std::to_string(getpid()));
        FILE* f = fopen(stale.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        const struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old_times, 0), 0);
        before = time(nullptr);
        t = MAVO::get_fs_time(dir.path());
        EXPECT_GE(t, before - 1);
        EXPECT_LE(t, time(nullptr) + 1);
        EXPECT_NE(::access(stale.c_str(), F_OK), 0);
    }

    // A directory the process cannot write: the local clock, with a warning.
    int status = pelor_test::run_in_child([&] {
        if (MAVO::mc_user.runas() != 0) {
            return 98;
        }
        Log_capture cap;
        time_t fallback = MAVO::get_fs_time(dir.path());
        if (fallback <= 0) {
            return 97;
        }
        return cap.has(PELOR_LOG_WARN, ": will use time(0) instead of file system time") ? 0 : 96;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
