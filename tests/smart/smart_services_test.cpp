// The client's writing of a reply's file records, without a server: what lands on disk, and
// which records are refused before anything outside the directory is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mavo/map.h"
#include "mavo/smart_client.h"
#include "sandbox.h"

using MAVO::Smart::Client;

namespace {

// Each test runs with "work" as its current directory, because unpack_files takes no directory and
// relative record paths start from there.
class UnpackFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(getcwd(m_cwd, sizeof(m_cwd)) != nullptr, true);
        // Escapes would land beside "work", inside the test's own directory.
        ASSERT_EQ(mkdir((m_dir / "work").c_str(), 0755), 0);
        ASSERT_EQ(chdir((m_dir / "work").c_str()), 0);
    }
    // Members are destroyed after TearDown, so the process has left the temporary directory before
    // m_dir goes away.
    void TearDown() override { ASSERT_EQ(chdir(m_cwd), 0); }

    // The records of a reply text (nested "__SPLIT__0" records).
    static std::vector<MAVO::Util::Map> records(const std::string& text)
    {
        MAVO::Util::Map reply;
        reply.parse(text, '0');
        return reply.inner();
    }
    // Gives 0 when the file cannot be examined, so a missing file fails a comparison with any real
    // mode. Set-id and sticky bits are kept in the result to make a leak visible.
    static mode_t mode_of(const std::string& path)
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    pelor_test::Temp_dir m_dir{"unpack-files"};
    char m_cwd[4096];
};

TEST_F(UnpackFiles, RecordsWrittenWithTheirModesAndSizes)
{
    // With this mask a file created with 0666 ends up as 0644, the value expected below where no
    // mode applies.
    umask(022);
    // Modes are decimal: 416 is 0640, and 36333 is 0106755, a regular-file type bit and both
    // set-id bits on top of 0755. The record with an empty path is passed over without an error,
    // and those after it are still written.
    auto rs = records("changed: true\n__DATA__\n"
                      "__SPLIT__0\npath: settings.local\nmode: 416\n__DATA__\nA=1\n"
                      "__SPLIT__0\npath: \n__DATA__\nignored\n"
                      "__SPLIT__0\npath: sub/dir/run.sh\nmode: 36333\n__DATA__\n#!/bin/sh\n"
                      "__SPLIT__0\npath: sized\nsize: 3\n__DATA__\nabcdef\n"
                      "__SPLIT__0\npath: plain\nmode: 0\n__DATA__\nx\n");
    ASSERT_EQ(rs.size(), 5u);
    EXPECT_EQ(Client::unpack_files(rs), 0);
    EXPECT_EQ(pelor_test::read_file("settings.local"), "A=1\n");
    EXPECT_EQ(mode_of("settings.local"), 0600u) << "a settings file is the account's alone, whatever the sender's mode";
    EXPECT_EQ(pelor_test::read_file("sub/dir/run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of("sub/dir/run.sh"), 0755u) << "set-id and sticky bits are masked off";
    EXPECT_EQ(pelor_test::read_file("sized"), "abc");
    EXPECT_EQ(mode_of("plain"), 0644u) << "mode 0 keeps the mode of creation";
}

// Settings files hold the cluster's passwords and keys: never readable by others, also when
// the sender gives no mode, or a wide one, and when the file was there before, 0644.
TEST_F(UnpackFiles, SettingsFilesAreTheAccountsAlone)
{
    umask(022);
    pelor_test::write_file("settings.global.mc", "OLD=1\n", 0644);
    // The mode given at creation is subject to the umask, so chmod makes sure the old file really
    // starts as 0644. A creation mode has no effect on an existing file, so the 0600 expected
    // later needs an explicit change.
    ASSERT_EQ(chmod("settings.global.mc", 0644), 0);
    auto rs = records("changed: true\n__DATA__\n"
                      "__SPLIT__0\npath: settings.global.mc\n__DATA__\nPW=1\n"
                      "__SPLIT__0\npath: .mavo-local/settings.cluster\nmode: 420\n__DATA__\nKEY=2\n"
                      "__SPLIT__0\npath: mysettings.txt\n__DATA__\nx\n");
    EXPECT_EQ(Client::unpack_files(rs), 0);
    EXPECT_EQ(pelor_test::read_file("settings.global.mc"), "PW=1\n");
    EXPECT_EQ(mode_of("settings.global.mc"), 0600u);
    EXPECT_EQ(mode_of(".mavo-local/settings.cluster"), 0600u);
    // Containing "settings." is not enough: this name starts with "my" and keeps the ordinary
    // creation mode.
    EXPECT_EQ(mode_of("mysettings.txt"), 0644u);
}

TEST_F(UnpackFiles, RecordsThatWouldLeaveTheDirectoryAreRefused)
{
    ASSERT_EQ(mkdir("inner", 0755), 0);
    // The target is resolved from the link's own directory, so following it would create
    // work/outside-target, which is checked at the end.
    ASSERT_EQ(symlink("../outside-target", "inner/link"), 0);
    struct Case {
        const char* what;
        std::string path;
        // Placed among the record's header lines; when empty, the record announces no size. The
        // data is "data" and a newline, 5 bytes, far short of the 99 announced in the last case.
        std::string size_line;
    } cases[] = {
        {"absolute path", m_dir / "abs", ""},
        {"climbing", "../escaped", ""},
        {"climbing inside", "inner/../../escaped", ""},
        {"a link in place of the file", "inner/link", ""},
        {"size beyond the data", "short", "size: 99\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rs = records("__DATA__\n__SPLIT__0\npath: " + c.path + "\n" + c.size_line + "__DATA__\ndata\n" +
                          "__SPLIT__0\npath: later\n__DATA__\nlater\n");
        ASSERT_EQ(rs.size(), 2u);
        EXPECT_EQ(Client::unpack_files(rs), -1);
        // All cases share one directory, so "later" written in one of them would also fail the
        // cases after it.
        EXPECT_FALSE(pelor_test::try_read_file("later")) << "records after a refused one are not written";
    }
    // Both climbing paths, "../escaped" and "inner/../../escaped", resolve from "work" to this one
    // place.
    EXPECT_FALSE(pelor_test::try_read_file(m_dir / "escaped"));
    EXPECT_FALSE(pelor_test::try_read_file(m_dir / "abs"));
    EXPECT_FALSE(pelor_test::try_read_file(m_dir / "work/outside-target"));
    // A record whose size exceeds its data must not leave a shortened file behind either.
    EXPECT_FALSE(pelor_test::try_read_file(m_dir / "work/short"));
}

}  // namespace
