// Import of a desktop directory placed from outside, and the publishing operations: publish,
// revert with the cluster master's abort of the running session, commit-merge's question to
// the cluster master, the settings dumps of properties and the screenshot copy.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>

#include "../../image/chain_fixture.h"
#include "img_fixture.h"

namespace {

using namespace img_test;

// Two fixtures built on Img_env run the image tool as a child process through img() and judge it
// by exit status, both output streams, the files left in the desktop directory and the messages
// the node service recorded. Import starts each test from a ready desktop d1, while the Publishing
// tests build their own golds and desktops. Files the tests write have to be handed to the service
// account before the tool runs, so chown_tree follows the writes. Checks on recorded messages or
// log lines poll with wait_until before exact counts are trusted.
std::string golden_path(const std::string& name) { return std::string(PELOR_TEST_DATA_DIR) + "/mavo-img/" + name; }

// With PELOR_UPDATE_GOLDEN set, the file is rewritten first and then compared with itself. The
// temporary ofstream is destroyed, and so flushed, at the end of its statement, before read_file
// opens the file. This function and golden_path hide the img_fixture.h functions of the same
// names, because the using directive makes those visible only at global scope.
void expect_golden(const std::string& name, const std::string& text)
{
    if (getenv("PELOR_UPDATE_GOLDEN"))
        std::ofstream(golden_path(name)) << text;
    EXPECT_EQ(text, read_file(golden_path(name))) << "golden " << name;
}

const std::string NEW_UUID = "11111111-2222-3333-4444-555555555555";
const std::string POLICY = "0b0c0d0e-1111-2222-3333-444455556666";

class Import : public Img_env {
protected:
    std::unique_ptr<MAVO::Composite_user> alice;
    std::string dir;
    // The expected text in ReducesTheSettingsAndReports depends on these lines: the comment, the
    // version, the title, the bare colon and the RAM size survive an import, while the policy, the
    // old uuid and PELOR_LOCAL_ONLY are dropped.
    const std::string settings = "# copied from node 7\nPELOR_INST_VERSION=\"6.30\"\nPELOR_TITLE=\"Lab\"\n"
                                 "PELOR_POLICY=\"old-policy\"\nMAVO_SESSION_UUID=\"old-uuid\"\nPELOR_LOCAL_ONLY=1\n"
                                 ":\nPELOR_RAM_SIZE=\"4096\"\n";

    void SetUp() override
    {
        Img_env::SetUp();
        alice = std::make_unique<MAVO::Composite_user>("alice", false);
        start_service();
        dir = make_desktop(*alice, "d1", PELOR_SFLG_GOLD | PELOR_SFLG_PUBLISHED);
        // make_desktop leaves the plain text "guest" in GUEST.IMG; this puts a real qcow2 image in
        // its place.
        chain_fixture::run_ok({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", dir + "/GUEST.IMG", "3G"});
        write_file(dir + "/settings.local", settings);
        write_file(dir + "/mavo.gold.gpu", "is_gpu=1\ngpu_model=\"A2\"\nvendor_note=x\n");
        write_file(H + "/.mavo/settings." + POLICY, "PELOR_SETTINGS_NAME=\"Office\"\n");
        // This has to come after the writes above: make_desktop changed owners before they
        // happened, and an import refuses a directory holding a file of another owner with 87.
        chown_tree(H);
    }
    std::vector<std::string> import_args(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"-o", "import", "-u", "alice", "-d", "d1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

TEST_F(Import, ReducesTheSettingsAndReports)
{
    Img_run r = img(import_args({"--value", NEW_UUID, "--policy", POLICY}));
    ASSERT_EQ(0, r.status) << r.err;
    expect_golden("import-report.txt", r.out);
    // The new uuid is appended as the last line instead of taking the place of the old one, and
    // the policy given on the command line goes to settings.local.policy, not into this file.
    EXPECT_EQ("# copied from node 7\nPELOR_INST_VERSION=\"6.30\"\nPELOR_TITLE=\"Lab\"\n:\nPELOR_RAM_SIZE=\"4096\"\n"
              "MAVO_SESSION_UUID=\"" + NEW_UUID + "\"\n",
              read_file(dir + "/settings.local"));
    EXPECT_EQ(settings, read_file(dir + "/settings.local.pre_import"));
    EXPECT_NE(std::string::npos, read_file(dir + "/settings.local.policy").find("PELOR_POLICY=\"" + POLICY + "\""));
    MAVO::Session d1(*alice, "d1", false);
    ASSERT_TRUE(d1.exists());
    EXPECT_FALSE(d1.is_published());
    EXPECT_TRUE(d1.is_gold());

    // Again without a uuid: the desktop is left without one; the saved copy is replaced.
    const std::string first = read_file(dir + "/settings.local");
    r = img(import_args());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string::npos, read_file(dir + "/settings.local").find("MAVO_SESSION_UUID"));
    // The saved copy holds the input of the latest import, here the already reduced settings, and
    // not the text SetUp wrote.
    EXPECT_EQ(first, read_file(dir + "/settings.local.pre_import"));
    for (auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_NE(0u, e.path().filename().string().rfind("img.", 0)) << "scratch left: " << e.path();
}

TEST_F(Import, RefusalsLeaveTheDirectoryAlone)
{
    // 6.29 is refused where the 6.30 of the other tests passes. The third case has an accepted
    // version, so its 22 comes from the missing line end alone.
    struct Case {
        const char* what;
        std::string settings;
        int status;
    } const cases[] = {
        {"no installation version", "PELOR_TITLE=\"Lab\"\n", 87},
        {"6.29", "PELOR_INST_VERSION=\"6.29\"\n", 87},
        {"a last line without its line end", "PELOR_INST_VERSION=\"6.30\"\nPELOR_TITLE=\"Lab\"", 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir + "/settings.local", c.settings);
        chown_tree(dir);
        // The snapshot holds file contents as well as paths, so comparing it later catches a
        // changed settings file and also a leftover backup or scratch file.
        const auto before = tree(dir);
        Img_run r = img(import_args({"--value", NEW_UUID}));
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_EQ(before, tree(dir));
    }
    write_file(dir + "/settings.local", settings);
    write_file(dir + "/foreign.txt", "x");
    chown_tree(dir);
    // Has to follow chown_tree, which would otherwise give this file to the service account too.
    chown((dir + "/foreign.txt").c_str(), 0, 0);
    const auto before = tree(dir);
    Img_run r = img(import_args({"--value", NEW_UUID}));
    EXPECT_EQ(87, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(dir + "/foreign.txt is owned by 0, not by "));
    EXPECT_EQ(before, tree(dir));
    std::filesystem::remove(dir + "/foreign.txt");
    // With the foreign file gone the directory could be imported again, so 20 is the answer to the
    // malformed uuid.
    EXPECT_EQ(20, img(import_args({"--value", "not-a-uuid"})).status);
    // The snapshot still counted foreign.txt, hence one entry fewer now.
    EXPECT_EQ(before.size() - 1, tree(dir).size());
}

// The settings file never goes missing, even when the new one cannot be moved into place (here
// the old file is a mount point, which rename cannot replace).
TEST_F(Import, SettingsStayWhenTheFinalRenameFails)
{
    const std::string outside = tmp / "mounted-settings";
    write_file(outside, settings);
    // Through the bind mount the tool sees the owner of this outer file. Left to root, it would be
    // refused with 87 for its owner and the rename would never be reached.
    chown(outside.c_str(), pelor_test::service_uid(), pelor_test::service_gid());
    ASSERT_EQ(0, mount(outside.c_str(), (dir + "/settings.local").c_str(), nullptr, MS_BIND, nullptr)) << strerror(errno);
    Img_run r = img(import_args({"--value", NEW_UUID}));
    // Unmounting comes before the checks, so that settings.local below is the desktop's own file
    // again and TearDown can delete the directory; a mount point cannot be removed.
    umount((dir + "/settings.local").c_str());
    EXPECT_EQ(85, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("rename " + dir + "/img.")) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ(settings, read_file(dir + "/settings.local"));
    EXPECT_EQ(settings, read_file(dir + "/settings.local.pre_import"));
    MAVO::Session d1(*alice, "d1", false);
    ASSERT_TRUE(d1.exists());
    EXPECT_TRUE(d1.is_published()) << "nothing after the failed step ran";
}

class Publishing : public Img_env {
protected:
    std::unique_ptr<MAVO::Composite_user> alice;
    void SetUp() override
    {
        Img_env::SetUp();
        alice = std::make_unique<MAVO::Composite_user>("alice", false);
        start_service();
    }
    // Matches "-cmd" anywhere in the record's name, so a command that is only the beginning of a
    // longer one counts too; recorded_text is stricter and wants "-cmd.txt".
    int count_recorded(const std::string& cmd) const
    {
        int n = 0;
        for (const auto& name : recorded())
            n += name.find("-" + cmd) != std::string::npos;
        return n;
    }
};

TEST_F(Publishing, PublishRevertAndCommitMerge)
{
    write_file(H + "/.mavo/imagetab", "g1=\"" + H + "\"\n");
    const std::string g1 = H + "/mavo-orgs/org-0/gold/g1";
    std::filesystem::create_directories(g1);
    chain_fixture::make_gold(g1, 1);
    MAVO::Session gold(MAVO::Mc_user::get(), "g1", false);
    ASSERT_EQ(0, gold.update_gold_flags(PELOR_SFLG_GOLD, ""));
    chown_tree(H);
    const std::string S = svc_name;

    Img_run r = img({"-o", "publish", "-d", "g1"});
    ASSERT_EQ(0, r.status) << r.err;
    // A new Session is built after the run, so the flags checked are those the tool left on disk
    // and not those `gold` was given earlier.
    MAVO::Session after(MAVO::Mc_user::get(), "g1", false);
    ASSERT_TRUE(after.exists());
    EXPECT_TRUE(after.is_published());
    EXPECT_TRUE(pelor_test::wait_until([&] { return count_recorded("report_gold_images") == 1; }));
    r = img({"-o", "publish", "-d", "g1"});
    EXPECT_EQ(49, r.status) << r.err;
    set_running(S, "g1");
    // g1 is both published and running here. The result is 43 and not the 49 seen just above, so
    // the running check comes before the published one.
    EXPECT_EQ(43, img({"-o", "publish", "-d", "g1"}).status);
    std::filesystem::remove(tmp / ("sessions/" + S + "-g1"));

    // commit-merge asks the cluster master first; a refusal leaves the gold as it is.
    EXPECT_EQ(20, img({"-o", "commit-merge", "-d", "g1"}).status);
    // Listing g1 here makes the cluster master treat it as busy, which yields the refusal with
    // 131.
    write_file(tmp / "cm/rud_ops", "g1\n");
    const auto before = tree(g1);
    r = img({"-o", "commit-merge", "-d", "g1", "--value", "3"});
    EXPECT_EQ(131, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("g1 could not checkin while RUD is operating"));
    EXPECT_EQ(before, tree(g1));
    EXPECT_EQ(1, count_recorded("report_gold_images")) << "only the successful publish reported";

    // revert: the per-run layer goes and the cluster master aborts the running session, once.
    const std::string d1 = make_desktop(*alice, "d1", PELOR_SFLG_SERVER);
    write_file(d1 + "/DELTA.IMG", "delta");
    chown_tree(d1);
    set_running("alice", "d1");
    r = img({"-o", "revert", "-u", "alice", "-d", "d1"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(exists(d1 + "/DELTA.IMG"));
    EXPECT_TRUE(exists(d1 + "/GUEST.IMG"));
    ASSERT_TRUE(pelor_test::wait_until([&] { return count_recorded("session_terminate") == 1; }));
    EXPECT_EQ("mavo_route: cm\nmavo_cmd: revert_desktop\nusername:alice\ndesktop:d1\n",
              recorded_text("revert_desktop"));
    for (const auto& n : recorded()) {
        if (n.find("session_terminate") != std::string::npos) {
            EXPECT_NE(std::string::npos, read_file(tmp / ("record/" + n)).find("operation: abort\ntimeout: 0\n"));
        }
    }
    // The per-run layer is already gone, so this revert succeeds without asking the cluster
    // master: the count stays at 1 although alice's session file still exists.
    r = img({"-o", "revert", "-u", "alice", "-d", "d1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(1, count_recorded("revert_desktop"));

    // A desktop that does not run: the cluster master only warns.
    write_file(d1 + "/DELTA.IMG", "delta");
    chown_tree(d1);
    std::filesystem::remove(tmp / "sessions/alice-d1");
    EXPECT_EQ(0, img({"-o", "revert", "-u", "alice", "-d", "d1"}).status);
    // Waiting for the warning first gives the next check its meaning: the request has been handled
    // by then, and still no second abort was recorded.
    EXPECT_TRUE(pelor_test::wait_until([&] { return svc->log_has("can not revert  alice:d1: session is not running"); }));
    EXPECT_EQ(1, count_recorded("session_terminate"));
}

TEST_F(Publishing, PropertiesAndScreenshot)
{
    Img_run r = img({"-o", "properties", "-u", "daemon"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("PELOR_MC_USER=\"" + svc_name + "\"")) << r.out;
    EXPECT_EQ(0, img({"-o", "properties"}).status);

    const std::string d1 = make_desktop(*alice, "d1", PELOR_SFLG_SERVER);
    // Secrets are placed in both the policy file and settings.local, so the dump below has to mask
    // values from either layer.
    write_file(H + "/.mavo/settings." + POLICY,
               "PELOR_SETTINGS_NAME=\"Office\"\nPELOR_ADMIN_PASSWD=\"s3cret\"\nPELOR_VNC_PASSWORD=\"pw2\"\n");
    write_file(d1 + "/settings.local", "PELOR_TITLE=\"t\"\nMAVO_SHARE_SECRET=\"k3y\"\n");
    ASSERT_EQ(0, pelor_assign_policy(d1, POLICY));
    chown_tree(H);
    r = img({"-o", "properties", "-u", "alice", "-d", "d1"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("PELOR_TITLE=\"t\"")) << r.out;
    for (const char* hidden : {"PELOR_ADMIN_PASSWD=\"<hidden>\"", "PELOR_VNC_PASSWORD=\"<hidden>\"",
                               "MAVO_SHARE_SECRET=\"<hidden>\""})
        EXPECT_NE(std::string::npos, r.out.find(hidden)) << hidden << "\n" << r.out;
    for (const char* secret : {"s3cret", "pw2", "k3y"})
        EXPECT_EQ(std::string::npos, r.out.find(secret)) << secret;
    // Masking belongs to the full dump only; asking for a single property by name prints its plain
    // value.
    r = img({"-o", "property", "-u", "alice", "-d", "d1", "--property", "PELOR_ADMIN_PASSWD"});
    EXPECT_EQ("s3cret\n", r.out) << r.err;
    // Unlike "daemon" above, an ordinary user needs a desktop: without -d the call ends with 20,
    // and with an unknown desktop it ends with 41.
    EXPECT_EQ(20, img({"-o", "properties", "-u", "alice"}).status);
    EXPECT_EQ(41, img({"-o", "properties", "-u", "alice", "-d", "nosuch"}).status);

    r = img({"-o", "screenshot", "-u", "alice", "-d", "d1"});
    EXPECT_EQ(7, r.status) << r.err;
    EXPECT_EQ("", r.out);
    std::string jpeg("\xff\xd8\xff\xe0", 4);
    // The picture comes to 70004 bytes, more than the 65536 img() reads at once, so it must arrive
    // in several pieces. As 7 is odd, i * 7 runs through all 256 byte values, zero and line ends
    // included, which would expose any handling of the data as text.
    for (int i = 0; i < 70000; ++i)
        jpeg.push_back(static_cast<char>(i * 7));
    write_file(d1 + "/screenshot.jpg", jpeg);
    chown_tree(d1);
    r = img({"-o", "screenshot", "-u", "alice", "-d", "d1"});
    ASSERT_EQ(0, r.status) << r.err;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not the binary data.
    EXPECT_TRUE(r.out == jpeg) << r.out.size() << " bytes";
    EXPECT_EQ(41, img({"-o", "screenshot", "-u", "alice", "-d", "nosuch"}).status);
}

}  // namespace
