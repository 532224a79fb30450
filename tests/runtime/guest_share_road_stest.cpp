// The guest's SMB port on real QEMU: the tiny test guest, started through qemu-standin with the
// runtime's default line, opens 10.0.2.4:445; the stand-in's guest forward carries it to the
// runtime's "smbd-4-445" listener, which runs smbd (the stand-in of the product's build, over
// real /usr/sbin/smbd) on it with "-s" and the desktop's configuration; smbd reads what the
// guest's SMB negotiate request answers it.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../qemu-standin/standin_test_util.h"
#include "configuration.h"
#include "forwarded_services.h"
#include "guest_shares.h"
#include "mavo/sys.h"
#include "qemu_guest.h"
#include "sandbox.h"

using namespace std::chrono_literals;
using namespace standin_test;
namespace guest = pelor_test::guest;
using namespace Runtime;

namespace {

const std::string kRunDir = "/var/run/mavo/users/alice/d1";
const std::string kDiskDir = pelor_test::service_home() + "/mavo-orgs/org-0/users/0local/alice/d1";

void loop_once()
{
    fd_set set;
    FD_ZERO(&set);
    int bound = 0;
    state.connections.fd_set_fill(set, bound);
    timeval tv{0, 100000};
    if (::select(bound, &set, nullptr, nullptr, &tv) >= 0)
        state.connections.select_proc(set);
}

TEST(GuestShareRoad, GuestReachesTheDesktopsSmbdThroughItsForwardedPort)
{
    pelor_test::Temp_dir tmp{"share-road"};
    pelor_test::write_service_settings();
    pelor_set_paths();
    pelor_test::write_file(kRunDir + "/sec0.key", "");
    pelor_test::write_file("/usr/lib/mavo/etc/LINUX32.IMG", "");
    pelor_test::write_file("/usr/lib/mavo/etc/BLANK.IMG", std::string(1474560, '\0'));
    pelor_test::write_file(kDiskDir + "/.keep", "");
    guest::make_overlay(kDiskDir + "/SNAPSHOT.IMG");
    guest::make_overlay(kDiskDir + "/USER.IMG");
    pelor_test::write_file("/usr/lib/mavo/bin/mavo-gen-smbconf.sh",
                           pelor_test::read_file(std::string(PELOR_TEST_FAKES_SRC) + "/mavo-gen-smbconf.sh"), 0755);
    pelor_test::install_fake("smbd-inet", "smbd");
    ::unlink("/var/log/mavo/fake/smbd.argv");

    // The desktop's share configuration and listeners, as the runtime makes them.
    cfg.rundir = kRunDir;
    cfg.instdir = kDiskDir;
    cfg.desktop_base_name = "d1";
    cfg.smb_dir = kRunDir + "/smbd";
    cfg.smb_conf = kRunDir + "/smbd/smb.conf";
    cfg.printcap = kRunDir + "/smbd/printcap";
    cfg.printer_dir = kRunDir + "/vprint";
    cfg.host_printer_file = kRunDir + "/vprint/hostprinter";
    cfg.apps_provisioned = kDiskDir + "/apps.provisioned";
    cfg.apps_runtime = kRunDir + "/apps.runtime";
    cfg.smb_config_generator = "/usr/lib/mavo/bin/mavo-gen-smbconf.sh";
    cfg.smbd = "/usr/lib/mavo/bin/smbd";
    cfg.shared_docs_dir = tmp.path();
    for (Cfg_flag f : {Cfg_flag::shared_docs, Cfg_flag::shared_docs_dir_set, Cfg_flag::disable_clientsmb})
        cfg.set_flag(f);
    write_smb_conf(true);
    initialize_inetd();
    ASSERT_NE(state.connections["smbd-4-445"], nullptr);

    int monitor[2], service[2], events[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, monitor), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, service), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, events), 0);
    Listener spice, rdp, vnc;
    std::vector<std::string> argv = golden_line("default-210-linux");
    argv[0] = tmp / "qemu-kvm";
    ASSERT_EQ(::symlink(standin_path().c_str(), argv[0].c_str()), 0);
    // The line's cards: a tap at 3, as the node service hands one over, and the user-mode
    // network that carries the guest's forwards.
    const int tap = pelor_test::open_tap("tap-alice-d1");
    ASSERT_GE(tap, 0);
    const std::vector<int> fds = {monitor[1], monitor[1], 2,  tap,       rdp.fd, -1, service[1], -1,
                                  spice.fd,   -1,         events[1], vnc.fd, -1,     -1, -1};
    const pid_t qemu = launch(argv[0], argv, fds);
    ASSERT_GT(qemu, 0);
    for (int fd : {monitor[1], service[1], events[1], tap})
        ::close(fd);

    guest::Qmp qmp(guest::test_qmp_path(kRunDir));
    ASSERT_TRUE(qmp.connected());
    ASSERT_TRUE(guest::wait_for_prompt(qmp)) << guest::screen_text(qmp);
    // An SMB1 negotiate offering the SMB2 dialects, as a client's first packet; smbd answers with
    // an SMB2 negotiate response, whose first bytes after the length are "\376SMB".
    // Typed in short lines, each awaited on the screen: the keyboard drops keys of long ones.
    // On a loaded machine the prompt may come before the user-mode network's lease (the guest's
    // DHCP client runs beside its shell): without it nc finds no route ("Network is unreachable").
    for (const std::string& line :
         {std::string("until grep -qs =10.0.2. /run/leases; do sleep 1; done"),
          std::string("printf '\\0\\0\\0\\105\\377SMBr\\0\\0\\0\\0\\030\\001\\050' > /n"),
          std::string("printf '\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\377\\376\\0\\0\\0\\0\\0\\042\\0' >> /n"),
          std::string("printf '\\002NT LM 0.12\\0\\002SMB 2.002\\0\\002SMB 2.???\\0' >> /n"),
          std::string("(cat /n; sleep 3) | nc 10.0.2.4 445 | head -c 8 | od -c; echo PELOR-NC-DONE")}) {
        ASSERT_TRUE(guest::type_line(qmp, line));
        if (line.find("| nc ") != std::string::npos)
            break;  // served by the loop below
        // The screen wraps long lines at 80 columns, and its rows come without trailing blanks.
        const auto squeeze = [](std::string text) {
            text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == ' '; }),
                       text.end());
            return text;
        };
        const std::string done = squeeze(line.substr(line.size() - 12) + "pelor-guest:");
        ASSERT_TRUE(guest::wait_for_screen(
            qmp, [&](const std::string& screen) { return squeeze(screen).find(done) != std::string::npos; }))
            << guest::screen_text(qmp);
    }
    // A pass of the loop may end at once (an event) or after its select: the limit is a time,
    // not a count of passes, so that a loaded machine gets the same time as an idle one.
    const auto until = [](const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end)
            loop_once();
        return done();
    };
    EXPECT_TRUE(until([] { return ::access("/var/log/mavo/fake/smbd.argv", F_OK) == 0; }, 300s))
        << guest::screen_text(qmp);
    EXPECT_EQ(pelor_test::try_read_file("/var/log/mavo/fake/smbd.argv").value_or(""),
              "-s\n" + kRunDir + "/smbd/smb.conf\n");
    EXPECT_TRUE(until([&] { return guest::screen_text(qmp).find("\nPELOR-NC-DONE") != std::string::npos; }, 300s))
        << guest::screen_text(qmp);
    const std::string screen = guest::screen_text(qmp);
    EXPECT_NE(screen.find("376   S   M   B"), std::string::npos) << screen;
    const std::string smbd_log = pelor_test::try_read_file(kRunDir + "/smbd/log.smbd").value_or("");
    EXPECT_NE(smbd_log.find("smbd version"), std::string::npos) << smbd_log;

    ASSERT_EQ(::write(monitor[0], "quit\n", 5), 5);
    int status = -1;
    EXPECT_TRUE(pelor_test::wait_until([&] { return ::waitpid(qemu, &status, WNOHANG) == qemu; }, 60s));
    for (int fd : {monitor[0], service[0], events[0]})
        ::close(fd);
}

}  // namespace
