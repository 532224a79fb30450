// Phase 2 decisions that depend on the host and the desktop's files: who counts as a console
// administrator (and so gets no single sign-on), which guest-share generator is trusted, the
// installation's CD-ROMs and floppy, and the installation set-up of phase 1.
#include <sys/stat.h>

#include <sstream>

#include "runtime_fixture.h"

using namespace Runtime;
using namespace runtime_test;

namespace {

// Starts the runtime up to a chosen phase for a desktop of alice's and checks what its
// configuration then holds. Tests put their inputs in place first, as environment variables,
// settings files or files with a given mode and owner, then call start with a callback whose text
// comes back as run.facts, next to the exit status and the log. Those inputs outlast a start, so a
// test with several starts sets them again in between.
class Phase2Test : public Runtime_test {
protected:
    void SetUp() override
    {
        Runtime_test::SetUp();
        d1 = provision("alice", "d1");
    }
    std::string d1;
};

}  // namespace

TEST_F(Phase2Test, ConsoleAdministratorsFromTheUtilityFailClosed)
{
    // Names are matched whole, with blanks around them ignored: " bob | alice\t|carol" makes alice
    // an administrator, alice2 and xalice do not. An empty answer and a utility that cannot be run
    // both give "user"; the log line, expected for the second alone, tells them apart.
    struct Case {
        const char* what;
        const char* admins;  // FAKE_MC_ADMIN_USERS; null: the utility prints nothing
        bool installed;
        bool admin;
        bool error_line;
    } cases[] = {
        {"listed among others, with blanks", " bob | alice\t|carol", true, true, false},
        {"not listed", "bob|alice2|xalice", true, false, false},
        {"the utility prints nothing", nullptr, true, false, false},
        {"the utility cannot be run", "alice", false, false, true},
    };
    const std::string util = std::string(BINPATH ? BINPATH : "/usr/lib/mavo/bin") + "/mavo-util";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.installed)
            pelor_test::install_fake("mavo-util");
        else
            ::unlink(util.c_str());
        if (c.admins)
            setenv("FAKE_MC_ADMIN_USERS", c.admins, 1);
        else
            unsetenv("FAKE_MC_ADMIN_USERS");
        const Start run = start(runtime_args({}), 1, [] { return is_mc_root_user() ? "admin" : "user"; });
        // Cleared before the assertions, because a failed ASSERT leaves the test at once and later
        // tests would inherit the list.
        unsetenv("FAKE_MC_ADMIN_USERS");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.facts, c.admin ? "admin" : "user");
        EXPECT_EQ(run.logged("faild to popen /usr/lib/mavo/bin/mavo-util --mc-admin-users"), c.error_line) << run.err;
    }
    // The last case removed the utility, and the Linux starts below need its answer.
    pelor_test::install_fake("mavo-util");

    // A Linux desktop of an administrator runs without single sign-on.
    const std::string linux_gold = make_gold("lin", 1, "PELOR_MACH_TYPE=\"2\"\n");
    provision("alice", "lx", PELOR_SFLG_PROVISIONED_FOR_VDI, "", linux_gold);
    extra_session_info("{}", "", "lx");
    // "00 port=22" means both sign-on flags are off, "11 port=22" both on. The two starts differ
    // in the administrator list alone, so nothing else can explain the change.
    auto sso = [] {
        return std::to_string(cfg.flag(Cfg_flag::linux_sso_enabled)) +
               std::to_string(cfg.flag(Cfg_flag::linux_sso_create_account)) + " port=" + std::to_string(cfg.guest_port);
    };
    setenv("FAKE_MC_ADMIN_USERS", "alice", 1);
    Start run = start({"pelor-runtime", "-C", "lx", "-N", "alice"}, 2, sso);
    EXPECT_EQ(run.facts, "00 port=22") << run.err;
    setenv("FAKE_MC_ADMIN_USERS", "bob", 1);
    run = start({"pelor-runtime", "-C", "lx", "-N", "alice"}, 2, sso);
    EXPECT_EQ(run.facts, "11 port=22") << run.err;
    unsetenv("FAKE_MC_ADMIN_USERS");
}

TEST_F(Phase2Test, GuestShareGeneratorBesideTheDesktopOnlyWhenTrusted)
{
    const std::string local = gold_dir + "/mavo-gen-smbconf.sh";
    const std::string fallback = std::string(BINPATH ? BINPATH : "/usr/lib/mavo/bin") + "/mavo-gen-smbconf.sh";
    // Each rejected row breaks one condition: 0757 has no write bit for the group but one for
    // others, 0644 has no execute bit. A rejected file is no error; the start still ends with 0
    // and takes the fallback path.
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        bool used;
    } cases[] = {
        {"root's, not writable by others", 0755, 0, true},
        {"the service account's", 0750, pelor_test::service_uid(), true},
        {"group-writable", 0775, 0, false},
        {"world-writable", 0757, 0, false},
        {"another account's", 0755, 4242, false},
        {"not executable", 0644, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(local, "#!/bin/sh\n", c.mode);
        // A mode passed at creation is cut by the umask (022 turns 0775 into 0755) and has no
        // effect on a file left by the previous case, so the exact mode is set here.
        ASSERT_EQ(chmod(local.c_str(), c.mode), 0);
        ASSERT_EQ(chown(local.c_str(), c.owner, 0), 0);
        const Start run = start(runtime_args({}), 2, [] { return cfg.smb_config_generator.str(); });
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.facts, c.used ? local : fallback);
    }
}

TEST_F(Phase2Test, InstallationMediaAndFloppy)
{
    // A desktop being installed: its ".session-info" names the policy and the operation.
    const std::string iso = tmp / "install.iso";
    write_file(iso, "iso");
    MAVO::Composite_user alice("alice", false);
    MAVO::Session s(alice, "inst", false);
    ASSERT_EQ(MAVO::mkdir_p_helper(s.dir(), false, nullptr), 0);
    write_file(s.dir() + "/settings.local", "PELOR_MACH_TYPE=\"73\"\n");
    write_file(s.dir() + "/GUEST.IMG", "");
    extra_session_info("{}", "", "inst");
    // Rewrites the session information for the next start. The fixed arguments come back in the
    // facts: 32 as bits, 2 and 4 as cores=2/4, USER.1024 as base. A failed ASSERT in here returns
    // from the lambda, not from the test.
    auto install = [&](const std::string& cdrom, const std::string& op_id) {
        ASSERT_EQ(MAVO::Session::create_session_info_installing(s.dir() + "/.session-info", cdrom, "", "", "USER.1024",
                                                                "", "pol1", op_id, 32, 2, 4, 0),
                  0);
    };
    auto facts = [] {
        std::ostringstream f;
        f << "mode=" << state.run_mode << " op=" << cfg.installation_op_id.str() << " cd1=" << cfg.path_cdrom1.str()
          << " cd2=" << cfg.path_cdrom2.is_set() << " cd3=" << cfg.path_cdrom3.str()
          << " pxe=" << cfg.flag(Cfg_flag::pxe_boot) << " flags=" << cfg.pelor_flags << " bits=" << cfg.cpu_bits
          << " cores=" << cfg.cpu_cores << "/" << cfg.max_cpu_cores << " base=" << cfg.userimg_base.str();
        return f.str();
    };
    const std::vector<std::string> args = {"pelor-runtime", "-C", "inst", "-N", "alice"};

    install(iso, "op-9");
    write_file(H + "/ISO/MAVO-DRIVER.IMG", "");
    Start run = start(args, 2, facts);
    ASSERT_EQ(run.status, 0) << run.err;
    // Without upgrade media the second CD-ROM is empty.
    EXPECT_EQ(run.facts, "mode=1 op=op-9 cd1=" + iso + " cd2=0 cd3=" + H +
                             "/ISO/MAVO-DRIVER.IMG pxe=0 flags=1 bits=32 cores=2/4 base=USER.1024");

    // PXE.BOOT is never created: the name alone selects network boot and leaves the first CD-ROM
    // empty, hence "cd1= cd2=0".
    install(tmp / "PXE.BOOT", "op-9");
    run = start(args, 2, facts);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.facts.find(" cd1= cd2=0"), std::string::npos) << run.facts;
    EXPECT_NE(run.facts.find(" pxe=1 "), std::string::npos) << run.facts;

    // No readable installation medium (the host has no CD-ROM drive in the sandbox).
    install(tmp / "missing.iso", "op-9");
    run = start(args, 2, facts);
    EXPECT_EQ(run.status, 66) << run.err;
    EXPECT_TRUE(run.logged("Cannot access " + tmp / "missing.iso"));
    EXPECT_TRUE(run.logged("Failed to access CDROM"));
    // Polled, so that an event recorded a little after the runtime's exit still counts.
    EXPECT_TRUE(pelor_test::wait_until([&] {
        return events().find("Log Collect|") != std::string::npos &&
               events().find("|message=session.error.installation_CDROM_not_found") != std::string::npos;
    })) << events();

    // A policy without an operation id.
    install(iso, "");
    // The medium is readable again, which leaves the empty operation id as the one fault; phase 1
    // already stops on it.
    run = start(args, 1);
    EXPECT_EQ(run.status, 85);
    EXPECT_TRUE(run.logged("undefined op id")) << run.err;
}

TEST_F(Phase2Test, InstallationSetUp)
{
    Start run = start(runtime_args({"-D"}));
    EXPECT_EQ(run.status, 85);
    EXPECT_TRUE(run.logged("must specify policy file when installing")) << run.err;

    write_file(H + "/.mavo/settings.polX", "PELOR_RAM_SIZE=\"2048\"\nPELOR_MACH_TYPE=\"73\"\n");
    const std::string stor = "/var/lib/mavo/stor1";
    // Phase 1 takes the memory size and system type from the policy file named by -p, and the
    // image directory from the -l path followed by the user's data home and the desktop name. No
    // session object exists yet at this point.
    run = start(runtime_args({"-D", "-p", "polX", "-l", stor}), 1, [] {
        return cfg.guest_img.str() + " " + cfg.disks_path.str() + " ram=" + std::to_string(cfg.ram_size) +
               " os=" + std::to_string(cfg.os_type) + " session=" + std::to_string(cfg.session != nullptr);
    });
    ASSERT_EQ(run.status, 0) << run.err;
    MAVO::Composite_user alice("alice", false);
    const std::string image_dir = stor + "/" + alice.data_home() + "/d1";
    EXPECT_EQ(run.facts, image_dir + "/GUEST.IMG " + H + "/.mavo/disks.polX ram=2048 os=2 session=0");
    EXPECT_TRUE(MAVO::is_directory(image_dir));
}
