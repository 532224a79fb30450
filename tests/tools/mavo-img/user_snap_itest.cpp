// User images and snapshots on real qcow2 and LUKS images made with qemu-img and qemu-io: the
// template choice, plain and encrypted user images, the snapshot listings and operations of
// desktops and server VMs, and where the key must never appear.
#include <gtest/gtest.h>

#include "../../image/chain_fixture.h"
#include "img_fixture.h"
#include "mavo/aes.h"
#include "user_image.h"

namespace {

using namespace img_test;
using chain_fixture::run_ok;

// Drives the image tool against real qcow2 and LUKS images and checks the result with qemu-img and
// qemu-io directly, not by the tool's word alone. The desktop's binding file names one policy, and
// tests steer the tool by rewriting that policy's settings. A recording qemu-img notes the tool's
// calls in a log, and a private temporary directory reveals key files left behind. The server VM
// tests build on the same fixture, adding a second desktop whose settings name its disks and
// reading task results from the service's events.
const std::string POLICY = "0a0b0c0d-1111-2222-3333-444444444444";
const std::string PASSWORD = "s3cret-Pw!";

// Returns the tool's output and drops its exit status, so a failed call shows up as text that
// lacks what the caller looks for.
std::string qemu_img(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/bin/qemu-img"};
    argv.insert(argv.end(), args.begin(), args.end());
    return image_test::run_tool(argv).out;
}

void make_qcow2(const std::string& path, const std::string& size = "8M")
{
    run_ok({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", path, size});
}

void snap(const std::string& path, const std::string& tag)
{
    run_ok({"/usr/bin/qemu-img", "snapshot", "-c", tag, path});
}

// Reads the first 4 KiB of an encrypted image with `password`; qemu-io's exit status.
int read_encrypted(const std::string& path, const std::string& password)
{
    // The password travels in a secret object named k, which encrypt.key-secret refers to. The
    // read checks for zeros, so a success means both that the key opened the image and that its
    // first 4 KiB hold the expected data.
    return image_test::run_tool({"/usr/bin/qemu-io", "--object", "secret,id=k,data=" + password, "--image-opts",
                                 "driver=qcow2,file.filename=" + path + ",encrypt.key-secret=k", "-c",
                                 "read -P 0 0 4k"})
        .status;
}

// Gives the encoded form of a secret, so that tests can look for it in logs beside the plain one.
std::string base64(const std::string& s)
{
    std::string out;
    MAVO::Util::Base64::encode(s.data(), static_cast<int>(s.size()), out);
    return out;
}


// Pins the rounding: 5000 goes down to 4096, an exact 2048 stays, 0 and 100 rise to 1024, and
// 70000 is capped at 32768. Family 5 takes the HOME name in place of USER, except at size -1,
// where both families get USER.512.
TEST(UserImageTemplate, ChoiceBySizeAndFamily)
{
    struct Case {
        int max_size;
        uint32_t ostype;
        const char* name;
    } cases[] = {
        {5000, 1, "USER.4096"}, {5000, 5, "HOME.4096"}, {100, 1, "USER.1024"},  {70000, 1, "USER.32768"},
        {2048, 1, "USER.2048"}, {-1, 1, "USER.512"},    {-1, 5, "USER.512"},    {0, 1, "USER.1024"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, user_image_template_name(c.max_size, c.ostype)) << c.max_size << " " << c.ostype;
}

class UserSnap : public Img_env {
protected:
    std::unique_ptr<MAVO::Composite_user> alice;
    std::string dir;  // alice's desktop d1
    const std::string cache = "/var/lib/mavo/cacheio/templates";
    const std::string etc = "/usr/lib/mavo/etc";

    void SetUp() override
    {
        Img_env::SetUp();
        pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=\"DBG\"\n");
        alice = std::make_unique<MAVO::Composite_user>("alice", false);
        start_service();
        dir = make_desktop(*alice, "d1", PELOR_SFLG_SERVER);
        // Binds d1 to POLICY; from here on set_policy() alone decides what the tool sees as the
        // desktop's policy.
        write_file(dir + "/settings.local.policy", "PELOR_POLICY=\"" + POLICY + "\"\n");
        set_policy("");
        // The logging qemu-img records the arguments of the tool's calls in the file named by
        // PELOR_QEMU_IMG_LOG, so tests can check what was passed and whether it was called at all.
        pelor_test::install_fake("qemu-img-log", "qemu-img");
        setenv("MAVO_KVM_VER", "999", 1);
        setenv("PELOR_QEMU_IMG_LOG", (tmp / "qemu-img.log").c_str(), 1);
        std::filesystem::create_directories(tmp / "keys");
        // The tool works under the service account while the test creates this directory, so it
        // must be writable by others.
        chmod((tmp / "keys").c_str(), 0777);
        // Temporary files go to a directory of their own, where key_files() can list leftovers
        // without other files mixed in.
        setenv("TMPDIR", (tmp / "keys").c_str(), 1);
    }
    void TearDown() override
    {
        // The environment belongs to the whole test process, so values left set would reach tests
        // of other fixtures.
        unsetenv("MAVO_KVM_VER");
        unsetenv("PELOR_QEMU_IMG_LOG");
        unsetenv("TMPDIR");
        std::filesystem::remove_all("/var/lib/mavo/cacheio");
        // Empties the directory but keeps it, as tests write their templates straight into it.
        for (auto& e : std::filesystem::directory_iterator(etc))
            std::filesystem::remove_all(e.path());
        Img_env::TearDown();
    }
    // Replaces the whole settings file, so lines from an earlier call do not survive.
    void set_policy(const std::string& lines) { write_file(H + "/.mavo/settings." + POLICY, lines); }
    void encrypt_policy() { set_policy("PELOR_ENCRYPT_USERIMG=yes\nPELOR_USERIMG_PASSWD=\"" + PASSWORD + "\"\n"); }
    std::string user_img() const { return dir + "/USER.IMG"; }
    void own() { chown_tree(dir); }
    // A LUKS user image of alice's desktop, made by prod-userimg.
    void make_luks_user_image()
    {
        // Callers remove an existing user image first and must clear the cache if it holds a
        // template, since the cache is looked at before this directory. The ASSERT below returns
        // from this helper only, so the calling test goes on after a failure.
        make_qcow2(etc + "/USER.512");
        encrypt_policy();
        own();
        Img_run r = run("prod-userimg");
        ASSERT_EQ(0, r.status) << r.err;
    }
    Img_run run(const std::string& op, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"-o", op, "-u", "alice", "-d", "d1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return img(args);
    }
    std::vector<std::string> tags(const std::string& path)
    {
        // The -U option lets qemu-img read an image that another process has open.
        return chain_fixture_tags(qemu_img({"snapshot", "-l", "-U", path}));
    }
    std::vector<std::string> luks_tags(const std::string& path)
    {
        // An encrypted image cannot be named by a plain path here: the key reference has to go in
        // through --image-opts.
        return chain_fixture_tags(qemu_img({"snapshot", "--object", "secret,id=k,data=" + PASSWORD, "--image-opts",
                                            "driver=qcow2,file.filename=" + path + ",encrypt.key-secret=k", "-l"}));
    }
    std::vector<std::string> key_files() const
    {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(tmp / "keys"))
            out.push_back(e.path());
        return out;
    }
    static std::vector<std::string> chain_fixture_tags(const std::string& listing)
    {
        // Takes the second column of a qemu-img listing and skips its two heading lines. Empty
        // output gives an empty vector, and a tag with a blank in it would be cut at the blank.
        std::vector<std::string> out;
        std::istringstream in(listing);
        std::string line;
        for (int n = 0; std::getline(in, line); ++n) {
            std::istringstream f(line);
            std::string id, tag;
            if (n >= 2 && f >> id >> tag)
                out.push_back(tag);
        }
        return out;
    }
};

TEST_F(UserSnap, PlainUserImagesFromCacheAndEtcTemplates)
{
    // A cache template is copied byte for byte, without qemu-img.
    std::string bytes(70000, '\0');
    // Stepping by 7 runs through all 256 byte values, zeros included, so a copy that stops at a
    // zero byte or alters some values is caught.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    write_file(cache + "/USER.512", bytes);
    Img_run r = run("prod-userimg");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(bytes, read_file(user_img()));
    // The log comes into being with the first recorded call, so its absence shows that the copy
    // was made without qemu-img.
    EXPECT_FALSE(exists(tmp / "qemu-img.log"));
    EXPECT_NE(std::string::npos, r.err.find("enc_userimg 0"));

    // The family-5 template of the size the policy allows, when the cache holds it.
    set_policy("PELOR_USERIMG_MAXSIZE=5000\n");
    // With the limit of 5000 this machine type leads to HOME.4096, the pairing the template table
    // above expects for family 5.
    write_file(dir + "/settings.local", "PELOR_MACH_TYPE=1\n");
    write_file(cache + "/HOME.4096", "home template");
    own();
    r = run("prod-userimg");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("home template", read_file(user_img()));

    // Not in the cache: the etc template of that name is converted to qcow2; a missing one
    // falls back to USER.512.
    std::filesystem::remove_all("/var/lib/mavo/cacheio");
    write_file(dir + "/settings.local", "PELOR_TITLE=\"t\"\n");
    own();
    // The source is raw and 16 MiB, so a qcow2 result of that size can only come from converting
    // this template. The limit of 5000 is still in force and asks for a larger template that is
    // not there, which triggers the fallback.
    run_ok({"/usr/bin/qemu-img", "create", "-q", "-f", "raw", etc + "/USER.512", "16M"});
    r = run("prod-userimg");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("defaulting to " + etc + "/USER.512")) << r.err;
    const std::string info = qemu_img({"info", "-U", user_img()});
    EXPECT_NE(std::string::npos, info.find("file format: qcow2")) << info;
    EXPECT_NE(std::string::npos, info.find("16 MiB")) << info;
    // Scratch files carry ".part-" in their names, and none may remain once the image is in place.
    for (auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(std::string::npos, e.path().string().find(".part-")) << e.path();
}

TEST_F(UserSnap, EncryptedUserImageKeepsTheKeyOffCommandLinesAndLogs)
{
    // 512 MiB: a size that whole gigabytes cannot hold.
    make_qcow2(etc + "/USER.512", "512M");
    // Puts down the zeros that read_encrypted() later checks for.
    run_ok({"/usr/bin/qemu-io", "-f", "qcow2", "-c", "write -P 0 0 4k", etc + "/USER.512"});
    encrypt_policy();
    // Verbose output is the hardest case for keeping the key out of stderr.
    Img_run r = img({"-o", "prod-userimg", "-u", "alice", "-d", "d1", "--verbose"});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string info = qemu_img({"info", "-U", "--output=json", user_img()});
    EXPECT_NE(std::string::npos, info.find("\"encrypted\": true")) << info;
    // 512 * 1048576 = 536870912 bytes: the encrypted copy keeps the template's exact size and is
    // not rounded to a gigabyte.
    EXPECT_NE(std::string::npos, info.find("\"virtual-size\": 536870912")) << info;
    EXPECT_NE(std::string::npos, qemu_img({"info", "-U", user_img()}).find("encrypted: yes"));
    EXPECT_EQ(0, read_encrypted(user_img(), PASSWORD));
    // Without this check the read above could also pass on an image that ignores its key.
    EXPECT_NE(0, read_encrypted(user_img(), "wrong"));

    EXPECT_NE(std::string::npos, r.err.find("enc_userimg 1"));
    const std::string calls = read_file(tmp / "qemu-img.log");
    // The log has one argument to a line. The secret object names a file, so the key itself never
    // becomes an argument.
    EXPECT_NE(std::string::npos, calls.find("create\n--object\nsecret,id=sec0,file=")) << calls;
    // The key is looked for in plain and in base64, as either form would give it away.
    for (const std::string& secret : {PASSWORD, base64(PASSWORD)}) {
        EXPECT_EQ(std::string::npos, r.err.find(secret)) << r.err;
        EXPECT_EQ(std::string::npos, calls.find(secret)) << calls;
    }
    EXPECT_EQ(std::vector<std::string>{}, key_files()) << "the key file is gone";
}

TEST_F(UserSnap, UserImageRefusalsAndFailuresKeepTheOldImage)
{
    // A marker text instead of an image: any attempt to replace the file changes it and is
    // noticed.
    write_file(user_img(), "the user's data");
    own();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int status;
        const char* err;
    } cases[] = {
        {"no policy assigned", [&] { write_file(dir + "/settings.local.policy", "\n"); }, 1,
         "Missing PELOR_POLICY in " },
        {"encryption without a password", [&] { set_policy("PELOR_ENCRYPT_USERIMG=yes\n"); }, 22,
         "requires PELOR_USERIMG_PASSWD"},
        {"an encrypted copy of a broken cache template",
         [&] {
             // The cache template is preferred, and its text is no disk image, so making the
             // encrypted copy from it fails.
             encrypt_policy();
             write_file(cache + "/USER.512", "no image");
         },
         85, "failed to create enc " },
        {"a plain conversion that fails",
         [&] {
             // The case before left a template in the cache, which would be copied as it is.
             // Without it the tool turns to the etc template, and a directory of that name cannot
             // be converted.
             std::filesystem::remove_all("/var/lib/mavo/cacheio");
             std::filesystem::create_directories(etc + "/USER.512");
         },
         1, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a valid binding and a fresh policy, because the one before may
        // have overwritten either.
        write_file(dir + "/settings.local.policy", "PELOR_POLICY=\"" + POLICY + "\"\n");
        set_policy("");
        c.arrange();
        own();
        Img_run r = run("prod-userimg");
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
        EXPECT_EQ("the user's data", read_file(user_img()));
        std::vector<std::string> left;
        for (auto& e : std::filesystem::directory_iterator(dir))
            left.push_back(e.path().filename());
        // Directory iteration has no fixed order, so the names are sorted before comparing.
        std::sort(left.begin(), left.end());
        // The full list of names is checked, so a scratch file left by a failed run fails the test
        // whatever it is called.
        EXPECT_EQ((std::vector<std::string>{".session-info", "GUEST.IMG", "USER.IMG", "mavo.gold", "settings.local",
                                            "settings.local.policy"}),
                  left);
    }
}

TEST_F(UserSnap, ListingsOfUserAndDeltaImages)
{
    const std::string delta = dir + "/DELTA.IMG";
    // Tags are joined with "#", the user image's before the bar and the delta image's after it.
    // Without delta tags the bar is dropped, giving "s1#s2"; without user tags it stays, giving
    // "|d1". A missing user image is an error even though the delta has a snapshot.
    struct Case {
        const char* what;
        std::vector<std::string> user_tags;  // no USER.IMG when it holds "-"
        std::vector<std::string> delta_tags;
        int status;
        const char* list_snap;
    } cases[] = {
        {"both", {"s1", "s2"}, {"d1"}, 0, "s1#s2|d1"},
        {"delta only", {}, {"d1"}, 0, "|d1"},
        {"user only", {"s1", "s2"}, {}, 0, "s1#s2"},
        {"no user image", {"-"}, {"d1"}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both images are made anew for each case, so tags do not pile up. The delta image exists
        // even when it gets no snapshot.
        std::filesystem::remove(user_img());
        std::filesystem::remove(delta);
        make_qcow2(delta);
        for (const auto& t : c.delta_tags)
            snap(delta, t);
        if (c.user_tags != std::vector<std::string>{"-"}) {
            make_qcow2(user_img());
            for (const auto& t : c.user_tags)
                snap(user_img(), t);
        }
        own();
        Img_run r = run("list-snap");
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.list_snap, r.out);
    }
    // The last case ran without a user image, so a new one is needed here.
    make_qcow2(user_img());
    snap(user_img(), "s1");
    snap(user_img(), "s2");
    own();
    Img_run r = run("list-user-snap");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("s1#s2", r.out);
    // Both listings read shared, as a running desktop holds its images.
    const std::string calls = read_file(tmp / "qemu-img.log");
    // A blank line ends a call in the log, so this text matches a complete listing call with the
    // image as its last argument.
    EXPECT_NE(std::string::npos, calls.find("snapshot\n-l\n-U\n" + user_img() + "\n\n")) << calls;
    EXPECT_NE(std::string::npos, calls.find("snapshot\n-l\n-U\n" + delta + "\n\n")) << calls;

    // A listing that qemu-img cannot make is a failure, not an empty list.
    write_file(user_img(), "QFI\xfbnot really");
    own();
    // The file begins with the qcow2 magic bytes, so qemu-img takes it for qcow2 and then fails on
    // the broken header. Plain text would pass as a raw image instead.
    for (const char* op : {"list-snap", "list-user-snap"}) {
        r = run(op);
        EXPECT_EQ(2, r.status) << op << r.err;
        EXPECT_EQ("", r.out) << op;
    }

    // An encrypted user image is listed through the key.
    std::filesystem::remove(user_img());
    make_luks_user_image();
    // The snapshot is made with qemu-img directly, so the listing below is tested without relying
    // on the tool's own create operation.
    run_ok({"/usr/bin/qemu-img", "snapshot", "--object", "secret,id=sec0,data=" + PASSWORD, "--image-opts",
            "driver=qcow2,file.filename=" + user_img() + ",encrypt.key-secret=sec0", "-c", "e1"});
    encrypt_policy();
    own();
    r = run("list-user-snap");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("e1", r.out);
}

TEST_F(UserSnap, SnapExistsAndUserSnapshotOperations)
{
    // The snapshot operations run qemu-img on this file, so it has to be a real qcow2 image.
    make_qcow2(dir + "/GUEST.IMG");
    make_qcow2(user_img());
    own();
    Img_run r = img({"-o", "snap-exists", "-u", "alice", "-d", "d1", "--image", "USER.IMG"});
    // Status 1 means here that the image has no snapshot; the same command returns 0 once t1 has
    // been created.
    EXPECT_EQ(1, r.status) << r.err;

    // create, apply and delete across the list; a missing file is passed over.
    const std::string list = "GUEST.IMG,MISSING.IMG,USER.IMG";
    r = run("op-user-snap", {"--snap-op", "create", "--snap", "t1", "--disk-list", list});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("failed to access " + dir + "/MISSING.IMG")) << r.err;
    EXPECT_EQ(std::vector<std::string>{"t1"}, tags(dir + "/GUEST.IMG"));
    EXPECT_EQ(std::vector<std::string>{"t1"}, tags(user_img()));
    r = img({"-o", "snap-exists", "-u", "alice", "-d", "d1", "--image", "USER.IMG"});
    EXPECT_EQ(0, r.status) << r.err;

    // Overwrites the zeros that t1 holds. Reading zeros again after the apply proves that the data
    // went back, not merely that the command succeeded.
    run_ok({"/usr/bin/qemu-io", "-f", "qcow2", "-c", "write -P 9 0 4k", user_img()});
    r = run("op-user-snap", {"--snap-op", "apply", "--snap", "t1", "--disk-list", "USER.IMG"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0, image_test::run_tool({"/usr/bin/qemu-io", "-f", "qcow2", "-c", "read -P 0 0 4k", user_img()}).status);
    // The same list is used as for create, so the missing file is passed over here too and
    // GUEST.IMG also loses t1.
    r = run("op-user-snap", {"--snap-op", "delete", "--snap", "t1", "--disk-list", list});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::vector<std::string>{}, tags(user_img()));

    // The user image's key opens an encrypted image for its snapshots.
    std::filesystem::remove(user_img());
    make_luks_user_image();
    encrypt_policy();
    own();
    for (const char* op : {"create", "apply"}) {
        r = run("op-user-snap", {"--snap-op", op, "--snap", "k1", "--disk-list", "USER.IMG"});
        EXPECT_EQ(0, r.status) << op << r.err;
    }
    // r holds the last run of the loop, the apply.
    EXPECT_NE(std::string::npos, r.err.find("image encrypt"));
    EXPECT_EQ(std::vector<std::string>{"k1"}, luks_tags(user_img()));
    EXPECT_EQ(std::string::npos, r.err.find(base64(PASSWORD)));
    EXPECT_EQ(std::vector<std::string>{}, key_files());

    // A missing option gives status 20 and an unknown operation 1. The last row is no refusal of
    // the arguments: it gets as far as the images and fails at the second one.
    struct Refusal {
        std::vector<std::string> args;
        int status;
        const char* err;
    } refusals[] = {
        {{"--snap-op", "revert", "--snap", "k1", "--disk-list", "USER.IMG"}, 1, "unknown operation revert"},
        {{"--snap", "k1", "--disk-list", "USER.IMG"}, 20, "operation requires --snap-op"},
        {{"--snap-op", "create", "--disk-list", "USER.IMG"}, 20, "operation requires --snap"},
        {{"--snap-op", "create", "--snap", "k2"}, 20, "operation requires --disk-list"},
        {{"--snap-op", "create", "--snap", "k2", "--disk-list", "GUEST.IMG,NOIMAGE"}, 1, "failed"},
    };
    // NOIMAGE has to exist, since a missing file would be skipped. Its plain text counts as a raw
    // image, which cannot hold snapshots, so the create fails there after GUEST.IMG has already
    // received k2.
    write_file(dir + "/NOIMAGE", "plain text");
    own();
    for (const auto& c : refusals) {
        r = run("op-user-snap", c.args);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
    // The first failure stops the list; what came before it stays changed.
    EXPECT_EQ(std::vector<std::string>{"k2"}, tags(dir + "/GUEST.IMG"));
}

// Adds a server VM desktop, s1, whose settings file lists its disks, with images inside and
// outside that list.
class ServerSnap : public UserSnap {
protected:
    const std::string VM = "5e5e5e5e-0000-1111-2222-333333333333";
    std::string sdir;
    void SetUp() override
    {
        UserSnap::SetUp();
        sdir = make_desktop(*alice, "s1", PELOR_SFLG_SERVER, "", VM);
        // Index 0 stands for GUEST.IMG and index 2 for DISK2.IMG, as the tags checked in the test
        // show.
        write_file(H + "/.mavo/settings." + VM, "DISK_INDEX=\"0,2\"\n");
        make_qcow2(sdir + "/GUEST.IMG");
        make_qcow2(sdir + "/DISK2.IMG");
        make_qcow2(sdir + "/DISK3.IMG");  // not in the disk set
        // A file that qemu-img could not snapshot: if the tool took it for one of the disks, the
        // operations would fail.
        write_file(sdir + "/DATA.1.IMG", "no image file");
        own_vm();
    }
    void own_vm() { chown_tree(sdir); }
    Img_run vm(std::vector<std::string> extra, const std::string& id)
    {
        // The op id comes back as task_id in the event the service receives, which is how task()
        // finds the result of this run.
        std::vector<std::string> args = {"-o", "op-servervm-snap", "-u", "alice", "-d", "s1", "--op-id", id};
        args.insert(args.end(), extra.begin(), extra.end());
        return img(args);
    }
    std::string task(const std::string& id)
    {
        std::string found;
        pelor_test::wait_until([&] {
            // The bar after the id keeps a search for 1 from matching 10. If several events carry
            // the id, the last one wins.
            for (const auto& e : events())
                if (e.find("task_id=" + id + "|") != std::string::npos)
                    found = e;
            return !found.empty();
        });
        // Cuts off what precedes the result. If no event was found, substr throws and the test
        // fails instead of comparing an empty text.
        return found.substr(found.find("task_result="));
    }
};

TEST_F(ServerSnap, ServerVmSnapshotsAcrossItsDiskSet)
{
    snap(sdir + "/GUEST.IMG", "a");
    snap(sdir + "/GUEST.IMG", "b");
    snap(sdir + "/DISK2.IMG", "b");
    snap(sdir + "/DISK2.IMG", "c");
    snap(sdir + "/DISK3.IMG", "z");
    own_vm();
    Img_run r = vm({"--snap-op", "list"}, "1");
    ASSERT_EQ(0, r.status) << r.err;
    // The tags of both disks are merged: b is on both and appears once, and z is left out because
    // DISK3.IMG is not in the set.
    EXPECT_EQ("a#b#c", r.out);
    EXPECT_EQ("task_result=success|dbg.from=mavo-img|task_detail=a#b#c", task("1"));

    r = vm({"--snap-op", "create", "--snap", "n1"}, "2");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("task_result=success|dbg.from=mavo-img|task_detail=snapshot -c n1 success", task("2"));
    EXPECT_EQ((std::vector<std::string>{"b", "c", "n1"}), tags(sdir + "/DISK2.IMG"));
    // The disk outside the set did not receive n1.
    EXPECT_EQ(std::vector<std::string>{"z"}, tags(sdir + "/DISK3.IMG"));

    // Deleting a tag that none of the disks has counts as success.
    r = vm({"--snap-op", "delete", "--snap", "nowhere"}, "3");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("task_result=success|dbg.from=mavo-img|task_detail=snapshot -d nowhere success", task("3"));
    // Going back to a snapshot is called "revert" here and "apply" in op-user-snap; each operation
    // refuses the other's word.
    r = vm({"--snap-op", "revert", "--snap", "n1"}, "4");
    EXPECT_EQ(0, r.status) << r.err;

    // A disk qemu-img cannot change is named; the others are still done.
    write_file(H + "/.mavo/settings." + VM, "DISK_INDEX=\"0,2,3\"\n");
    write_file(sdir + "/DISK3.IMG", "broken");
    own_vm();
    r = vm({"--snap-op", "create", "--snap", "n2"}, "5");
    EXPECT_EQ(1, r.status) << r.err;
    // The names of failed images follow the message, with "#" after the name, and an error code is
    // added that successful tasks do not carry.
    EXPECT_EQ("task_result=failed|dbg.from=mavo-img|task_detail=snapshot -c n2 failed,failed imgfile:DISK3.IMG#|"
              "error_code=1251",
              task("5"));
    EXPECT_NE(std::string::npos, r.err.find("create snapshot failed,all img:3,success img:2")) << r.err;
    // GUEST.IMG received n2 although the operation failed as a whole, so a failed create can leave
    // the disks with different snapshots.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "n1", "n2"}), tags(sdir + "/GUEST.IMG"));

    // An empty disk set handles nothing and succeeds.
    write_file(H + "/.mavo/settings." + VM, "\n");
    r = vm({"--snap-op", "create", "--snap", "n3"}, "6");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ((std::vector<std::string>{"a", "b", "n1", "n2"}), tags(sdir + "/GUEST.IMG"));

    struct Refusal {
        std::vector<std::string> args;
        int status;
        const char* err;
    } refusals[] = {
        {{"--snap-op", "apply", "--snap", "x"}, 1, "unknown operation apply"},
        {{"--snap", "x"}, 20, "operation requires --snap-op"},
        {{"--snap-op", "create"}, 20, "operation requires --snap"},
    };
    for (const auto& c : refusals) {
        // These runs share the id 7, so the loop at the end can look for an event from any of
        // them.
        r = vm(c.args, "7");
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
    // A missing VM, unlike a bad option, does file a failed task.
    r = img({"-o", "op-servervm-snap", "-u", "alice", "-d", "gone", "--op-id", "8", "--snap-op", "list"});
    EXPECT_EQ(41, r.status) << r.err;
    EXPECT_EQ("task_result=failed|dbg.from=mavo-img|task_detail=this server vm is not exists|error_code=1204",
              task("8"));
    // Checked after the event of task 8 has arrived, which gives an event wrongly filed by the
    // earlier refusals time to show up.
    for (const auto& e : events())
        EXPECT_EQ(std::string::npos, e.find("task_id=7|")) << "refusals file nothing: " << e;
}

}  // namespace
