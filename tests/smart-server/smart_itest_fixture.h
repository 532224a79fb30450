// The image server as clients meet it: the real mavosmartd in the sandbox beside the stand-in
// node service (routed cluster-master requests answered from fixtures in dir/cm, every message
// recorded in dir/record) and the stand-in console over HTTPS; the library client runs in the
// device namespace over TLS across the veth pair. Test fixtures derive from Smart_session_itest.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "../libpelorpro/svc_test_util.h"
#include "device_ns.h"
#include "fake_mc.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/smart_client.h"
#include "sandbox.h"

namespace smart_itest {

using namespace std::chrono_literals;
using MAVO::Smart::Client;
using MAVO::Smart::Mode;
using MAVO::Smart::Msg;

// SetUp() deletes this file before the daemon starts, because start() takes a line in it as the
// sign of readiness and an old line would end that wait at once.
inline const std::string smartd_log = "/var/log/mavo/1/mavosmartd.txt";
inline const std::string test_password = "Tst-pw-9x!";
inline const std::string gateway_password = "gw-Secret-7";

inline std::string golden(const std::string& name)
{
    return pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/smart/" + name);
}
// SetUp() goes from what the daemon depends on to the daemon itself: certificates and settings,
// console, environment, node service, then start(). A derived fixture that needs other settings in
// the daemon's environment must have them in place before start() forks.
class Smart_session_itest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The same address is passed to the certificate script below and is the default server of
        // login(); the three change together.
        pelor_test::write_service_settings("PELOR_MAVO_PUBADDR=10.99.0.1\nPELOR_DBG_MOD_ALL=INFO\n");
        unlink(smartd_log.c_str());
        std::string ca = m_dir / "ca";
        std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-test-ca.sh";
        ASSERT_EQ(system(("sh " + script + " " + ca + " '' IP:10.99.0.1 >/dev/null 2>&1").c_str()), 0);
        m_ca = ca + "/ca.pem";
        pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-server.pem",
                               pelor_test::read_file(ca + "/server-bundle.pem"), 0600);
        pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-dh2048.pem", pelor_test::read_file(ca + "/dh2048.pem"));
        pelor_test::install_fake("mavo-util");
        mkdir("/var/log/mavo/fake", 0777);
        // The umask trims the mode given to mkdir, and a directory left from before keeps its old
        // mode; chmod sets 0777 in both cases.
        chmod("/var/log/mavo/fake", 0777);

        ASSERT_TRUE(m_mc.ready());
        // The console's users: the right password is test_password for each (the console's
        // fixtures refuse "locked" and "expired" after it).
        for (const char* name : {"alice", "alice#org-3", "admin", "bob", "carol", "dora", "soon", "locked", "expired"})
            m_mc.add_user(name, test_password);
        pelor_test::write_mc_address("127.0.0.1");
        // The sessions run as the service account, which cannot read the test's own directory.
        pelor_test::write_file("/usr/lib/mavo/etc/test-mc-ca.pem", pelor_test::read_file(pelor_test::Fake_mc::ca_file()));
        // The daemon inherits these variables through fork and exec, so setting them after start()
        // has no effect on it. Each one is also listed in TearDown(), which keeps it from leaking
        // into the next test of this process.
        setenv("PELOR_HTTPS_CA_FILE", "/usr/lib/mavo/etc/test-mc-ca.pem", 1);
        setenv("PELOR_TOMCAT_PORT", m_mc.port_text().c_str(), 1);
        setenv("PELOR_MAVOSMART_GATEWAY_PASSWORD", gateway_password.c_str(), 1);
        setenv("FAKE_MC_ADMIN_USERS", " admin | root ", 1);
        setenv("PELOR_MAVOSMART_TIMEOUT", "10", 1);
        setenv("PELOR_TEVO_STATUS_INTERVAL", "3", 1);

        mkdir((m_dir / "cm").c_str(), 0755);
        mkdir((m_dir / "record").c_str(), 0755);
        mkdir((m_dir / "fixture").c_str(), 0755);
        // Default answers, written before the service starts. A test replaces this one by calling
        // org_answer() with its own text.
        org_answer("org_id: org-0\n");
        pelor_test::write_file(m_dir / "cm/branch_ping.reply", "answer: 42\n");
        m_svc = std::make_unique<svc_test::Fake_service>(
            MAVO::Svc::get_socket(0),
            std::vector<std::string>{"-cm-fixture", m_dir / "cm", "-record", m_dir / "record", "-fixture",
                                     m_dir / "fixture", "-events", m_dir / "events"},
            m_dir / "svc.txt");
        ASSERT_TRUE(m_svc->ready());
        start();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown() even when an assertion ended SetUp() early, so there may be
        // no daemon. The check matters: kill() with -1 would signal every process the test may
        // reach.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int st;
            // The poll also reaps the child once it has ended. After 20 seconds without an exit
            // the daemon is killed, and the blocking wait then collects it, so no process outlives
            // the test.
            if (!pelor_test::wait_until([&] { return waitpid(m_pid, &st, WNOHANG) == m_pid; }, 20s, 20ms)) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        for (const char* k : {"PELOR_HTTPS_CA_FILE", "PELOR_TOMCAT_PORT", "PELOR_MAVOSMART_GATEWAY_PASSWORD",
                              "FAKE_MC_ADMIN_USERS", "PELOR_MAVOSMART_TIMEOUT", "PELOR_TEVO_STATUS_INTERVAL"})
            unsetenv(k);
    }
    // Overwrites m_pid, so a test that restarts the daemon must stop and reap the running one
    // first; TearDown() ends only the last one started.
    void start()
    {
        std::string err = m_dir / "stderr";
        m_pid = fork();
        if (m_pid == 0) {
            int fd = open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            dup2(fd, 2);
            std::string bin = std::string(PELOR_TEST_BINARY_DIR) + "/src/smart-server/mavosmartd";
            execl(bin.c_str(), bin.c_str(), (char*)nullptr);
            // Reached only when execl fails. _exit leaves out the exit handlers and the buffered
            // output copied from the test process, which exit would run and print a second time.
            _exit(79);
        }
        // A daemon that dies early is not noticed as such: the wait runs its full 30 seconds and
        // then fails with the log as the message.
        ASSERT_TRUE(pelor_test::wait_until([&] { return log().find("Document location: ") != std::string::npos; },
                                           30s, 20ms))
            << log();
    }
    void org_answer(const std::string& text) { pelor_test::write_file(m_dir / "cm/get_organization_info.reply", text); }
    // A missing file reads as empty text, which lets start() poll before the daemon has created
    // its log.
    std::string log() { return pelor_test::try_read_file(smartd_log).value_or(""); }

    // Runs fn with a fresh client in the device namespace; its text comes back.
    std::string on_device(const std::function<std::string(Client&)>& fn)
    {
        // The function runs in another process, as the wait status below shows, so its result
        // comes back through a file. Removing the file first keeps an earlier call's answer from
        // passing for this one's.
        std::string out = m_dir / "device.out";
        unlink(out.c_str());
        std::string ca = m_ca;
        int st = m_device.run([&] {
            setenv("SSL_CERT_FILE", ca.c_str(), 1);
            pelor_test::write_service_settings();
            MAVO::Smart::Socket::set_timeout_interval();
            Client c;
            pelor_test::write_file(out, fn(c));
            return 0;
        });
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        // The marker tells a run that wrote nothing from one whose function returned empty text.
        return pelor_test::try_read_file(out).value_or("<no result>");
    }
    // "<rv>\n<reply text>" of a login of `user` in `mode`.
    std::string login(const std::string& user, const std::string& password, Mode mode,
                      const std::string& uuid = "dev-1", const std::string& server = "10.99.0.1/web3",
                      const std::string& new_password = "", const std::string& then = "")
    {
        return on_device([=](Client& c) {
            MAVO::Composite_user u(user, false);
            c.set(server, u, password, new_password);
            Msg reply;
            int rv = c.connect(MAVO::Smart::TYPE_TEVO_WS, mode, uuid, &reply, false, "pc", false, {});
            std::string out = std::to_string(rv) + "\n" + reply.str();
            // The follow-up goes over the session the login opened, and is skipped when there is
            // no socket. With both calls returning 0 the result is "0", the login reply, "--", "0"
            // and the second text, so a missing "--" means that nothing more was sent.
            if (!then.empty() && c.get_sock()) {
                Msg next(then);
                int r2 = next.send_recv(*c.get_sock());
                out += "--\n" + std::to_string(r2) + "\n" + next.str();
            }
            return out;
        });
    }

    // Declared first and so destroyed last: the node service further down is given paths inside
    // this directory.
    pelor_test::Temp_dir m_dir{"smart-login"};
    pelor_test::Device_ns m_device;
    pelor_test::Fake_mc m_mc;
    std::unique_ptr<svc_test::Fake_service> m_svc;
    std::string m_ca;
    // -1 stands for no daemon, which is also what a failed fork leaves here.
    pid_t m_pid = -1;
};

}  // namespace smart_itest
