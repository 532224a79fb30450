// The complete server line of a Linux desktop with QEMU 4.1, built after the real configuration
// phases and started as the runtime starts it (its listeners, a real tap at descriptor 3)
// through the QEMU stand-in on stock QEMU with the tiny test guest: the guest boots, both
// standard cards exist, the remote-login listener reaches the guest's port 22; then extra
// cards are plugged in and out by the runtime's own hot-plug code, and a restart of QEMU gets
// back exactly the cards that remained.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>

#include "mavo/tcp.h"
#include "nic_config.h"
#include "qemu_guest.h"
#include "runtime_core.h"
#include "runtime_fixture.h"
#include "standin_qemu.h"
#include "server_command_line.h"

using namespace Runtime;
using namespace runtime_test;
using namespace std::chrono_literals;
namespace guest = pelor_test::guest;

namespace {

class NicStandinTest : public Runtime_test {
protected:
    void SetUp() override
    {
        Runtime_test::SetUp();
        make_gold("glx", 1, "PELOR_MACH_TYPE=\"2\"\n");
        const std::string dir = provision("alice", "d1", PELOR_SFLG_PROVISIONED_FOR_VDI, "",
                                          H + "/mavo-orgs/org-0/gold/glx");
        guest::make_overlay(dir + "/SNAPSHOT.IMG");
        guest::make_overlay(dir + "/USER.IMG");
        write_file("/usr/lib/mavo/etc/LINUX32.IMG", "");
        write_file("/usr/lib/mavo/etc/BLANK.IMG", std::string(1474560, '\0'));
        write_file(fixture_dir + "/destroy_bridge.reply", "");
        setenv("MAVO_KVM_VER", "410", 1);
    }
    void TearDown() override
    {
        unsetenv("MAVO_KVM_VER");
        Runtime_test::TearDown();
    }
};

std::string ask(int port)
{
    const int fd = pelor_tcp_connect_timed("127.0.0.1", static_cast<unsigned short>(port), 5000);
    if (fd < 0)
        return "";
    std::string got;
    char buf[512];
    ssize_t n;
    while (got.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
        got.append(buf, n);
    ::close(fd);
    return got;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(NicStandinTest, TheCompleteLineBootsAndExtraCardsComeAndGo)
{
    const std::string record = record_dir;
    const Start run = start(runtime_args({}), 3, [record] {
        std::ostringstream f;
        m_arch_type = 0;
        Qemu_args line(std::string(PELOR_TEST_FAKES_BIN) + "/qemu-standin");
        set_kvm_args(line);
        open_listener_sockets();
        const int tap = pelor_test::open_tap("tap-alice-d1");
        static Monitor monitor;
        state.monitor = &monitor;
        pid_t qemu = start_qemu(line, tap);
        guest::Qmp qmp(guest::test_qmp_path(cfg.rundir.str()));
        f << "qmp " << qmp.connected() << "\n";
        f << "prompt " << guest::wait_for_prompt(qmp) << "\n";
        std::string network = qmp.hmp("info network");
        f << "hostnet0 " << has(network, "hostnet0: index=0,type=tap,fd=") << " hostnet1 "
          << has(network, "hostnet1: index=0,type=user") << "\n";
        std::string hello;
        pelor_test::wait_until([&] { return has(hello = ask(state.report.alt_proto_port), "PELOR-GUEST-HELLO port=22"); },
                               60s, 250ms);
        f << "rdp " << hello.substr(0, hello.find(" uptime")) << "\n";

        // Three extra cards: the node's persistent taps, then QEMU's netdev and device each.
        for (const char* n : {"1", "2", "3"}) {
            _NetCardCfg nic;
            nic.id = std::string("n") + n;
            nic.tapname = std::string("tap") + n;
            nic.mac = std::string("52:54:00:00:00:0") + n;
            nic.type = "e1000";
            nic.bridgename = "br0";
            f << "add " << nic.id << " " << hot_add_nic_cmd(nic) << "\n";
        }
        serve_monitor_until([&] { return has(qmp.hmp("info network"), "n3: index=0,type=nic,model=e1000"); });
        network = qmp.hmp("info network");
        for (const char* n : {"n1", "n2", "n3"})
            f << n << " " << has(network, std::string("netdev-") + n + ": index=0,type=tap,ifname=tap") << " "
              << has(network, std::string(n) + ": index=0,type=nic,model=e1000,macaddr=52:54:00:00:00:0") << "\n";
        // QEMU removes n2's netdev; the runtime then has the node destroy its tap.
        hot_del_nic_cmd("n2");
        const bool destroyed = serve_monitor_until([&] {
            DIR* d = opendir(record.c_str());
            bool seen = false;
            while (dirent* e = d ? readdir(d) : nullptr)
                seen |= has(e->d_name, "-destroy_bridge.txt");
            if (d)
                closedir(d);
            return seen;
        });
        // (The guest has no ACPI eject handler: QEMU keeps the card itself until it restarts.)
        f << "destroyed " << destroyed << " left " << cfg.extra_nics.size() << "\n";

        // A restart (as after a guest reboot) plugs in what is left.
        qmp.hmp("quit");
        int status = 0;
        waitpid(qemu, &status, 0);
        qemu = start_qemu(line, tap);
        guest::Qmp again(guest::test_qmp_path(cfg.rundir.str()));
        f << "restarted " << again.connected() << "\n";
        add_hotplug_nic_list();
        serve_monitor_until([&] { return has(again.hmp("info network"), "n3: index=0,type=nic"); });
        network = again.hmp("info network");
        f << "after restart n1 " << has(network, "n1: index=0,type=nic") << " n2 " << has(network, "n2:") << " n3 "
          << has(network, "n3: index=0,type=nic") << "\n";
        again.hmp("quit");
        waitpid(qemu, &status, 0);
        return f.str();
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts,
              "qmp 1\nprompt 1\nhostnet0 1 hostnet1 1\nrdp PELOR-GUEST-HELLO port=22\n"
              "add n1 0\nadd n2 0\nadd n3 0\nn1 1 1\nn2 1 1\nn3 1 1\n"
              "destroyed 1 left 2\n"
              "restarted 1\nafter restart n1 1 n2 0 n3 1\n")
        << run.err;
    const auto bridges = recorded("set_up_bridge");
    ASSERT_EQ(bridges.size(), 4u);
    EXPECT_TRUE(has(bridges[2], "tap: tap2\nnic_name: tap2\nis_persist: true\n")) << bridges[2];
}
