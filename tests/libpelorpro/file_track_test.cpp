// File change tracking by modification time, with and without content hashing.
#include <sys/stat.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/file_track.h"
#include "sandbox.h"

using MAVO::Util::File_tracker;
using testing::HasSubstr;

namespace {

struct Log_capture : MAVO::Log::Observer {
    Log_capture() { MAVO::log.set_observer(this); }
    ~Log_capture() override { MAVO::log.set_observer(nullptr); }
    void line(pelor_log_level_t, const char* message) override {
        std::lock_guard<std::mutex> hold(mutex);
        text += std::string(message) + "\n";
    }
    std::mutex mutex;
    std::string text;
};

void set_mtime(const std::string& path, time_t t) {
    struct utimbuf times = {t, t};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

}  // namespace

TEST(FileTracker, TouchWithoutContentChange) {
    pelor_test::Temp_dir dir;
    const std::string path = dir / "pooltab";
    pelor_test::write_file(path, "pool a\n");
    set_mtime(path, 1000000);

    struct Case {
        bool hashing;
        bool after_touch;
    } cases[] = {{false, true}, {true, false}};
    for (const Case& c : cases) {
        set_mtime(path, 1000000);
        File_tracker t(path, c.hashing);
        EXPECT_TRUE(t.has_changed()) << "never updated";
        ASSERT_EQ(t.update(), 0);
        EXPECT_FALSE(t.has_changed());
        set_mtime(path, 1000100);  // touched, same content
        EXPECT_EQ(t.has_changed(), c.after_touch) << "hashing " << c.hashing;
        EXPECT_EQ(t.has_changed(), c.after_touch) << "has_changed does not update";
        pelor_test::write_file(path, "pool b\n");
        set_mtime(path, 1000200);
        EXPECT_TRUE(t.has_changed()) << "hashing " << c.hashing;
        ASSERT_EQ(t.update(), 0);
        EXPECT_FALSE(t.has_changed());
        pelor_test::write_file(path, "pool a\n");
    }
}

TEST(FileTracker, HashAndShow) {
    pelor_test::Temp_dir dir;
    const std::string path = dir / "settings";
    pelor_test::write_file(path, "abc");
    File_tracker t(path, true);
    ASSERT_EQ(t.update(), 0);
    EXPECT_EQ(t.hash(), "a9993e364706816aba3e25717850c26c9cd0d89d");  // sha1("abc")
    std::ostringstream out;
    t.show(out);
    EXPECT_THAT(out.str(), testing::StartsWith(path + ", ts: "));
    EXPECT_THAT(out.str(), testing::EndsWith(", hash: a9993e364706816aba3e25717850c26c9cd0d89d\n"));

    File_tracker plain(path, false);
    std::ostringstream out2;
    plain.show(out2);
    EXPECT_EQ(out2.str().find("hash"), std::string::npos);
}

TEST(FileTracker, EmptyFileWithHashingLooksUnchanged) {
    pelor_test::Temp_dir dir;
    const std::string path = dir / "empty";
    pelor_test::write_file(path, "");
    File_tracker t(path, true);
    EXPECT_FALSE(t.has_changed()) << "the empty file's digest equals the initial empty hash";
}

TEST(FileTracker, MissingFile) {
    pelor_test::Temp_dir dir;
    const std::string path = dir / "gone";
    pelor_test::write_file(path, "x");
    File_tracker t(path, true);
    ASSERT_EQ(t.update(), 0);
    const time_t recorded = t.mtime();
    const std::string hash = t.hash();
    ASSERT_EQ(unlink(path.c_str()), 0);

    Log_capture logs;
    EXPECT_FALSE(t.exists());
    EXPECT_FALSE(t.has_changed());
    EXPECT_EQ(t.update(), 0);
    EXPECT_THAT(logs.text, HasSubstr("stat " + path + " failed: No such file or directory"));
    EXPECT_EQ(t.mtime(), recorded);
    EXPECT_EQ(t.hash(), hash);
}

TEST(FileTracker, ChangesWithinTheSameSecondAreNotSeen) {
    pelor_test::Temp_dir dir;
    const std::string path = dir / "t";
    pelor_test::write_file(path, "one");
    set_mtime(path, 2000000);
    File_tracker t(path, false);
    ASSERT_EQ(t.update(), 0);
    pelor_test::write_file(path, "two");
    set_mtime(path, 2000000);
    EXPECT_FALSE(t.has_changed());
}
