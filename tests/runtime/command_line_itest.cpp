// The runtime's command line and the desktop's settings as phase 1 loads them: exit statuses
// and messages of the refused command lines, the options applied over the settings, the
// settings rules (empty values, texts that are normalised, the port-group file), the
// machine-type rows and QEMU version, and the QEMU program choice of phase 2.
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "runtime_fixture.h"

using namespace Runtime;
using namespace runtime_test;

namespace {

// Starts the runtime with chosen arguments and compares its exit status, log, standard output and
// a text of facts with what is expected. The third argument of start() is a probe: it runs in the
// started process once the asked configuration phases are through, reads cfg there, and its text
// comes back as run.facts. SettingsTest below adds load(), which writes the policy's settings file
// before such a start. A test must therefore write its files and set its environment before
// calling start(), and read results only from the returned Start.
class CommandLineTest : public Runtime_test {
protected:
    // Sets the upper bound that the -d cases meet: 40 is accepted, 41 is refused, and the logged
    // range reads 2-40. Changing the number here means changing those rows too.
    std::string node_settings() override { return "PELOR_SYSIMG_MAX_SIZE=\"40\"\n"; }
    void SetUp() override
    {
        Runtime_test::SetUp();
        d1 = provision("alice", "d1");
    }
    // The directory of alice's desktop, as returned by provision(); tests append file names to it.
    // The bare "d1" in the argument lists is the desktop's name, not this path.
    std::string d1;
};

// Gives the facts as key=value pairs, which the tests search as substrings. A space after the
// value in an expected text closes it, so that "ram=64 " does not also match ram=640. The title
// comes last because it may itself contain spaces.
std::string cfg_facts()
{
    std::ostringstream f;
    f << "ram=" << cfg.ram_size << " bits=" << cfg.cpu_bits << " disk=" << cfg.system_disk_size
      << " snapshot=" << cfg.flag(Cfg_flag::user_requested_snapshot) << " extra=" << cfg.extra_args_index
      << " pool=" << cfg.pool_instance << ":" << cfg.pool_instance_id << " install=" << cfg.install_media.str()
      << " title=" << cfg.title.str();
    return f.str();
}

}  // namespace

TEST_F(CommandLineTest, RefusedAndAcceptedCommandLines)
{
    // An empty file is enough for the accepted -u case: the start has to be able to access the
    // media, and nothing in this test depends on its contents.
    const std::string iso = tmp / "upgrade.iso";
    write_file(iso, "");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        // Null stands for a refusal that shows itself by the usage text on standard output, as for
        // -M and the unknown -Q, so no log text is compared.
        const char* logged;  // in the log when the start is refused, in the facts when accepted
    } cases[] = {
        {"no -C", {"pelor-runtime", "-N", "alice"}, 20, "Desktop name must be specified"},
        {"no -N", {"pelor-runtime", "-C", "d1"}, 20, "User name must be specified"},
        {"memory too small", runtime_args({"-m", "63"}), 20, "invalid memory size 63 MB, must be 64-65536"},
        {"memory too large", runtime_args({"-m", "65537"}), 20, "invalid memory size 65537 MB, must be 64-65536"},
        {"smallest memory", runtime_args({"-m", "64"}), 0, "ram=64 "},
        {"largest memory", runtime_args({"-m", "65536"}), 0, "ram=65536 "},
        {"word size", runtime_args({"-b", "48"}), 20, "invalid of cpu bits 48, must be 32 or 64"},
        {"32 bits", runtime_args({"-b", "32"}), 0, "bits=32 "},
        {"disk too small", runtime_args({"-d", "1"}), 20, "invalid disk image size 1 GB, must be 2-40"},
        {"disk above the node's maximum", runtime_args({"-d", "41"}), 20, "invalid disk image size 41 GB, must be 2-40"},
        {"disk at the node's maximum", runtime_args({"-d", "40"}), 0, "disk=40 "},
        {"-M", runtime_args({"-M"}), 20, nullptr},
        {"unknown option", runtime_args({"-Q"}), 20, nullptr},
        {"pool instance on a client device", runtime_args({"-1", "-I", "3"}), 20,
         "pool instance can only be used with normal non-tevo"},
        {"pool instance while installing", runtime_args({"-D", "-I", "3"}), 20,
         "pool instance can only be used with normal non-tevo"},
        {"invalid user", {"pelor-runtime", "-C", "d1", "-N", "a#b@c"}, 21, "Invalid user name specified: a#b@c"},
        {"unreadable upgrade media", runtime_args({"-u", "/nonexistent.iso"}), 66,
         "access /nonexistent.iso failed: No such file or directory"},
        {"readable upgrade media", runtime_args({"-u", iso}), 0, "ram=128 "},
        {"-s then -S", runtime_args({"-s", "-S"}), 0, "snapshot=1 "},
        {"-S then -s", runtime_args({"-S", "-s"}), 0, "snapshot=1 "},
        {"nothing after -a is parsed", runtime_args({"-a", "-Q", "-m", "1"}), 0, "ram=128 bits=64 disk=8 snapshot=0 extra=6 "},
        {"empty arguments are ignored", {"pelor-runtime", "", "-C", "d1", "", "-N", "alice", ""}, 0, "ram=128 "},
        {"relative install media", runtime_args({"-c", "ISO/win.iso", "-t", "My d1"}), 0, "/ISO/win.iso title=My d1"},
        {"absolute install media", runtime_args({"-c", "/dev/sr0"}), 0, "install=/dev/sr0 "},
    };
    // Some rows prove a rule only by their combination. After -a, both -Q and "-m 1" would be
    // refused if they were parsed, yet the start succeeds with ram=128. The two rows with -s and
    // -S give snapshot=1 in either order, so -S wins wherever it stands.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Start run = start(c.args, 1, cfg_facts);
        EXPECT_EQ(run.status, c.status) << run.err;
        // An accepted start is judged by its facts, a refused one by its log or, where the row has
        // no text, by the usage. The facts are not consulted for a refusal, because the probe
        // belongs to a start that got through phase 1.
        if (c.status == 0) {
            EXPECT_NE(run.facts.find(c.logged), std::string::npos) << run.facts;
        } else if (c.logged) {
            EXPECT_TRUE(run.logged(c.logged)) << run.err;
        } else {
            EXPECT_NE(run.out.find("usage:   pelor-runtime"), std::string::npos) << run.out;
        }
    }
    // The relative install media is taken under the service user's home.
    const Start run = start(runtime_args({"-c", "ISO/win.iso"}), 1, cfg_facts);
    // The table row could hold only the literal end of the path; here the home directory H is put
    // in front, and the closing space shows that nothing follows the file name.
    EXPECT_NE(run.facts.find("install=" + H + "/ISO/win.iso "), std::string::npos) << run.facts;
    // The refused upgrade media is posted as the desktop's session error; the service may file
    // it after the runtime has gone, since no answer is awaited.
    EXPECT_TRUE(pelor_test::wait_until(
        [&] { return events().find("|message=session.error.CDROM_not_found") != std::string::npos; },
        std::chrono::seconds(60)))
        << events();
    EXPECT_NE(events().find("Session Error|"), std::string::npos) << events();
}

// Every entry below `root`, one path a line.
std::string tree(const std::string& root)
{
    std::vector<std::string> paths;
    // With the error code the walk does not throw: a root that does not exist gives an empty text,
    // and an error on the way ends the walk with the paths found so far.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        paths.push_back(it->path().string());
    // Directory iteration has no defined order, so without sorting two texts of the same unchanged
    // tree could differ.
    std::sort(paths.begin(), paths.end());
    std::string out;
    for (const std::string& p : paths)
        out += p + "\n";
    return out;
}

// A desktop or user name that would lead a path out of its directory is refused before any
// directory is made from it: not under /var/run/mavo, not in the desktops' tree, not on a
// storage location; a refused desktop name ends the start as a desktop that is not there.
TEST_F(CommandLineTest, NamesThatClimbOutOfTheirDirectoriesCreateNothing)
{
    // Bob's own desktop, which alice's start must neither reach nor run.
    const std::string bob_d2 = provision("bob", "d2");
    // The first two rows differ in whether the target exists. Bob's d2 does and bob's "new" does
    // not, yet both end with 85, so the status does not tell the caller which one is there. A bad
    // user name ends with 21 instead, like the invalid user in the table of the previous test.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* logged;
    } cases[] = {
        {"into another user's desktop", {"pelor-runtime", "-C", "d1/../../bob/d2", "-N", "alice"}, 85,
         "refusing desktop name \"d1/../../bob/d2\""},
        {"into a desktop that is not there", {"pelor-runtime", "-C", "d1/../../bob/new", "-N", "alice"}, 85,
         "Session d1/../../bob/new not found"},
        {"the parent directory", {"pelor-runtime", "-C", "..", "-N", "alice"}, 85, "refusing desktop name \"..\""},
        {"through the organisation", {"pelor-runtime", "-C", "d1#../../x", "-N", "alice"}, 85,
         "refusing desktop name \"d1#../../x\""},
        {"a pool instance", {"pelor-runtime", "-C", "../pool1", "-N", "alice", "-I", "3"}, 85,
         "refusing desktop name \"../pool1\""},
        {"an installation set-up", {"pelor-runtime", "-D", "-p", "pol1", "-l", "/home/store", "-C", "../../x", "-N", "alice"},
         85, "refusing desktop name \"../../x\""},
        {"the user name", {"pelor-runtime", "-C", "d1", "-N", "../bob"}, 21, "Invalid user name specified: ../bob"},
    };
    // Made before the first tree of /home is taken, so the directory itself is part of both texts
    // and does not count as a difference, while anything the -l row created inside it would.
    ASSERT_EQ(MAVO::mkdir_p_helper("/home/store", false, nullptr), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, right before its start, so that a directory left by one case
        // is charged to that case alone.
        const std::string run_before = tree("/var/run/mavo"), home_before = tree("/home");
        const Start run = start(c.args, 1, cfg_facts);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(run.logged(c.logged)) << run.err;
        // Comparing the whole tree also catches a directory made in an unexpected place, which a
        // check of one path would miss. Only paths are compared, so a changed file content would
        // not show.
        EXPECT_EQ(tree("/var/run/mavo"), run_before);
        EXPECT_EQ(tree("/home"), home_before);
    }
    // The location lies under /home, outside the test's own temporary directory, and is therefore
    // removed by hand.
    MAVO::Sys::rmdir("/home/store");
}

TEST_F(CommandLineTest, HelpPrintsTheUsageAndEndsWithZero)
{
    const Start run = start({"pelor-runtime", "-h"});
    EXPECT_EQ(run.status, 0);
    const std::string usage = read_file(std::string(PELOR_TEST_DATA_DIR) + "/runtime/usage.txt");
    // A search with rfind from position 0 can match only at the start, so this asks that the
    // output begins with the version banner.
    EXPECT_EQ(run.out.rfind("\nZOLT-server V1.0-9.tq6\n", 0), 0u) << run.out;
    // Guards the subtraction in the next check: with a shorter output the unsigned result would
    // wrap round and substr would throw. With a usage of 100 characters and an output of 150, the
    // compared tail starts at 150 - 100 - 1 = 49. Text between the banner and the usage is left
    // unchecked.
    ASSERT_GE(run.out.size(), usage.size() + 1);
    EXPECT_EQ(run.out.substr(run.out.size() - usage.size() - 1), usage + "\n");
    // Nothing was asked of the node service.
    EXPECT_TRUE(recorded("set_peer_status").empty());
}

TEST_F(CommandLineTest, NoNodeServiceEndsWithTheNegatedConnectError)
{
    // Done after SetUp, so the desktop is already provisioned and the failure comes from the
    // missing connection, not from a desktop that is not there.
    svc.reset();
    const Start run = start(runtime_args({}));
    EXPECT_EQ(run.status, 107) << run.err;
    EXPECT_TRUE(run.logged("Failed to connect to /var/run/mavo/pelorprod-socket")) << run.err;
}

TEST_F(CommandLineTest, PoolInstanceAndIncarnation)
{
    // The pool of pooled gold g1 and its instance 3.
    const std::string pool_dir = H + "/.mavo-pools/org-0/pool1";
    ASSERT_EQ(MAVO::mkdir_p_helper(pool_dir + "/3", false, nullptr), 0);
    // The session information goes into the pool's directory, while the instance has only its bare
    // directory 3. Nothing is provisioned for the user "anyone", so the start has to find the
    // desktop through the pool.
    ASSERT_EQ(MAVO::Session::create_session_info(pool_dir + "/.session-info",
                                                 PELOR_SFLG_POOLED_GOLD | PELOR_SFLG_PROVISIONED_FOR_VDI, "", 0,
                                                 gold_dir, "org-0", "-", "-", "0", "0"),
              0);
    // The number after the colon is the instance id and may be left out: "3:7" gives pool=3:7 and
    // "3" gives pool=3:0.
    for (const char* spec : {"3:7", "3"}) {
        SCOPED_TRACE(spec);
        const Start run = start({"pelor-runtime", "-C", "pool1", "-N", "anyone", "-I", spec}, 1, [] {
            return cfg_facts() + " dir=" + cfg.dir.str() + " instdir=" + cfg.instdir.str() +
                   " shares=" + cfg.shared_docs_dir.str() +
                   " nonpersistent=" + std::to_string(cfg.flag(Cfg_flag::user_disk_non_persistent)) +
                   " home=" + std::to_string(cfg.flag(Cfg_flag::shared_home));
        });
        ASSERT_EQ(run.status, 0) << run.err;
        // For "3" the character at index 1 is the terminating null, which selects "0"; for "3:7"
        // it is the colon, which selects "7".
        EXPECT_NE(run.facts.find(std::string("pool=3:") + (spec[1] ? "7" : "0")), std::string::npos) << run.facts;
        // The desktop's directory stays the pool's, and only the instance directory and the shares
        // move below /3. The id is not part of the path, so both forms expect the same
        // directories. The non-persistent user disk comes without a setting that asks for it.
        EXPECT_NE(run.facts.find(" dir=" + pool_dir + " instdir=" + pool_dir + "/3 shares=" + pool_dir +
                                 "/3/Shares nonpersistent=1 home=0"),
                  std::string::npos)
            << run.facts;
    }
}

// ---- settings

class SettingsTest : public CommandLineTest {
protected:
    // Loads `settings` as the desktop's policy settings in a fresh start and returns the probe's facts.
    std::string load(const std::string& settings, const std::function<std::string()>& probe,
                     std::vector<std::string> extra = {})
    {
        // The file is replaced as a whole, so a key from an earlier load in the same test is gone
        // unless it is passed again.
        write_file(H + "/.mavo/settings.pol1", settings);
        const Start run = start(runtime_args(extra), 1, probe);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns a string.
        EXPECT_EQ(run.status, 0) << run.err;
        return run.facts;
    }
};

TEST_F(SettingsTest, ValuesAsStoredNormalisedOrDefaulted)
{
    // The brackets make an empty text visible, and is_set() is printed beside it because empty and
    // absent differ: an absent HD0 cache value gives hd0=0[], an empty one hd0=1[].
    auto probe = [] {
        std::ostringstream f;
        f << "nic2_type=[" << cfg.nic2_type.str() << "] set=" << cfg.nic2_type.is_set() << " nic2_model=["
          << cfg.nic2_model.str() << "] hd0=" << cfg.hd0_cache.is_set() << "[" << cfg.hd0_cache.str() << "] video=["
          << cfg.spice_streaming_video.str() << "] wan=[" << cfg.wan_mode.str()
          << "] proflist=" << cfg.flag(Cfg_flag::save_win_proflist) << " tdf=" << cfg.flag(Cfg_flag::tdf_enabled)
          << " driftfix=[" << cfg.rtc_driftfix.str() << "] bps=" << cfg.sys_read_bps << " vlan=" << cfg.nic2_vlan
          << " rate=" << cfg.nic2_ratelimit << " down=" << cfg.nic2_downBurstLimit;
        return f.str();
    };
    struct Case {
        const char* what;
        std::string settings;
        const char* expected;  // part of the facts
    } cases[] = {
        {"defaults", "", "nic2_type=[nat] set=1 nic2_model=[auto] hd0=0[] video=[off] wan=[off] proflist=0 tdf=0 "
                         "driftfix=[slew] bps=0"},
        {"empty values: defaults for texts with one, kept as given for raw ones, present for presence flags",
         "PELOR_NIC2_TYPE=\"\"\nPELOR_NIC2_MODEL=\"\"\nPELOR_KVM_HD0_CACHE_VALUE=\"\"\nPELOR_SAVE_WIN_PROFLIST=\"\"\n"
         "PELOR_GUEST_TDF_ENABLED=\"\"\n",
         "nic2_type=[] set=1 nic2_model=[auto] hd0=1[] video=[off] wan=[off] proflist=1 tdf=1 "},
        {"Basic is NAT", "PELOR_NIC2_TYPE=\"Basic\"\n", "nic2_type=[nat] "},
        {"bridged stays", "PELOR_NIC2_TYPE=\"bridged\"\n", "nic2_type=[bridged] "},
        {"streaming ALL is off", "PELOR_SPICE_STREAMING_VIDEO=\"ALL\"\n", "video=[off] "},
        {"streaming filter stays", "PELOR_SPICE_STREAMING_VIDEO=\"filter\"\n", "video=[filter] "},
        {"LAN in capitals is a WAN", "DESKTOP_TRANSMISSION_NETWORK=\"LAN\"\n", "wan=[on] "},
        {"lan", "DESKTOP_TRANSMISSION_NETWORK=\"lan\"\n", "wan=[off] "},
        {"drift fix yes and no", "PELOR_GUEST_CLOCK_DRIFTFIX=\"no\"\n", "driftfix=[none] "},
        {"byte rates from MB/s", "PELOR_DISK_READ_RATE_LIMIT_SYS=\"5\"\n", "bps=5242880 "},
        {"bridged with a port group that has no file keeps the desktop's values",
         "PELOR_NIC2_TYPE=\"bridged\"\nPELOR_NIC2_PORTGROUP=\"nogroup\"\nPELOR_NIC2_VLAN=\"12\"\nMAVO_TAP_RATE_LIMIT=\"100\"\n",
         "vlan=12 rate=100 down=0"},
    };
    // The texts are compared with regard to case, so "LAN" switches the WAN mode on while "lan"
    // leaves it off. The read limit is given in MB/s and kept in bytes: 5 * 1024 * 1024 = 5242880.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string facts = load(c.settings, probe);
        EXPECT_NE(facts.find(c.expected), std::string::npos) << facts;
    }
    // A port group's file is read again for the VLAN and the four limits; absent keys give 0.
    write_file(H + "/.mavo/settings.portGroup.pg1", "PELOR_NIC2_VLAN=\"30\"\nMAVO_TAP_DOWNLOAD_BURST_RATE_LIMIT=\"9\"\n");
    // The desktop's own values differ from the file's so that the source of each can be told. With
    // a bridged card the VLAN goes from 12 to 30, the rate from 100 to 0 because the file lacks
    // the key, and the download burst from 0 to 9. With "Bridged" the capital letter stops the
    // match, and 12 and 100 stay.
    const std::string group = "PELOR_NIC2_PORTGROUP=\"pg1\"\nPELOR_NIC2_VLAN=\"12\"\nMAVO_TAP_RATE_LIMIT=\"100\"\n";
    EXPECT_NE(load("PELOR_NIC2_TYPE=\"bridged\"\n" + group, probe).find("vlan=30 rate=0 down=9"), std::string::npos);
    // Only a bridged card reads it.
    EXPECT_NE(load("PELOR_NIC2_TYPE=\"Bridged\"\n" + group, probe).find("vlan=12 rate=100 down=0"), std::string::npos);
}

TEST_F(SettingsTest, SnapshotModeAndTheOptionsOverIt)
{
    auto probe = [] { return "snapshot=" + std::to_string(cfg.flag(Cfg_flag::user_requested_snapshot)); };
    EXPECT_EQ(load("PELOR_SNAPSHOT_MODE=\"on\"\n", probe), "snapshot=1");
    // -s takes back a snapshot mode that the settings switched on, and the next line shows -S
    // switching it on without any setting.
    EXPECT_EQ(load("PELOR_SNAPSHOT_MODE=\"on\"\n", probe, {"-s"}), "snapshot=0");
    EXPECT_EQ(load("", probe, {"-S"}), "snapshot=1");
    // -G, -v and -k with 0 leave the settings in force.
    auto numbers = [] {
        return std::to_string(cfg.image_type) + " " + std::to_string(cfg.mach_type) + " " +
               std::to_string(cfg.userdisk_mode);
    };
    // All three values are non-zero, so an option's 0 that was taken literally would show as a
    // changed number. Non-zero options replace them one by one: 3 becomes 4, 61 becomes 73 and 2
    // becomes 1.
    const std::string settings = "PELOR_IMAGE_TYPE=\"3\"\nPELOR_MACH_TYPE=\"61\"\nPELOR_USERDISK_MODE=\"2\"\n";
    EXPECT_EQ(load(settings, numbers, {"-G", "0", "-v", "0", "-k", "0"}), "3 61 2");
    EXPECT_EQ(load(settings, numbers, {"-G", "4", "-v", "73", "-k", "1"}), "4 73 1");
}

TEST_F(SettingsTest, MachineTypeRows)
{
    // The two flags are printed without a separator, tablet first: "01" means that the tablet
    // stays enabled and the clock runs in UTC. The order of the fields is the order in the
    // expected rows, so a new field belongs at the end.
    auto probe = [] {
        std::ostringstream f;
        f << cfg.os_type << "|" << cfg.machine_description.str() << "|" << cfg.nic1_model.str() << "|"
          << cfg.nic1_default_model.str() << "|" << cfg.sound_hw.str() << "|" << cfg.vga_type.str() << "|"
          << cfg.flag(Cfg_flag::disable_tablet) << cfg.flag(Cfg_flag::vmclock_utc) << "|" << cfg.dev_fdb.str() << "|"
          << cfg.dev_cdrom2.str() << "|" << cfg.userimg_def.str();
        return f.str();
    };
    const std::string etc = ETCPATH ? ETCPATH : "/usr/lib/mavo/etc";
    struct Case {
        const char* settings;
        // Only the beginning of the facts, so a row may stop after the fields it is about. The
        // rows also show which settings give way to the type: with PELOR_VMCLOCK_UTC="yes" type 0
        // has the UTC flag and type 60 does not, and a chosen NIC model replaces the model in use
        // but leaves the default as it was (virtio beside e1000 for type 70).
        std::string expected;
    } cases[] = {
        {"PELOR_MACH_TYPE=\"1\"\n", "5|Legacy 32-bit (or select 64-bit) Linux|rtl8139|rtl8139|ac97|qxl|11|" + etc +
                                        "/BLANK.IMG|" + etc + "/LINUX32.IMG|HOME.2048"},
        {"PELOR_MACH_TYPE=\"5\"\n", "5|32-bit (or select 64-bit) Linux with tablet mouse|virtio|virtio|ac97|cirrus|01|" +
                                        etc + "/BLANK.IMG|" + etc + "/LINUX32.IMG|HOME.2048"},
        {"PELOR_MACH_TYPE=\"4\"\n", "5|32-bit (or select 64-bit) Linux with tablet mouse|virtio|virtio|ac97|qxl|01|"},
        {"PELOR_MACH_TYPE=\"60\"\nPELOR_VMCLOCK_UTC=\"yes\"\n",
         "3|32- or 64-bit Windows 8|rtl8139|rtl8139|hda|qxl|00|" + etc + "/PELORPRO7.IMG||USER.512"},
        {"PELOR_MACH_TYPE=\"61\"\n", "3|32- or 64-bit Windows 8|rtl8139|rtl8139|ac97|qxl|00|"},
        {"PELOR_MACH_TYPE=\"70\"\nPELOR_NIC1_MODEL=\"virtio\"\n", "4|32- or 64-bit Windows 10|virtio|e1000|hda|qxl|00|"},
        {"PELOR_MACH_TYPE=\"0\"\nPELOR_VIRTUAL_AUDIO=\"es1370\"\nPELOR_VMCLOCK_UTC=\"yes\"\n",
         "1|Legacy Windows 2000/XP|ne2k_pci|rtl8139|es1370|qxl|01|" + etc + "/PELORPRO5.IMG||USER.512"},
        // A given floppy and second CD are replaced by the machine type's.
        {"PELOR_MACH_TYPE=\"2\"\nPELOR_DEV_FDB=\"/x.img\"\nPELOR_DEV_CDROM2=\"/y.iso\"\nPELOR_DISABLE_TABLET=\"no\"\n",
         "5|32-bit (or select 64-bit) Linux|virtio|virtio|ac97|qxl|01|" + etc + "/BLANK.IMG|" + etc + "/LINUX32.IMG|"},
        {"PELOR_MACH_TYPE=\"73\"\nPELOR_DEV_CDROM2=\"/y.iso\"\n", "2|32- or 64-bit Windows 7|e1000|e1000|ac97|qxl|00|" +
                                                                       etc + "/PELORPRO7.IMG||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        const std::string facts = load(c.settings, probe);
        // Facts shorter than the expected text make substr return what there is, so the comparison
        // fails instead of throwing.
        EXPECT_EQ(facts.substr(0, c.expected.size()), c.expected) << facts;
    }
}

TEST_F(SettingsTest, QemuVersionAndProgram)
{
    const std::string bin = BINPATH ? BINPATH : "/usr/lib/mavo/bin";
    struct Case {
        const char* version;  // MAVO_KVM_VER of the process environment; null: unset
        bool tevo;
        const char* exe_setting;
        // An unset version and 210 both give bit 60, and 21 gives bit 56. Version 211 gives no bit
        // on a server node, but bit 63 on a client device, where the device's own QEMU is used
        // whatever the version says. Version 410 has no bit here and is told by its separate flag.
        uint64_t flags;  // kvm version bits of cfg.flags
        bool v410;
        std::string exe, qemu_img;
    } cases[] = {
        {nullptr, false, nullptr, uint64_t(1) << 60, false, "/usr/libexec/qemu-kvm", "/usr/bin/qemu-img"},
        {"211", false, nullptr, 0, false, bin + "/qemu-kvm", bin + "/qemu-img"},
        {"21", false, nullptr, uint64_t(1) << 56, false, bin + "/qemu-kvm-2.1", bin + "/qemu-img"},
        {"410", false, nullptr, 0, true, "/usr/libexec/qemu-kvm", "/usr/bin/qemu-img"},
        {"211", true, nullptr, uint64_t(1) << 63, false, "/usr/bin/qemu-system-x86_64", "/usr/bin/qemu-img"},
        {"210", false, "/opt/qemu", uint64_t(1) << 60, false, "/opt/qemu", "/usr/bin/qemu-img"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version ? c.version : "unset") + (c.tevo ? " client device" : ""));
        // Written for each case, even when empty, so that a program named by one case does not
        // carry over to the next. The setting replaces only the QEMU program; qemu-img remains the
        // one chosen by the version.
        write_file(H + "/.mavo/settings.pol1", c.exe_setting ? std::string("PELOR_QEMU_KVM_EXE=\"") + c.exe_setting + "\"\n" : "");
        if (c.tevo) {
            // On a client device the desktop lives in the user's home and has its own settings.
            MAVO::Composite_user dev("alice", true);
            MAVO::Session s(dev, "d1", true);
            ASSERT_EQ(MAVO::mkdir_p_helper(s.dir(), false, nullptr), 0);
            ASSERT_EQ(MAVO::Session::create_session_info(s.dir() + "/.session-info", PELOR_SFLG_PROVISIONED_FOR_VDI,
                                                         "", 0, gold_dir, "org-0", "-", "-", "0", "0"),
                      0);
            write_file(s.dir() + "/settings.local", "PELOR_MACH_TYPE=\"70\"\n");
        }
        if (c.version)
            setenv("MAVO_KVM_VER", c.version, 1);
        else
            unsetenv("MAVO_KVM_VER");
        const Start run = start(runtime_args(c.tevo ? std::vector<std::string>{"-1"} : std::vector<std::string>{}), 2, [] {
            std::ostringstream f;
            // Keeps the top eight bits, 56 to 63, so that unrelated flags of the configuration do
            // not disturb the comparison.
            f << (cfg.flags & (uint64_t(0xff) << 56)) << " " << cfg.flag(Cfg_flag2::kvm_ver_410) << " "
              << cfg.qemu_kvm_exe.str() << " " << cfg.qemu_img.str();
            return f.str();
        });
        // Stands before the assertion, which leaves the test on failure and would otherwise pass
        // this version on to later tests in the same process.
        unsetenv("MAVO_KVM_VER");
        ASSERT_EQ(run.status, 0) << run.err;
        std::ostringstream want;
        want << c.flags << " " << c.v410 << " " << c.exe << " " << c.qemu_img;
        EXPECT_EQ(run.facts, want.str());
    }
}

TEST_F(SettingsTest, MachineSizesFromTheConsolesVmConfig)
{
    write_file(d1 + "/.MavoVMConfig", "PELOR_GUEST_CPU_CORES=\"4\"\nPELOR_RAM_SIZE=\"4096\"\n");
    auto sizes = [] {
        return std::to_string(cfg.cpu_cores) + "/" + std::to_string(cfg.max_cpu_cores) + " " +
               std::to_string(cfg.ram_size) + "/" + std::to_string(cfg.max_ram_size);
    };
    // The file wins over the settings (its absent keys give their defaults); -m wins over it.
    const std::string settings = "PELOR_GUEST_CPU_CORES=\"2\"\nPELOR_MAX_GUEST_CPU_CORES=\"8\"\nPELOR_RAM_SIZE=\"1024\"\n";
    // The file has no maximum for the cores, so the 8 of the settings falls back to 1, even though
    // that is below the 4 cores in use; the maxima are not raised to fit.
    EXPECT_EQ(load(settings, sizes), "4/1 4096/128");
    // -m changes the memory size alone: 4096 becomes 256, and the maximum stays at 128.
    EXPECT_EQ(load(settings, sizes, {"-m", "256"}), "4/1 256/128");
    ::unlink((d1 + "/.MavoVMConfig").c_str());
    // With the file gone the same settings count again, which shows that the values above came
    // from it and not from the settings.
    EXPECT_EQ(load(settings, sizes), "2/8 1024/128");
}

TEST_F(SettingsTest, UsbStorageReadOnlyOnlyOnClientDevices)
{
    // The printer's rule comes first so that a reader which looked only at the first entry would
    // miss the storage rule.
    const std::string rules = "[{\"name\": \"Printer\"}, {\"name\": \"StorageDevice\", \"usb_scsi_readonly\": \"true\"}]";
    // A server node never reads the rules.
    write_file(H + "/.mavo/usbSettings.pol1", rules);
    EXPECT_EQ(load("", [] { return std::to_string(cfg.usb_readonly); }), "0");

    // A client device: the desktop in the user's home, its policy's rules there too.
    MAVO::Composite_user dev("alice", true);
    MAVO::Session s(dev, "d1", true);
    ASSERT_EQ(MAVO::mkdir_p_helper(s.dir(), false, nullptr), 0);
    ASSERT_EQ(MAVO::Session::create_session_info(s.dir() + "/.session-info", PELOR_SFLG_PROVISIONED_FOR_VDI, "", 0,
                                                 gold_dir, "org-0", "-", "-", "0", "0"),
              0);
    write_file(s.dir() + "/settings.local", "PELOR_MACH_TYPE=\"70\"\n");
    // Names the policy, and with it the rules file that the client device reads: pol1 leads to
    // usbSettings.pol1.
    write_file(s.dir() + "/settings.local.policy", "PELOR_POLICY=\"pol1\"\n");
    struct Case {
        std::string rules;
        const char* readonly;
    } cases[] = {
        {rules, "1"},
        {"[{\"name\": \"StorageDevice\", \"usb_scsi_readonly\": \"false\"}]", "0"},
        // the first storage rule decides
        {"[{\"name\": \"StorageDevice\", \"usb_scsi_readonly\": \"no\"}, {\"name\": \"StorageDevice\", "
         "\"usb_scsi_readonly\": \"true\"}]",
         "0"},
        {"not json", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        // The service user's home still holds the rules with "true" from the first part, so a
        // start that read those would give 1 in the rows that expect 0. A text that is not JSON
        // gives 0 and does not stop the start.
        write_file(dev.home() + "/.mavo/usbSettings.pol1", c.rules);
        const Start run = start(runtime_args({"-1"}), 1, [] { return std::to_string(cfg.usb_readonly); });
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.facts, c.readonly);
    }
}

TEST_F(CommandLineTest, RedirectedLogGoesIntoTheDesktopsDirectory)
{
    // Content from an earlier run, to tell a log that is begun anew from one that is appended to.
    write_file(d1 + "/pelor.txt", "an older run\n");
    const Start run = start(runtime_args({"-R", "-L", "DBG"}), 1, [] {
        printf("to standard output\n");
        // Output to a file is buffered, so the line is pushed out here and does not depend on how
        // the process ends.
        fflush(stdout);
        return cfg.logdir.str() + " level=" + std::to_string(state.log_level);
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts, d1 + " level=" + std::to_string(PELOR_LOG_DBG));
    const std::string log = read_file(d1 + "/pelor.txt");
    EXPECT_EQ(log.find("an older run"), std::string::npos);
    // Standard output joins the log.
    EXPECT_NE(log.find("to standard output"), std::string::npos) << log;
    // The line must be missing from the captured output as well: -R moves standard output into the
    // log and does not copy it.
    EXPECT_EQ(run.out.find("to standard output"), std::string::npos);
}
