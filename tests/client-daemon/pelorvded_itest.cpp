// pelorvded as a client device runs it: the real daemon in the device namespace beside a
// stand-in node service, its switch stand-in ("ovs-vsctl" printing the device side of the
// veth), and the real mavosmartd with the stand-in console across the veth; requests through
// curl on the device's own loopback.
#include <dirent.h>
#include <net/if.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/smart_socket.h"
#include "mavo/vuser.h"
#include "mavotevod.h"

#include "../desktop/deploy_fixture.h"
#include "../smart-server/raz3_test_util.h"
#include "../smart-server/smart_itest_fixture.h"
#include "mavo/disk_image.h"
#include "mavo/qcow2_download.h"
#include "mavo/raz3.h"
#include "mavo/session.h"
#include "log_capture.h"

namespace {

using namespace smart_itest;

const std::string daemon_log = "/var/log/mavo/1/pelorvded.txt";
const std::string ovs_out = "/var/run/mavo/ovs-out";

struct Answer {
    int status = 0;
    std::string mavo_status;
    std::string body;
};

// The device namespace of the previous test goes away asynchronously; its veth must be gone
// before the next one makes the pair again. As the first base this waits before that.
struct Previous_device_gone {
    Previous_device_gone()
    {
        pelor_test::wait_until([] { return if_nametoindex("smart-srv") == 0; }, 60s, 20ms);
    }
};

class Tevod_itest : public Previous_device_gone, public Smart_session_itest {
protected:
    void SetUp() override
    {
        // The device sends its terminal fields, which the server checks with the console.
        setenv("MAVO_CLUSTER_UUID", "cluster-1", 1);
        Smart_session_itest::SetUp();
        if (HasFatalFailure())
            return;
        // The central cluster's provisioning table, empty: a login's settings update reads it,
        // and a failed update ends the device's session.
        MAVO::mkdir_p(pelor_test::service_home() + "/.mavo", nullptr);
        pelor_test::write_file(pelor_test::service_home() + "/.mavo/provtab", "");
        std::string ca = m_ca;
        std::string bundle = pelor_test::read_file("/usr/lib/mavo/etc/mavotevod-server.pem");
        std::string dh = pelor_test::read_file("/usr/lib/mavo/etc/mavotevod-dh2048.pem");
        ASSERT_EQ(WEXITSTATUS(m_device.run([&] {
                      pelor_test::write_service_settings("MAVO_SERVER_UUID=dev-1\n");
                      pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-server.pem", bundle, 0600);
                      pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-dh2048.pem", dh);
                      pelor_test::write_file("/usr/lib/mavo/bin/ovs-vsctl",
                                             "#!/bin/sh\n[ \"$1 $2\" = \"list-ifaces Vize\" ] || exit 3\ncat " +
                                                 ovs_out + "\n",
                                             0755);
                      pelor_test::write_file(ovs_out, "smart-dev\n");
                      return 0;
                  })),
                  0);
        start_node_service();
    }
    void TearDown() override
    {
        stop_daemons();
        stop(m_node_svc);
        Smart_session_itest::TearDown();
        unsetenv("MAVO_CLUSTER_UUID");
    }
    void start_node_service()
    {
        std::string log = m_dir / "device-svc.txt";
        std::string record = m_dir / "device-svc-record";
        mkdir(record.c_str(), 0755);
        m_node_svc = m_device.spawn([log, record] {
            std::string bin = std::string(PELOR_TEST_FAKES_BIN) + "/fake-pelorprod";
            std::string sock = MAVO::Svc::get_socket(0);
            execl(bin.c_str(), bin.c_str(), "-socket", sock.c_str(), "-log", log.c_str(), "-record", record.c_str(),
                  (char*)nullptr);
            return 79;
        });
        ASSERT_TRUE(pelor_test::wait_until([&] { return in_device("test -S " + MAVO::Svc::get_socket(0)) == 0; }));
    }
    static void stop(pid_t& pid)
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        if (!pelor_test::wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 10s, 20ms)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // Every pelorvded of this sandbox (its own PID namespace: nobody else's).
    static std::vector<pid_t> daemons()
    {
        std::vector<pid_t> out;
        std::string bin = std::string(PELOR_TEST_BINARY_DIR) + "/src/client-daemon/pelorvded";
        if (DIR* d = opendir("/proc")) {
            while (dirent* e = readdir(d)) {
                pid_t pid = atoi(e->d_name);
                char exe[4096];
                ssize_t n = pid > 0 ? readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), exe, sizeof exe - 1) : -1;
                if (n > 0 && std::string(exe, size_t(n)) == bin)
                    out.push_back(pid);
            }
            closedir(d);
        }
        return out;
    }
    void stop_daemons()
    {
        stop(m_daemon);
        for (pid_t p : daemons())
            kill(p, SIGKILL);
        pelor_test::wait_until([] { return daemons().empty(); }, 10s, 20ms);
    }
    int in_device(const std::string& command)
    {
        int st = m_device.run([command] { return WEXITSTATUS(system(command.c_str())); });
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // pelorvded in the device namespace; `args` after the program name.
    pid_t start_daemon(const std::vector<std::string>& args, const std::string& env = "")
    {
        std::string ca = m_ca;
        std::string err = m_dir / "daemon.stderr";
        return m_device.spawn([=] {
            setenv("SSL_CERT_FILE", ca.c_str(), 1);
            setenv("PELOR_DBG_MOD_ALL", "DBG", 1);
            if (!env.empty())
                putenv(strdup(env.c_str()));
            int fd = open(err.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
            dup2(fd, 2);
            std::string bin = std::string(PELOR_TEST_BINARY_DIR) + "/src/client-daemon/pelorvded";
            std::vector<char*> argv{const_cast<char*>(bin.c_str())};
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            return 79;
        });
    }
    std::string device_file(const std::string& path)
    {
        return pelor_test::try_read_file("/proc/" + std::to_string(m_device.holder()) + "/root" + path).value_or("");
    }
    std::string daemon_text() { return device_file(daemon_log); }
    void start_foreground()
    {
        m_daemon = start_daemon({"-n"});
        ASSERT_TRUE(pelor_test::wait_until([&] { return daemon_text().find("TEVO will update every") != std::string::npos; }, 30s))
            << daemon_text();
        ASSERT_TRUE(pelor_test::wait_until([&] { return curl("/tevo-info").status == 200; }, 30s))
            << curl("/tevo-info").status << curl("/tevo-info").body << daemon_text();
    }
    Answer curl(const std::string& uri, const std::string& extra = "", bool tls = false)
    {
        std::string out = m_dir / "curl.out";
        unlink(out.c_str());
        std::string url = tls ? "https://127.0.0.1:48602" + uri : "http://127.0.0.1:48603" + uri;
        in_device("curl -s -i -k --max-time 60 " + extra + " '" + url + "' > " + out + " 2>/dev/null");
        Answer a;
        std::string text = pelor_test::try_read_file(out).value_or("");
        if (text.compare(0, 5, "HTTP/") == 0)
            a.status = atoi(text.c_str() + 9);
        size_t h = text.find("X-mavo-status: ");
        if (h != std::string::npos)
            a.mavo_status = text.substr(h + 15, text.find('\r', h) - h - 15);
        size_t b = text.find("\r\n\r\n");
        if (b != std::string::npos)
            a.body = text.substr(b + 4);
        return a;
    }
    std::string login_uri(const std::string& user, const std::string& password)
    {
        return "/login?host_addr=10.99.0.1&user=" + user + "&password=" + password;
    }
    std::string record_of(const std::string& user)
    {
        return device_file(pelor_test::service_home() + "/" + user + "/settings.ruser");
    }
    void network(bool up)
    {
        ASSERT_EQ(in_device(std::string("ip link set smart-dev ") + (up ? "up" : "down")), 0);
    }

    // The texts of the messages the device's node service received with this command.
    std::vector<std::string> node_service_got(const std::string& cmd)
    {
        std::vector<std::string> names, out;
        std::string dir = m_dir / "device-svc-record";
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).find("-" + cmd + ".txt") != std::string::npos)
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (auto& n : names)
            out.push_back(pelor_test::read_file(dir + "/" + n));
        return out;
    }

    pid_t m_node_svc = -1;
    pid_t m_daemon = -1;
};

TEST_F(Tevod_itest, OnlineLoginOverBothListeners)
{
    start_foreground();
    Answer a = curl(login_uri("alice", test_password));
    EXPECT_EQ(a.status, 200) << a.body << daemon_text() << log();
    EXPECT_EQ(a.mavo_status, "0");
    EXPECT_EQ(a.body.compare(0, 20, "response_str:       "), 0) << a.body;
    EXPECT_NE(curl("/tevo-info").body.find("connection state:    CONNECTED\n"), std::string::npos);
    EXPECT_NE(curl("/tevo-info", "", true).body.find("remote user name:    alice\n"), std::string::npos);

    std::string rec = record_of("alice");
    size_t at = rec.find("R_PASSWD=\"$5$");
    ASSERT_NE(at, std::string::npos) << rec;
    std::string hash = rec.substr(at + 10, rec.find('"', at + 10) - at - 10);
    std::string salt = hash.substr(3, hash.find('$', 3) - 3);
    std::string out = m_dir / "openssl.out";
    ASSERT_EQ(system(("openssl passwd -5 -salt '" + salt + "' '" + test_password + "' > " + out).c_str()), 0);
    EXPECT_EQ(pelor_test::read_file(out), hash + "\n");
    // The console answers from 127.0.0.1 while the device reaches 10.99.0.1: the server's address.
    EXPECT_EQ(device_file(pelor_test::service_home() + "/.mavo-local/dbaddress"), "PELOR_MAVO_CMADDR=\"10.99.0.1\"\n");
    EXPECT_NE(daemon_text().find("protocol version: server=100, tevo=100, will use 100"), std::string::npos);

    // The same over TLS; a foreign origin is turned away there too.
    Answer t = curl(login_uri("alice", test_password), "", true);
    EXPECT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(t.mavo_status, "0");
    EXPECT_EQ(curl("/sys-reset", "-H 'Origin: http://evil.example'", true).status, 400);
    EXPECT_EQ(curl("/sys-reset", "-H 'Host: evil.example'").status, 400);
    EXPECT_EQ(daemon_text().find(test_password), std::string::npos);
}

TEST_F(Tevod_itest, LoginMergesTheServersDesktopListWithTheLocalOnes)
{
    // On the server: alice's workstation desktop d-ws of the client-device gold g-ws.
    const std::string H = pelor_test::service_home();
    const std::string gold = H + "/golds/g-ws";
    for (const char* d : {"/.mavo", "/.mavo-pools", "/.mavo-users"})
        ASSERT_EQ(MAVO::mkdir_p(H + d, nullptr), 0);
    // The desktop's settings digest covers its MAC address, which the console assigns.
    pelor_test::write_file(m_dir / "cm/mc_request/mc_mavo_assignMACAddress",
                           "<?xml version=\"1.0\"?>\n<assignedMACAddress id=\"17\" formattedAddress=\"52:54:00:aa:bb:0c\"/>\n");
    pelor_test::write_file(m_dir / "cm/mc_request/mc_unauth_incrementConfigValue", "1234\n");
    pelor_test::write_file(gold + "/mavo.gold.gpu", "is_rud=yes\n");
    pelor_test::write_file(gold + "/settings.local", "PELOR_TITLE=\"Title g-ws\"\n");
    pelor_test::write_file(gold + "/GUEST.IMG", "");
    pelor_test::write_file(gold + "/mavo.gold", "type=qcow2\nversion=1\ndetails=4096\nmtime=1700000000\n");
    const std::string desk = MAVO::Composite_user("alice", false).home() + "/d-ws";
    pelor_test::write_file(desk + "/.session-info", "PELOR_SI_TYPE=2000\nPELOR_SI_MASTER=" + gold +
                                                        "\nVERSION=1\nPELOR_STORAGE_LOCATION=" + H + "\n");
    ASSERT_EQ(system(("chown -R " + std::to_string(pelor_test::service_uid()) + ":" +
                      std::to_string(pelor_test::service_gid()) + " '" + H + "/golds' '" + H + "/.mavo-users' '" + H +
                      "/.mavo-pools'")
                         .c_str()),
              0);
    // On the device: a desktop of alice that the server no longer lists.
    const std::string gone = H + "/alice/gone";
    ASSERT_EQ(WEXITSTATUS(m_device.run([&] {
                  pelor_test::write_file(gone + "/.session-info", "PELOR_SI_TYPE=\"2000\"\nPELOR_SI_MASTER=\"" + gone + "\"\n");
                  pelor_test::write_file(gone + "/mavo.gold", "type=qcow2\nversion=1\ndetails=10\n");
                  pelor_test::write_file(gone + "/GUEST.IMG", "image");
                  pelor_test::write_file(gone + "/settings.local", "PELOR_TITLE=\"old\"\n");
                  return 0;
              })),
              0);

    start_foreground();
    ASSERT_EQ(curl(login_uri("alice", test_password)).mavo_status, "0") << daemon_text();
    ASSERT_TRUE(pelor_test::wait_until([&] { return daemon_text().find("Server reported 1 desktop(s)") != std::string::npos; }))
        << daemon_text() << log();
    EXPECT_NE(daemon_text().find("Desktop: d-ws 4096"), std::string::npos) << daemon_text();
    EXPECT_NE(daemon_text().find("Desktop gonewill be delete for Local desktop not in map"), std::string::npos);
    EXPECT_EQ(device_file(gone + "/settings.local"), "");
    EXPECT_EQ(device_file(gone + "/GUEST.IMG"), "image");

    // The node service heard of the start (nobody, not connected) and of alice's login.
    std::vector<std::string> told;
    ASSERT_TRUE(pelor_test::wait_until([&] {
        told = node_service_got("set_tevo_info");
        return told.size() >= 2;
    }));
    EXPECT_NE(told.front().find("connected: false\n"), std::string::npos) << told.front();
    EXPECT_EQ(told.front().find("username"), std::string::npos) << told.front();
    bool alice_connected = false;
    for (auto& t : told)
        alice_connected = alice_connected || (t.find("connected: true\nusername: alice\n") != std::string::npos &&
                                              t.find("\nurl: ") != std::string::npos);
    EXPECT_TRUE(alice_connected);
}

// The launch check of a desktop, asked of the real server, which asks its cluster master (here
// the stand-in node service's fixture).
TEST_F(Tevod_itest, LaunchCheckAskedOfTheServer)
{
    struct Case {
        const char* answer;  // the cluster master's
        int result;
    } cases[] = {
        {"should_launch_rud: true\nrud_driver_url: ignored\n", 0},
        {"should_launch_rud: false\nerror_code: 77\n", 77},
        {"should_launch_rud: false\n", -PELOR_ERR_SERVER},
    };
    const std::string out = m_dir / "launch-check.out";
    const std::string ca = m_ca;
    for (const Case& c : cases) {
        pelor_test::write_file(m_dir / "cm/should_launch_rud.reply", c.answer);
        int st = m_device.run([&] {
            setenv("SSL_CERT_FILE", ca.c_str(), 1);
            MAVO::Smart::Socket::set_timeout_interval();
            Mavotevod d;
            d.remote_user().reset("alice", "10.99.0.1", "");
            MAVO::Composite_user u("alice", true);
            d.get_smart().set("10.99.0.1", u, test_password, "");
            MAVO::Smart::Msg reply;
            if (d.get_smart().connect(MAVO::Smart::TYPE_TEVO_WS, MAVO::Smart::Mode::TEVO, "dev-1", &reply, true, "",
                                      false, {{"host", "10.99.0.1"}}) != 0)
                return 3;
            Desktop rec;
            rec.init("d-ws", d.remote_user().home());
            rec.set_rud_driver_url("stale");
            int rv = d.should_launch_rud(rec);
            pelor_test::write_file(out, std::to_string(rv) + "\n" + rec.get_rud_driver_url() + "\n");
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << log();
        std::string text = pelor_test::read_file(out);
        EXPECT_EQ(text.substr(0, text.find('\n')), std::to_string(c.result)) << c.answer << log();
        if (c.result == 0) {
            // A user who is no master administrator gets no driver service.
            EXPECT_EQ(text, "0\n\n");
        }
    }
    // What reached the cluster master: the device's question in the server's words.
    std::string asked;
    if (DIR* d = opendir((m_dir / "record").c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).find("should_launch_rud") != std::string::npos)
                asked = pelor_test::read_file(m_dir / ("record/" + std::string(e->d_name)));
        closedir(d);
    }
    EXPECT_NE(asked.find("desktop: d-ws\n"), std::string::npos) << asked;
    EXPECT_NE(asked.find("username: alice\n"), std::string::npos) << asked;
    EXPECT_NE(asked.find("mc_master_admin: false\n"), std::string::npos) << asked;
    EXPECT_NE(asked.find("tevo_uuid: dev-1\n"), std::string::npos) << asked;
}

TEST_F(Tevod_itest, DisconnectedLogins)
{
    start_foreground();
    ASSERT_EQ(curl(login_uri("alice", test_password)).mavo_status, "0") << daemon_text();
    // A key user: the PIN login records the key for the server's user.
    Answer pin = curl("/login?host_addr=10.99.0.1&pin=KEY-77");
    ASSERT_EQ(pin.mavo_status, "0") << daemon_text();
    ASSERT_NE(record_of("alice").find("pin=\"KEY-77\""), std::string::npos) << record_of("alice");
    // bob logs in online so that his record exists, then the network goes.
    auto rounds = [&] {
        std::string t = daemon_text();
        int n = 0;
        for (size_t at = t.find("Will synchronize user data"); at != std::string::npos;
             at = t.find("Will synchronize user data", at + 1))
            ++n;
        return n;
    };
    // alice's logins start an update round that syncs her documents on the worker; while it
    // runs, a switch to bob is refused as busy (-223) and may be asked again.
    ASSERT_TRUE(pelor_test::wait_until(
        [&] {
            return rounds() >= 1 &&
                   curl("/tevo-info").body.find("switch users:        permitted") != std::string::npos;
        },
        120s))
        << curl("/tevo-info").body << daemon_text();
    const int before = rounds();
    std::string bob_in;
    ASSERT_TRUE(pelor_test::wait_until(
        [&] {
            bob_in = curl(login_uri("bob", test_password)).mavo_status;
            return bob_in != "-223";
        },
        120s, 200ms))
        << daemon_text();
    ASSERT_EQ(bob_in, "0") << daemon_text();
    // The login's update round syncs bob's documents on the worker, and no user can switch in
    // while it runs: let it end first, so the logins below meet only the disconnected rules.
    ASSERT_TRUE(pelor_test::wait_until(
        [&] {
            return rounds() > before &&
                   curl("/tevo-info").body.find("switch users:        permitted") != std::string::npos;
        },
        120s))
        << curl("/tevo-info").body << daemon_text();

    network(false);
    Answer ok = curl(login_uri("bob", test_password));
    EXPECT_EQ(ok.mavo_status, "0") << daemon_text();
    EXPECT_NE(curl("/tevo-info").body.find("connection state:    DISCONNECTED\n"), std::string::npos);
    EXPECT_EQ(curl(login_uri("alice", test_password)).mavo_status, "-204") << "a key user's password";
    EXPECT_EQ(curl("/login?host_addr=10.99.0.1&pin=NO-SUCH-KEY").mavo_status, "-23");
    // Both refusals above counted: ten more make twelve.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(curl(login_uri("bob", "wrong")).mavo_status, "-23") << i << daemon_text();
    EXPECT_EQ(daemon_text().find("Refusing further disconnected logins"), std::string::npos);
    // The twelfth failure has happened: the right password no longer helps.
    EXPECT_EQ(curl(login_uri("bob", test_password)).mavo_status, "-23");
    EXPECT_NE(daemon_text().find("Refusing further disconnected logins"), std::string::npos);

    ASSERT_EQ(in_device(": > " + ovs_out), 0);
    EXPECT_EQ(curl("/change-password", "-H 'user: bob' -H 'password: a' -H 'new_password: b'").mavo_status, "-96");
    network(true);
}

TEST_F(Tevod_itest, RoutingThroughTheListener)
{
    start_foreground();
    EXPECT_EQ(curl("/static/../x", "--path-as-is").status, 400);
    EXPECT_EQ(curl("/nothing").status, 404);
    Answer a = curl("/login?host_addr=10.99.0.1&user=alice&password=" + test_password + "%26c");
    EXPECT_EQ(a.mavo_status, "0") << "the decoded & splits the value";
    EXPECT_NE(daemon_text().find("The HTTP parameter parser ignores invalid fields:c"), std::string::npos);
    EXPECT_EQ(curl("/tevo%2Dinfo").status, 200);
    EXPECT_EQ(daemon_text().find(test_password), std::string::npos);
}

TEST_F(Tevod_itest, SupervisorRestartsAfterTheNodeServiceReturns)
{
    pid_t launcher = start_daemon({}, "PELOR_TEVO_PELORPROD_WAIT=120");
    int st;
    waitpid(launcher, &st, 0);  // detaching: the launcher itself ends at once
    ASSERT_TRUE(pelor_test::wait_until([&] { return daemons().size() == 2; }, 30s)) << "supervisor and daemon";
    ASSERT_TRUE(pelor_test::wait_until([&] { return daemon_text().find("TEVO will update every") != std::string::npos; }, 30s));
    auto before = daemons();

    stop(m_node_svc);
    ASSERT_TRUE(pelor_test::wait_until([&] { return daemon_text().find("Detected pelorprod exit, exiting") != std::string::npos; }, 30s));
    ASSERT_TRUE(pelor_test::wait_until([&] { return daemon_text().find("waiting for ") != std::string::npos; }, 20s))
        << daemon_text();
    start_node_service();
    ASSERT_TRUE(pelor_test::wait_until([&] {
        std::string t = daemon_text();
        size_t first = t.find("TEVO will update every");
        return first != std::string::npos && t.find("TEVO will update every", first + 1) != std::string::npos;
    }, 30s)) << daemon_text();
    auto after = daemons();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(before, after) << "a new daemon process";
}

TEST_F(Tevod_itest, SupervisorGivesUpAfterFourQuickExits)
{
    pid_t launcher = start_daemon({});
    int st;
    waitpid(launcher, &st, 0);
    // The supervisor is the older process: the daemon is its child.
    auto child_of_supervisor = [&](pid_t& supervisor, pid_t& daemon) {
        auto all = daemons();
        if (all.size() != 2)
            return false;
        for (pid_t p : all) {
            std::string stat = pelor_test::try_read_file("/proc/" + std::to_string(p) + "/stat").value_or("");
            int ppid = 0;
            sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %d", &ppid);
            for (pid_t q : all)
                if (q != p && q == ppid) {
                    supervisor = q;
                    daemon = p;
                    return true;
                }
        }
        return false;
    };
    pid_t supervisor = -1, previous = -1;
    for (int exit = 1; exit <= 4; ++exit) {
        pid_t daemon = -1;
        ASSERT_TRUE(pelor_test::wait_until([&] { return child_of_supervisor(supervisor, daemon) && daemon != previous; }, 30s))
            << "daemon " << exit;
        kill(daemon, SIGKILL);
        previous = daemon;
    }
    ASSERT_TRUE(pelor_test::wait_until([&] { return daemons().empty(); }, 30s)) << "the supervisor gave up";
    // Detached, the supervisor writes to the daemon's log, not to its caller's descriptors.
    EXPECT_NE(daemon_text().find("mavotevod failed three times in less than two minutes, no more restarts"),
              std::string::npos)
        << daemon_text();
}

TEST_F(Tevod_itest, ImplausibleClientConfigurationIsIgnoredWhole)
{
    struct Case {
        std::string copies, minutes;
        std::string expect;  // backup copies, update period and sync filter after "tevo_config"
    } cases[] = {
        {"3", "30", "3 1800 *.doc"},
        {"11", "30", "2 1200 "},
        {"3", "721", "2 1200 "},  // above twelve hours
    };
    const std::string base = "PELOR_MAVO_PUBADDR=10.99.0.1\nPELOR_DBG_MOD_ALL=INFO\n";
    for (auto& c : cases) {
        pelor_test::write_service_settings(base);
        std::string out = m_dir / "config.out";
        unlink(out.c_str());
        int logged_in[2], changed[2];
        ASSERT_EQ(pipe(logged_in), 0);
        ASSERT_EQ(pipe(changed), 0);
        std::string ca = m_ca;
        // An object of the daemon in the device: it logs in, the server's settings change under
        // the open session (the server rereads them), then it asks for the client configuration.
        pid_t child = m_device.spawn([&] {
            setenv("SSL_CERT_FILE", ca.c_str(), 1);
            MAVO::Smart::Socket::set_timeout_interval();
            Mavotevod d;
            std::map<std::string, std::string> p{{"host_addr", "10.99.0.1"}, {"user", "alice"}, {"password", test_password}};
            std::ostringstream ignored;
            int rc = d.handle_login(p, ignored);
            (void)!write(logged_in[1], "x", 1);
            char x;
            (void)!read(changed[0], &x, 1);
            if (rc != 0)
                return 1;
            rc = d.get_config_update();
            pelor_test::write_file(out, std::to_string(rc) + " " + std::to_string(d.get_backup_copies()) + " " +
                                            std::to_string(d.update_countdown().get_period()) + " " + d.sync_filter());
            return 0;
        });
        char x;
        ASSERT_EQ(read(logged_in[0], &x, 1), 1);
        pelor_test::write_service_settings(base + "PELOR_TEVO_BACKUP_COPIES=" + c.copies + "\nPELOR_TEVO_SYNC_INTERVAL=" +
                                           c.minutes + "\nPELOR_TEVO_SYNC_FILTER=*.doc\n");
        ASSERT_EQ(write(changed[1], "x", 1), 1);
        int st;
        waitpid(child, &st, 0);
        for (int fd : {logged_in[0], logged_in[1], changed[0], changed[1]})
            close(fd);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_EQ(pelor_test::try_read_file(out).value_or(""), "0 " + c.expect) << c.copies << " " << c.minutes << log();
    }
    pelor_test::write_service_settings(base);
}

TEST_F(Tevod_itest, UnknownArgument)
{
    std::string out = m_dir / "arg.out";
    int rc = in_device(std::string(PELOR_TEST_BINARY_DIR) + "/src/client-daemon/pelorvded -x > " + out);
    EXPECT_EQ(rc, 20);
    EXPECT_EQ(pelor_test::read_file(out), "unrecognized argument '-x'\n");
}

// ---- Transfers on the worker ----

TEST_F(Tevod_itest, UserDataSyncRunsOnTheWorkersOwnSession)
{
    start_foreground();
    EXPECT_EQ(curl("/ud-download").mavo_status, "-93") << "not connected yet";
    ASSERT_EQ(curl(login_uri("alice", test_password)).mavo_status, "0") << daemon_text();
    // The login starts an update round on the daemon's next tick, and the round syncs alice's
    // documents on the worker: a request before its end is refused as busy. Under load the tick
    // came before the request below; let the round end first, so that the sync below is ours.
    const auto count_of = [&](const std::string& part) {
        const std::string t = daemon_text();
        int n = 0;
        for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(pelor_test::wait_until(
        [&] {
            return count_of("Will synchronize user data") >= 1 &&
                   curl("/tevo-info").body.find("switch users:        permitted") != std::string::npos;
        },
        120s))
        << curl("/tevo-info").body << daemon_text();
    const int syncs_before = count_of("Worker user-data thread done");
    const std::string stamp = "/proc/" + std::to_string(m_device.holder()) + "/root" + pelor_test::service_home() +
                              "/.mavo-tevo-udsync";
    const auto stamp_time = [&] {
        struct stat st = {};
        return ::stat(stamp.c_str(), &st) == 0 ? st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec : 0LL;
    };
    const long long stamped_before = stamp_time();
    // Both ends tell what changed since the last sync by whole-second times: files written in the
    // second that sync started would pass for known ones.
    const time_t round_second = time(nullptr);
    while (time(nullptr) == round_second)
        std::this_thread::sleep_for(50ms);
    MAVO::Composite_user alice("alice", false);
    const std::string server_docs = alice.home() + "/Shares";
    pelor_test::write_file(server_docs + "/from-server.doc", "server text");
    // The server's child runs as the service account, as installed.
    ASSERT_EQ(system(("chown -R " + pelor_test::service_user() + " " + alice.home()).c_str()), 0);
    const std::string device_docs = pelor_test::service_home() + "/alice/Shares";
    ASSERT_EQ(in_device("mkdir -p " + device_docs + " && echo device text > " + device_docs + "/from-device.doc"), 0);

    Answer a = curl("/ud-download");
    EXPECT_EQ(a.mavo_status, "0") << a.body << daemon_text();
    // The main thread serves requests while the worker runs; a second job is refused.
    Answer busy = curl("/ud-download");
    Answer info = curl("/tevo-info");
    EXPECT_EQ(info.status, 200);
    ASSERT_TRUE(pelor_test::wait_until([&] { return count_of("Worker user-data thread done") > syncs_before; }, 60s))
        << daemon_text();
    EXPECT_TRUE(busy.mavo_status == "-1" || busy.mavo_status == "0") << busy.mavo_status;
    std::string text = daemon_text();
    EXPECT_NE(text.find("Worker user-data thread start in " + device_docs), std::string::npos) << text;
    EXPECT_EQ(text.find("Failed to connect to mavosmartd"), std::string::npos);
    EXPECT_EQ(device_file(device_docs + "/from-server.doc"), "server text");
    // The server's child finishes the run after the worker has hung up.
    EXPECT_TRUE(pelor_test::wait_until(
        [&] { return pelor_test::try_read_file(server_docs + "/from-device.doc").value_or("") == "device text\n"; }, 30s))
        << log();
    // The finished sync is recorded and shown.
    EXPECT_EQ(curl("/tevo-info").body.find("last user data sync: unknown"), std::string::npos);
    EXPECT_GT(stamp_time(), stamped_before) << stamp;
}

// An administrator's RAZ3 download on the worker: the daemon object in the device logs in, the
// worker's own session brings the image and the desktop's files from the real server, and the
// distributor's stand-in takes the hand-over.
class Tevod_transfer_itest : public Tevod_itest {
protected:
    // The device's side before a daemon runs there: trust in the server's CA, the service
    // settings, the image tool (the real one, or the stand-in that answers for RAZ3 images),
    // and the distributor's stand-in listening (false when it does not).
    static bool prepare_device(const std::string& ca, bool real_image_tool)
    {
        setenv("SSL_CERT_FILE", ca.c_str(), 1);
        MAVO::Smart::Socket::set_timeout_interval();
        pelor_test::write_service_settings();
        if (real_image_tool) {
            setenv("MAVO_KVM_VER", "210", 1);
            MAVO::Smart::Qcow2_download::start_delay = 0;
        } else {
            pelor_test::install_fake("qemu-img");
            setenv("MAVO_KVM_VER", "999", 1);
        }
        return pelor_test::wait_until(
            [] { return pelor_unix_connect("/var/lib/mavo/p2pclient-socket", true) == 0; }, 60s);
    }
    // Alice logs in at the real server, as a console master administrator or not, and the
    // daemon merges `list` as the server's desktop list: 0, 1 (login) or 2 (merge).
    static int log_in_with_list(Mavotevod& d, bool admin, const std::string& list)
    {
        std::map<std::string, std::string> p{{"host_addr", "10.99.0.1"}, {"user", "alice"}, {"password", test_password}};
        std::ostringstream ignored;
        if (d.handle_login(p, ignored) != 0)
            return 1;
        d.remote_user().set_mc_master_admin(admin);
        MAVO::Util::Map m;
        m.parse(list);
        return d.merge_remote_desktop_list(m) != 0 ? 2 : 0;
    }
    // The server's list entry of serve_raz3_desktop's tr1.
    static std::string raz3_list()
    {
        return "changed: true\n__DATA__\n__SPLIT__0\nname: tr1\ntitle: T\napp_layers: \nsettings_hash: h\n"
               "ostype: 3\nprovisioned_version: 0\ntype: raz3\nversion: 1\ndetails: 300\nsig: 757372" +
               std::string(58, '0') + "\n";
    }
    // Alice's RAZ3 desktop tr1 of 300 blocks on the server (30 written), its gold listed to
    // client devices when `rud`; the console answers the MAC address and sequence number.
    void serve_raz3_desktop(bool rud)
    {
        MAVO::Env::set_multi_tenant_separation(true);
        const std::string H = pelor_test::service_home();
        for (const char* dir : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users"})
            ASSERT_EQ(MAVO::mkdir_p(H + dir, nullptr), 0);
        deploy_test::make_gold(H, "tr1");
        if (rud)
            pelor_test::write_file(H + "/mavo-orgs/org-0/gold/tr1/mavo.gold.gpu", "is_rud=yes\n");
        pelor_test::write_file(H + "/mavo-orgs/org-0/gold/tr1/mavo.gold", "type=raz3\nversion=1\n");
        const std::string mc_dir = m_dir / "cm/mc_request";
        ASSERT_EQ(MAVO::mkdir_p(mc_dir, nullptr), 0);
        pelor_test::write_file(mc_dir + "/mc_mavo_assignMACAddress",
                               "<?xml version=\"1.0\"?>\n<assignedMACAddress id=\"17\" formattedAddress=\"52:54:00:aa:bb:0d\"/>\n");
        pelor_test::write_file(mc_dir + "/mc_unauth_incrementConfigValue", "77\n");
        restart_server();
        MAVO::Composite_user alice("alice", false);
        const std::string master = rud ? H + "/mavo-orgs/org-0/gold/tr1" : "/golds/tr1";
        pelor_test::write_file(alice.home() + "/tr1/.session-info", "PELOR_SI_TYPE=2000\nPELOR_SI_MASTER=" + master +
                                                                    "\nPELOR_STORAGE_LOCATION=" + H + "\n");
        ASSERT_EQ(chown((alice.home() + "/tr1").c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
        {
            MAVO::Session s(alice, "tr1", false);
            ASSERT_TRUE(s.exists());
            image = s.guest_img();
        }
        ::unlink(image.c_str());
        const unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {'u', 's', 'r'};
        ASSERT_EQ(MAVO::Raz3::create(image, 300, sig, 1), 0);
        {
            MAVO::Raz3 img;
            ASSERT_EQ(img.open(image, MAVO::Raz3::MODE_READ_WRITE), 0);
            for (uint32_t slot = 0; slot < 30; ++slot)
                ASSERT_EQ(img.write_block(10 * slot, smart_test::block_data(10 * slot, 2).data(), slot, 2), 0);
        }
    }

    // The server starts again to see new golds. Its log goes on in the same file: the new
    // process is ready once it has logged its own start.
    void restart_server()
    {
        kill(m_pid, SIGTERM);
        ASSERT_EQ(waitpid(m_pid, nullptr, 0), m_pid);
        start();
        const std::string ready = "[" + std::to_string(m_pid) + "] N Document location: ";
        ASSERT_TRUE(pelor_test::wait_until([&] { return log().find(ready) != std::string::npos; }, 30s)) << log();
    }

    // The distributor's stand-in on the device's command socket.
    pid_t start_device_p2p()
    {
        return m_device.spawn([] {
            const std::string dir = "/var/lib/mavo/fake/p2p";
            MAVO::mkdir_p(dir, nullptr);
            std::string bin = std::string(PELOR_TEST_FAKES_BIN) + "/fake-p2pclient";
            execl(bin.c_str(), bin.c_str(), "-dir", dir.c_str(), (char*)nullptr);
            return 79;
        });
    }

    std::string image;
};

TEST_F(Tevod_transfer_itest, AdministratorsRaz3DownloadOnTheWorker)
{
    serve_raz3_desktop(false);
    ASSERT_FALSE(HasFatalFailure());

    std::string out = m_dir / "download.out";
    std::string ca = m_ca;
    pid_t p2p = start_device_p2p();
    int st = m_device.run([&] {
        prepare_device(ca, false);
        Mavotevod d;
        if (int rc = log_in_with_list(d, true, raz3_list()))
            return rc;
        Desktop& dt = d.desktops().at("tr1");
        dt.set_user_requested_download(true);
        const std::string state = to_str(dt.get_update_state(), false);
        int rc = d.desktop_download(dt);
        if (rc != 0 || !d.worker_running()) {
            pelor_test::write_file(out, "no job " + std::to_string(rc) + " " + state);
            return 3;
        }
        if (!pelor_test::wait_until([&] { return d.worker_ended(); }, 120s))
            return 4;
        // What the job left, before the tick's list refresh drops the record (this server lists
        // the desktop to no device, so the refresh removes its settings).
        std::ostringstream o;
        o << d.asynch_op_res() << " " << d.get_aborted() << " " << to_str(dt.get_update_state(), false) << "\n";
        for (const auto& e : std::filesystem::directory_iterator(dt.get_dir()))
            o << e.path().filename().string() << "\n";
        const std::string dir = dt.get_dir();
        // The installed image as the list refresh reads it: the server's version of it.
        MAVO::Disk_image local;
        const int loaded = local.from_disk(dir, dir);
        o << "local " << loaded << " " << (loaded == 0 ? local.type() + " " + local.details() : "") << "\n";
        o << pelor_test::try_read_file(dir + "/settings.local").value_or("") << "--\n"
          << pelor_test::try_read_file(dir + "/.session-info").value_or("") << "--\n";
        d.check_worker();
        if (d.worker_running() && !pelor_test::wait_until([&] { return d.worker_ended(); }, 120s))
            return 5;
        d.check_worker();
        // A later round over the installed image: no block to fetch, no replica to install, and
        // the job still ends well with the image left as it was.
        struct stat before {};
        ::stat((dir + "/GUEST.IMG").c_str(), &before);
        MAVO::Util::Map list;
        list.parse(raz3_list());
        if (d.merge_remote_desktop_list(list) != 0)
            return 6;
        if (d.desktops().find("tr1") == d.desktops().end())
            return 6;
        Desktop& again = d.desktops().at("tr1");
        again.set_update_state(SYNC_NEEDED);
        again.set_user_requested_download(true);
        rc = d.desktop_download(again);
        if (rc != 0 || !d.worker_running() || !pelor_test::wait_until([&] { return d.worker_ended(); }, 120s))
            return 7;
        struct stat after {};
        ::stat((dir + "/GUEST.IMG").c_str(), &after);
        o << "again " << d.asynch_op_res() << " " << d.get_aborted() << " " << to_str(again.get_update_state(), false)
          << " " << (before.st_ino == after.st_ino) << " " << MAVO::file_exists(dir + "/GUEST.IMG.dl") << "\n";
        d.check_worker();
        pelor_test::write_file(out, o.str());
        return 0;
    });
    stop(p2p);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    ASSERT_EQ(WEXITSTATUS(st), 0) << pelor_test::try_read_file(out).value_or("");
    std::string result = pelor_test::try_read_file(out).value_or("");
    const std::string dir = pelor_test::service_home() + "/alice/tr1";
    EXPECT_EQ(result.substr(0, result.find('\n')), "0 0 CURRENT") << result << log();
    EXPECT_EQ(smart_test::read_image("/proc/" + std::to_string(m_device.holder()) + "/root" + dir + "/GUEST.IMG"),
              smart_test::read_image(image));
    for (const char* f : {"settings.local.dl\n", "settings.local.policy.dl\n", "GUEST.IMG.dl\n", "mavo.gold.gpu.dl\n"})
        EXPECT_EQ(result.find(f), std::string::npos) << f << result;
    EXPECT_NE(result.find("\nsettings.local\n"), std::string::npos) << result;
    EXPECT_NE(result.find("\nmavo.gold\n"), std::string::npos) << result;
    EXPECT_NE(result.find("\nlocal 0 raz3 0:2+30\n"), std::string::npos) << result;
    EXPECT_NE(result.find("macaddr=\"52:54:00:aa:bb:0d\""), std::string::npos) << result;
    std::string info = result.substr(result.find("--\n") + 3);
    EXPECT_NE(info.find("PELOR_SI_TYPE=\"2000\""), std::string::npos) << info;
    EXPECT_NE(result.find("\nagain 0 0 CURRENT 1 0\n"), std::string::npos) << result << log();
}

// A daemon whose worker holds at its tenth block report until the test, on the main thread as
// the listener would, has answered a request; the report then goes on to the daemon's own.
struct Held_daemon : Mavotevod {
    bool post_download_progress(MAVO::Dl_monitor_state_t kind, unsigned long value) override
    {
        if (kind == MAVO::DL_PROGRESS && ++blocks == 10) {
            std::unique_lock<std::mutex> l(m);
            held = true;
            cv.notify_all();
            cv.wait(l, [&] { return released; });
        }
        return Mavotevod::post_download_progress(kind, value);
    }
    // Until the worker is held at its tenth report; false when it ended short of it or never got
    // there, and then the worker is let go, since the daemon's end waits for it.
    bool wait_held()
    {
        const bool got = pelor_test::wait_until(
            [&] {
                std::lock_guard<std::mutex> l(m);
                return held || worker_ended();
            },
            120s);
        std::lock_guard<std::mutex> l(m);
        if (got && held)
            return true;
        released = true;
        cv.notify_all();
        return false;
    }
    void release()
    {
        std::lock_guard<std::mutex> l(m);
        released = true;
        cv.notify_all();
    }
    std::atomic<unsigned> blocks{0};
    std::mutex m;
    std::condition_variable cv;
    bool held = false, released = false;
};

// "/dlcancel" and "download-terminated" stop the worker's transfer at its next report; the
// next download continues the replica on disk and fetches only the rest.
TEST_F(Tevod_transfer_itest, CancelledDownloadStopsAtItsNextReportAndContinuesFromDisk)
{
    serve_raz3_desktop(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string ca = m_ca;
    const std::string out = m_dir / "cancel.out";
    pid_t p2p = start_device_p2p();
    for (const char* how : {"/dlcancel", "download-terminated"}) {
        int st = m_device.run([&] {
            if (!prepare_device(ca, false))
                return 9;
            std::ostringstream o;
            // One daemon at a time: each holds the listeners' ports.
            {
                Held_daemon d;
                if (int rc = log_in_with_list(d, true, raz3_list()))
                    return rc;
                Desktop& dt = d.desktops().at("tr1");
                dt.set_user_requested_download(true);
                if (d.desktop_download(dt) != 0 || !d.worker_running())
                    return 3;
                if (!d.wait_held())
                    return 8;
                // The worker is taken: a user-data sync is refused, the running job goes on.
                const int busy = d.ud_download();
                std::ostringstream answer;
                int rc = std::string(how) == "/dlcancel" ? d.cancel_download()
                                                         : d.handle_desktop_op("?" + std::string(how) + ",tr1", answer);
                d.release();
                if (rc != 0 || !pelor_test::wait_until([&] { return d.worker_ended(); }, 120s))
                    return 4;
                o << d.blocks << " " << d.get_aborted() << " " << MAVO::file_exists(dt.get_dir() + "/GUEST.IMG.dl") << " "
                  << busy << "\n";
                d.check_worker();
            }

            // The download again: the rest of the blocks only.
            Held_daemon again;
            again.release();
            if (int rc = log_in_with_list(again, true, raz3_list()))
                return rc + 4;  // 5 or 6
            Desktop& dt2 = again.desktops().at("tr1");
            dt2.set_user_requested_download(true);
            if (again.desktop_download(dt2) != 0 ||
                !pelor_test::wait_until([&] { return again.worker_ended(); }, 120s))
                return 7;
            o << again.blocks << " " << again.get_aborted() << " " << again.asynch_op_res() << "\n";
            again.check_worker();
            pelor_test::write_file(out, o.str());
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(st)) << st;
        ASSERT_EQ(WEXITSTATUS(st), 0) << how << log();
        std::istringstream r(pelor_test::read_file(out));
        unsigned first = 0, rest = 0;
        int first_aborted = 0, replica = 0, busy = 0, aborted = 1, res = -1;
        r >> first >> first_aborted >> replica >> busy >> rest >> aborted >> res;
        EXPECT_EQ(busy, -1) << how;
        // The transfer ended at the report after the request, not at its end (30 blocks).
        EXPECT_EQ(first, 10u) << how;
        EXPECT_EQ(first_aborted, 1) << how;
        EXPECT_EQ(replica, 1) << how << ": the partial replica stays";
        EXPECT_EQ(aborted, 0) << how;
        EXPECT_EQ(res, 0) << how;
        EXPECT_GT(rest, 0u) << how;
        EXPECT_LT(rest, 30u) << how << ": the second run fetched the whole image";
        const std::string dir = pelor_test::service_home() + "/alice/tr1";
        EXPECT_EQ(smart_test::read_image("/proc/" + std::to_string(m_device.holder()) + "/root" + dir + "/GUEST.IMG"),
                  smart_test::read_image(image))
            << how;
        // The next case starts without the image.
        ASSERT_EQ(in_device("rm -rf " + dir + "/GUEST.IMG " + dir + "/GUEST.IMG.dl"), 0);
    }
    stop(p2p);
}

// A daemon whose transfer breaks at the worker's tenth block report, as a cut link ends it:
// the receive fails without anyone having asked for a cancel.
struct Cut_daemon : Mavotevod {
    bool post_download_progress(MAVO::Dl_monitor_state_t kind, unsigned long value) override
    {
        if (kind == MAVO::DL_PROGRESS && ++blocks == 10)
            return false;
        return Mavotevod::post_download_progress(kind, value);
    }
    std::atomic<unsigned> blocks{0};
};

// A download that a broken link ended is asked for again by itself after a wait, its replica
// kept for the next try to continue; a cancelled one is not (the test above).
TEST_F(Tevod_transfer_itest, DownloadEndedByABrokenLinkIsTriedAgain)
{
    serve_raz3_desktop(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string ca = m_ca;
    const std::string out = m_dir / "retry.out";
    pid_t p2p = start_device_p2p();
    int st = m_device.run([&] {
        if (!prepare_device(ca, false))
            return 9;
        std::ostringstream o;
        pelor_test::Log_capture cap(PELOR_LOG_NOTE);
        Cut_daemon d;
        if (int rc = log_in_with_list(d, true, raz3_list()))
            return rc;
        Desktop& dt = d.desktops().at("tr1");
        dt.set_user_requested_download(true);
        if (d.desktop_download(dt) != 0 || !pelor_test::wait_until([&] { return d.worker_ended(); }, 120s))
            return 3;
        // The job's end, as the timer finds it: the next try is due, the request not dropped.
        const std::string dir = dt.get_dir();
        d.check_worker();
        o << d.get_aborted() << " " << d.download_retry_wait_left() << " " << MAVO::file_exists(dir + "/GUEST.IMG.dl")
          << " "
          << cap.count("download of tr1 failed, trying again in 5 s (try 1 of 5)") << " "
          << cap.count("please redownload") << "\n";
        pelor_test::write_file(out, o.str());
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(st)) << st;
    ASSERT_EQ(WEXITSTATUS(st), 0) << log();
    std::istringstream r(pelor_test::read_file(out));
    int aborted = 0, wait = 0, replica = 0, logged = 0, given_up = 1;
    r >> aborted >> wait >> replica >> logged >> given_up;
    EXPECT_EQ(aborted, 1);
    EXPECT_EQ(wait, Mavotevod::download_retry_wait) << "the next try is due after the first wait";
    EXPECT_EQ(replica, 1) << "the next try continues the replica";
    EXPECT_EQ(logged, 1) << "the daemon says when it tries again";
    EXPECT_EQ(given_up, 0);
    stop(p2p);
}

// A daemon whose transfer loses the device's link at the worker's tenth block report: the
// link goes down and the receive fails, as a cut cable ends it.
struct Link_cut_daemon : Mavotevod {
    bool post_download_progress(MAVO::Dl_monitor_state_t kind, unsigned long value) override
    {
        if (kind == MAVO::DL_PROGRESS && ++blocks == 10 && cut_at_tenth) {
            cut_at_tenth = false;
            if (system("ip link set smart-dev down") != 0)
                abort();
            return false;
        }
        return Mavotevod::post_download_progress(kind, value);
    }
    std::atomic<bool> cut_at_tenth{false};
    std::atomic<unsigned> blocks{0};
};

// A download whose server cannot be reached is tried again after the doubling waits for as long
// as it stays out of reach, each try that fails to connect waiting for the next, and completes by
// itself once the server answers again; a transfer that the cut broke resumes with the blocks
// still missing. The cases: the device's link down before the download (no route: the server
// is absent), the server refusing connections, and the link cut in the middle of the transfer.
TEST_F(Tevod_transfer_itest, DownloadWaitsOutAnUnreachableServerAndCompletesByItself)
{
    // The gold is listed to client devices: the list refresh of each try keeps the download due.
    pelor_test::install_fake("mavo-util");
    setenv("FAKE_MC_ADMIN_USERS", "alice", 1);
    serve_raz3_desktop(true);
    unsetenv("FAKE_MC_ADMIN_USERS");
    ASSERT_FALSE(HasFatalFailure());
    const std::string ca = m_ca;
    const std::string out = m_dir / "unreachable.out";
    pid_t p2p = start_device_p2p();
    struct Case {
        const char* name;
        const char* cut;      // before the download; empty: during it, at the tenth block
        const char* restore;
    };
    const std::vector<Case> cases = {
        {"absent", "ip link set smart-dev down", "ip link set smart-dev up"},
        {"refusing", "iptables -I OUTPUT -p tcp -d 10.99.0.1 -j REJECT --reject-with tcp-reset",
         "iptables -D OUTPUT -p tcp -d 10.99.0.1 -j REJECT --reject-with tcp-reset"},
        {"cut during the transfer", "", "ip link set smart-dev up"},
    };
    for (const Case& c : cases) {
        int st = m_device.run([&] {
            if (!prepare_device(ca, false))
                return 9;
            pelor_test::Log_capture cap(PELOR_LOG_NOTE);
            Link_cut_daemon d;
            // The desktop list as the server sends it, to a master administrator.
            std::map<std::string, std::string> p{
                {"host_addr", "10.99.0.1"}, {"user", "alice"}, {"password", test_password}};
            std::ostringstream ignored;
            if (d.handle_login(p, ignored) != 0)
                return 1;
            d.remote_user().set_mc_master_admin(true);
            if (d.refresh_desktop_lists() != 0 || d.desktops().find("tr1") == d.desktops().end())
                return 2;
            Desktop& dt = d.desktops().at("tr1");
            const std::string dir = dt.get_dir();
            dt.set_user_requested_download(true);
            // The job's end may refresh the lists: the record is looked up by name.
            const auto requested = [&] {
                auto it = d.desktops().find("tr1");
                return it != d.desktops().end() && it->second.get_user_requested_download();
            };
            if (*c.cut && system(c.cut) != 0)
                return 3;
            d.cut_at_tenth = !*c.cut;
            if (d.desktop_download(dt) != 0)
                return 4;
            // Each call is one second of the daemon's tick; a running job holds the clock.
            int second = 0, started_at = -1;
            bool restored = false;
            while (second < 120 && requested()) {
                if (d.worker_running() && !pelor_test::wait_until([&] { return d.worker_ended(); }, 120s))
                    return 5;
                if (!d.worker_running() && d.download_retry_wait_left() == 0 && second > 0)
                    break;
                // The device notices the lost link, as on its next request.
                if (!restored && d.is_connected())
                    d.check_connection();
                const bool was_running = d.worker_running();
                d.tick_jobs();
                ++second;
                if (!was_running && d.worker_running())
                    started_at = second;
                // Still out of reach for the first try after the failure; back before the next.
                if (!restored && d.download_retry_wait_left() == 2 * Mavotevod::download_retry_wait) {
                    if (system(c.restore) != 0)
                        return 6;
                    restored = true;
                }
            }
            if (d.worker_running() && !pelor_test::wait_until([&] { return d.worker_ended(); }, 120s))
                return 7;
            d.tick_jobs();
            std::ostringstream o;
            o << started_at << " " << requested() << " " << d.download_retry_wait_left() << " "
              << MAVO::file_exists(dir + "/GUEST.IMG") << " "
              << cap.count("could not reach the server, trying again in 10 s") << " "
              << cap.count("please redownload") << " " << d.blocks << "\n";
            pelor_test::write_file(out, o.str());
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(st)) << st;
        ASSERT_EQ(WEXITSTATUS(st), 0) << c.name << log();
        std::istringstream r(pelor_test::read_file(out));
        int started_at = 0, requested = 1, wait = -1, installed = 0, waited = 0, given_up = 1;
        unsigned blocks = 0;
        r >> started_at >> requested >> wait >> installed >> waited >> given_up >> blocks;
        // The tick that finds the failed job, 5 s, the try that cannot connect, 10 s more.
        EXPECT_EQ(started_at, 1 + 3 * Mavotevod::download_retry_wait) << c.name;
        EXPECT_EQ(waited, 1) << c.name << ": the try that could not connect waits for the next";
        EXPECT_EQ(given_up, 0) << c.name;
        EXPECT_EQ(requested, 0) << c.name << ": the request ends with the download";
        EXPECT_EQ(wait, 0) << c.name;
        EXPECT_EQ(installed, 1) << c.name;
        // 30 blocks hold data: a resumed transfer fetches what the cut one had not.
        EXPECT_EQ(blocks, 30u) << c.name;
        const std::string dir = pelor_test::service_home() + "/alice/tr1";
        EXPECT_EQ(smart_test::read_image("/proc/" + std::to_string(m_device.holder()) + "/root" + dir + "/GUEST.IMG"),
                  smart_test::read_image(image))
            << c.name;
        ASSERT_EQ(in_device("rm -rf " + dir + "/GUEST.IMG " + dir + "/GUEST.IMG.dl"), 0);
    }
    stop(p2p);
}

// The whole road of an administrator's download: the request through the API, the server's
// permission relayed from the console, the update round on the next tick, the worker.
TEST_F(Tevod_transfer_itest, AdministratorsDownloadRequestThroughTheApi)
{
    pelor_test::install_fake("mavo-util");
    setenv("FAKE_MC_ADMIN_USERS", "alice", 1);
    serve_raz3_desktop(true);
    unsetenv("FAKE_MC_ADMIN_USERS");
    ASSERT_FALSE(HasFatalFailure());
    pelor_test::write_file(m_dir / "cm/should_download_rud.reply", "should_download_rud: true\nerror_code: 0\n");
    pid_t p2p = start_device_p2p();
    // The RAZ3 replica is made by the qemu-img stand-in, as on the device.
    ASSERT_EQ(WEXITSTATUS(m_device.run([] {
                  pelor_test::install_fake("qemu-img");
                  return 0;
              })),
              0);
    m_daemon = start_daemon({"-n"}, "MAVO_KVM_VER=999");
    ASSERT_TRUE(pelor_test::wait_until([&] { return curl("/tevo-info").status == 200; }, 30s)) << daemon_text();
    ASSERT_EQ(curl(login_uri("alice", test_password)).mavo_status, "0") << daemon_text();
    EXPECT_EQ(curl("/isMcMasterAdmin").body, "isMcMasterAdmin: true\n");
    const auto asked = std::chrono::steady_clock::now();
    Answer a = curl("/desktop-op?download,tr1");
    EXPECT_EQ(a.mavo_status, "0") << a.body << daemon_text();
    const std::string dir = pelor_test::service_home() + "/alice/tr1";
    EXPECT_TRUE(pelor_test::wait_until([&] { return daemon_text().find("Worker tr1 thread done") != std::string::npos; }, 60s))
        << daemon_text() << log();
    const double installed = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    // rsync of the same image, in the same run.
    const std::string copy = m_dir / "rsync-copy.img";
    const auto r0 = std::chrono::steady_clock::now();
    pid_t rsync_pid = fork();
    if (rsync_pid == 0) {
        execlp("rsync", "rsync", "--whole-file", image.c_str(), copy.c_str(), (char*)nullptr);
        _exit(127);
    }
    int rsync_st = 0;
    ASSERT_EQ(waitpid(rsync_pid, &rsync_st, 0), rsync_pid);
    ASSERT_TRUE(WIFEXITED(rsync_st) && WEXITSTATUS(rsync_st) == 0) << rsync_st;
    const double rsync = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    printf("[ timing ] RAZ3 desktop to a device: download request to installed %.3f s (the daemon's tick is 1 s); "
           "rsync of the same image %.3f s\n",
           installed, rsync);
    unlink(copy.c_str());
    EXPECT_EQ(smart_test::read_image("/proc/" + std::to_string(m_device.holder()) + "/root" + dir + "/GUEST.IMG"),
              smart_test::read_image(image));
    EXPECT_NE(daemon_text().find("Desktop tr1 changing state from SYNC_NEEDED to CURRENT"), std::string::npos);
    // The server sends no "mavo.gold" for a RAZ3 image; the job leaves the one that names the
    // format, from which the list refresh reads the image it installed.
    EXPECT_EQ(pelor_test::try_read_file("/proc/" + std::to_string(m_device.holder()) + "/root" + dir + "/mavo.gold"),
              "type=raz3\nversion=1\n");
    EXPECT_NE(curl("/desktop-info").body.find("DBG: property:                   macaddr = 52:54:00:aa:bb:0d"),
              std::string::npos);
    // The session is the device's local desktop: its master is the directory the image was
    // installed in, so loading it finds the image, and the desktop the user sees is up to date
    // rather than due for another download.
    EXPECT_NE(device_file(dir + "/.session-info").find("PELOR_SI_MASTER=\"" + dir + "\"\n"), std::string::npos)
        << device_file(dir + "/.session-info");
    Answer info;
    EXPECT_TRUE(pelor_test::wait_until(
        [&] {
            info = curl("/desktop-op?info,tr1");
            return info.body.find("update state:                    CURRENT\n") != std::string::npos &&
                   info.body.find("local info:                      0:2+30\n") != std::string::npos;
        },
        60s, 200ms))
        << info.body << daemon_text();
    EXPECT_EQ(daemon_text().find("is this a session?"), std::string::npos) << daemon_text();
    stop(p2p);
}

}  // namespace

namespace {

using namespace smart_itest;

// qcow2 desktops: the gold on the server is a chain of real qcow2 layers (qemu-img), each
// with a pattern of its own.
class Tevod_qcow2_itest : public Tevod_transfer_itest {
protected:
    static int tool(const std::string& command) { return WEXITSTATUS(system((command + " >/dev/null 2>&1").c_str())); }

    // Alice's desktop `name` on the server of the org gold `name` with `layers` qcow2 layers.
    // Returns the list record the server would send for it.
    std::string serve_qcow2_desktop(const std::string& name, int layers, bool rud = false)
    {
        MAVO::Env::set_multi_tenant_separation(true);
        const std::string H = pelor_test::service_home();
        for (const char* dir : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users"})
            EXPECT_EQ(MAVO::mkdir_p(H + dir, nullptr), 0);
        const std::string gold = deploy_test::make_gold(H, name, layers);
        std::string details, mtimes;
        for (int n = 1; n <= layers; ++n) {
            const std::string layer = MAVO::Disk_image::layer_name(n);
            const std::string path = gold + "/" + layer;
            ::unlink(path.c_str());
            std::string create = "/usr/bin/qemu-img create -q -f qcow2 ";
            if (n > 1)
                create += "-b " + MAVO::Disk_image::layer_name(n - 1) + " -F qcow2 ";
            EXPECT_EQ(tool(create + path + " 64M"), 0);
            EXPECT_EQ(tool("/usr/bin/qemu-io -f qcow2 -c 'write -P " + std::to_string(0x10 * n) + " " +
                           std::to_string((n - 1) * 1024 * 1024) + " 1M' " + path),
                      0);
            details += (n > 1 ? "-" : "") + std::to_string(std::filesystem::file_size(path));
            mtimes += (n > 1 ? "-" : "") + std::to_string(n + 4);
        }
        pelor_test::write_file(gold + "/mavo.gold", "type=qcow2\nversion=" + std::to_string(layers) + "\ndetails=\"" +
                                                        details + "\"\nmtime=\"" + mtimes + "\"\ndistro=win10\n");
        pelor_test::write_file(gold + "/settings.local.policy", "PELOR_POLICY_USB=\"off\"\n");
        if (rud)
            pelor_test::write_file(gold + "/mavo.gold.gpu", "is_rud=yes\n");
        const std::string mc_dir = m_dir / "cm/mc_request";
        EXPECT_EQ(MAVO::mkdir_p(mc_dir, nullptr), 0);
        pelor_test::write_file(mc_dir + "/mc_mavo_assignMACAddress",
                               "<?xml version=\"1.0\"?>\n<assignedMACAddress id=\"18\" formattedAddress=\"52:54:00:aa:bb:0e\"/>\n");
        pelor_test::write_file(mc_dir + "/mc_unauth_incrementConfigValue", "78\n");
        restart_server();
        MAVO::Composite_user alice("alice", false);
        pelor_test::write_file(alice.home() + "/" + name + "/.session-info",
                               "PELOR_SI_TYPE=2000\nPELOR_SI_MASTER=" + gold + "\nPELOR_STORAGE_LOCATION=" + H + "\n");
        EXPECT_EQ(system(("chown -R " + std::to_string(pelor_test::service_uid()) + ":" +
                          std::to_string(pelor_test::service_gid()) + " '" + H + "/mavo-orgs' '" + alice.home() + "'")
                             .c_str()),
                  0);
        return "changed: true\n__DATA__\n__SPLIT__0\nname: " + name +
               "\ntitle: T\napp_layers: \nsettings_hash: h\nostype: 3\nprovisioned_version: 0\ntype: qcow2\nversion: " +
               std::to_string(layers) + "\ndetails: " + details + "\nmtime: " + mtimes + "\n";
    }
    // alice's desktop "qw" of a two-layer gold, and on the device its own third layer over the
    // gold's chain, ready to go up. Sets `desk` (the device's copy) and `target` (the server's
    // image directory of alice's desktop).
    void device_top_layer(std::string& desk, std::string& target)
    {
        pelor_test::install_fake("mavo-util");
        setenv("FAKE_MC_ADMIN_USERS", "alice", 1);
        serve_qcow2_desktop("qw", 2, true);
        unsetenv("FAKE_MC_ADMIN_USERS");
        ASSERT_FALSE(HasFatalFailure());
        pelor_test::write_file(m_dir / "cm/should_upload_rud.reply", "should_upload_rud: true\nerror_code: 0\n");
        const std::string H = pelor_test::service_home();
        const std::string server_gold = H + "/mavo-orgs/org-0/gold/qw";
        MAVO::Composite_user alice("alice", false);
        {
            MAVO::Session s(alice, "qw", false);
            ASSERT_TRUE(s.exists());
            target = s.imgdir();
        }
        ASSERT_EQ(MAVO::mkdir_p(target, nullptr), 0);
        ASSERT_EQ(system(("chown -R " + pelor_test::service_user() + " " + H + "/mavo-orgs " + H + "/.mavo-users").c_str()), 0);
        // On the device: the gold's layers in its gold directory, the desktop's own third layer
        // on them with a pattern of its own.
        const std::string gold1 = pelor_test::read_file(server_gold + "/GUEST.IMG");
        const std::string gold2 = pelor_test::read_file(server_gold + "/GUEST-2.IMG");
        const std::string mavo_gold = pelor_test::read_file(server_gold + "/mavo.gold");
        desk = H + "/alice/qw";
        ASSERT_EQ(WEXITSTATUS(m_device.run([&] {
                      pelor_test::write_file(server_gold + "/GUEST.IMG", gold1);
                      pelor_test::write_file(server_gold + "/GUEST-2.IMG", gold2);
                      pelor_test::write_file(server_gold + "/mavo.gold", mavo_gold);
                      MAVO::mkdir_p(desk, nullptr);
                      if (tool("/usr/bin/qemu-img create -q -f qcow2 -b " + server_gold + "/GUEST-2.IMG -F qcow2 " + desk +
                               "/GUEST-3.IMG 64M") != 0 ||
                          tool("/usr/bin/qemu-io -f qcow2 -c 'write -P 0x5a 2M 3M' " + desk + "/GUEST-3.IMG") != 0)
                          return 1;
                      pelor_test::write_file(desk + "/mavo.gold", "type=qcow2\nversion=3\nmtime=\"5-6-7\"\ndistro=win10\n");
                      pelor_test::write_file(desk + "/mavo.gold.gpu", "is_gpu=\"no\"\n");
                      pelor_test::write_file(desk + "/settings.local", "PELOR_TITLE=\"device copy\"\n");
                      pelor_test::write_file(desk + "/.session-info", "PELOR_SI_TYPE=\"2000\"\nPELOR_SI_MASTER=\"" +
                                                                       server_gold + "\"\n");
                      return 0;
                  })),
                  0);
    }
};

// An administrator's qcow2 download on the worker, then the image link: the lower layers go
// next to the backing file the top layer names, which the job pointed into the gold directory.
TEST_F(Tevod_qcow2_itest, AdministratorsQcow2DownloadAndItsImageLink)
{
    const std::string list = serve_qcow2_desktop("qw", 2);
    ASSERT_FALSE(HasFatalFailure());
    const std::string out = m_dir / "download.out";
    const std::string ca = m_ca;
    pid_t p2p = start_device_p2p();
    int st = m_device.run([&] {
        prepare_device(ca, true);
        Mavotevod d;
        if (int rc = log_in_with_list(d, true, list))
            return rc;
        Desktop& dt = d.desktops().at("qw");
        dt.set_user_requested_download(true);
        int rc = d.desktop_download(dt);
        if (rc != 0 || !d.worker_running()) {
            pelor_test::write_file(out, "no job " + std::to_string(rc));
            return 3;
        }
        if (!pelor_test::wait_until([&] { return d.worker_ended(); }, 120s))
            return 4;
        std::ostringstream o;
        o << d.asynch_op_res() << " " << d.get_aborted() << " " << to_str(dt.get_update_state(), false) << "\n";
        const std::string dir = dt.get_dir();
        for (const auto& e : std::filesystem::directory_iterator(dir))
            o << e.path().filename().string() << "\n";
        o << "--settings\n"
          << pelor_test::try_read_file(dir + "/settings.local").value_or("") << "--info\n"
          << pelor_test::try_read_file(dir + "/.session-info").value_or("") << "--link\n";
        o << d.create_image_link(dt) << "\n";
        for (const auto& e : std::filesystem::directory_iterator(dir))
            o << e.path().filename().string() << "\n";
        pelor_test::write_file(out, o.str());
        d.check_worker();
        return 0;
    });
    stop(p2p);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    ASSERT_EQ(WEXITSTATUS(st), 0) << pelor_test::try_read_file(out).value_or("") << log();
    const std::string result = pelor_test::try_read_file(out).value_or("");
    EXPECT_EQ(result.substr(0, result.find('\n')), "0 0 CURRENT") << result << log();
    const std::string fetched = result.substr(0, result.find("--settings\n"));
    for (const char* f : {"\nsettings.local\n", "\nsettings.local.policy\n", "\nGUEST.IMG\n", "\nGUEST-2.IMG\n"})
        EXPECT_NE(fetched.find(f), std::string::npos) << f << result;
    EXPECT_EQ(fetched.find(".dl\n"), std::string::npos) << result;
    const std::string settings = result.substr(result.find("--settings\n"), result.find("--info\n") - result.find("--settings\n"));
    EXPECT_NE(settings.find("macaddr=\"52:54:00:aa:bb:0e\""), std::string::npos) << settings;
    const std::string info = result.substr(result.find("--info\n"), result.find("--link\n") - result.find("--info\n"));
    // The real server sends the desktop's own flags, which replace the 0x7200 default.
    EXPECT_NE(settings.find("PELOR_SFLG_OTHER=\"2000\""), std::string::npos) << settings;
    EXPECT_NE(info.find("PELOR_SI_TYPE=\"2000\""), std::string::npos) << info;
    // The session's master is the directory the top layer was installed in, where its metadata
    // names version 2; the gold directory gets only the lower layer, by the link.
    EXPECT_NE(info.find("PELOR_SI_MASTER=\"" + pelor_test::service_home() + "/alice/qw\""), std::string::npos) << info;

    // The link: the top layer stays, the lower one sits beside its backing file.
    const std::string linked = result.substr(result.find("--link\n") + 7);
    EXPECT_EQ(linked.substr(0, 2), "0\n") << linked;
    EXPECT_EQ(linked.find("\nGUEST.IMG\n"), std::string::npos) << linked;
    EXPECT_NE(linked.find("\nGUEST-2.IMG\n"), std::string::npos) << linked;
    const std::string root = "/proc/" + std::to_string(m_device.holder()) + "/root";
    const std::string top = root + pelor_test::service_home() + "/alice/qw/GUEST-2.IMG";
    const std::string device_gold = pelor_test::service_home() + "/mavo-orgs/org-0/gold/qw";
    std::string backing_out = m_dir / "backing.out";
    ASSERT_EQ(WEXITSTATUS(system(("/usr/bin/qemu-img info -U " + top + " > " + backing_out).c_str())), 0);
    EXPECT_NE(pelor_test::read_file(backing_out).find("backing file: " + device_gold + "/GUEST.IMG"), std::string::npos)
        << pelor_test::read_file(backing_out);
    EXPECT_TRUE(std::filesystem::exists(root + device_gold + "/GUEST.IMG"));
    // The chain reads the server's patterns through the moved layer (from inside the device).
    EXPECT_EQ(in_device("/usr/bin/qemu-io -f qcow2 -r -c 'read -P 16 0 1M' -c 'read -P 32 1M 1M' " +
                        pelor_test::service_home() + "/alice/qw/GUEST-2.IMG | grep -q 'Pattern verification failed'"),
              1);
}

// An administrator's upload through the API: the device's own top layer over the gold's
// chain arrives on the server byte for byte.
TEST_F(Tevod_qcow2_itest, AdministratorsQcow2UploadThroughTheApi)
{
    std::string desk, target;
    device_top_layer(desk, target);
    ASSERT_FALSE(HasFatalFailure());
    m_daemon = start_daemon({"-n"}, "MAVO_KVM_VER=210");
    ASSERT_TRUE(pelor_test::wait_until([&] { return curl("/tevo-info").status == 200; }, 30s)) << daemon_text();
    ASSERT_EQ(curl(login_uri("alice", test_password)).mavo_status, "0") << daemon_text();
    Answer a = curl("/desktop-op?upload,qw");
    ASSERT_EQ(a.mavo_status, "0") << a.body << daemon_text() << log();
    ASSERT_TRUE(pelor_test::wait_until([&] { return daemon_text().find("Worker qw thread done") != std::string::npos; }, 60s))
        << daemon_text() << log();
    EXPECT_EQ(daemon_text().find("Worker qw thread set_aborted"), std::string::npos) << daemon_text() << log();
    const std::string root = "/proc/" + std::to_string(m_device.holder()) + "/root";
    EXPECT_EQ(WEXITSTATUS(system(("/usr/bin/cmp " + root + desk + "/GUEST-3.IMG " + target + "/GUEST-3.IMG").c_str())), 0)
        << daemon_text() << log();
}

// A second upload of a staging desktop that another connection is uploading is refused, and
// the refused device's worker log says why, not only that it was aborted.
TEST_F(Tevod_qcow2_itest, RefusedConcurrentUploadNamesItsReasonInTheWorkersLog)
{
    std::string desk, target;
    device_top_layer(desk, target);
    ASSERT_FALSE(HasFatalFailure());
    // The other connection's hold of the staging desktop, as the server takes it.
    const std::string lock = pelor_test::service_home() + "/.mavo-branches/tevo-uuid/qw.upload-lock";
    ASSERT_EQ(MAVO::mkdir_p(lock.substr(0, lock.rfind('/')), nullptr), 0);
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(system(("chown -R " + pelor_test::service_user() + " " + pelor_test::service_home() + "/.mavo-branches").c_str()), 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    m_daemon = start_daemon({"-n"}, "MAVO_KVM_VER=210");
    ASSERT_TRUE(pelor_test::wait_until([&] { return curl("/tevo-info").status == 200; }, 30s)) << daemon_text();
    ASSERT_EQ(curl(login_uri("alice", test_password)).mavo_status, "0") << daemon_text();
    Answer a = curl("/desktop-op?upload,qw");
    ASSERT_EQ(a.mavo_status, "0") << a.body << daemon_text() << log();
    ASSERT_TRUE(pelor_test::wait_until([&] { return daemon_text().find("Worker qw thread done") != std::string::npos; }, 60s))
        << daemon_text() << log();
    ::close(fd);
    const std::string text = daemon_text();
    EXPECT_NE(text.find("Worker qw thread set_aborted"), std::string::npos) << text;
    EXPECT_NE(text.find("the server refused the upload of qw (-138): staging desktop qw is being uploaded by another "
                        "connection"),
              std::string::npos)
        << text << log();
    EXPECT_FALSE(std::filesystem::exists(target + "/GUEST-3.IMG"));
}

// Another user's download: the image comes from the distributor, the worker brings only the
// desktop's files; the finished torrent clears the request. An administrator's download that
// finds too little space has the distributor delete the image.
TEST_F(Tevod_qcow2_itest, UsersDownloadThroughTheDistributor)
{
    const std::string list = serve_qcow2_desktop("qw", 2);
    ASSERT_FALSE(HasFatalFailure());
    const std::string out = m_dir / "p2p.out";
    const std::string ca = m_ca;
    const std::string p2p_dir = "/var/lib/mavo/fake/p2p";
    pid_t p2p = start_device_p2p();
    auto in_daemon = [&](bool admin, const std::function<int(Mavotevod&, Desktop&, std::ostream&)>& fn) {
        return m_device.run([&] {
            prepare_device(ca, true);
            Mavotevod d;
            if (int rc = log_in_with_list(d, admin, list))
                return rc;
            Desktop& dt = d.desktops().at("qw");
            dt.set_user_requested_download(true);
            if (!admin)
                dt.set_user_requested_p2p_download(true);
            if (d.desktop_download(dt) != 0 || !d.worker_running())
                return 3;
            if (!pelor_test::wait_until([&] { return d.worker_ended(); }, 120s))
                return 4;
            std::ostringstream o;
            int rc = fn(d, dt, o);
            d.check_worker();
            pelor_test::write_file(out, o.str());
            return rc;
        });
    };
    int st = in_daemon(false, [&](Mavotevod& d, Desktop& dt, std::ostream& o) {
        o << d.asynch_op_res() << "\n";
        for (const auto& e : std::filesystem::directory_iterator(dt.get_dir()))
            o << e.path().filename().string() << "\n";
        pelor_test::write_file(p2p_dir + "/0.reply", "state:seeding\nprogress:100.0%\n");
        std::ostringstream info;
        int rc = d.get_desktop_info(info);
        o << "--info " << rc << " " << d.desktops().at("qw").get_user_requested_p2p_download() << "\n";
        // The distributor's torrent is paused and resumed by the user's words.
        std::ostringstream ignored;
        if (d.handle_desktop_op("?download-terminated,qw", ignored) != 0 || d.handle_desktop_op("?resume,qw", ignored) != 0)
            return 5;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(st)) << st;
    ASSERT_EQ(WEXITSTATUS(st), 0) << pelor_test::try_read_file(out).value_or("") << log();
    std::string result = pelor_test::read_file(out);
    const std::string fetched = result.substr(0, result.find("--info"));
    EXPECT_EQ(fetched.substr(0, 2), "0\n") << result;
    EXPECT_NE(fetched.find("\nsettings.local\n"), std::string::npos) << result;
    EXPECT_EQ(fetched.find("GUEST"), std::string::npos) << "the layers come from the distributor: " << result;
    EXPECT_NE(result.find("--info 0 0\n"), std::string::npos) << "seeding at 100.0% clears the request: " << result;
    const std::string q2 = m_dir / "q2.out";
    ASSERT_EQ(in_device("cat " + p2p_dir + "/*-q2.txt > " + q2), 0);
    EXPECT_EQ(pelor_test::read_file(q2), "querytype:2\nimgname:qw\nusername:alice\n");
    for (const char* type : {"9", "10"}) {
        const std::string q = m_dir / "q.out";
        ASSERT_EQ(in_device("cat " + p2p_dir + "/*-q" + type + ".txt > " + q), 0) << type;
        EXPECT_EQ(pelor_test::read_file(q), "querytype:" + std::string(type) + "\nimgname:qw\nusername:alice\n");
    }

    // Too little space for the layers the server describes.
    const std::string gold = pelor_test::service_home() + "/mavo-orgs/org-0/gold/qw";
    pelor_test::write_file(gold + "/mavo.gold", "type=qcow2\nversion=2\ndetails=\"" + std::to_string(1ULL << 60) +
                                                    "-10\"\nmtime=\"5-6\"\ndistro=win10\n");
    st = in_daemon(true, [&](Mavotevod& d, Desktop&, std::ostream& o) {
        o << d.asynch_op_res() << " " << d.get_aborted() << "\n";
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(st)) << st;
    ASSERT_EQ(WEXITSTATUS(st), 0) << pelor_test::try_read_file(out).value_or("") << log();
    EXPECT_EQ(pelor_test::read_file(out), std::to_string(-PELOR_ERR_OUT_OF_SPACE) + " 1\n");
    const std::string q3 = m_dir / "q3.out";
    ASSERT_EQ(in_device("cat " + p2p_dir + "/*-q3.txt > " + q3), 0);
    EXPECT_EQ(pelor_test::read_file(q3), "querytype:3\nimgname:qw\nusername:alice\n");
    stop(p2p);
}

// The same through the API and the daemon's own round: after the job the record is CURRENT and
// the daemon has made the image link itself.
TEST_F(Tevod_qcow2_itest, AdministratorsQcow2DownloadThroughTheApi)
{
    pelor_test::install_fake("mavo-util");
    setenv("FAKE_MC_ADMIN_USERS", "alice", 1);
    serve_qcow2_desktop("qw", 2, true);
    unsetenv("FAKE_MC_ADMIN_USERS");
    ASSERT_FALSE(HasFatalFailure());
    pelor_test::write_file(m_dir / "cm/should_download_rud.reply", "should_download_rud: true\nerror_code: 0\n");
    pid_t p2p = start_device_p2p();
    m_daemon = start_daemon({"-n"}, "MAVO_KVM_VER=210");
    ASSERT_TRUE(pelor_test::wait_until([&] { return curl("/tevo-info").status == 200; }, 30s)) << daemon_text();
    ASSERT_EQ(curl(login_uri("alice", test_password)).mavo_status, "0") << daemon_text();
    Answer a = curl("/desktop-op?download,qw");
    EXPECT_EQ(a.mavo_status, "0") << a.body << daemon_text();
    EXPECT_TRUE(pelor_test::wait_until([&] { return daemon_text().find("Worker qw thread done") != std::string::npos; }, 60s))
        << daemon_text() << log();
    Answer info = curl("/desktop-info");
    EXPECT_NE(info.body.find("update state:                    CURRENT"), std::string::npos) << info.body << daemon_text();
    const std::string H = pelor_test::service_home();
    EXPECT_EQ(in_device("test -f " + H + "/mavo-orgs/org-0/gold/qw/GUEST.IMG && test ! -e " + H +
                        "/alice/qw/GUEST.IMG && test -f " + H + "/alice/qw/GUEST-2.IMG"),
              0)
        << daemon_text();
    for (const char* f : {"settings.local", "settings.local.policy"})
        EXPECT_EQ(in_device("test -f " + H + "/alice/qw/" + f), 0) << f;
    EXPECT_NE(in_device("ls " + H + "/alice/qw | grep -q '[.]dl$'"), 0) << "no .dl left";
    stop(p2p);
}

}  // namespace
