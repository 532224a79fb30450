// The desktop and its directory, desktop files and the per-desktop settings chain, on real
// directories under the sandbox's service account.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "gtest/gtest.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/env_desktop.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace {

using pelor_test::read_file;
using pelor_test::write_file;

std::string golden(const std::string& name) {
    const std::string path = std::string(PELOR_TEST_DATA_DIR) + "/desktop/" + name;
    return read_file(path);
}

void update_golden(const std::string& name, const std::string& text) {
    if (getenv("PELOR_UPDATE_GOLDEN"))
        std::ofstream(std::string(PELOR_TEST_DATA_DIR) + "/desktop/" + name) << text;
}

class DesktopTest : public ::testing::Test {
protected:
    std::string H = pelor_test::service_home();

    void SetUp() override {
        write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\n");
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users"})
            ASSERT_EQ(MAVO::mkdir_p(H + d, nullptr), 0);
        MAVO::Mc_user::get();
        MAVO::Env::set_multi_tenant_separation(true);
    }

    void TearDown() override { MAVO::Env::set_multi_tenant_separation(true); }

    // A published gold of version `version` owned by the service account, listed in imagetab.
    std::string make_gold(const std::string& name, int version, const std::string& location = "") {
        const std::string loc = location.empty() ? H : location;
        std::string table = pelor_test::try_read_file(H + "/.mavo/imagetab").value_or("");
        table += name + "=\"" + loc + "\"\n";
        write_file(H + "/.mavo/imagetab", table);
        const std::string dir = loc + "/mavo-orgs/org-0/gold/" + name;
        EXPECT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
        MAVO::Session gold(MAVO::Mc_user::get(), name, false);
        EXPECT_EQ(gold.dir(), dir);
        EXPECT_EQ(gold.update_gold_flags(PELOR_SFLG_GOLD | PELOR_SFLG_PUBLISHED, ""), 0);
        write_file(dir + "/mavo.gold", "version=" + std::to_string(version) + "\ndistro=win10\n");
        write_file(dir + "/" + MAVO::Disk_image::layer_name(version), "");
        write_file(dir + "/settings.local", "PELOR_TITLE=\"Gold " + name + "\"\nPELOR_MACH_TYPE=\"53\"\n");
        return dir;
    }
};

}  // namespace

// ---- names

TEST(DesktopNames, OneCheckForEveryName) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {
        {"win10", true},     {"win10#org-7", true}, {"pool1/3", true},   {"a.b-c_d e", true},
        {"", false},         {".", false},          {"..", false},       {"a/b", false},
        {"../x", false},     {",old", false},       {"x\ny", false},     {"tab\tx", false},
        {"x#", false},       {"x#..", false},       {"pool/3x", false},  {"pool/", false},
        {"#org-1", false},   {"x#a#b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MAVO::Session::check_name(c.name) == 0, c.ok) << "\"" << c.name << "\"";
    EXPECT_NE(MAVO::Session::check_name(std::string("a\0b", 3)), 0);
    EXPECT_EQ(MAVO::Session::check_name("bad/name"), -20);
}

TEST_F(DesktopTest, RefusedNameDerivesNoPath) {
    MAVO::Composite_user alice("alice", false);
    MAVO::Session s(alice, "../../etc", false);
    EXPECT_FALSE(s.name_ok());
    EXPECT_EQ(s.dir(), "");
    EXPECT_EQ(s.ticket_path(), "");
    EXPECT_EQ(s.load(), -1);
    EXPECT_FALSE(s.exists());
    std::string t;
    EXPECT_LT(s.set_ticket(t), 0);
    EXPECT_LT(s.update_gold_flags(1, ""), 0);

    // A crafted owner name leaves the user invalid: no path, no fatal "null home dir".
    MAVO::Composite_user bad("a#b@c", false);
    MAVO::Session b(bad, "d", false);
    EXPECT_EQ(b.dir(), "");
    EXPECT_EQ(b.load(), -1);
}

// ---- the directory table

TEST_F(DesktopTest, DirectoryTable) {
    const std::string gold = make_gold("tbl", 2);
    const std::string stor = "/var/lib/mavo/stor1";
    ASSERT_EQ(MAVO::mkdir_p(stor, nullptr), 0);
    const std::string alice_data = "mavo-orgs/org-0/users/0local/alice";
    const std::string alice_home = H + "/" + alice_data;

    struct Case {
        const char* what;
        bool separation;
        bool tevo;
        std::string storage;  // of the desktop's .session-info
        std::string dir, imgdir, master, guest, tracked, settings;
    } cases[] = {
        {"org user", true, false, "", alice_home + "/d1", alice_home + "/d1", gold, gold + "/GUEST-2.IMG",
         gold + "/mavo.gold", gold + "/settings.local"},
        {"org user on a storage location", true, false, stor, alice_home + "/d1", stor + "/" + alice_data + "/d1",
         gold, gold + "/GUEST-2.IMG", gold + "/mavo.gold", gold + "/settings.local"},
        {"without separation", false, false, "", H + "/.mavo-users/0local/alice/d1",
         H + "/.mavo-users/0local/alice/d1", gold, gold + "/GUEST-2.IMG", gold + "/mavo.gold",
         gold + "/settings.local"},
        {"client device", true, true, "", H + "/alice/d1", H + "/alice/d1", gold, gold + "/GUEST-2.IMG",
         gold + "/mavo.gold", H + "/alice/d1/settings.local"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MAVO::Env::set_multi_tenant_separation(c.separation);
        MAVO::Composite_user alice("alice", c.tevo);
        {
            MAVO::Session fresh(alice, "d1", c.tevo);
            ASSERT_EQ(MAVO::mkdir_p(fresh.dir(), nullptr), 0);
            ASSERT_EQ(MAVO::Session::create_session_info(fresh.dir() + "/.session-info", PELOR_SFLG_PROVISIONED_FOR_VDI,
                                                         c.storage, 0, H + "/mavo-orgs/org-0/gold/tbl", "org-0", "-",
                                                         "-", "0", "0"),
                      0);
            if (c.tevo)
                write_file(fresh.dir() + "/settings.local", read_file(gold + "/settings.local"));
        }
        MAVO::Session s(alice, "d1", c.tevo);
        ASSERT_EQ(s.load(), 0);
        EXPECT_EQ(s.dir(), c.dir);
        EXPECT_EQ(s.imgdir(), c.imgdir);
        EXPECT_EQ(s.stor_is_sep(), !c.storage.empty());
        EXPECT_EQ(s.storlocprefix(), c.storage);
        EXPECT_EQ(s.master_dir(), c.master);
        EXPECT_EQ(s.guest_img(), c.guest);
        EXPECT_EQ(s.tracked_path(), c.tracked);
        EXPECT_EQ(s.settings_local(), c.settings);
        EXPECT_EQ(s.instance_dir(), c.dir);
        EXPECT_EQ(s.ticket_path(), c.dir + "/.ticket");
        EXPECT_EQ(s.goldname(), "tbl");
        EXPECT_EQ(s.distro(), "win10");
        EXPECT_EQ(s.title(), "Gold tbl");
        EXPECT_EQ(s.ostype(), 9u);
        EXPECT_TRUE(s.is_provisioned());
        MAVO::Sys::rmdir(c.dir);
    }
}

TEST_F(DesktopTest, GoldsPoolsAndInstances) {
    const std::string gold = make_gold("pg", 1);
    MAVO::Session g(MAVO::Mc_user::get(), "pg", false);
    ASSERT_EQ(g.load(), 0);
    EXPECT_EQ(g.dir(), gold);
    EXPECT_EQ(g.imgdir(), gold);
    EXPECT_EQ(g.master_dir(), "");
    EXPECT_EQ(g.guest_img(), gold + "/GUEST.IMG");
    EXPECT_EQ(g.goldname(), "pg");
    EXPECT_TRUE(g.is_gold() && g.is_published());

    // A gold that the image table does not place has no directory.
    MAVO::Session unknown(MAVO::Mc_user::get(), "nowhere", false);
    EXPECT_EQ(unknown.dir(), "");
    EXPECT_EQ(unknown.load(), -1);

    // The pool, a pooled gold of the pool manager.
    const std::string pool_dir = H + "/.mavo-pools/org-0/pool1";
    ASSERT_EQ(MAVO::mkdir_p(pool_dir, nullptr), 0);
    ASSERT_EQ(MAVO::Session::create_session_info(pool_dir + "/.session-info",
                                                 PELOR_SFLG_POOLED_GOLD | PELOR_SFLG_PROVISIONED_FOR_VDI, "", 0,
                                                 gold, "org-0", "-", "-", "0", "0"),
              0);
    MAVO::Pooled_session pool("pool1");
    EXPECT_EQ(pool.dir(), pool_dir);
    ASSERT_EQ(pool.store_pool_settings({"Pool One", "pg", "", "", 0, 4, 0, 5, ""}), 0);
    EXPECT_EQ(read_file(pool_dir + "/mavo.pool"), "TITLE=\"Pool One\"\nSLOTS=\"5\"\n");
    ASSERT_EQ(pool.load(), 0);
    EXPECT_EQ(pool.title(), "Pool One");
    EXPECT_EQ(pool.slots(), 5);
    EXPECT_TRUE(pool.is_rds());

    // Instance 3 of the pool, assigned to alice.
    MAVO::Composite_user alice("alice", false);
    MAVO::Session inst(alice, "pool1", false, 3);
    const std::string own_dir = inst.dir();
    EXPECT_EQ(inst.instance_dir(), own_dir + "/3");
    EXPECT_EQ(inst.ticket_path(), own_dir + "/3/.ticket");
    EXPECT_EQ(inst.get_dt().str(), "pool1/3");
    EXPECT_EQ(inst.set_instance(3), 3u);
    ASSERT_EQ(MAVO::mkdir_p(own_dir + "/3", nullptr), 0);
    ASSERT_EQ(MAVO::Session::create_session_info(own_dir + "/.session-info", PELOR_SFLG_PROVISIONED_POOL, "", 7,
                                                 "pool1", "org-0", "-", "-", "0", "0"),
              0);
    ASSERT_EQ(inst.load(), 0);
    EXPECT_EQ(inst.instance_path(), own_dir);
    EXPECT_EQ(inst.dir(), pool_dir);
    EXPECT_EQ(inst.guest_img(), gold + "/GUEST.IMG");
    EXPECT_EQ(inst.flags(), PELOR_SFLG_PROVISIONED_POOL | PELOR_SFLG_PROVISIONED_FOR_VDI);
    EXPECT_EQ(inst.title(), "Pool One");
    EXPECT_EQ(inst.policy_path(), pool_dir + "/settings.local.policy");

    // Changing the instance number is fatal.
    MAVO::Session again(alice, "pool1", false, 3);
    int status = pelor_test::run_in_child([&] {
        again.set_instance(4);
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 85);

    // An instance whose pool does not load keeps its directory (the user's disk is there).
    const std::string orphan_dir = alice.home() + "/gone";
    ASSERT_EQ(MAVO::mkdir_p(orphan_dir, nullptr), 0);
    ASSERT_EQ(MAVO::Session::create_session_info(orphan_dir + "/.session-info", PELOR_SFLG_PROVISIONED_POOL, "", 0,
                                                 "no-such-pool", "org-0", "-", "-", "0", "0"),
              0);
    write_file(orphan_dir + "/DISK.IMG", "user data");
    MAVO::Session orphan(alice, "gone", false, 1);
    EXPECT_EQ(orphan.load(), -1);
    EXPECT_EQ(read_file(orphan_dir + "/DISK.IMG"), "user data");
}

TEST_F(DesktopTest, LoadingRules) {
    const std::string gold = make_gold("lr", 4);
    MAVO::Composite_user bob("bob", false);

    auto provision = [&](const std::string& name, unsigned flags, int version) {
        MAVO::Session s(bob, name, false);
        EXPECT_EQ(s.update_provisioned_session_info(static_cast<int>(flags), gold, "org-0", "-", "-", "0", "0",
                                                    version),
                  0);
        return s.dir();
    };
    write_file(gold + "/GUEST-3.IMG", "");
    // Pinned to 5 of a gold at 4: the head; pinned to 3: layer 3.
    provision("pin5", PELOR_SFLG_PROVISIONED_FOR_VDI, 5);
    provision("pin3", PELOR_SFLG_PROVISIONED_FOR_VDI, 3);
    MAVO::Session p5(bob, "pin5", false), p3(bob, "pin3", false);
    ASSERT_EQ(p5.load(), 0);
    ASSERT_EQ(p3.load(), 0);
    EXPECT_EQ(p5.guest_img(), gold + "/GUEST-4.IMG");
    EXPECT_EQ(p5.provisioned_version(), 0);
    EXPECT_EQ(p3.guest_img(), gold + "/GUEST-3.IMG");
    EXPECT_EQ(p3.provisioned_version(), 3);

    // Failures: no info file, no flags, no master, a master without "/", a missing layer.
    struct Case {
        const char* name;
        const char* info;  // nullptr: no info file
    } failures[] = {
        {"noinfo", nullptr},
        {"noflags", ":\nPELOR_SI_TYPE=\"0\"\n"},
        {"nomaster", "PELOR_SI_TYPE=\"1000\"\n"},
        {"noslash", "PELOR_SI_TYPE=\"1000\"\nPELOR_SI_MASTER=\"lr\"\n"},
        {"badgold", "PELOR_SI_TYPE=\"1000\"\nPELOR_SI_MASTER=\"/x/..\"\n"},
        {"missinglayer", "PELOR_SI_TYPE=\"1000\"\nPELOR_SI_MASTER=\"/x/nolayer\"\n"},
    };
    for (const Case& c : failures) {
        MAVO::Session s(bob, c.name, false);
        ASSERT_EQ(MAVO::mkdir_p(s.dir(), nullptr), 0);
        if (c.info)
            write_file(s.dir() + "/.session-info", c.info);
        EXPECT_EQ(s.load(), -1) << c.name;
        EXPECT_FALSE(s.exists()) << c.name;
    }

    // A SMART download loads without settings.local and without its image.
    {
        MAVO::Session s(bob, "smart", false);
        ASSERT_EQ(MAVO::mkdir_p(s.dir(), nullptr), 0);
        write_file(s.dir() + "/.session-info", "PELOR_SI_TYPE=\"20\"\n");
        EXPECT_EQ(s.load(), 0);
        EXPECT_TRUE(s.is_smart_downloading());
    }

    // A client-device desktop with type 0 gets the default info file and loads; the next load
    // reads type 0x7000.
    MAVO::Composite_user dev("carol", true);
    MAVO::Session t(dev, "local", true);
    ASSERT_EQ(MAVO::mkdir_p(t.dir(), nullptr), 0);
    write_file(t.dir() + "/.session-info", ":\n");
    EXPECT_EQ(t.load(), 0);
    const std::string info = read_file(t.dir() + "/.session-info");
    EXPECT_NE(info.find("PELOR_SI_TYPE=\"7000\"\n"), std::string::npos);
    MAVO::Session t2(dev, "local", true);
    t2.load();
    EXPECT_EQ(t2.flags(), 0x7000u);

    // The root user is refused for good.
    int status = pelor_test::run_in_child([] {
        MAVO::Unix_user root("root");
        MAVO::Session s(root, "x", false);
        s.load();
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 85);

    // The org-0 suffix is dropped from the name.
    MAVO::Session o(bob, "pin3#org-0", false);
    EXPECT_EQ(o.basename(), "pin3");
    EXPECT_EQ(o.org(), "org-0");
    EXPECT_EQ(*o, "bob:pin3");
}

TEST_F(DesktopTest, RecycleBinStorageMovesAndErrorEvents) {
    const std::string gold = make_gold("ev", 1);
    write_file(gold + "/settings.local", "MAVO_SESSION_UUID=\"gold-uuid-1\"\n");
    MAVO::Composite_user gus("gus", false);
    MAVO::Session s(gus, "rb", false);
    ASSERT_EQ(s.update_provisioned_session_info(PELOR_SFLG_PROVISIONED_FOR_VDI, gold, "org-0", "-", "-", "0", "0", 0),
              0);
    write_file(H + "/.mavo/recycletab", "gus:rb:=\"3\"\nother:rb:=\"9\"\n");
    MAVO::Session r(gus, "rb", false);
    ASSERT_EQ(r.load(), 0);
    EXPECT_EQ(r.recycle_bin(), 3);

    // Provisioning places a desktop on its rule's storage location.
    r.update_storage_location("/stor/x");
    EXPECT_EQ(r.storlocprefix(), "/stor/x");
    EXPECT_EQ(r.imgdir(), "/stor/x/mavo-orgs/org-0/users/0local/gus/rb");
    MAVO::Session g(MAVO::Mc_user::get(), "ev", false);
    g.update_storage_location("/stor/y");
    EXPECT_EQ(g.dir(), "/stor/y/mavo-orgs/org-0/gold/ev");
    EXPECT_EQ(g.imgdir(), g.dir());

    // Moving to another organisation renames the desktop and recomputes its directory.
    MAVO::Session o(gus, "rb", false);
    o.update_org("org-5");
    EXPECT_EQ(o.basename(), "rb#org-5");
    EXPECT_EQ(o.org(), "org-5");
    EXPECT_EQ(*o, "gus:rb#org-5");
    o.update_org("org-0");
    EXPECT_EQ(o.basename(), "rb");

    std::ostringstream ev;
    ASSERT_EQ(MAVO::Session::construct_error_event(MAVO::Mc_user::get().name(), "ev", true, ev), 0);
    EXPECT_EQ(ev.str(), "user=" + MAVO::Mc_user::get().name() +
                            "|user_org=org-0|dbg.gold=ev|pool=ev|gold_uuid=gold-uuid-1|host_uuid=no-server-uuid");
    std::ostringstream none;
    EXPECT_EQ(MAVO::Session::construct_error_event("gus", "not-a-gold", false, none), -1);
    EXPECT_EQ(none.str(), "");

    // The dump names every path.
    std::ostringstream dump;
    r.show(dump);
    EXPECT_NE(dump.str().find("  Session gus:rb:\n   title                        rb\n"), std::string::npos)
        << dump.str();
    EXPECT_NE(dump.str().find("   guest ip path         " + r.get_guest_ip_path() + "\n"), std::string::npos);
    EXPECT_FALSE(r.tevo_debugging_enabled());
    write_file(r.dir() + "/settings.local", "PELOR_DBG_TEVO_UNLOCK=\"\"\n");
    EXPECT_TRUE(r.tevo_debugging_enabled());
}

// ---- .session-info

TEST_F(DesktopTest, SessionInfoGoldens) {
    pelor_test::Temp_dir dir;
    struct Case {
        const char* golden;
        unsigned flags;
        const char* storage;
        int version;
        const char* master;
        const char* org;
        const char* addr;
        const char* date;
        const char* num;
        const char* apply;
    } cases[] = {
        {"session_info_vdi.txt", 0x1000, "", 0, "/g/mavo-orgs/org-0/gold/win10", "org-0", "-", "-", "0", "0"},
        {"session_info_pool.txt", 0x8000, "", 5, "pool1", "org-7", "10.0.0.0/8", "-", "2", "1"},
        {"session_info_tevo_ws.txt", 0x2000, "/stor/a", 3, "", "org-0", "-", "-", "0", "0"},
        {"session_info_vdi_nobody.txt", 0x1000, "", 3, "", "", "-", "-", "0", "0"},
        {"session_info_all.txt", 0x10041, "/stor/b", 2, "/g/x", "org-2", "1.2.3.4", "Mon-Fri", "3", "1"},
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.golden;
        ASSERT_EQ(MAVO::Session::create_session_info(path, c.flags, c.storage, c.version, c.master, c.org, c.addr,
                                                     c.date, c.num, c.apply),
                  0);
        const std::string text = read_file(path);
        update_golden(c.golden, text);
        EXPECT_EQ(text, golden(c.golden)) << c.golden;
        EXPECT_FALSE(pelor_test::try_read_file(path + ".tmp")) << "scratch file left";
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    const std::string inst = dir / "installing.txt";
    ASSERT_EQ(MAVO::Session::create_server_session_info_installing(inst, "", "/iso/up.iso", "", "/src/u.img", "",
                                                                   "pol-1", "op-9", 64, 2, 4, 1),
              0);
    update_golden("session_info_installing.txt", read_file(inst));
    EXPECT_EQ(read_file(inst), golden("session_info_installing.txt"));
}

TEST_F(DesktopTest, SessionInfoRefusesShellBreakingValuesAndFailuresAreReported) {
    pelor_test::Temp_dir dir;
    const std::string path = dir / "info";
    for (const char* bad : {"a\"b", "$(reboot)", "`id`", "a\\", "a\nPELOR_SI_TYPE=\"1\"", "x\r"}) {
        EXPECT_EQ(MAVO::Session::create_session_info(path, 0x1000, "", 0, "/g/x", bad, "-", "-", "0", "0"), -22)
            << bad;
        EXPECT_EQ(MAVO::Session::create_session_info(path, 0x1000, bad, 0, "", "", "-", "-", "0", "0"), -22) << bad;
    }
    EXPECT_FALSE(pelor_test::try_read_file(path));

    // A directory that cannot take the scratch file: -42, the old file stays, no scratch left.
    EXPECT_EQ(MAVO::Session::create_session_info(dir / "missing/info", 0x1000, "", 0, "", "", "-", "-", "0", "0"), -42);
    // The rename fails (the target is a directory): -42, the scratch file is removed.
    ASSERT_EQ(::mkdir((dir / "isdir").c_str(), 0755), 0);
    EXPECT_EQ(MAVO::Session::create_session_info(dir / "isdir", 0x1000, "", 0, "", "", "-", "-", "0", "0"), -42);
    EXPECT_FALSE(pelor_test::try_read_file(dir / "isdir.tmp"));
    // A write that fails (a file size limit of one byte): nothing is reported as written.
    int status = pelor_test::run_in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit one{1, 1};
        if (setrlimit(RLIMIT_FSIZE, &one) != 0)
            return 98;
        return MAVO::Session::create_session_info(dir / "full", 0x1000, "", 0, "", "", "-", "-", "0", "0") == -42 ? 0
                                                                                                              : 97;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(pelor_test::try_read_file(dir / "full"));
    EXPECT_FALSE(pelor_test::try_read_file(dir / "full.tmp"));
    // The desktop's directory is the service account's: a link planted at the scratch name is
    // removed, never written through.
    const std::string secret = dir / "secret";
    pelor_test::write_file(secret, "root only\n", 0600);
    ASSERT_EQ(symlink(secret.c_str(), (dir / "info.tmp").c_str()), 0);
    EXPECT_EQ(MAVO::Session::create_session_info(path, 0x1000, "", 0, "", "", "-", "-", "0", "0"), 0);
    EXPECT_NE(pelor_test::read_file(path).find("PELOR_SI_"), std::string::npos);
    EXPECT_EQ(pelor_test::read_file(secret), "root only\n");
}

TEST_F(DesktopTest, SessionInfoLoadRoundTripAndGoldFlags) {
    const std::string gold = make_gold("rt", 1);
    MAVO::Composite_user eve("eve", false);
    MAVO::Session s(eve, "rt-desk", false);
    ASSERT_EQ(s.update_provisioned_session_info(PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_PROVISIONED_STATIC, gold,
                                                "org-0", "192.168.0.0/16", "-", "4", "0", 0),
              0);
    MAVO::Session r(eve, "rt-desk", false);
    ASSERT_EQ(r.load(), 0);
    EXPECT_EQ(r.flags(), PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_PROVISIONED_STATIC);
    EXPECT_EQ(r.client_address_filter(), "192.168.0.0/16");
    EXPECT_EQ(r.client_date_filter(), "");
    EXPECT_EQ(r.allow_num(), "4");
    EXPECT_EQ(r.allow_apply(), "0");
    EXPECT_EQ(r.master_dir(), gold);

    // Gold flags are rewritten; the info file of a gold holds no body.
    MAVO::Session g(MAVO::Mc_user::get(), "rt", false);
    ASSERT_EQ(g.load(), 0);
    ASSERT_EQ(g.clear_published(), 0);
    MAVO::Session g2(MAVO::Mc_user::get(), "rt", false);
    ASSERT_EQ(g2.load(), 0);
    EXPECT_FALSE(g2.is_published());
    EXPECT_EQ(read_file(gold + "/.session-info"),
              ":\n# DO NOT EDIT THIS FILE\nPELOR_SI_TYPE=\"0001\"\n#  Desktop flags:                    0x0001\n"
              "#      gold image                    0x00001\nPELOR_STORAGE_LOCATION=\"" +
                  H + "\"\n");
    // On a provisioned desktop the call is fatal.
    int status = pelor_test::run_in_child([&] { return r.update_gold_flags(1, ""); });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 85);
}

TEST(DesktopFlags, ShowFlags) {
    std::ostringstream out;
    MAVO::Session::show_flags(out, 0x10041, false);
    EXPECT_EQ(out.str(),
              "  Desktop flags:                    0x10041\n"
              "      gold image                    0x00001\n"
              "      gold install not complete yet 0x00040\n"
              "      provisioned for voi           0x10000\n");
    std::ostringstream c;
    MAVO::Session::show_flags(c, 0x100, true);
    EXPECT_EQ(c.str(), "#  Desktop flags:                    0x0100\n#      UNUSED                        0x00100\n");
}

// ---- runtime files and the MAC-address file

TEST_F(DesktopTest, RuntimeFiles) {
    MAVO::Composite_user dan("dan", false);
    MAVO::Session s(dan, "rf", false);
    ASSERT_EQ(MAVO::mkdir_p(s.dir(), nullptr), 0);
    EXPECT_EQ(s.write_vncport_file(2), 0);
    EXPECT_EQ(read_file(s.dir() + "/.vncport"), "vncport=5902\n");
    EXPECT_EQ(s.write_spice_host_port_file("10.1.1.1", 65534), 0);
    EXPECT_EQ(s.write_spice_host_port_file("10.9.9.9", 65535), -40);
    EXPECT_EQ(read_file(s.dir() + "/.spice_host_port"), "spice_host_port=10.1.1.1:65534\n");
    EXPECT_EQ(s.write_guest_ip_file("10.2.2.2"), 0);
    EXPECT_EQ(read_file(s.get_guest_ip_path()), "guest=10.2.2.2\n");
    // A link planted at a runtime file's name is not written through.
    const std::string secret = s.dir() + "/secret";
    write_file(secret, "root only\n");
    ::unlink((s.dir() + "/.vncport").c_str());
    ASSERT_EQ(symlink(secret.c_str(), (s.dir() + "/.vncport").c_str()), 0);
    EXPECT_EQ(s.write_vncport_file(3), -40);
    EXPECT_EQ(read_file(secret), "root only\n");
    ::unlink((s.dir() + "/.vncport").c_str());

    EXPECT_FALSE(s.has_macaddr());
    EXPECT_EQ(s.macaddr(), "bb:aa:dd:00:00:01");
    EXPECT_EQ(s.seqnum(), 2989);
    MAVO::Session m(dan, "rf", false);
    write_file(s.dir() + "/macaddr", "macaddr=52:54:00:aa:bb:cc\nmacaddr_id=17\n");
    EXPECT_TRUE(m.has_macaddr());
    EXPECT_EQ(m.macaddr(), "52:54:00:aa:bb:cc");
    EXPECT_EQ(m.macaddr_id(), "17");
    EXPECT_EQ(m.seqnum(), 2989);  // no "seqnum" line

    MAVO::Session nodir(dan, "not-there", false);
    EXPECT_EQ(nodir.write_vncport_file(1), -40);
}

// ---- the per-desktop settings chain

TEST_F(DesktopTest, SettingsChainPrecedence) {
    const std::string gold = make_gold("chain", 1);
    MAVO::Composite_user fay("fay", false);
    MAVO::Session s(fay, "cd", false);
    ASSERT_EQ(s.update_provisioned_session_info(PELOR_SFLG_PROVISIONED_FOR_VDI, gold, "org-0", "-", "-", "0", "0", 0),
              0);
    ASSERT_EQ(s.assign_policy("pol-a"), 0);
    write_file(H + "/.mavo/settings.pol-a", "K_POLICY=\"policy\"\nK_ENV=\"policy\"\n");
    write_file(gold + "/settings.user.fay", "K_POLICY=\"user\"\nK_USER=\"user\"\n");
    write_file(gold + "/settings.local",
               "K_POLICY=\"local\"\nK_USER=\"local\"\nK_LOCAL=\"local\"\nK_NODE=\"local\"\n");
    write_file("/var/lib/mavo/settings.node",
               "PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\nK_NODE=\"node\"\nK_ONLY_NODE=\"node\"\n");
    setenv("K_ENV", "environment", 1);

    MAVO::Session d(fay, "cd", false);
    MAVO::Env::Desktop& env = d.get_env();
    EXPECT_EQ(env.get_str("K_ENV"), "environment");
    EXPECT_EQ(env.get_str("K_POLICY"), "policy");
    EXPECT_EQ(env.get_str("K_USER"), "user");
    EXPECT_EQ(env.get_str("K_LOCAL"), "local");
    EXPECT_EQ(env.get_str("K_NODE"), "local");
    EXPECT_EQ(env.get_str("K_ONLY_NODE"), "node");
    EXPECT_EQ(env.get("K_NOWHERE"), nullptr);
    unsetenv("K_ENV");

    // A new key in a file appears at once; a cached key keeps its first value.
    write_file(gold + "/settings.local", "K_LOCAL=\"changed\"\nK_NEW=\"new\"\n");
    EXPECT_EQ(env.get_str("K_NEW"), "new");
    EXPECT_EQ(env.get_str("K_LOCAL"), "local");
    // Also from a rewrite of the same size at once, which can keep the file's time stamp.
    write_file(gold + "/settings.local", "K_NEW2=\"new\"\n");
    EXPECT_EQ(env.get_str("K_NEW2"), "new");
    write_file(gold + "/settings.local", "K_NEW3=\"new\"\n");
    EXPECT_EQ(env.get_str("K_NEW3"), "new");

    std::ostringstream shown;
    env.show(shown);
    EXPECT_NE(shown.str().find("# session settings cache: " + H + "/.mavo/settings.pol-a"), std::string::npos);
    EXPECT_NE(shown.str().find("# local cache: " + gold + "/settings.local"), std::string::npos);
    // Naming another policy takes effect at the next lookup.
    write_file(H + "/.mavo/settings.pol-b", "K_POLB=\"b\"\n");
    ASSERT_EQ(d.assign_policy("pol-b"), 0);
    EXPECT_EQ(env.get_str("K_POLB"), "b");

    // A gold reads no user layer but its own policy; a desktop without a policy file reads none.
    MAVO::Session g(MAVO::Mc_user::get(), "chain", false);
    ASSERT_EQ(g.assign_policy("pol-g"), 0);
    write_file(H + "/.mavo/settings.pol-g", "K_GOLDPOL=\"gold policy\"\nK_USER=\"gold policy\"\n");
    write_file(gold + "/settings.user.marun", "K_USER=\"never\"\n");
    MAVO::Session g2(MAVO::Mc_user::get(), "chain", false);
    EXPECT_EQ(g2.get_env().get_str("K_GOLDPOL"), "gold policy");
    EXPECT_EQ(g2.get_env().get_str("K_USER"), "gold policy");

    MAVO::Session plain(fay, "cd2", false);
    ASSERT_EQ(plain.update_provisioned_session_info(PELOR_SFLG_PROVISIONED_FOR_VDI, gold, "org-0", "-", "-", "0", "0",
                                                    0),
              0);
    EXPECT_EQ(plain.get_env().get("K_GOLDPOL"), nullptr);
    EXPECT_EQ(plain.get_env().get_str("K_USER"), "user");
    // Policy names that would leave the settings directory are refused.
    EXPECT_NE(plain.assign_policy("../../etc/passwd"), 0);
}

// Every desktop of a gold reads the gold's settings.local; one reading serves them all while
// the file provably did not change, and any change is seen by each of them.
TEST_F(DesktopTest, OneReadingOfAGoldsSettingsServesItsDesktopsWhileUnchanged) {
    const std::string gold = make_gold("shared", 1);
    const std::string local = gold + "/settings.local";
    const timespec ago{::time(nullptr) - 10, 0};
    const timespec times[2] = {ago, ago};
    ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
    MAVO::Composite_user fay("fay", false);
    auto desktop = [&](const std::string& name) {
        auto s = std::make_unique<MAVO::Session>(fay, name, false);
        EXPECT_EQ(s->update_provisioned_session_info(PELOR_SFLG_PROVISIONED_FOR_VDI, gold, "org-0", "-", "-", "0",
                                                     "0", 0),
                  0);
        return std::make_unique<MAVO::Session>(fay, name, false);
    };
    auto a = desktop("sh1"), b = desktop("sh2");
    EXPECT_EQ(a->get_env().get_str("PELOR_TITLE"), "Gold shared");
    EXPECT_EQ(b->get_env().get_str("PELOR_TITLE"), "Gold shared");

    // (A key a desktop has looked up keeps its value; keys new to it come from the file now.)
    write_file(local, "PELOR_TITLE=\"Renamed\"\nK_NEW=\"1\"\n");
    auto c = desktop("sh3");
    EXPECT_EQ(c->get_env().get_str("PELOR_TITLE"), "Renamed");
    EXPECT_EQ(a->get_env().get_str("K_NEW"), "1");
    // A rewrite of the same size at once can keep the stamp: a reading not yet proven is
    // never handed to another desktop.
    write_file(local, "PELOR_TITLE=\"Renamex\"\nK_NEW=\"2\"\n");
    auto d = desktop("sh4");
    EXPECT_EQ(d->get_env().get_str("PELOR_TITLE"), "Renamex");
    EXPECT_EQ(b->get_env().get_str("K_NEW"), "2");
}
