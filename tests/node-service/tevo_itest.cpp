// The node service on a client device: an overlay over /etc (in a mount namespace of this
// test program only) adds the repository file that marks one. Its daemons, and the rules for
// handing out the device user's password.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "mavo/env.h"
#include "svc.h"
#include "svc_itest_util.h"

using namespace svc_itest;
using namespace std::chrono_literals;

namespace {

class Client_device : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!pelor_test::in_sandbox())
            throw std::runtime_error("the client-device overlay needs the test sandbox");
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            throw std::runtime_error("cannot make a private mount namespace");
        const std::string base = "/var/run/mavo/etc-overlay";
        // The sandbox's passwd and group are bind mounts that the overlay would hide: copy them up.
        pelor_test::write_file(base + "/upper/passwd", pelor_test::read_file("/etc/passwd"));
        pelor_test::write_file(base + "/upper/group", pelor_test::read_file("/etc/group"));
        pelor_test::write_file(base + "/upper/yum.repos.d/tevo.repo.baseurl", "baseurl=http://old/\nenabled=1\n");
        ::mkdir((base + "/work").c_str(), 0755);
        std::string opts = "lowerdir=/etc,upperdir=" + base + "/upper,workdir=" + base + "/work";
        if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0)
            throw std::runtime_error("cannot mount the overlay over /etc");
        write_node_settings();
    }
};
const auto* const client_device = ::testing::AddGlobalTestEnvironment(new Client_device);

}  // namespace

TEST(ClientDevice, StartsDhcpdAndPeerToPeerButNoBroker)
{
    install_fakes();
    reset_fakes();
    neutralize_modprobe();
    Service svc(0);
    ASSERT_TRUE(svc.ready());
    EXPECT_TRUE(pelor_test::wait_until([] { return fake_log("pelor-p2pclient").find("registered rc=0") != std::string::npos; }));
    EXPECT_TRUE(pelor_test::wait_until([] { return fake_log("dhcpd").find("start ") != std::string::npos; }));
    EXPECT_NE(fake_log("pelor-p2pclient").find(" args=\n"), std::string::npos) << "no -cm on a client device";
    EXPECT_EQ(fake_log("mavompcd"), "");
    EXPECT_EQ(fake_log("mavosmartd"), "");
    EXPECT_EQ(fake_log("mavocmd"), "");
    auto events = ring_events("/var/log/mavo/sysevents1.dat");
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events[0].find("|node_type=tevo_desktop|"), std::string::npos) << events[0];
    svc.kill_all();
    reset_fakes();
}

TEST(ClientDevice, PasswordOnlyForTheDeviceUsersOwnDesktop)
{
    ASSERT_TRUE(MAVO::Env::is_tevo());
    Svc svc(1, 0, true);
    svc.m_key = 0x1234abcd;
    svc.tevo_user = "alice";
    svc.tevo_password = "pw-of-alice";
    svc.tevo_upn_suffix = "corp.example";
    std::map<int, int> client;
    auto open_client = [&](const std::string& desktop_user) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        svc.add_client(sv[0]);
        client[sv[0]] = sv[1];
        if (!desktop_user.empty()) {
            MAVO::Util::Map rec;
            rec.parse("username: " + desktop_user + "\ndesktop: win\n");
            svc.sessions[sv[0]] = MAVO::Session_records::State(rec);
        }
        return sv[0];
    };
    auto ask = [&](int sfd, const std::string& user) {
        std::string text = "mavo_cmd: get_tevo_password\nusername: " + user + "\n";
        svc.handle_text(sfd, text.data(), text.size());
        std::string body;
        EXPECT_EQ(MAVO::Svc::recv_msg(client[sfd], svc.key(), body, 500), 0);
        return body;
    };
    struct Case {
        std::string desktop_user;  // empty: no desktop registered on the connection
        std::string asked;
        std::string answer;
    } cases[] = {
        {"alice", "alice", "password: pw-of-alice\nupn_suffix: corp.example\nfound: true\n"},
        {"", "alice", "mavo_error: -85\n"},
        {"alice", "bob", "mavo_error: -85\n"},
        {"bob", "alice", "mavo_error: -85\n"},
    };
    for (auto& c : cases)
        EXPECT_EQ(ask(open_client(c.desktop_user), c.asked), c.answer) << c.desktop_user << " asks for " << c.asked;
    for (auto& c : client) {
        close(c.first);
        close(c.second);
    }
    svc.connections.clear();
}

TEST(ClientDevice, SecondRegistrationResumesAndExclusiveDesktopsStayAlone)
{
    ASSERT_TRUE(MAVO::Env::is_tevo());
    Svc svc(1, 0, true);
    svc.m_key = 0x1234abcd;
    std::map<int, int> client;
    // Socket pairs carry this process's own credentials: the reports name it as their runtime.
    auto reg = [&](const std::string& user, const std::string& desktop, const std::string& extra) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        svc.add_client(sv[0]);
        client[sv[0]] = sv[1];
        std::string text = "mavo_cmd: register_new_session\nusername: " + user + "\ndesktop: " + desktop +
                           "\nr_pid: " + std::to_string(getpid()) + "\n" + extra;
        svc.handle_text(sv[0], text.data(), text.size());
        std::string body;
        EXPECT_EQ(MAVO::Svc::recv_msg(sv[1], svc.key(), body, 500), 0);
        return body;
    };
    EXPECT_EQ(reg("alice", "win", ""), "host_ipaddr: \nsid: 1000\nvnc_port: 0\n");
    EXPECT_EQ(reg("alice", "win", ""), "host_ipaddr: \nsid: 1000\nresuming: true\n");
    EXPECT_EQ(svc.sessions.size(), 1u) << "the resuming connection gets no entry";
    EXPECT_EQ(reg("alice", "solo", "is_excl: true\n"), "host_ipaddr: \nmavo_error: -101\n");
    svc.sessions.clear();
    EXPECT_EQ(reg("alice", "solo", "is_excl: true\n"), "host_ipaddr: \nsid: 1001\nvnc_port: 0\n");
    EXPECT_EQ(reg("alice", "other", ""), "host_ipaddr: \nmavo_error: -101\n");
    for (auto& c : client) {
        close(c.first);
        close(c.second);
    }
    svc.connections.clear();
    svc.sessions.clear();
}
