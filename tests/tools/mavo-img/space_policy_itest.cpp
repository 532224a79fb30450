// The image tool's disk-space operations and its short per-desktop ones on real directories:
// disk-usage over sparse raw images made by qemu-img, the list files of disk-usage-many and
// recycle-bin, apply-policy's binding file and the log page of log-to-html.
#include <gtest/gtest.h>

#include <fstream>

#include "../../image/chain_fixture.h"
#include "img_fixture.h"
#include "mavo/org.h"

namespace {

using namespace img_test;

// Runs the image tool on desktops laid out in real directories and checks the exit status, the two
// output streams and the files left on disk. The fixture prepares the user alice, a storage
// location and a started service. A test then creates its desktops, hands the trees to the service
// account with chown_tree and calls img(). Operations on many desktops read a list file, which the
// tool itself rewrites with its answers or deletes when done, so a test that needs the list again
// must write it again.
const unsigned VDI = PELOR_SFLG_SERVER;  // a desktop that is no gold image

std::string golden_path(const std::string& name) { return std::string(PELOR_TEST_DATA_DIR) + "/mavo-img/" + name; }

void expect_golden(const std::string& name, const std::string& text)
{
    // With PELOR_UPDATE_GOLDEN set the golden file is rewritten first, so the comparison below
    // passes and the new text has to be checked by eye. The temporary stream is destroyed at the
    // end of the statement, which flushes the file before it is read back.
    if (getenv("PELOR_UPDATE_GOLDEN"))
        std::ofstream(golden_path(name)) << text;
    EXPECT_EQ(text, read_file(golden_path(name))) << "golden " << name;
}

// Makes a raw file whose length is `size` while hardly any blocks are allocated, so a test can
// have gigabytes of image without using the disk.
void sparse_image(const std::string& path, const std::string& size)
{
    chain_fixture::run_ok({"/usr/bin/qemu-img", "create", "-q", "-f", "raw", path, size});
}

class Space : public Img_env {
protected:
    std::unique_ptr<MAVO::Composite_user> alice;
    const std::string loc = "/var/lib/mavo/stor";

    void SetUp() override
    {
        Img_env::SetUp();
        alice = std::make_unique<MAVO::Composite_user>("alice", false);
        start_service();
    }
    void TearDown() override
    {
        // The storage location is a fixed path shared by the tests of this class, so whatever
        // stayed here would be seen by the next one.
        std::filesystem::remove_all(loc);
        Img_env::TearDown();
    }
    // A list file the console would hand over, readable and writable by the service account.
    std::string list_file(const std::string& text)
    {
        // The path is the same on each call, so a second list in one test replaces the first.
        const std::string path = tmp / "list.txt";
        write_file(path, text);
        // The tool changes this file itself: disk-usage-many puts its answers there and
        // recycle-bin removes it.
        chown(path.c_str(), pelor_test::service_uid(), pelor_test::service_gid());
        return path;
    }
};

TEST_F(Space, DiskUsageCountsEveryImageDirectoryOnce)
{
    const std::string dir = make_desktop(*alice, "d1", VDI);
    sparse_image(dir + "/GUEST.IMG", "10G");
    sparse_image(dir + "/USER.IMG", "2G");
    write_file(dir + "/settings.local", "x=\"123456789\"\n");  // not an image: never counted
    write_file(dir + "/sub/DELTA.IMG", "");
    chown_tree(dir);
    // The operation has no use for --value, and passing it must not disturb the answer.
    Img_run r = img({"-o", "disk-usage", "-u", "alice", "-d", "d1", "--value", "ignored"});
    ASSERT_EQ(0, r.status) << r.err;
    // The file lengths are summed, not the allocated blocks: 10 GiB + 2 GiB = 12 * 1073741824 =
    // 12884901888. The empty DELTA.IMG adds 0.
    EXPECT_EQ("12884901888\n", r.out);

    // Images on a storage location: both directories count, each once.
    const std::string d2 = make_desktop(*alice, "d2", VDI, loc);
    MAVO::Session placed(*alice, "d2", false);
    // If the image directory were not separate, the two writes below would land in one place and
    // the test would prove nothing about counting both.
    ASSERT_TRUE(placed.stor_is_sep());
    // The sizes tell the outcomes apart: 1000 + 24 = 1024, while a skipped directory would give 24
    // or 1000 and one counted twice would give more than 1024.
    write_file(d2 + "/GUEST-2.IMG", std::string(1000, 'a'));
    write_file(placed.imgdir() + "/GUEST.IMG", std::string(24, 'b'));
    chown_tree(H);
    chown_tree(loc);
    r = img({"-o", "disk-usage", "-u", "alice", "-d", "d2"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("1024\n", r.out);

    // disk-usage-many: comments, format errors and bad names leave no line; answers keep the
    // input's order and carry the storage-location prefix.
    const std::string list = list_file("#c\n7 alice d1\nx alice d1\n\n8 alice\n9 alice ../d1\n10 alice " +
                                       std::string(256, 'n') + "\n11 alice d2 extra\n12 alice nosuch\n");
    r = img({"-o", "disk-usage-many", "-f", list});
    // Rejected lines are reported on stderr and do not change the exit status.
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("7,alice,d1,12884901888,\n11,alice,d2,1024," + loc + "\n12,alice,nosuch,0,\n", read_file(list));
    EXPECT_FALSE(exists(list + ".result"));
    // The count is the number of fields read: 0 when the leading number is not one, 2 when the
    // desktop is missing, and -1 for an empty line.
    for (const char* e : {"line match cnt 0 format error: x alice d1", "line match cnt -1 format error: ",
                          "line match cnt 2 format error: 8 alice", "format error, invalid name",
                          "format error, a field is longer than 255 characters"})
        EXPECT_NE(std::string::npos, r.err.find(e)) << e << "\n" << r.err;

    // The one-line answer of the simplest list.
    write_file(list, "#c\n7 alice d1\n");
    EXPECT_EQ(0, img({"-o", "disk-usage-many", "-f", list}).status);
    EXPECT_EQ("7,alice,d1,12884901888,\n", read_file(list));
    EXPECT_EQ(41, img({"-o", "disk-usage-many", "-f", tmp / "missing"}).status);
}

TEST_F(Space, RecycleBinDeletesMarkedDesktopsOnly)
{
    const std::string d1 = make_desktop(*alice, "d1", VDI, loc);
    const std::string d2 = make_desktop(*alice, "d2", VDI);
    const std::string d3 = make_desktop(*alice, "d3", VDI);
    // A running desktop whose images lie on the storage location: its last-boot file lies in
    // the home tree, outside the image directory.
    const std::string d4 = make_desktop(*alice, "d4", VDI, loc);
    write_file(d4 + "/mavo.last_boot", "0\n");
    chown_tree(H);
    set_running("alice", "d4");
    MAVO::Session placed(*alice, "d1", false);
    // The image directories are looked up before the run, because d1 will be gone afterwards.
    const std::string d1_images = placed.imgdir();
    MAVO::Session placed4(*alice, "d4", false);
    const std::string d4_images = placed4.imgdir();

    // Value 3 deletes, so d1 goes. Value 1 is in range but leaves d3 alone, 5 is out of range for
    // d2, and d4 is marked 3 but running. The last two lines fail on the value's format and on a
    // location that is not absolute.
    const std::string list = list_file("# user desktop value location\nalice d1 3 " + loc + "\nalice d2 5 " + loc +
                                       "\nalice d3 1 " + loc + "\nalice d4 3 " + loc +
                                       "\nalice d3 x " + loc + "\nalice d3 3 relative/path\n");
    Img_run r = img({"-o", "recycle-bin", "-f", list});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(exists(d1));
    EXPECT_FALSE(exists(d1_images));
    EXPECT_TRUE(exists(d2 + "/GUEST.IMG"));
    EXPECT_TRUE(exists(d3 + "/GUEST.IMG"));
    EXPECT_NE(std::string::npos, r.err.find("param --value must be in range of 0-3 -> alice d2 5 " + loc));
    EXPECT_NE(std::string::npos, r.err.find("line match cnt 2 format error: alice d3 x"));
    EXPECT_NE(std::string::npos, r.err.find("invalid storage location"));
    EXPECT_NE(std::string::npos, r.err.find("cannot operate on running desktop")) << r.err;
    EXPECT_TRUE(exists(d4 + "/settings.local"));
    EXPECT_TRUE(exists(d4_images + "/GUEST.IMG"));
    // The running desktop keeps its settings and images, yet its last-boot file is removed.
    EXPECT_FALSE(exists(d4 + "/mavo.last_boot"));
    EXPECT_FALSE(exists(list));
    // The first run deleted the list, so the same command now fails for want of its input.
    EXPECT_EQ(41, img({"-o", "recycle-bin", "-f", list}).status);
}

TEST_F(Space, ApplyPolicyBindsAndUnbindsGoldsOnly)
{
    const std::string gold = make_desktop(*alice, "g", PELOR_SFLG_GOLD);
    const std::string plain = make_desktop(*alice, "p", VDI);
    const std::string policy = "0b0c0d0e-1111-2222-3333-444455556666";
    const std::string other = "9b0c0d0e-1111-2222-3333-444455556666";
    write_file(H + "/.mavo/settings." + policy, "PELOR_SETTINGS_NAME=\"Office\"\n");
    chown_tree(H);

    // The whole tree is compared, so a refusal that still touched the desktop would show.
    const auto before = tree(plain);
    Img_run r = img({"-o", "apply-policy", "-u", "alice", "-d", "p", "--policy", policy});
    EXPECT_EQ(45, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("alice:p is not a gold image"));
    EXPECT_EQ(before, tree(plain));

    // Unbinding a gold image that has no binding file is a success, not an error.
    EXPECT_EQ(0, img({"-o", "apply-policy", "-u", "alice", "-d", "g"}).status);
    EXPECT_FALSE(exists(gold + "/settings.local.policy"));

    ASSERT_EQ(0, img({"-o", "apply-policy", "-u", "alice", "-d", "g", "--policy", policy}).status);
    EXPECT_EQ("# policy name: Office\nPELOR_POLICY=\"" + policy + "\"\n", read_file(gold + "/settings.local.policy"));
    struct stat st;
    ASSERT_EQ(0, ::stat((gold + "/settings.local.policy").c_str(), &st));
    // The mask drops the file type and keeps the permission bits, including setuid, setgid and
    // sticky.
    EXPECT_EQ(0644u, st.st_mode & 07777);
    ASSERT_EQ(0, img({"-o", "apply-policy", "-u", "alice", "-d", "g", "--policy", other}).status);
    // No settings file exists for this policy, so its name cannot be looked up, but the binding is
    // still written and replaces the earlier one.
    EXPECT_EQ("# policy name: <unknown>\nPELOR_POLICY=\"" + other + "\"\n", read_file(gold + "/settings.local.policy"));
    // Written under a scratch name and renamed: nothing else is left in the directory.
    for (auto& e : std::filesystem::directory_iterator(gold))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find("policy.")) << e.path();

    // A directory the account cannot write to: -73, and the binding in place stays whole.
    chmod(gold.c_str(), 0555);
    r = img({"-o", "apply-policy", "-u", "alice", "-d", "g", "--policy", policy});
    // Write permission comes back before the checks, since later steps must change this directory
    // again.
    chmod(gold.c_str(), 0755);
    EXPECT_EQ(73, r.status) << r.err;
    EXPECT_EQ("# policy name: <unknown>\nPELOR_POLICY=\"" + other + "\"\n", read_file(gold + "/settings.local.policy"));

    EXPECT_EQ(0, img({"-o", "apply-policy", "-u", "alice", "-d", "g", "--policy", ""}).status);
    EXPECT_FALSE(exists(gold + "/settings.local.policy"));
}

TEST_F(Space, LogToHtmlFiltersTheRuntimeLog)
{
    const std::string dir = make_desktop(*alice, "d1", VDI);
    // This run comes before pelor.txt is written; it ends with status 7 and prints no partial
    // page.
    Img_run r = img({"-o", "log-to-html", "-u", "alice", "-d", "d1", "--level", "warn"});
    EXPECT_EQ(7, r.status) << r.err;
    EXPECT_EQ("", r.out);

    // The runtime's own layout (with and without a time stamp), the 15-character layout of
    // other logs, and lines of neither shape.
    write_file(dir + "/pelor.txt",
               "Dec-17 09:32:15:0412 [812] E disk <GUEST.IMG> missing\n"
               "Dec-17 09:32:15:0413 [812] W slow & late\n"
               "Dec-17 09:32:15:0414 [812] N started\n"
               "Dec-17 09:32:15:0415 [812] I qemu args\n"
               "Dec-17 09:32:15:0416 [812] D detail\n"
               " [812] E no clock\n"
               "Dec 17 09:32:15 W syslog warning\n"
               "Dec 17 09:32:15 I syslog info\n"
               "Dec-17 09:32:15:0417 [812] raw monitor bytes\n"
               "plain line\n");
    chown_tree(dir);
    r = img({"-o", "log-to-html", "-u", "alice", "-d", "d1", "--level", "warn", "--css-path", "/c.css"});
    ASSERT_EQ(0, r.status) << r.err;
    expect_golden("log-warn.html", r.out);

    r = img({"-o", "log-to-html", "-u", "alice", "-d", "d1", "--level", "verbose"});
    // An unknown level is refused before any HTML is printed.
    EXPECT_EQ(20, r.status) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("unrecognized log level verbose"));
    r = img({"-o", "log-to-html", "-u", "alice", "-d", "d1"});
    ASSERT_EQ(0, r.status) << r.err;
    // "detail" stands in the D line alone, so finding it shows that the lowest level in the sample
    // got through.
    EXPECT_NE(std::string::npos, r.out.find("detail")) << "an empty level keeps every line";
}

}  // namespace
