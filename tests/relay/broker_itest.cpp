// The broker daemon in the sandbox with the stand-in node service and real QEMU endpoints:
// the desktop road from header to display relay, device channels, referrals to other brokers,
// and the refusals of bad or unauthorised connections.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <iostream>
#include <mutex>

#include "relay_test_util.h"
#include "mavo/err.h"
#include "mavo/video.h"

using namespace relay_test;

namespace {

class Broker : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"broker-itest"};
    Desktops desktops;
    std::unique_ptr<Node> node;

    void SetUp() override
    {
        desktops.create("win7");
        node = std::make_unique<Node>(2, tmp / "node2");
    }
    void TearDown() override
    {
        if (HasFailure() && node) {
            std::string b = node->broker_log(), s = node->service_log();
            std::cerr << "---- broker log ----\n" << b.substr(b.size() > 12000 ? b.size() - 12000 : 0)
                      << "---- service log ----\n" << s.substr(s.size() > 6000 ? s.size() - 6000 : 0);
        }
        node.reset();
    }

    // A v2 connection of the test user to win7.
    int connect_v2(const std::string& lines, int port = 49602, const std::string& from = "")
    {
        int s = tcp_connect(port, "127.0.0.1", from);
        EXPECT_GE(s, 0);
        if (s >= 0) {
            EXPECT_TRUE(send_all(s, v2_header(lines)));
        }
        return s;
    }
    std::string v2_lines(const std::string& protocol, const std::string& ticket, const std::string& more = "")
    {
        return "protocol: " + protocol + "\nusername: tina\ndesktop: win7\nticket: " + ticket + "\n" + more;
    }
};

}  // namespace

TEST_F(Broker, VncViewerReachesLaunchedQemuThroughTheWholeRoad)
{
    ASSERT_TRUE(node->start());
    std::string ticket = desktops.ticket("win7");
    int s = connect_v2(v2_lines("VNC", ticket, "width: 1280\nheight: 800\ntimezone: Europe/Berlin\nolson_timezone: true\n"
                                                 "client_ip: 10.9.8.7\nclient_mac: 52:54:00:12:34:56\nop_id: op-17\n"));
    ASSERT_GE(s, 0);
    EXPECT_EQ(vnc_handshake(s), "ok");

    // The node service saw the road in order, each request exactly as the broker wrote it.
    auto referral = node->requests("get_referral");
    ASSERT_EQ(referral.size(), 1u);
    EXPECT_EQ(referral[0],
              "mavo_route: cm\nrsvp: true\nmavo_cmd: get_referral\nusername: tina\ndesktop: win7\nprotocol: VNC\n"
              "sflg: 5152\nclient_ip: 10.9.8.7\nop_id: op-17\n");
    auto launch = node->requests("launch_desktop");
    ASSERT_EQ(launch.size(), 1u);
    MAVO::Util::Map l;
    l.parse(launch[0], '0');
    EXPECT_EQ(l["username"], "tina");
    EXPECT_EQ(l["home"], desktops.owner().home());
    EXPECT_EQ(l["desktop"], "win7");
    EXPECT_EQ(l["server_mode"], "false");
    EXPECT_EQ(l["op_id"], "op-17");
    auto wait = node->requests("wait_for_protocol_availability");
    ASSERT_EQ(wait.size(), 1u);
    MAVO::Util::Map w;
    w.parse(wait[0], '0');
    EXPECT_EQ(w["protocol"], "VNC");
    auto records = node->run_records();
    ASSERT_EQ(records.size(), 1u);
    MAVO::Util::Map run;
    run.parse(records.begin()->second, '1');
    EXPECT_EQ(w["pid"], run["r_pid"]);

    int gw = 0, gh = 0, gd = 0;
    pelor_vidmode_guest(1, 1280, 800, 32, &gw, &gh, &gd);
    auto info = node->requests("report_client_info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], "mavo_route: desktop\nmavo_cmd: report_client_info\nrsvp: true\nusername: tina\ndesktop: win7\n"
                       "width: " + std::to_string(gw) + "\nheight: " + std::to_string(gh) + "\ndepth: 32\n"
                       "timezone: Europe/Berlin\nis_olson: true\n");
    ASSERT_TRUE(node->wait_request("set_broker"));
    auto brokers = node->requests("set_broker");
    ASSERT_EQ(brokers.size(), 1u);
    EXPECT_EQ(brokers[0], "mavo_cmd: set_broker\nsid: " + run["sid"] + "\nusername: tina\nclient_ipv4: 10.9.8.7\n"
                          "client_mac: 52:54:00:12:34:56\n");
    // The ticket never reaches the broker's log.
    EXPECT_EQ(node->broker_log().find(ticket), std::string::npos);
    close(s);

    // A second viewer finds the desktop running: no second launch.
    s = connect_v2(v2_lines("VNC", ticket));
    EXPECT_EQ(vnc_handshake(s), "ok");
    EXPECT_EQ(node->requests("launch_desktop").size(), 1u);
    close(s);
}

TEST_F(Broker, SpiceAndVersionOneRecordsReachQemu)
{
    ASSERT_TRUE(node->start());
    std::string ticket = desktops.ticket("win7");
    // SPICE link message of the main channel: QEMU answers with its own "REDQ" link reply.
    int s = connect_v2(v2_lines("SPICE", ticket));
    std::string link("REDQ\x02\x00\x00\x00\x02\x00\x00\x00\x12\x00\x00\x00", 16);
    link += std::string(18, '\0');
    link[16 + 4] = 1;          // channel type main
    link[16 + 14] = 18;        // caps offset
    ASSERT_TRUE(send_all(s, link));
    EXPECT_EQ(recv_n(s, 4), "REDQ");
    close(s);

    // Records of both sizes: 639 bytes with a ticket to VNC, 512 bytes (no ticket) to the serial
    // port, a device channel, while the viewer above keeps a display connected.
    int viewer = connect_v2(v2_lines("VNC", ticket));
    ASSERT_EQ(recv_n(viewer, 12), "RFB 003.008\n");
    ASSERT_TRUE(pelor_test::wait_until([&] {
        for (auto& r : node->run_records())
            if (r.second.find("flags: 6") != std::string::npos)
                return true;
        return false;
    }));
    struct Case {
        std::string record;
        std::string greeting;
        const char* log;
    } cases[] = {
        {v1_header(MPC_VNC, "tina", "win7", ticket, true), "RFB 003.008\n", "MPC ver=1 tina:win7 VNC from ip=127.0.0.1 "},
        {v1_header(MPC_SERIAL, "tina", "win7", "", false), "QEMU", "MPC ver=0 tina:win7 SERIAL from ip=127.0.0.1 (no ticket)"},
        {v1_header(MPC_PARALLEL, "tina", "win7", "", false), "QEMU", "Got 0 Parallel port "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.log);
        int v = tcp_connect(49602);
        ASSERT_TRUE(send_all(v, c.record));
        EXPECT_EQ(recv_n(v, c.greeting.size()), c.greeting);
        EXPECT_TRUE(node->broker_log_has(c.log));
        close(v);
    }
    EXPECT_TRUE(node->broker_log_has("Serial port :" + node->sessions()));
    close(viewer);
}

TEST_F(Broker, RefusesBadOrUnauthorisedConnections)
{
    desktops.create("old");
    ASSERT_TRUE(node->start({"PELOR_TICKET_EXPIRATION=1"}));
    // A desktop that runs without a connected display.
    Listener usb;
    node->plant_record("tina-win7", "sid: 7\nusername: tina\ndesktop: win7\nr_pid: " + std::to_string(getpid()) +
                                        "\nflags: 2\nusb_port: " + std::to_string(usb.port()) +
                                        "\nusb_state: USB_STAND_BY\n");
    std::string ticket = desktops.ticket("win7");
    std::string old_ticket = desktops.ticket("old");
    pelor_test::write_file(desktops.dir("old") + "/.ticket", "1000 " + old_ticket + "\n", 0600);
    Desktops::chown_tree(desktops.dir("old"));

    struct Case {
        const char* name;
        std::string send;  // "" sends nothing
        std::string expect_bytes;
        const char* log;
    } cases[] = {
        {"no magic", "GET / HTTP/1.0\r\n\r\n", "", "protocol error (MPC header not found)"},
        // The accept loop closes these: no connection child ever runs for them.
        {"silence", "", "", "no header within the header time-out"},
        {"3 bytes then silence", "MAV", "", "no header within the header time-out"},
        {"v1 flag 1, 600 bytes", v1_header(MPC_VNC, "tina", "win7", ticket, true).substr(0, 600), "",
         "no header within the header time-out"},
        {"USB version 0", v1_header(MPC_USB_DATA, "tina", "win7", ticket, true, 0), std::string("PREEMPTED\0\0\0\0\0\0\0", 16),
         "USB connection with version 0, rejected"},
        {"no ticket", v2_header(v2_lines("VNC", "")), "", "no ticket in mavompc"},
        {"wrong ticket", v2_header(v2_lines("SPICE", "WRONG" + ticket.substr(5))), "", "check ticket failed!error code:-1"},
        {"expired ticket", v2_header("protocol: VNC\nusername: tina\ndesktop: old\nticket: " + old_ticket + "\n"), "",
         "check ticket failed!error code:-67"},
        {"ticketless USB without display", v1_header(MPC_USB_DATA, "tina", "win7", "", true, 1), "",
         "refusing ticketless USB_DATA connection to win7: no display connected"},
        {"unknown user", v2_header("protocol: VNC\nusername: bad/name\ndesktop: win7\nticket: x\n"), "",
         "failed, username not found"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int s = tcp_connect(49602);
        ASSERT_GE(s, 0);
        if (!c.send.empty()) {
            ASSERT_TRUE(send_all(s, c.send));
        }
        bool closed = false;
        std::string got = recv_to_close(s, closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(got, c.expect_bytes);
        EXPECT_TRUE(node->broker_log_has(c.log)) << c.log;
        close(s);
    }
    // Nothing was launched and the USB endpoint never saw a connection.
    EXPECT_TRUE(node->requests("launch_desktop").empty());
    EXPECT_EQ(usb.accept(0ms), -1);
}

namespace {

int run_cmd(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(79);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A second address of this test's own network namespace, for viewers that are not on loopback.
const char* const kViewerAddr = "198.51.100.1";

void add_viewer_address()
{
    static bool added = false;
    if (!added) {
        ASSERT_EQ(run_cmd({"ip", "addr", "add", std::string(kViewerAddr) + "/32", "dev", "lo"}), 0);
    }
    added = true;
}

}  // namespace

TEST_F(Broker, ReferralToAnotherNodeForwardsTheHeaderAndRelays)
{
    add_viewer_address();
    ASSERT_TRUE(node->start());
    // The cluster master chose test instance 3: its broker listens on 49603.
    node->cm_reply("get_referral", "pubaddr: mavo-stress-3.127.0.0.1\n");
    Listener other(49603);
    std::string ticket = desktops.ticket("win7");

    struct Case {
        const char* name;
        std::string header;
        std::string expect;
    } cases[] = {
        {"v2 text unchanged", v2_header(v2_lines("SPICE", ticket, "width: 1024\nheight: 768\n")),
         v2_header(v2_lines("SPICE", ticket, "width: 1024\nheight: 768\n"))},
        {"v1 record with the viewer's address", v1_header(MPC_VNC, "tina", "win7", ticket, true),
         [&] {
             std::string r = v1_header(MPC_VNC, "tina", "win7", ticket, true);
             uint32_t a = inet_addr(kViewerAddr);
             memcpy(&r[501], &a, 4);
             return r;
         }()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int s = tcp_connect(49602, "127.0.0.1", kViewerAddr);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(send_all(s, c.header + "first viewer bytes"));
        int peer = other.accept();
        ASSERT_GE(peer, 0);
        EXPECT_EQ(recv_n(peer, c.expect.size() + 18), c.expect + "first viewer bytes");
        ASSERT_TRUE(send_all(peer, "from the other node"));
        EXPECT_EQ(recv_n(s, 19), "from the other node");
        close(peer);
        bool closed = false;
        recv_to_close(s, closed);
        EXPECT_TRUE(closed);
        close(s);
    }
    EXPECT_TRUE(node->broker_log_has("referred to 127.0.0.1, stress server 3"));
    EXPECT_TRUE(node->requests("launch_desktop").empty());
}

TEST_F(Broker, StressReferralToItsOwnInstanceStaysLocal)
{
    node.reset();
    node = std::make_unique<Node>(3, tmp / "node3");
    ASSERT_TRUE(node->start());
    node->cm_reply("get_referral", "pubaddr: mavo-stress-3.127.0.0.1\n");
    int s = connect_v2(v2_lines("VNC", desktops.ticket("win7")), 49603);
    EXPECT_EQ(recv_n(s, 12), "RFB 003.008\n");
    EXPECT_EQ(node->requests("launch_desktop").size(), 1u);
    close(s);
}

TEST_F(Broker, StartOnlyMarkAndClientAddressCountOnlyFromTrustedPeers)
{
    add_viewer_address();
    ASSERT_TRUE(node->start());
    std::string ticket = desktops.ticket("win7");
    // A viewer elsewhere that claims to be the start tool gets an ordinary connection.
    int s = connect_v2(v2_lines("VNC", ticket, "start_only: true\nclient_ip: 10.1.1.1\n"), 49602, kViewerAddr);
    EXPECT_EQ(recv_n(s, 12), "RFB 003.008\n");
    EXPECT_TRUE(node->broker_log_has("ignoring start_only and client_ip of 198.51.100.1: not a trusted peer"));
    ASSERT_TRUE(node->wait_request("set_broker"));
    MAVO::Util::Map b;
    b.parse(node->requests("set_broker")[0], '0');
    EXPECT_EQ(b["client_ipv4"], kViewerAddr);
    close(s);

    // From loopback the mark holds: a start-only request gets its 9-byte completion record.
    s = connect_v2(v2_lines("VNC", ticket, "start_only: true\n"));
    std::string rec = recv_n(s, 9);
    ASSERT_EQ(rec.size(), 9u);
    int32_t err;
    memcpy(&err, rec.data(), 4);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(rec[4], 0);
    close(s);

    // The master hears the mark only where it held: by it, it tells the start tool's restart of
    // a lost node's desktop from a viewer's start.
    auto referrals = node->requests("get_referral");
    ASSERT_EQ(referrals.size(), 2u);
    MAVO::Util::Map viewer, tool;
    viewer.parse(referrals[0], '0');
    tool.parse(referrals[1], '0');
    EXPECT_FALSE(viewer.has("start_only"));
    EXPECT_EQ(viewer["client_ip"], "");
    EXPECT_EQ(tool["start_only"], "true");
}

TEST_F(Broker, IsolatedGatewayComparesTicketsOnlyForDesktopsItServes)
{
    node.reset();
    node = std::make_unique<Node>(2, tmp / "gw");
    ASSERT_TRUE(node->start({"MAVO_ISOLATED_GATEWAY=yes"}));
    std::string wrong = "WRONG" + desktops.ticket("win7").substr(5);
    // Local: the ticket is compared.
    int s = connect_v2(v2_lines("VNC", wrong));
    bool closed = false;
    EXPECT_EQ(recv_to_close(s, closed), "");
    EXPECT_TRUE(closed);
    close(s);
    EXPECT_TRUE(node->broker_log_has("check ticket failed!error code:-1"));
    // Without a ticket it is refused before any referral.
    s = connect_v2(v2_lines("VNC", ""));
    EXPECT_EQ(recv_to_close(s, closed), "");
    close(s);
    EXPECT_TRUE(node->broker_log_has("no ticket in mavompc"));
    // Referred elsewhere: the node behind the gateway checks it.
    node->cm_reply("get_referral", "pubaddr: mavo-stress-3.127.0.0.1\n");
    Listener other(49603);
    s = connect_v2(v2_lines("VNC", wrong));
    int peer = other.accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(recv_n(peer, 9 + v2_lines("VNC", wrong).size()), v2_header(v2_lines("VNC", wrong)));
    auto referral = node->requests("get_referral");
    ASSERT_EQ(referral.size(), 2u);
    EXPECT_NE(referral[1].find("sflg: 4096\n"), std::string::npos);
    close(peer);
    close(s);
}

namespace {

// A display endpoint that sends as fast as the relay takes bytes and notes what it receives.
class Blaster {
public:
    Blaster()
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~Blaster()
    {
        m_stop = true;
        m_thread.join();
    }
    int port() const { return m_listener.port(); }
    std::string received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    void stop() { m_stop = true; }

private:
    void serve()
    {
        int c = m_listener.accept(60s);
        if (c < 0)
            return;
        std::string chunk(16384, 'x');
        auto end = std::chrono::steady_clock::now() + 40s;
        while (!m_stop && std::chrono::steady_clock::now() < end) {
            pollfd p{c, POLLIN | POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            if (p.revents & POLLIN) {
                char buf[256];
                ssize_t r = recv(c, buf, sizeof(buf), MSG_DONTWAIT);
                if (r <= 0)
                    break;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.append(buf, size_t(r));
            }
            if (p.revents & POLLOUT) {
                if (send(c, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN)
                    break;
            }
        }
        close(c);
    }

    Listener m_listener;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};

}  // namespace

TEST_F(Broker, SpiceRateLimitThrottlesOnlyTheDesktopSide)
{
    Blaster desktop;
    node->plant_record("tina-win7", "sid: 31\nusername: tina\ndesktop: win7\nr_pid: " + std::to_string(getpid()) +
                                        "\nflags: 2\nspice_port: " + std::to_string(desktop.port()) + "\n");
    ASSERT_TRUE(node->start({"MAVO_SPICE_RATE_LIMIT=800"}));
    int s = connect_v2(v2_lines("SPICE", desktops.ticket("win7")));
    ASSERT_EQ(recv_n(s, 1024).size(), 1024u);
    auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    bool pinged = false;
    while (std::chrono::steady_clock::now() - start < 4s) {
        got += recv_n(s, 65536, 100ms).size();
        if (!pinged && std::chrono::steady_clock::now() - start > 1s) {
            ASSERT_TRUE(send_all(s, "PING"));
            pinged = true;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 800 kbit/s is 100 KiB/s; one throttling window of slack.
    EXPECT_LE(double(got), secs * 100 * 1024 * 1.1 + 16384) << got << " bytes in " << secs << " s";
    EXPECT_GE(double(got), secs * 100 * 1024 * 0.25) << got << " bytes in " << secs << " s";
    // The viewer's input passed while the desktop side was held back.
    EXPECT_TRUE(pelor_test::wait_until([&] { return desktop.received() == "PING"; }, 5s));
    EXPECT_TRUE(node->broker_log_has("socket rate limit is 800 Kbps"));
    std::string log = node->broker_log();
    EXPECT_NE(log.find("Sending 1024 byte(s) to client"), std::string::npos);
    for (size_t at = log.find("byte(s) to client"); at != std::string::npos; at = log.find("byte(s) to client", at + 1)) {
        size_t num = log.rfind("Sending ", at);
        EXPECT_LE(atoi(log.c_str() + num + 8), 1024);
    }
    close(s);
}

TEST_F(Broker, DisplayBandwidthIsReportedAfterTenSecondsOfTraffic)
{
    Blaster desktop;
    node->plant_record("tina-win7", "sid: 32\nusername: tina\ndesktop: win7\nr_pid: " + std::to_string(getpid()) +
                                        "\nflags: 2\nspice_port: " + std::to_string(desktop.port()) + "\n");
    ASSERT_TRUE(node->start({"PELOR_DBG_MOD_ALL=INFO"}));
    int s = connect_v2(v2_lines("SPICE", desktops.ticket("win7")));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done)
            recv_n(s, 1 << 20, 100ms);
    });
    EXPECT_TRUE(node->wait_request("set_disp_kbps", 1, 60s));
    done = true;
    reader.join();
    desktop.stop();
    auto reports = node->requests("set_disp_kbps");
    ASSERT_FALSE(reports.empty());
    MAVO::Util::Map r;
    r.parse(reports[0], '0');
    EXPECT_EQ(r["mavo_cmd"], "set_disp_kbps");
    EXPECT_EQ(r["sid"], "32");
    EXPECT_EQ(r["username"], "tina");
    EXPECT_GT(r.as_int("pid"), 1);
    EXPECT_GT(r.as_int("kbps"), 0);
    EXPECT_FALSE(r.as_bool("rsvp"));
    close(s);
}

TEST_F(Broker, RelayOutlivesTheNodeServiceAndRegistersAgainWhenItIsBack)
{
    ASSERT_TRUE(node->start());
    int s = connect_v2(v2_lines("VNC", desktops.ticket("win7")));
    ASSERT_EQ(vnc_handshake(s), "ok");
    ASSERT_TRUE(node->wait_request("set_broker"));
    std::string sid;
    {
        MAVO::Util::Map b;
        b.parse(node->requests("set_broker")[0], '0');
        sid = b["sid"];
    }
    // The node service goes away and comes back; the daemon's parent ends with it, the relay
    // of the viewer goes on and registers with the new service at its next upkeep.
    node->stop_service();
    int st = 0;
    pid_t parent = node->broker_pid();
    EXPECT_TRUE(pelor_test::wait_until([&] { return waitpid(parent, &st, WNOHANG) == parent; }, 30s));
    node->forget_broker();
    node->clear_requests();
    ASSERT_TRUE(node->start_service());
    ASSERT_TRUE(node->wait_request("set_broker", 1, 120s));
    MAVO::Util::Map again;
    again.parse(node->requests("set_broker")[0], '0');
    EXPECT_EQ(again["sid"], sid);
    // The viewer still talks to QEMU: a full framebuffer update request gets an update.
    std::string request("\x03\x00\x00\x00\x00\x00\x00\x10\x00\x10", 10);
    ASSERT_TRUE(send_all(s, request));
    EXPECT_EQ(recv_n(s, 1), std::string(1, '\0'));
    close(s);
}

TEST_F(Broker, DevicePortIndexesChooseTheRunRecordsPorts)
{
    Listener camera2, parallel7, sinker;
    node->plant_record("tina-win7", "sid: 51\nusername: tina\ndesktop: win7\nr_pid: " + std::to_string(getpid()) +
                                        "\nflags: 6\ncamera_port[2]: " + std::to_string(camera2.port()) +
                                        "\nsinker_port: " + std::to_string(sinker.port()) +
                                        "\nparallel_port: 0,0,0,0,0,0,0," + std::to_string(parallel7.port()) + ",\n");
    ASSERT_TRUE(node->start({"MAVO_MPC_DEVICE_TICKET_REQUIRED=no"}));
    struct Case {
        const char* name;
        uint32_t protocol;
        uint8_t index;
        Listener* endpoint;  // null: refused
        const char* log;
    } cases[] = {
        {"camera 2", MPC_CAMERA, 2, &camera2, "Got Camera port "},
        {"camera 4", MPC_CAMERA, 4, nullptr, "Got Camera num error :4"},
        {"parallel 7", MPC_PARALLEL, 7, &parallel7, "Got 7 Parallel port "},
        {"parallel 8", MPC_PARALLEL, 8, nullptr, "Got Parallel num error :8"},
        {"serial 16", MPC_SERIAL, 16, nullptr, "Got Serial num error :16"},
        {"sinker", MPC_SINKER_DATA, 0, &sinker, "Got Sinker port "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int s = tcp_connect(49602);
        std::string record = v1_header(c.protocol, "tina", "win7", "", true, 1, c.index);
        ASSERT_TRUE(send_all(s, record + "device bytes"));
        if (c.endpoint) {
            // A device channel keeps its header: the endpoint reads the record, then the bytes.
            int e = c.endpoint->accept();
            ASSERT_GE(e, 0);
            uint32_t peer = inet_addr("127.0.0.1");
            memcpy(&record[501], &peer, 4);
            EXPECT_EQ(recv_n(e, record.size() + 12), record + "device bytes");
            close(e);
        } else {
            bool closed = false;
            EXPECT_EQ(recv_to_close(s, closed), "");
            EXPECT_TRUE(closed);
        }
        EXPECT_TRUE(node->broker_log_has(c.log));
        close(s);
    }
}

TEST_F(Broker, DeviceTicketsCanBeRequired)
{
    Listener sinker;
    node->plant_record("tina-win7", "sid: 52\nusername: tina\ndesktop: win7\nr_pid: " + std::to_string(getpid()) +
                                        "\nflags: 6\nsinker_port: " + std::to_string(sinker.port()) + "\n");
    ASSERT_TRUE(node->start({"MAVO_MPC_DEVICE_TICKET_REQUIRED=yes"}));
    int s = tcp_connect(49602);
    ASSERT_TRUE(send_all(s, v1_header(MPC_SINKER_CONTROL, "tina", "win7", "", true)));
    bool closed = false;
    EXPECT_EQ(recv_to_close(s, closed), "");
    EXPECT_TRUE(node->broker_log_has("no ticket in mavompc"));
    close(s);
    // With the desktop's ticket the channel is served.
    s = tcp_connect(49602);
    ASSERT_TRUE(send_all(s, v1_header(MPC_SINKER_CONTROL, "tina", "win7", desktops.ticket("win7"), true)));
    int e = sinker.accept();
    EXPECT_GE(e, 0);
    close(e);
    close(s);
}

TEST_F(Broker, BusyBrokerPortEndsTheDaemonWith85)
{
    Listener busy(49602);
    ASSERT_TRUE(node->start_service());
    // The port answers (the test's listener), so start_broker's wait returns at once.
    (void)node->start_broker();
    int st = 0;
    pid_t pid = node->broker_pid();
    ASSERT_TRUE(pelor_test::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 30s));
    node->forget_broker();
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 85);
    EXPECT_TRUE(node->broker_log_has("failed to bind :49602: Address already in use"));
}

TEST_F(Broker, GuacamoleGetsTheGuestArgumentsBeforeTheRelay)
{
    Listener guacd;
    node->plant_record("tina-win7", "sid: 61\nusername: tina\ndesktop: win7\nr_pid: " + std::to_string(getpid()) +
                                        "\nflags: 2\nalt_proto_port: " + std::to_string(guacd.port()) + "\n");
    ASSERT_TRUE(node->start());
    int s = connect_v2(v2_lines("GUAC", desktops.ticket("win7")));
    EXPECT_EQ(recv_n(s, 24), "9.guestargs,9.127.0.0.1;");
    int g = guacd.accept();
    ASSERT_GE(g, 0);
    ASSERT_TRUE(send_all(s, "4.args;"));
    EXPECT_EQ(recv_n(g, 7), "4.args;");
    // The desktop's protocol is asked for as RDP.
    MAVO::Util::Map w;
    w.parse(node->requests("wait_for_protocol_availability").at(0), '0');
    EXPECT_EQ(w["protocol"], "RDP");
    close(g);
    close(s);
}

TEST_F(Broker, ViewerLeavingDuringTheLoadWaitEndsTheConnection)
{
    // A limit of 0.01 is always exceeded.
    ASSERT_TRUE(node->start({"MAVO_MAX_LAUNCH_LOAD=1"}));
    int s = connect_v2(v2_lines("VNC", desktops.ticket("win7")));
    ASSERT_TRUE(node->broker_log_has("load average too high, waiting to start"));
    close(s);
    EXPECT_TRUE(node->broker_log_has("sensed disconnect on fd"));
    EXPECT_TRUE(node->requests("launch_desktop").empty());
}

TEST_F(Broker, TwoNodesOnAVethPairCarryAStartOnlyRequest)
{
    // Node A (instance 2) in this namespace; node B (instance 3) has its broker in a network
    // namespace of its own, reached over a veth pair: A is 198.51.100.10, B 198.51.100.20, and
    // B's management address puts A in its management subnet.
    ASSERT_TRUE(node->start());
    node->cm_reply("get_referral", "pubaddr: mavo-stress-3.198.51.100.20\n");
    Node b(3, tmp / "node3");
    ASSERT_TRUE(b.start_service());
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::thread wiring([&] {
        pid_t pid = 0;
        if (read(ready[0], &pid, sizeof(pid)) != sizeof(pid))
            return;
        run_cmd({"ip", "link", "add", "pv-a", "type", "veth", "peer", "name", "pv-b", "netns", std::to_string(pid)});
        run_cmd({"ip", "addr", "add", "198.51.100.10/24", "dev", "pv-a"});
        run_cmd({"ip", "link", "set", "pv-a", "up"});
        char c = 'g';
        (void)!write(go[1], &c, 1);
    });
    bool up = b.start_broker(
        {"PELOR_MAVO_PUBADDR=198.51.100.20"}, {}, true,
        [&] {
            if (unshare(CLONE_NEWNET) < 0)
                _exit(97);
            pid_t me = getpid();
            (void)!write(ready[1], &me, sizeof(me));
            char c;
            if (read(go[0], &c, 1) != 1)
                _exit(97);
            run_cmd({"ip", "link", "set", "lo", "up"});
            run_cmd({"ip", "addr", "add", "198.51.100.20/24", "dev", "pv-b"});
            run_cmd({"ip", "link", "set", "pv-b", "up"});
        },
        "198.51.100.20");
    wiring.join();
    ASSERT_TRUE(up);

    int s = connect_v2(v2_lines("VNC", desktops.ticket("win7"), "start_only: true\n"));
    // B's completion record comes through the relay; the relay then shuts the viewer's socket
    // down, so a record of A's own may or may not follow.
    bool closed = false;
    std::string records = recv_to_close(s, closed, 60s);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(records.size() == 9 || records.size() == 18) << records.size() << "\n" << b.broker_log();
    for (size_t i = 0; i < records.size() / 9; ++i) {
        int32_t err;
        memcpy(&err, records.data() + 9 * i, 4);
        EXPECT_EQ(err, 0) << i;
    }
    close(s);
    EXPECT_EQ(b.requests("launch_desktop").size(), 1u);
    EXPECT_TRUE(node->requests("launch_desktop").empty());
    EXPECT_TRUE(b.broker_log_has("session is ready for connections"));
    EXPECT_EQ(b.broker_log().find("not a trusted peer"), std::string::npos);
    EXPECT_TRUE(b.broker_log_has("after send mavompc_start_completion_t package"));
    b.stop();
}

TEST_F(Broker, AConfiguredSubnetMakesItsPeersTrusted)
{
    add_viewer_address();
    ASSERT_TRUE(node->start({"MAVO_MPC_TRUSTED_SUBNET=198.51.100.0/24"}));
    int s = connect_v2(v2_lines("VNC", desktops.ticket("win7"), "start_only: true\n"), 49602, kViewerAddr);
    std::string rec = recv_n(s, 9);
    ASSERT_EQ(rec.size(), 9u);
    int32_t err;
    memcpy(&err, rec.data(), 4);
    EXPECT_EQ(err, 0);
    close(s);
    EXPECT_EQ(node->broker_log().find("not a trusted peer"), std::string::npos);
}

namespace {

// A node behind a link that carries nothing any more: its address is still known on the wire
// (the neighbour entry stays), and a connection to it gets no answer at all, as one to a node
// whose link was cut a moment ago.
const char* const kCutNode = "203.0.113.9";

void add_cut_network()
{
    static bool added = false;
    if (!added) {
        ASSERT_EQ(run_cmd({"ip", "link", "add", "cut-a", "type", "veth", "peer", "name", "cut-b"}), 0);
        ASSERT_EQ(run_cmd({"ip", "addr", "add", "203.0.113.1/24", "dev", "cut-a"}), 0);
        ASSERT_EQ(run_cmd({"ip", "link", "set", "cut-a", "up"}), 0);
        ASSERT_EQ(run_cmd({"ip", "link", "set", "cut-b", "up"}), 0);
        ASSERT_EQ(run_cmd({"ip", "neigh", "add", kCutNode, "lladdr", "02:00:cb:00:71:09", "dev", "cut-a", "nud",
                           "permanent"}),
                  0);
    }
    added = true;
}

}  // namespace

// A pool instance handed over on a node that does not answer: the broker gives up on it within
// the hand-out's time-out, tells the cluster master which instance it could not reach and relays
// to the one handed out instead; the user sees no error.
TEST_F(Broker, AnUnreachablePoolInstanceIsHandedBackAndAnotherTaken)
{
    add_cut_network();
    ASSERT_TRUE(node->start({"MAVO_POOL_HANDOUT_CONNECT_TIMEOUT=1"}));
    node->cm_reply("get_referral", "pubaddr: mavo-stress-3." + std::string(kCutNode) + "\ninstance: 1\n");
    node->cm_reply("get_referral@unreachable_instance=1", "pubaddr: mavo-stress-3.127.0.0.1\ninstance: 2\n");
    Listener other(49603);
    const std::string lines = v2_lines("VNC", desktops.ticket("win7"));
    const auto t0 = std::chrono::steady_clock::now();
    int s = connect_v2(lines);
    int peer = other.accept(20s);
    ASSERT_GE(peer, 0) << node->broker_log();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 10s);  // the library's own bound is 30 s
    EXPECT_EQ(recv_n(peer, v2_header(lines).size()), v2_header(lines));
    ASSERT_TRUE(send_all(peer, "from the other node"));
    EXPECT_EQ(recv_n(s, 19), "from the other node");
    close(peer);
    close(s);

    auto referrals = node->requests("get_referral");
    ASSERT_EQ(referrals.size(), 2u);
    EXPECT_EQ(referrals[0].find("unreachable_instance"), std::string::npos) << referrals[0];
    // Asked again for the pool, not for the instance it could not reach.
    EXPECT_NE(referrals[1].find("desktop: win7\n"), std::string::npos) << referrals[1];
    EXPECT_NE(referrals[1].find("unreachable_instance: 1\n"), std::string::npos) << referrals[1];
    EXPECT_TRUE(node->broker_log_has("could not reach " + std::string(kCutNode) +
                                     " for tina:win7/1, asking for another pool instance"));
    EXPECT_TRUE(node->broker_log_has("tina:win7/2 referred to 127.0.0.1, instance assignment"));
}

// A start tool's request whose hand-outs all go to nodes that do not answer ends after three
// with the connection error; a referral that is no pool hand-out is not asked for again.
TEST_F(Broker, UnreachableNodesEndWithTheConnectError)
{
    add_cut_network();
    ASSERT_TRUE(node->start({"MAVO_POOL_HANDOUT_CONNECT_TIMEOUT=1", "PELOR_TCP_CONNECT_TIMEOUT_MS=1000"}));
    const std::string cut = "pubaddr: mavo-stress-3." + std::string(kCutNode) + "\n";
    struct Case {
        const char* name;
        std::string reply;
        size_t referrals;
    } cases[] = {
        {"pool hand-outs", cut + "instance: 1\n", 3},
        {"a personal desktop", cut, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node->clear_requests();
        node->cm_reply("get_referral", c.reply);
        const auto t0 = std::chrono::steady_clock::now();
        int s = connect_v2(v2_lines("VNC", desktops.ticket("win7"), "start_only: true\n"));
        bool closed = false;
        std::string rec = recv_to_close(s, closed, 30s);
        close(s);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
        ASSERT_GE(rec.size(), 9u) << node->broker_log();
        int32_t err;
        memcpy(&err, rec.data(), 4);
        EXPECT_EQ(err, -PELOR_ERR_MPC_CONNECT);
        EXPECT_EQ(node->requests("get_referral").size(), c.referrals);
    }
    EXPECT_TRUE(node->broker_log_has("for tina:win7/1, giving up after 3 pool instances"));
}
