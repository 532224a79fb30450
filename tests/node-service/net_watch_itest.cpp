// The periodic network watches: the DHCP server's lease file (the dhcpd stand-in started and
// restarted by the service's own daemon code) and the uplink check of a client device's bridge
// (ovs-vsctl against a private ovsdb-server, the mii-tool stand-in for the link).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "log_capture.h"
#include "mavo/sys.h"
#include "svc_server.h"

namespace {

int run(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int starts(const std::string& log)
{
    int n = 0;
    for (size_t at = log.find("start pid="); at != std::string::npos; at = log.find("start pid=", at + 1))
        ++n;
    return n;
}

}  // namespace

class Watches : public svc_test::Server {
protected:
    void SetUp() override { pelor_set_paths(); }
};

TEST_F(Watches, OversizedLeaseFileRestartsDhcpd)
{
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    pelor_test::install_fake("fake-daemon", "dhcpd");
    unlink("/var/log/mavo/fake/dhcpd.log");
    svc.leases_path = "/var/run/mavo/dhcpd.leases";
    svc.restart_dhcpd_if_needed();
    EXPECT_EQ(log.count("stat /var/run/mavo/dhcpd.leases"), 0) << "no server, no look";

    svc.launch_one_daemon({std::string(BINPATH) + "/dhcpd", "-d", "-cf", "/var/run/mavo/dhcpd.conf", "-lf",
                           svc.leases_path, "mavoinat0"});
    pid_t first = svc.dhcpd_pid;
    ASSERT_GT(first, 0);
    ASSERT_TRUE(pelor_test::wait_until([] { return starts(pelor_test::try_read_file("/var/log/mavo/fake/dhcpd.log").value_or("")) == 1; }));

    svc.restart_dhcpd_if_needed();
    EXPECT_EQ(log.count(PELOR_LOG_INFO, "stat /var/run/mavo/dhcpd.leases failed: No such file or directory"), 1);

    pelor_test::write_file(svc.leases_path, std::string(1048576, 'l'));
    svc.restart_dhcpd_if_needed();
    EXPECT_EQ(log.count("restarting dhcpdc"), 0) << "exactly the default limit";

    pelor_test::write_file(svc.leases_path, std::string(1048577, 'l'));
    svc.restart_dhcpd_if_needed();
    EXPECT_EQ(log.count(PELOR_LOG_NOTE, "restarting dhcpdc, lease file is 1048577 bytes"), 1);
    // The server ends on SIGTERM and the reaper starts it again.
    ASSERT_TRUE(pelor_test::wait_until([&] {
        svc.reap_child_processes();
        return svc.dhcpd_pid > 0 && svc.dhcpd_pid != first;
    }, std::chrono::seconds(20)));
    std::string flog = pelor_test::read_file("/var/log/mavo/fake/dhcpd.log");
    EXPECT_NE(flog.find("SIGTERM"), std::string::npos);
    EXPECT_TRUE(pelor_test::wait_until([] { return starts(pelor_test::read_file("/var/log/mavo/fake/dhcpd.log")) == 2; }));

    // The limit is a setting.
    setenv("MAVO_LEASES_FILE_SIZE_LIMIT", "2000000", 1);
    svc.restart_dhcpd_if_needed();
    unsetenv("MAVO_LEASES_FILE_SIZE_LIMIT");
    EXPECT_EQ(log.count("restarting dhcpdc"), 1);

    pid_t second = svc.dhcpd_pid;
    svc.terminating = true;
    kill(second, SIGKILL);
    pelor_test::wait_until([&] {
        svc.reap_child_processes();
        return svc.dhcpd_pid == 0;
    });
}

TEST_F(Watches, UplinkNeedsAPortWithLink)
{
    // A private database for ovs-vsctl: no switch daemon, so changes are made --no-wait.
    pelor_test::Temp_dir ovs("ovs");
    setenv("OVS_RUNDIR", ovs.path().c_str(), 1);
    ASSERT_EQ(run({"ovsdb-tool", "create", ovs / "conf.db", "/usr/share/openvswitch/vswitch.ovsschema"}), 0);
    pid_t server = fork();
    if (server == 0) {
        std::string remote = "--remote=punix:" + ovs / "db.sock";
        std::string ctl = "--unixctl=" + ovs / "ctl";
        execlp("ovsdb-server", "ovsdb-server", (ovs / "conf.db").c_str(), remote.c_str(), ctl.c_str(), "--no-chdir",
               (char*)nullptr);
        _exit(127);
    }
    ASSERT_TRUE(pelor_test::wait_until([&] { return access((ovs / "db.sock").c_str(), F_OK) == 0; }));
    ASSERT_EQ(run({"ovs-vsctl", "--no-wait", "init"}), 0);
    ASSERT_EQ(run({"ovs-vsctl", "--no-wait", "add-br", "Vize"}), 0);
    ASSERT_EQ(run({"ovs-vsctl", "--no-wait", "add-port", "Vize", "up0"}), 0);
    ASSERT_EQ(run({"ovs-vsctl", "--no-wait", "add-br", "bare"}), 0);
    ASSERT_EQ(run({"ovs-vsctl", "--no-wait", "add-br", "quiet"}), 0);
    ASSERT_EQ(run({"ovs-vsctl", "--no-wait", "add-port", "quiet", "up1"}), 0);
    ASSERT_EQ(run({"ovs-vsctl", "--no-wait", "add-br", "odd"}), 0);
    ASSERT_EQ(run({"ovs-vsctl", "--no-wait", "add-port", "odd", "up2"}), 0);
    unlink("/usr/lib/mavo/bin/ovs-vsctl");
    ASSERT_EQ(symlink("/usr/bin/ovs-vsctl", "/usr/lib/mavo/bin/ovs-vsctl"), 0);
    pelor_test::install_fake("mii-tool");
    std::string path = std::string("/usr/lib/mavo/bin:") + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    pelor_test::write_file("/var/lib/mavo/fake/mii-tool.up0", "negotiated 1000baseT-FD flow-control, link ok");
    pelor_test::write_file("/var/lib/mavo/fake/mii-tool.up1", "no link");
    // up2: mii-tool fails and prints nothing.

    pelor_test::Log_capture log(PELOR_LOG_DBG);
    struct Case {
        const char* bridge;
        bool ok;
    } cases[] = {{"Vize", true}, {"bare", false}, {"quiet", false}, {"odd", false}, {"nosuch", false},
                 {"Vize;true", false}};
    for (auto& c : cases)
        EXPECT_EQ(svc.check_bridge_network(c.bridge), c.ok) << c.bridge;
    EXPECT_EQ(log.exact(PELOR_LOG_DBG, "check_bridge_network:/usr/lib/mavo/bin/ovs-vsctl list-ifaces Vize"), 1);
    EXPECT_EQ(log.count(PELOR_LOG_WARN, "popen ERROR: /usr/lib/mavo/bin/ovs-vsctl list-ifaces bare"), 1);
    EXPECT_EQ(log.count(PELOR_LOG_WARN, "popen ERROR: /usr/bin/env mii-tool up2"), 1);

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    unsetenv("OVS_RUNDIR");
}
