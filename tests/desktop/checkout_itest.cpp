// Checkout of desktops on real qcow2 layers made with qemu-img, into real directories of the
// sandbox's service account; a small tmpfs stands in for a full file system.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "deploy_fixture.h"
#include "log_capture.h"
#include "mavo/checkout.h"
#include "mavo/raz3.h"

namespace {

using deploy_test::expect_golden;
using pelor_test::read_file;
using pelor_test::write_file;

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        std::array<char, 512> buf;
        while (fgets(buf.data(), buf.size(), p))
            out += buf.data();
        pclose(p);
    }
    return out;
}

std::string backing_of(const std::string& image) {
    std::string out = run("qemu-img info -U --output=json " + image + " | sed -n 's/.*\"backing-filename\": \"\\(.*\\)\".*/\\1/p'");
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class Checkout : public deploy_test::Deploy_env {
protected:
    std::string gold_dir;
    void SetUp() override {
        Deploy_env::SetUp();
        gold_dir = make_gold("q", 3);
        // Three real qcow2 layers in place of the empty head make_gold left.
        for (int v = 1; v <= 3; ++v) {
            const std::string layer = gold_dir + "/" + MAVO::Disk_image::layer_name(v);
            ::unlink(layer.c_str());
            std::string cmd = "qemu-img create -q -f qcow2 ";
            if (v > 1)
                cmd += "-b " + MAVO::Disk_image::layer_name(v - 1) + " -F qcow2 ";
            ASSERT_EQ(system((cmd + layer + " 1M").c_str()), 0);
        }
        write_file(gold_dir + "/mavo.gold", "type=qcow2\nversion=3\ndistro=win10\n");
        write_file(gold_dir + "/settings.local.policy", "PELOR_POLICY=\"p\"\n");
        write_file(gold_dir + "/macaddr", "macaddr=bb:aa:dd:00:00:07\n");
        write_file(gold_dir + "/mavo-gen-smbconf.sh", "#!/bin/sh\n", 0755);
        write_file(gold_dir + "/ticket", "not copied");
        write_file(gold_dir + "/notes.txt", "not copied");
        ASSERT_EQ(symlink("/etc/passwd", (gold_dir + "/settings.link").c_str()), 0);
    }
    void TearDown() override {
        ::umount("/var/lib/mavo/small");
        Deploy_env::TearDown();
    }
};

TEST_F(Checkout, WorkingCopyWithNewLayer) {
    MAVO::Session gold(MAVO::Mc_user::get(), "q", false);
    ASSERT_EQ(gold.load(), 0);
    MAVO::Composite_user alice("alice", false);
    MAVO::Session mine(alice, "mine", false);
    ASSERT_EQ(gold.checkout(mine, "My Desk", "uuid-1234", true), 0);

    const std::string O = alice.home() + "/mine";
    const std::string head = O + "/GUEST-4.IMG";
    ASSERT_TRUE(exists(head));
    EXPECT_EQ(backing_of(head), gold_dir + "/GUEST-3.IMG");
    struct stat st {};
    ASSERT_EQ(::stat(head.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the new layer is the service account's alone";
    EXPECT_NE(read_file(O + "/mavo.gold").find("version=4\n"), std::string::npos);
    // Only the settings files are copied, and .session-info is written new.
    for (const char* f : {"settings.local.policy", "macaddr", "mavo-gen-smbconf.sh"})
        EXPECT_EQ(read_file(O + "/" + f), read_file(gold_dir + "/" + f)) << f;
    for (const char* f : {"ticket", "notes.txt", "settings.link", "GUEST.IMG"})
        EXPECT_FALSE(exists(O + "/" + f)) << f;
    const std::string settings = read_file(O + "/settings.local");
    EXPECT_NE(settings.find("MAVO_SESSION_UUID=\"uuid-1234\""), std::string::npos) << settings;
    EXPECT_NE(settings.find("PELOR_TITLE=\"My Desk\""), std::string::npos) << settings;
    expect_golden("checkout_session_info.txt", read_file(O + "/.session-info"));

    // Onto an existing desktop: -50 and nothing touched.
    const std::string before = read_file(O + "/.session-info");
    MAVO::Session again(alice, "mine", false);
    EXPECT_EQ(gold.checkout(again, "", "", true), -50);
    EXPECT_EQ(read_file(O + "/.session-info"), before);
    EXPECT_FALSE(exists(O + "/GUEST-5.IMG"));

    // Without a new layer only the metadata is written.
    MAVO::Session meta(alice, "meta", false);
    ASSERT_EQ(gold.checkout_no_new_layer(meta, "ignored"), 0);
    EXPECT_TRUE(exists(alice.home() + "/meta/mavo.gold"));
    EXPECT_FALSE(exists(alice.home() + "/meta/GUEST-4.IMG"));
    EXPECT_EQ(read_file(alice.home() + "/meta/settings.local"), read_file(gold_dir + "/settings.local"));

    // A value that cannot be written takes the new directory away again.
    MAVO::Session bad(alice, "bad", false);
    EXPECT_LT(gold.checkout(bad, "", "uuid\nPELOR_X=1", true), 0);
    EXPECT_FALSE(exists(alice.home() + "/bad"));
}

TEST_F(Checkout, NewGoldOfAnOrganisation) {
    MAVO::Composite_user alice("alice", false);
    MAVO::Session gold(MAVO::Mc_user::get(), "q", false);
    MAVO::Session work(alice, "work", false);
    ASSERT_EQ(gold.checkout(work, "", "", true), 0);
    MAVO::Session source(alice, "work", false);
    ASSERT_EQ(source.load(), 0);
    MAVO::Session base(MAVO::Mc_user::get(), "base#org-7", false);
    ASSERT_EQ(source.checkout(base, "", "", true), 0);
    const std::string O = H + "/mavo-orgs/org-7/gold/base";
    EXPECT_TRUE(exists(O + "/.session-info"));
    EXPECT_TRUE(exists(O + "/GUEST-5.IMG"));
    EXPECT_EQ(backing_of(O + "/GUEST-5.IMG"), alice.home() + "/work/GUEST-4.IMG");
}

TEST_F(Checkout, SpaceAndFileSystems) {
    const std::string small = "/var/lib/mavo/small";
    ASSERT_EQ(MAVO::mkdir_p(small, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m"), 0);

    MAVO::Session gold(MAVO::Mc_user::get(), "q", false);
    MAVO::Composite_user alice("alice", false);
    // Layers on another file system than the source: -71.
    MAVO::Session far(alice, "far", false);
    far.update_storage_location(small);
    EXPECT_EQ(gold.checkout(far, "", "", true), -71);

    // A gold of 10 GiB with a 1 GiB user disk on the small file system needs 11,534,400 KiB.
    write_file(H + "/.mavo/imagetab", "big=\"" + small + "\"\n");
    const std::string big_img = small + "/mavo-orgs/org-0/gold/big";
    ASSERT_EQ(MAVO::mkdir_p(big_img, nullptr), 0);
    MAVO::Session g(MAVO::Mc_user::get(), "big", false);
    ASSERT_EQ(g.dir(), big_img);  // a gold on a storage location lies there whole
    ASSERT_EQ(g.update_gold_flags(PELOR_SFLG_GOLD, small), 0);
    write_file(big_img + "/settings.local", "PELOR_TITLE=\"big\"\n");
    ASSERT_EQ(truncate((write_file(big_img + "/GUEST.IMG", ""), big_img + "/GUEST.IMG").c_str(), 10LL << 30), 0);
    ASSERT_EQ(truncate((write_file(big_img + "/USER.IMG", ""), big_img + "/USER.IMG").c_str(), 1LL << 30), 0);
    MAVO::Session big(MAVO::Mc_user::get(), "big", false);
    ASSERT_EQ(big.load(), 0);
    ASSERT_EQ(big.guest_img(), big_img + "/GUEST.IMG");
    EXPECT_EQ(big.co_size(), (11LL << 30));

    MAVO::Session copy(alice, "copy", false);
    copy.update_storage_location(small);
    struct statvfs vfs;
    ASSERT_EQ(statvfs(small.c_str(), &vfs), 0);
    const uint64_t free_k = uint64_t(vfs.f_bavail) * vfs.f_bsize / 1024;
    desktop_test::Log_capture cap(PELOR_LOG_WARN);
    EXPECT_EQ(big.checkout(copy, "", "", true), -75);
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "Copy of copy requires 11.1 GB but only " + MAVO::checkout_size_text(free_k) +
                                           " is free"))
        << cap.all();
    EXPECT_FALSE(exists(copy.dir()));
}

TEST_F(Checkout, Raz3ImageIsCopied) {
    const std::string dir = make_gold("r");
    write_file(dir + "/mavo.gold", "type=raz3\nversion=1\n");
    const unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {'r', 'a', 'z'};
    ::unlink((dir + "/GUEST.IMG").c_str());
    ASSERT_EQ(MAVO::Raz3::create(dir + "/GUEST.IMG", 32, sig), 0);
    // The gold is 0644 as an older installation left it; the copy is the service account's alone.
    ASSERT_EQ(::chmod((dir + "/GUEST.IMG").c_str(), 0644), 0);
    MAVO::Session gold(MAVO::Mc_user::get(), "r", false);
    MAVO::Composite_user alice("alice", false);
    MAVO::Session copy(alice, "rcopy", false);
    desktop_test::Log_capture cap(PELOR_LOG_NOTE);
    ASSERT_EQ(gold.checkout(copy, "", "", true), 0);
    const std::string O = alice.home() + "/rcopy";
    EXPECT_EQ(read_file(O + "/GUEST.IMG"), read_file(dir + "/GUEST.IMG"));
    struct stat st;
    ASSERT_EQ(::stat((O + "/GUEST.IMG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir + "/GUEST.IMG").c_str(), &st), 0);
    EXPECT_TRUE(cap.has(PELOR_LOG_NOTE, "Will copy " + dir + "/GUEST.IMG to " + O + "/GUEST.IMG, " +
                                            std::to_string(st.st_size / 1048576) + "MB"))
        << cap.all();
    EXPECT_TRUE(exists(O + "/.session-info"));
}

TEST(CheckoutSizeText, Units) {
    struct Case {
        uint64_t k;
        const char* text;
    } cases[] = {
        // n + 0.05 printed with one decimal: 2.05 and 5.05 print as x.0, 11.05 and 1.05 as x.1.
        {2097152, "2.0 GB"}, {5120, "5.0 MB"},      {11534400, "11.1 GB"}, {1044480, "1.1 GB"},
        {1044479, "1019.0 MB"}, {1024, "1.1 MB"}, {1023, "1023.0 KB"},   {0, "0.1 KB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MAVO::checkout_size_text(c.k), c.text) << c.k;
}

}  // namespace
