// The daemon on a VOI client device beside the device's real node service: both markers sit in
// an overlay over /etc of this test program's own mount namespace before anything asks for
// them (the library reads them once per process), and a tmpfs covers /boot, where a VOI
// client keeps its desktops' boot files. The real pelorprod runs as the device's node service
// with the stand-in daemons it starts; the p2p distributor and "reboot" are stand-ins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "../node-service/svc_itest_util.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "mavotevod.h"
#include "overlay.h"
#include "sandbox.h"
#include "tevod_fixture.h"

namespace {

const std::string repo_file = "/etc/yum.repos.d/tevo.repo.baseurl";
const std::string debug_link = "/home/liveuser/Desktop/terminal";

class Voi_device : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!pelor_test::in_sandbox())
            throw std::runtime_error("the VOI device needs the test sandbox");
        const std::string etc =
            pelor_test::overlay_dir("/etc", "/var/run/mavo/etc-overlay", {"passwd", "group", "hosts"});
        pelor_test::write_file(etc + "/yum.repos.d/tevo.repo.baseurl", "baseurl=http://old/\nenabled=1\n");
        pelor_test::write_file(etc + "/yum.repos.d/voi.repo.baseurl", "baseurl=http://voi/\nenabled=1\n");
        if (mount("tmpfs", "/boot", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            throw std::runtime_error("cannot mount a tmpfs over /boot");
    }
};
const auto* const voi_device = ::testing::AddGlobalTestEnvironment(new Voi_device);

// Alice's daemon object registered with the device's real node service.
class Real_node_service : public tevod_test::Device {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(MAVO::Env::is_tevo());
        ASSERT_TRUE(MAVO::Env::is_voi_client());
        svc_itest::write_node_settings();
        svc_itest::install_fakes();
        svc_itest::reset_fakes();
        svc_itest::neutralize_modprobe();
        node = std::make_unique<svc_itest::Service>(0);
        ASSERT_TRUE(node->ready()) << svc_itest::read_log(0);
        ASSERT_EQ(MAVO::Svc::client.connect_instance("pelorvded", MAVO::Svc::get_socket(0)), 0);
        d = std::make_unique<Mavotevod>();
        d->remote_user().reset("alice", "srv", "");
        home = d->remote_user().home();
        MAVO::Sys::rmdir(home);
        MAVO::mkdir_p(home, nullptr);
    }
    void TearDown() override
    {
        if (p2p > 0) {
            kill(p2p, SIGKILL);
            waitpid(p2p, nullptr, 0);
        }
        tevod_test::Device::TearDown();
        node.reset();
    }
    // Asked on the daemon's own connection: the service has handled everything sent before.
    static std::string ask_text(const std::string& lines)
    {
        MAVO::Svc::Request r;
        r << lines;
        EXPECT_EQ(r.send_recv(), 0) << lines;
        return r.str();
    }
    static MAVO::Util::Map ask(const std::string& lines)
    {
        MAVO::Util::Map m;
        m.parse(ask_text(lines));
        return m;
    }
    static std::string connected(const std::string& user)
    {
        return ask("mavo_cmd: check_tevo_connection_state\nusername: " + user + "\n")["connected"];
    }
    static bool link_present()
    {
        struct stat st;
        return lstat(debug_link.c_str(), &st) == 0;
    }
    Desktop& refreshed(const std::string& name)
    {
        int n;
        EXPECT_EQ(d->refresh_local_desktop_list(&n), 0);
        return d->desktops().at(name);
    }
    void start_p2p()
    {
        const std::string dir = "/var/lib/mavo/fake/p2p";
        MAVO::mkdir_p(dir, nullptr);
        p2p = fork();
        if (p2p == 0) {
            std::string bin = std::string(PELOR_TEST_FAKES_BIN) + "/fake-p2pclient";
            execl(bin.c_str(), bin.c_str(), "-dir", dir.c_str(), (char*)nullptr);
            _exit(79);
        }
        ASSERT_TRUE(pelor_test::wait_until(
            [] { return pelor_unix_connect("/var/lib/mavo/p2pclient-socket", true) == 0; }));
    }

    std::unique_ptr<svc_itest::Service> node;
    pid_t p2p = -1;
};

TEST_F(Real_node_service, KeepsTheConnectionStateAndUserTheDaemonSends)
{
    d->remote_user().set_password("pw");
    tevo_update_t update{"http://srv/repo", "5.1"};
    d->notify_pelorprod(true, false, &update);
    EXPECT_EQ(connected("alice"), "true");
    EXPECT_EQ(connected("bob"), "false");  // the state is the device user's alone
    std::string shown = ask_text("mavo_cmd: show\n");
    EXPECT_NE(shown.find("tevo_user:             alice\ntevo_password:         ***\n"), std::string::npos) << shown;
    // The update information rewrote the device's package repository.
    EXPECT_EQ(pelor_test::read_file(repo_file), "baseurl=http://srv/repo/TEVO/releases/5.1/TEVO/$basearch/os/\nenabled=1\n");

    d->notify_pelorprod(false, true, nullptr);
    EXPECT_EQ(connected("alice"), "false");
    EXPECT_EQ(pelor_test::read_file(repo_file), "baseurl=http://srv/repo/TEVO/releases/5.1/TEVO/$basearch/os/\nenabled=1\n");

    // A login with cached credentials while disconnected leaves the device not connected.
    d->notify_pelorprod(false, false, nullptr);
    EXPECT_EQ(connected("alice"), "false");
    d->notify_pelorprod(true, false, nullptr);
    EXPECT_EQ(connected("alice"), "true");
    EXPECT_TRUE(svc_itest::log_has(0, "tevo status: user alice has connected"));

    // A daemon that nobody logged in to yet: the service forgets the user and the password.
    d.reset();
    d = std::make_unique<Mavotevod>();
    d->notify_pelorprod(false, false, nullptr);
    shown = ask_text("mavo_cmd: show\n");
    EXPECT_NE(shown.find("tevo_connected:        false\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("tevo_user:             \ntevo_password:         \n"), std::string::npos) << shown;
    EXPECT_FALSE(MAVO::Svc::client.disconnected());  // the notices left no answer waiting
}

TEST_F(Real_node_service, DebuggingTerminalFollowsOnlyChanges)
{
    MAVO::mkdir_p("/home/liveuser/Desktop", nullptr);
    symlink("/usr/bin/gnome-terminal", debug_link.c_str());
    d->tevo_debugging_setup(false);  // already off: nothing is sent
    ask("mavo_cmd: ping\n");
    EXPECT_TRUE(link_present());

    d->tevo_debugging_setup(true);  // the service keeps the link it finds
    ask("mavo_cmd: ping\n");
    unlink(debug_link.c_str());
    ask("mavo_cmd: ping\n");
    d->tevo_debugging_setup(true);  // no change: the missing link stays missing
    ask("mavo_cmd: ping\n");
    EXPECT_FALSE(link_present());

    symlink("/usr/bin/gnome-terminal", debug_link.c_str());
    d->tevo_debugging_setup(false);
    ask("mavo_cmd: ping\n");
    EXPECT_FALSE(link_present());
    d->tevo_debugging_setup(true);
    ask("mavo_cmd: ping\n");
    ASSERT_TRUE(link_present());
    char target[256] = {};
    ASSERT_GT(readlink(debug_link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/usr/bin/gnome-terminal");
    EXPECT_EQ(svc_itest::count_of(svc_itest::read_log(0), "enabled tevo debugging"), 1);
    EXPECT_EQ(svc_itest::count_of(svc_itest::read_log(0), "disabled tevo debugging"), 1);
}

// The node service answers "netcfg_query" from the network table in the service account's
// settings directory, which is the file the daemon filters down to its user's desktops.
TEST_F(Real_node_service, VoiSettingsFromTheNetworkTableTheDaemonFiltered)
{
    local("win", true);
    local("other", true);
    Desktop& win = refreshed("win");
    const std::string table = MAVO::Mc_user::get().home() + "/.mavo/netcfg.csv";
    pelor_test::write_file(table,
                           "Alice,win,10.0.0.7,255.255.255.0,10.0.0.1,pc7,corp,adm,secret,10.0.0.53,10.0.0.54\n"
                           "bob,other,10.0.0.8,255.255.0.0,10.0.0.2,pc8,corp,adm,,10.0.0.53,\n"
                           "alice,gone,10.0.0.9,255.255.0.0,10.0.0.3,pc9,corp,adm,,10.0.0.53,\n");
    ASSERT_EQ(d->filter_netcfg(), 0);
    const std::string filtered = pelor_test::read_file(table);
    EXPECT_EQ(filtered.find("bob"), std::string::npos) << filtered;
    EXPECT_EQ(filtered.find("gone"), std::string::npos) << filtered;

    ASSERT_EQ(d->setting_voisettings(win), 0);
    std::string text = pelor_test::read_file(home + "/win/.voisettings");
    EXPECT_NE(text.find("Voiip=\"10.0.0.7\"\nVoimask=\"10.0.0.1\"\nVoigateway=\"255.255.255.0\"\n"
                        "Voidns1=\"10.0.0.53\"\nVoidns2=\"10.0.0.54\"\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(svc_itest::log_has(0, "serving netcfg information"));

    // Bob's row went with the filter: the service knows nothing of alice's "other".
    Voi_network net;
    net.ip = "stale";
    d->query_voi_network("other", net);
    EXPECT_EQ(net.ip, "");
    EXPECT_EQ(net.dns1, "");
}

TEST_F(Real_node_service, VoiLaunchRebootsIntoTheDesktop)
{
    pelor_test::install_fake("pelor-shutdown", "reboot");
    MAVO::mkdir_p("/var/log/mavo/fake", nullptr);
    const std::string log = "/var/log/mavo/fake/reboot.log";
    unlink(log.c_str());
    // "reboot" is found through the search path.
    const std::string path = std::string("/usr/lib/mavo/bin:") + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    local("win", true);
    std::ostringstream out;
    EXPECT_EQ(d->desktop_launch("win", refreshed("win"), out, false), 0);
    EXPECT_EQ(pelor_test::try_read_file(log).value_or(""), "start uid=0 args=\n");
    EXPECT_EQ(out.str(), "");  // no launcher
    EXPECT_FALSE(MAVO::file_exists("/var/log/mavo/fake/pelor.log"));
}

TEST_F(Real_node_service, VoiDeleteRemovesTheDesktopsBootFiles)
{
    local("win", true);
    Desktop& rec = refreshed("win");
    rec.set_delete_sysimg(true);
    pelor_test::write_file("/boot/win/vmlinuz", "k");
    pelor_test::write_file("/boot/winx/vmlinuz", "k");
    MAVO::Session_rt s(d->remote_user(), "win", true);
    ASSERT_EQ(s.load(), 0);

    // Without the distributor the desktop stays deployed, its boot files too.
    EXPECT_EQ(d->tevo_operation(s, TEVO_OP_DELETE), -1);
    EXPECT_TRUE(MAVO::file_exists("/boot/win/vmlinuz"));

    start_p2p();
    EXPECT_EQ(d->tevo_operation(s, TEVO_OP_DELETE), 0);
    EXPECT_FALSE(MAVO::file_exists("/boot/win"));
    EXPECT_TRUE(MAVO::file_exists("/boot/winx/vmlinuz"));
    EXPECT_FALSE(MAVO::file_exists(home + "/win/GUEST.IMG"));
}

}  // namespace
