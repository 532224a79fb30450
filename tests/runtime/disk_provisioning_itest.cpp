// The desktop's disk files over a real qcow2 gold, made and grown with real qemu-img: the
// layers and their exit clean-up, the user disk, the data disks and their encrypted forms.
// Each start runs the real configuration phases in a child; a child that must run the exit
// handlers ends with exit() itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "disk_config.h"
#include "disk_provisioning.h"
#include "mavo/aes.h"
#include "mavo/org.h"
#include "qemu_img.h"
#include "runtime_core.h"
#include "runtime_fixture.h"

using namespace Runtime;

namespace runtime_test {
namespace {

using pelor_test::qemu_img;

std::string info(const std::string& path, const std::string& field)
{
    std::string value;
    if (MAVO::Disk_image::query(path, field, value) != 0)
        return "<none>";
    return value;
}

int gigs(const std::string& path)
{
    int g = -1;
    MAVO::Disk_image::query_size(path, g);
    return g;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class DiskTest : public Runtime_test {
protected:
    std::string guest, cache = MAVO::Util::cacheio_dir(0) + "/templates", etc = "/usr/lib/mavo/etc";

    void SetUp() override
    {
        Runtime_test::SetUp();
        pelor_test::steady_qemu_img();
        guest = gold_dir + "/GUEST.IMG";
        ASSERT_EQ(qemu_img({"create", "-f", "qcow2", guest, "3G"}), 0);
        MAVO::Sys::rmdir(MAVO::Util::cacheio_dir(0));
        for (const char* name : {"USER.512", "USER.1024", "USER.2048", "HOME.2048", "USER.8192", "USER.32768"})
            ::unlink((etc + "/" + name).c_str());
    }
    void template_file(const std::string& dir, const std::string& name, const std::string& size)
    {
        ASSERT_EQ(MAVO::mkdir_p_helper(dir, false, nullptr), 0);
        ASSERT_EQ(qemu_img({"create", "-f", "qcow2", dir + "/" + name, size}), 0);
    }
    // A desktop of alice over gold g1; `probe` runs after the configuration phases.
    Start desktop(unsigned flags, const std::string& settings, const std::function<std::string()>& probe)
    {
        d1 = provision("alice", "d1", flags, settings);
        return start(runtime_args({}), 3, probe);
    }
    std::string d1;
};

// The layers of a desktop over the gold, and what is left of them after the runtime ended.
TEST_F(DiskTest, LayersOverTheGoldAndWhatExitLeaves)
{
    struct Case {
        const char* name;
        unsigned flags;
        bool keep;
        const char* after;  // which of DELTA.IMG and SNAPSHOT.IMG are left
    } cases[] = {
        {"provisioned", PELOR_SFLG_PROVISIONED_FOR_VDI, false, "delta=0 snapshot=0"},
        {"provisioned, files handed over", PELOR_SFLG_PROVISIONED_FOR_VDI, true, "delta=1 snapshot=1"},
        {"long-provisioned", PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_PROVISIONED_LONG_VDI, false,
         "delta=1 snapshot=0"},
    };
    for (const Case& c : cases) {
        const std::string facts = tmp / "layers.txt";
        const bool keep = c.keep;
        Start run = desktop(c.flags, "", [&, keep] {
            prepare_guest_image_overlay();
            std::string f;
            for (const Text* t : {&cfg.delta_img, &cfg.snapshot_img}) {
                const std::string p = t->str();
                f += p.substr(p.rfind('/') + 1) + " exists=" + std::to_string(exists(p)) +
                     " format=" + info(p, "format") + " size=" + std::to_string(exists(p) ? gigs(p) : -1) +
                     " backing=" + info(p, "backing file") + "\n";
            }
            f += "lock fd=" + std::to_string(state.overlay_fd >= 0) + "\n";
            write_file(facts, f);
            if (keep)
                state.set_flag(State_flag::keep_images);
            exit(0);
            return std::string();
        });
        ASSERT_EQ(run.status, 0) << c.name << run.err;
        const bool long_term = c.flags & PELOR_SFLG_PROVISIONED_LONG_VDI;
        const std::string delta = long_term ? "DELTA.IMG exists=1 format=qcow2 size=3 backing=" + guest + "\n"
                                            : "DELTA.IMG exists=1 format=raw size=0 backing=<none>\n";
        const std::string snapshot = long_term ? "SNAPSHOT.IMG exists=0 format=<none> size=-1 backing=<none>\n"
                                               : "SNAPSHOT.IMG exists=1 format=qcow2 size=3 backing=" + guest + "\n";
        // A qcow2 gold is not locked.
        EXPECT_EQ(read_file(facts), delta + snapshot + "lock fd=0\n") << c.name;
        EXPECT_EQ("delta=" + std::to_string(exists(d1 + "/DELTA.IMG")) +
                      " snapshot=" + std::to_string(exists(d1 + "/SNAPSHOT.IMG")),
                  c.after)
            << c.name;
        // The layers are the service account's alone (the runtime runs with umask 022).
        for (const char* name : {"/DELTA.IMG", "/SNAPSHOT.IMG"}) {
            struct stat st {};
            if (::stat((d1 + name).c_str(), &st) == 0) {
                EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name << name;
            }
        }
        ::unlink((d1 + "/DELTA.IMG").c_str());
        ::unlink((d1 + "/SNAPSHOT.IMG").c_str());
    }
}

TEST_F(DiskTest, MigratedInSnapshotIsRebasedOntoTheGuestImage)
{
    const std::string other = tmp / "OTHER.IMG";
    ASSERT_EQ(qemu_img({"create", "-f", "qcow2", other, "3G"}), 0);
    d1 = provision("alice", "d1");
    ASSERT_EQ(qemu_img({"create", "-f", "qcow2", "-b", other, "-F", "qcow2", d1 + "/SNAPSHOT.IMG"}), 0);
    Start run = start(runtime_args({"-A", "4444"}), 3, [] {
        prepare_guest_image_overlay();
        return info(cfg.snapshot_img.str(), "backing file");
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts, guest);
}

// A migration destination starts while its source runs on the layers and holds them: the
// files stay the source's own (never deleted and made anew), whatever the layer in use.
TEST_F(DiskTest, MigrationDestinationKeepsTheSourcesLayerFiles)
{
    for (unsigned flags : {unsigned(PELOR_SFLG_PROVISIONED_FOR_VDI),
                           unsigned(PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_PROVISIONED_LONG_VDI)}) {
        d1 = provision("alice", "d1", flags, "");
        // The source's start made the layers.
        Start first = start(runtime_args({}), 3, [] {
            prepare_guest_image_overlay();
            state.set_flag(State_flag::keep_images);
            exit(0);
            return std::string();
        });
        ASSERT_EQ(first.status, 0) << first.err;
        const std::string delta = d1 + "/DELTA.IMG";
        struct stat before {};
        ASSERT_EQ(::stat(delta.c_str(), &before), 0);
        Start run = start(runtime_args({"-A", "4444"}), 3, [&] {
            prepare_guest_image_overlay();
            state.set_flag(State_flag::keep_images);
            struct stat after {};
            return std::to_string(::stat(delta.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
                                  after.st_dev == before.st_dev);
        });
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.facts, "1") << "flags " << flags << ": the destination replaced " << delta;
        ::unlink(delta.c_str());
        ::unlink((d1 + "/SNAPSHOT.IMG").c_str());
    }
}

// A non-persistent user disk is made afresh at each start, but not on a migration's
// destination: there it is the running source's disk, with what the guest wrote on it.
TEST_F(DiskTest, NonPersistentUserDiskIsTheSourcesOnAMigrationDestination)
{
    template_file(etc, "USER.512", "512M");
    d1 = provision("alice", "d1", PELOR_SFLG_PROVISIONED_FOR_VDI, "PELOR_USERDISK_NONPERSIST=\"yes\"\n");
    const std::string user = d1 + "/USER.IMG";
    Start first = start(runtime_args({}), 3, [] {
        prepare_desktop_disks();
        state.set_flag(State_flag::keep_images);
        exit(0);
        return std::string();
    });
    ASSERT_EQ(first.status, 0) << first.err;
    struct stat before {};
    ASSERT_EQ(::stat(user.c_str(), &before), 0);
    const auto same_disk = [user, before] {
        struct stat after {};
        return std::to_string(::stat(user.c_str(), &after) == 0 && after.st_ino == before.st_ino);
    };
    Start incoming = start(runtime_args({"-A", "4444"}), 3, [same_disk] {
        prepare_desktop_disks();
        state.set_flag(State_flag::keep_images);
        return same_disk();
    });
    ASSERT_EQ(incoming.status, 0) << incoming.err;
    EXPECT_EQ(incoming.facts, "1") << "the destination replaced the source's user disk";
    // An ordinary start still makes it afresh.
    Start fresh = start(runtime_args({}), 3, [same_disk] {
        prepare_desktop_disks();
        state.set_flag(State_flag::keep_images);
        return same_disk();
    });
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fresh.facts, "0");
    ::unlink(user.c_str());
    ::unlink((d1 + "/mavo.last_boot").c_str());
}

// Another process holds a write lock on the guest image: the desktop may not run over it.
TEST_F(DiskTest, GuestImageLockedElsewhereEndsTheRuntime)
{
    const int fd = ::open(guest.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    Start run = desktop(PELOR_SFLG_PROVISIONED_FOR_VDI, "", [] {
        // As for a RAZ3 guest image.
        delete cfg.disk_image;
        cfg.disk_image = nullptr;
        prepare_guest_image_overlay();
        return std::string("went on");
    });
    ::close(fd);
    EXPECT_EQ(run.status, 85);
    EXPECT_TRUE(run.logged("In void prepare_guest_image_overlay(): F_SETLK " + guest + " failed: ")) << run.err;
    EXPECT_EQ(run.facts, "");
}

// A link planted in the desktop directory is re-owned itself; its target keeps its owner.
TEST_F(DiskTest, ReowningTheDesktopDirectoryNeverFollowsLinks)
{
    const std::string outside = tmp / "outside";
    write_file(outside + "/secret", "x");
    d1 = provision("alice", "d1");
    write_file(d1 + "/inner/file", "y");
    ASSERT_EQ(::symlink((outside + "/secret").c_str(), (d1 + "/link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (d1 + "/link-to-dir").c_str()), 0);
    Start run = start(runtime_args({}), 3, [] {
        chown_dir_to_mc_user();
        return std::string();
    });
    ASSERT_EQ(run.status, 0) << run.err;
    auto owner = [](const std::string& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_uid;
    };
    const uid_t mc = pelor_test::service_uid();
    EXPECT_EQ(owner(d1 + "/inner/file"), mc);
    EXPECT_EQ(owner(d1 + "/link-to-file"), mc);
    EXPECT_EQ(owner(d1 + "/link-to-dir"), mc);
    EXPECT_EQ(owner(outside + "/secret"), 0u);
    EXPECT_EQ(owner(outside), 0u);
}

TEST_F(DiskTest, UserDiskTemplateFollowsThePolicy)
{
    template_file(cache, "USER.8192", "8G");
    template_file(etc, "USER.512", "512M");
    template_file(etc, "HOME.2048", "2G");
    struct Case {
        const char* settings;
        bool linux_guest;
        const char* used;  // the template's log line
        int size;          // GiB of USER.IMG
    } cases[] = {
        {"PELOR_USERIMG_MAXSIZE=\"10240\"\n", false, "copy template user image: /var/lib/mavo/cacheio/templates/USER.8192", 10},
        {"PELOR_USERIMG_MAXSIZE=\"3000\"\n", true, "User image template file: /usr/lib/mavo/etc/HOME.2048",
         2},
        {"", false, "User image template file: /usr/lib/mavo/etc/USER.512", 1},
    };
    for (const Case& c : cases) {
        const bool linux_guest = c.linux_guest;
        Start run = desktop(PELOR_SFLG_PROVISIONED_FOR_VDI, c.settings, [linux_guest] {
            if (linux_guest)
                cfg.os_type = 5;
            prepare_desktop_disks();
            return std::to_string(gigs(cfg.user_img.str())) + " " + info(cfg.user_img.str(), "format");
        });
        ASSERT_EQ(run.status, 0) << c.settings << run.err;
        EXPECT_TRUE(run.logged(c.used)) << c.settings << run.err;
        EXPECT_EQ(run.facts, std::to_string(c.size) + " qcow2") << c.settings;
        EXPECT_EQ(run.logged("resized as requested"), c.size == 10) << c.settings;
        // Made from a 0644 template, by a copy or by qemu-img: the user's disk is readable by
        // the service account only.
        struct stat st {};
        ASSERT_EQ(::stat((d1 + "/USER.IMG").c_str(), &st), 0) << c.settings;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.settings;
        ::unlink((d1 + "/USER.IMG").c_str());
        ::unlink((d1 + "/mavo.last_boot").c_str());
    }
}

TEST_F(DiskTest, RawUserDiskBecomesQcow2UnderItsName)
{
    d1 = provision("alice", "d1");
    ASSERT_EQ(qemu_img({"create", "-f", "raw", d1 + "/USER.IMG", "1G"}), 0);
    Start run = start(runtime_args({}), 3, [] {
        const int r = userimg_resize(cfg.user_img.str(), 2048);
        return std::to_string(r) + " " + info(cfg.user_img.str(), "format") + " " +
               std::to_string(gigs(cfg.user_img.str())) + " " + std::to_string(cfg.user_disk_size);
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts, "0 qcow2 2 2");
    EXPECT_FALSE(exists(d1 + "/USER.IMG.new"));

    // A link planted at the conversion's name is not converted into.
    const std::string secret = tmp / "secret";
    write_file(secret, "root only\n", 0600);
    ::unlink((d1 + "/USER.IMG").c_str());
    ASSERT_EQ(qemu_img({"create", "-f", "raw", d1 + "/USER.IMG", "1G"}), 0);
    ASSERT_EQ(::symlink(secret.c_str(), (d1 + "/USER.IMG.new").c_str()), 0);
    run = start(runtime_args({}), 3, [] {
        const int r = userimg_resize(cfg.user_img.str(), 2048);
        return std::to_string(r) + " " + info(cfg.user_img.str(), "format");
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts, "0 qcow2");
    EXPECT_EQ(read_file(secret), "root only\n");
}

// An encrypted user disk: made from the template under the pass phrase, which stays out of
// the log and off every command line; growing it under a wrong pass phrase is reported.
TEST_F(DiskTest, EncryptedUserDiskAndAResizeUnderAWrongKey)
{
    template_file(cache, "USER.1024", "1G");
    const std::string settings = "PELOR_USERIMG_MAXSIZE=\"1024\"\nPELOR_ENCRYPT_USERIMG=\"yes\"\n"
                                 "PELOR_USERIMG_PASSWD=\"Sesame-4711\"\n";
    Start made = desktop(PELOR_SFLG_PROVISIONED_FOR_VDI, settings, [] {
        prepare_desktop_disks();
        std::string left;
        if (DIR* d = opendir(cfg.rundir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).find("sec0") != std::string::npos)
                    left += e->d_name;
            closedir(d);
        }
        return info(cfg.user_img.str(), "encrypted") + " " + std::to_string(gigs(cfg.user_img.str())) + " left=" + left;
    });
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.facts, "yes 1 left=");
    EXPECT_TRUE(made.logged("encrypt template user image: /var/lib/mavo/cacheio/templates/USER.1024")) << made.err;
    EXPECT_EQ(made.err.find("Sesame-4711"), std::string::npos);
    std::string b64;
    MAVO::Util::Base64::encode("Sesame-4711", 11, b64);
    EXPECT_EQ(made.err.find(b64), std::string::npos);

    // The same disk, asked for 3 GiB under another pass phrase.
    Start grown = start(runtime_args({}), 3, [] {
        std::string other;
        MAVO::Util::Base64::encode("wrong", 5, other);
        cfg.userimg_passwd = other;
        const int r = userimg_resize(cfg.user_img.str(), 3072);
        return std::to_string(r) + " " + std::to_string(gigs(cfg.user_img.str()));
    });
    ASSERT_EQ(grown.status, 0) << grown.err;
    EXPECT_EQ(grown.facts, "-85 1");
    EXPECT_TRUE(grown.logged("failed to resize " + d1 + "/USER.IMG")) << grown.err;
    EXPECT_FALSE(grown.logged("resized as requested"));
    // The event is queued without an answer: the stand-in may file it after the run has ended.
    EXPECT_TRUE(pelor_test::wait_until(
        [&] { return events().find("session.warn.failed_resize") != std::string::npos; }, std::chrono::seconds(30)))
        << events();
}

// The secret form of the settings is taken apart; a pass phrase that is not one stays as given.
TEST_F(DiskTest, PassPhraseMayComeInItsSecretForm)
{
    std::string secret;
    ASSERT_EQ(MAVO::Util::encrypt("Sesame-4711", secret), 0);
    for (const std::string& given : {secret, std::string("Sesame-4711")}) {
        Start run = desktop(PELOR_SFLG_PROVISIONED_FOR_VDI, "PELOR_USERIMG_PASSWD=\"" + given + "\"\n",
                            [] { return cfg.userimg_passwd.str(); });
        ASSERT_EQ(run.status, 0) << run.err;
        std::string b64;
        MAVO::Util::Base64::encode("Sesame-4711", 11, b64);
        EXPECT_EQ(run.facts, b64) << given;
    }
}

TEST_F(DiskTest, FailedConvertLeavesNoUserDisk)
{
    template_file(etc, "USER.512", "512M");
    pelor_test::install_fake("qemu-img-fail");
    Start run = desktop(PELOR_SFLG_PROVISIONED_FOR_VDI, "PELOR_USERIMG_FMT=\"raw\"\n", [] {
        cfg.qemu_img = "/usr/lib/mavo/bin/qemu-img-fail";
        setenv("PELOR_QEMU_IMG_FAIL", "convert:1", 1);
        setenv("PELOR_QEMU_IMG_FAIL_COUNT", (cfg.rundir.str() + "/fail-count").c_str(), 1);
        provision_user_image(0);
        return std::string("went on");
    });
    EXPECT_EQ(run.status, 79) << run.err;
    EXPECT_TRUE(run.logged("exec /usr/lib/mavo/bin/qemu-img-fail failed")) << run.err;
    EXPECT_FALSE(exists(d1 + "/USER.IMG"));
    EXPECT_FALSE(exists(d1 + "/USER.IMG.making"));
}

// A desktop that has run before and lost its user disk gets no new empty one.
TEST_F(DiskTest, LostUserDiskIsReportedNotRemade)
{
    template_file(etc, "USER.512", "512M");
    d1 = provision("alice", "d1");
    write_file(d1 + "/mavo.last_boot", "start_count_zuzozozo=\"1\"\n");
    Start run = start(runtime_args({}), 3, [] {
        cfg.storage_location = "/home/marun-mavo";
        provision_user_image(get_start_count());
        return std::to_string(exists(cfg.user_img.str()));
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts, "0");
    // The event is queued without an answer: the stand-in may file it after the run has ended.
    EXPECT_TRUE(pelor_test::wait_until(
        [&] { return events().find("session.error.userimg_not_exists") != std::string::npos; }, std::chrono::seconds(30)))
        << events();
}

TEST(StartCountKey, FollowsTheStorage)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/home/marun-mavo", "start_count_zuzozozo"},
        {"/home/marun-data/nas1", "start_count_nas1"},
        {"/home/marun-data", "start_count"},
        {"/srv/images", "start_count"},
    };
    for (const auto& [prefix, key] : cases) {
        cfg.storage_location = prefix;
        EXPECT_EQ(get_start_count_location(), key) << prefix;
    }
}

TEST_F(DiskTest, DataDisksFromTheirTemplates)
{
    template_file(cache, "USER.32768", "32G");
    template_file(cache, "USER.1024", "1G");
    template_file(etc, "USER.512", "512M");
    write_file(H + "/.mavo/disks.pol1",
               "[{\"id\": \"1\", \"bus\": \"virtio\", \"cachemode\": \"none\", \"size\": 50},\n"
               " {\"id\": \"2\", \"bus\": \"virtio\", \"cachemode\": \"none\", \"size\": 0},\n"
               " {\"id\": \"3\", \"bus\": \"virtio\", \"cachemode\": \"none\", \"size\": 1, \"cleardisk\": \"yes\"},\n"
               " {\"id\": \"4\", \"bus\": \"virtio\", \"cachemode\": \"none\", \"size\": 1}]\n");
    d1 = provision("alice", "d1");
    // Disks 3 and 4 exist from an earlier run, grown to 5 GiB there.
    for (const char* id : {"3", "4"})
        ASSERT_EQ(qemu_img({"create", "-f", "qcow2", d1 + "/DISK" + id + ".IMG", "5G"}), 0);
    auto report = [] {
        std::string f;
        for (const _DiskCfg& d : cfg.disks)
            f += d.id + " " + d.diskpath.substr(d.diskpath.rfind('/') + 1) + " size=" + std::to_string(d.size) +
                 " file=" + std::to_string(gigs(d.diskpath)) + "\n";
        return f;
    };
    Start run = start(runtime_args({}), 3, [&] {
        m_arch_type = 0;
        load_disk_info();
        provision_disk_image();
        std::string f = report();
        // A QEMU restart provisions the hot disks only: the cleared disk keeps what it has.
        qemu_img({"resize", cfg.disks[2].diskpath, "2G"});
        provision_hot_disk_image();
        return f + report();
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts,
              "1 DISK1.IMG size=50 file=50\n2 DISK2.IMG size=1 file=1\n3 DISK3.IMG size=1 file=1\n"
              "4 DISK4.IMG size=5 file=5\n"
              "1 DISK1.IMG size=50 file=50\n2 DISK2.IMG size=1 file=1\n3 DISK3.IMG size=1 file=2\n"
              "4 DISK4.IMG size=5 file=5\n");
    EXPECT_TRUE(run.logged("Best match user image size: 32768 MB")) << run.err;
    EXPECT_TRUE(run.logged("disk_base USER.1024")) << run.err;
    EXPECT_TRUE(run.logged(d1 + "/DISK1.IMG resized as requested")) << run.err;
    EXPECT_FALSE(run.logged(d1 + "/DISK2.IMG resized as requested")) << run.err;
}

// A hot-added disk whose file cannot be made is refused; the desktop runs on.
TEST_F(DiskTest, HotAddedDiskThatCannotBeMadeIsRefused)
{
    Start run = desktop(PELOR_SFLG_PROVISIONED_FOR_VDI, "", [] {
        const MAVO::Util::Map request({{"cmdstr", "hotAddDisk#7#10#virtio#none"}}, "");
        const int r = monitor_cmd(request);
        return std::to_string(r) + " hot=" + std::to_string(cfg.hot_disks.size());
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts, "-1 hot=0");
    EXPECT_TRUE(run.logged("failed to create " + d1 + "/DISK7.IMG")) << run.err;
}

TEST_F(DiskTest, EncryptedDataDiskFromTheProductTemplate)
{
    template_file(etc, "USER.512", "512M");
    write_file(H + "/.mavo/disks.pol1", "[{\"id\": \"1\", \"bus\": \"virtio\", \"cachemode\": \"none\", \"size\": 2}]\n");
    Start run = desktop(PELOR_SFLG_PROVISIONED_FOR_VDI,
                        "PELOR_ENCRYPT_USERIMG=\"yes\"\nPELOR_USERIMG_PASSWD=\"Sesame-4711\"\n", [] {
                            m_arch_type = 0;
                            load_disk_info();
                            provision_disk_image();
                            const std::string p = cfg.disks[0].diskpath;
                            return info(p, "encrypted") + " " + std::to_string(gigs(p)) + " " +
                                   std::to_string(cfg.disks[0].size);
                        });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts, "yes 2 2");
    EXPECT_TRUE(run.logged("encrypt template user image: /usr/lib/mavo/etc/USER.512")) << run.err;
}

}  // namespace
}  // namespace runtime_test
