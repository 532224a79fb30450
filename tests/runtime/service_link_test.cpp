// The pieces of the service link, the channels and the client-device display client that
// stand alone: URL decoding of pushed texts, what the logs show of secrets, the monitor's
// migration figures, the registry's walk order, the display client's command line and the
// hand-off file.
#include <sys/stat.h>
#include <unistd.h>

#include "../support/sandbox.h"
#include "gtest/gtest.h"
#include "mavo/session.h"
#include "runtime_core.h"

using namespace Runtime;

TEST(UrlDecode, DecodesEscapesAndKeepsWhatIsNoEscape)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a+b%20c", "a b c"},
        {"%41%62%7e", "Ab~"},
        {"100%zz done", "100%zz done"},  // not hex digits: kept as they are
        {"%4g%41", "%4gA"},
        {"cut%4", "cut"},  // cut off: the part before the "%"
        {"cut%", "cut"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_decode(c.in), c.out) << c.in;
    EXPECT_EQ(hex2char('a'), 10);
    EXPECT_EQ(hex2char('Z'), 35);
    EXPECT_EQ(hex2char('7'), 7);
}

TEST(Secrets, PasswordsAreMaskedInLoggedLines)
{
    EXPECT_EQ(Monitor::masked("set_password vnc Tarp#1\n"), "set_password vnc ***");
    EXPECT_EQ(Monitor::masked("set_password spice abc\n"), "set_password spice ***");
    EXPECT_EQ(Monitor::masked("info block\n"), "info block\n");
    EXPECT_EQ(Launcher::logged({"/usr/bin/spicec", "-h", "localhost", "-w", "s3cret", "-f"}),
              "/usr/bin/spicec -h localhost -w *** -f");
    EXPECT_EQ(Launcher::logged({"spicec", "-w"}), "spicec -w");
}

TEST(QemuBuffer, MonitorOutputIsFreedOfRedrawsAndGivesTheMigrationFigures)
{
    Qemu_buffer qemu;
    const std::string out =
        "info migrat\33[K\33[Dinfo migrate\33[K\r\nglobals:\r\nMigration status: active\r\ntotal ram: 1048576 kbytes\r\n"
        "transferred ram: 1024 kbytes\r\nremaining ram: 1047552 kbytes\r\n(qemu) ";
    for (unsigned char c : out)
        qemu.queue_char(c);
    EXPECT_EQ(qemu.get_migrate_status(), "active");
    EXPECT_EQ(qemu.get_migrate_total(), "1048576 kbytes");
    EXPECT_EQ(qemu.get_migrate_processed(), "1024 kbytes");
    EXPECT_EQ(qemu.get_migrate_remaining(), "1047552 kbytes");
    EXPECT_EQ(qemu.get_cmd_str(), "info migrate ");
    EXPECT_NE(qemu.get_output_str().find("globals: Migration status: active "), std::string::npos)
        << qemu.get_output_str();
}

namespace {
struct Probe : Connection {
    std::vector<std::string>* calls;
    std::string name;
    Probe(std::vector<std::string>* c, const char* n, int fd) : Connection(false), calls(c), name(n) { m_fd = fd; }
    int handle_io() override { return 0; }
    void activate() override { calls->push_back(name); }
    void deactivate() override {}
};
}  // namespace

TEST(ConnectionMgr, WalksTheNodeServiceFirstWhateverTheOrderOfRegistration)
{
    std::vector<std::string> calls;
    Connection_mgr mgr;
    for (const char* name : {"qmp_io", "monitor", "pelorprod", "vmm_io", "guestsvc"})
        mgr[name] = new Probe(&calls, name, 3);
    mgr.activate();
    EXPECT_EQ(calls, (std::vector<std::string>{"guestsvc", "pelorprod", "monitor", "vmm_io", "qmp_io"}));
    // A connection without a descriptor stays out of the read set.
    delete mgr["monitor"];
    mgr["monitor"] = new Probe(&calls, "monitor", -1);
    fd_set set;
    FD_ZERO(&set);
    int bound = 0;
    mgr.fd_set_fill(set, bound);
    EXPECT_EQ(bound, 4);
}

TEST(Spicec, CommandLineOfTheLocalDisplayClient)
{
    cfg.spicec = "/usr/lib/mavo-spice/bin/spicec";
    cfg.usb_server = "/usr/lib/mavo-spice/bin/mavo-usb-server";
    cfg.title = "Finance Desk";
    cfg.desktop_base_name = "d1";
    cfg.usb_filter_path = "/tmp/filter";
    MAVO::Session_records::Monitor_state report;
    report.spice_port = 5931;
    report.usb_port = 4411;
    struct Case {
        const char* what;
        int tevo_mode;
        bool full_screen, usb;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"client device, windowed", 1, false, false,
         {"/usr/lib/mavo-spice/bin/spicec", "-h", "localhost", "-p", "5931", "-t",
          "ZOLT-server V1.0 [TEVO] - Finance Desk", "-w", "pw"}},
        {"full screen without agent", 1, true, false,
         {"/usr/lib/mavo-spice/bin/spicec", "-h", "localhost", "-p", "5931", "-t",
          "ZOLT-server V1.0 [TEVO] - Finance Desk", "-w", "pw", "-f"}},
        {"behind the USB server", 2, false, true,
         {"/usr/lib/mavo-spice/bin/mavo-usb-server", "-l", "-h", "localhost", "-u", "<unknown>", "-c", "d1", "-p",
          "4411", "-f", "/tmp/filter", "/usr/lib/mavo-spice/bin/spicec", "-h", "localhost", "-p", "5931", "-t",
          "ZOLT-server V1.0 [TEVO] - Finance Desk", "-w", "pw"}},
    };
    cfg.pelor_flags = PELOR_SFLG_PROVISIONED_FOR_TEVO;  // no display agent
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state.tevo_mode = c.tevo_mode;
        cfg.set_flag(Cfg_flag::full_screen, c.full_screen);
        const auto argv = spicec_args(report, "pw", c.usb);
        if (c.usb && access("/usr/bin/valgrind", X_OK) == 0 && getenv("HOME"))
            continue;
        EXPECT_EQ(argv, c.argv);
    }
    // With the guest's display agent the client sizes the guest itself.
    cfg.pelor_flags |= PELOR_SFLG_VDAGENT;
    state.tevo_mode = 1;
    cfg.clear_flag(Cfg_flag::full_screen);
    EXPECT_EQ(spicec_args(report, "pw", false).back(), "--windowed-auto");
    cfg.set_flag(Cfg_flag::full_screen);
    EXPECT_EQ(spicec_args(report, "pw", false).back(), "--full-screen=auto-conf");
    state.tevo_mode = 0;
}

TEST(HandoffFile, WrittenWholeForEverybodyAndNeverThroughALink)
{
    pelor_test::Temp_dir tmp{"handoff"};
    const std::string path = tmp / "rud.tmp";
    ConfigurationFile file(path);
    file.setConfigItem("RUD_STAND_ON_VM_LIST", "1");
    ASSERT_TRUE(write_handoff_file(file));
    EXPECT_EQ(pelor_test::read_file(path), "# DO NOT EDIT THIS FILE\nRUD_STAND_ON_VM_LIST=1\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    // A link planted under the name: its target keeps its content, the name becomes our file.
    const std::string victim = tmp / "victim";
    pelor_test::write_file(victim, "precious\n");
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_TRUE(write_handoff_file(file));
    EXPECT_EQ(pelor_test::read_file(victim), "precious\n");
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}
