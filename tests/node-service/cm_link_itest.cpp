// The node's cluster-master link for real: pelorprod in the sandbox, the stand-in cluster master
// fake-cm in a second network namespace behind a veth pair, the test playing the cluster
// master's operations (files dropped for fake-cm) and the local daemons (library client, raw
// frames).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <dirent.h>
#include <future>
#include <iostream>
#include <filesystem>

#include "mavo/err.h"
#include "svc_itest_util.h"

using namespace svc_itest;
using namespace std::chrono_literals;

namespace {

const char* const cm_ip = "10.1.2.1";
const char* const node_ip = "10.1.2.3";  // PELOR_MAVO_PUBADDR of write_node_settings

int run(const std::vector<std::string>& args)
{
    int st = pelor_test::run_in_child([&] {
        std::vector<char*> v;
        for (auto& a : args)
            v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(v[0], v.data());
        return 79;
    });
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// fake-cm as a child process in its own network namespace, reachable at 10.1.2.1 over a veth
// pair whose other end holds the node's address.
class Cm_peer {
public:
    Cm_peer(int instance, const std::vector<std::string>& options)
    {
        mkdir(m_dir.path().c_str(), 0755);
        mkdir((m_dir / "rec").c_str(), 0755);
        mkdir((m_dir / "ops").c_str(), 0755);
        int up[2], go[2];
        if (pipe(up) != 0 || pipe(go) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(up[0]);
            close(go[1]);
            if (unshare(CLONE_NEWNET) != 0)
                _exit(3);
            char c = 'u';
            if (write(up[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
                _exit(4);
            if (run({"/bin/ip", "link", "set", "lo", "up"}) != 0 ||
                run({"/bin/ip", "addr", "add", std::string(cm_ip) + "/24", "dev", "cmv1"}) != 0 ||
                run({"/bin/ip", "link", "set", "cmv1", "up"}) != 0)
                _exit(5);
            std::vector<std::string> args = {std::string(PELOR_TEST_FAKES_BIN) + "/fake-cm",
                                             "-test",   std::to_string(instance),
                                             "-addr",   cm_ip,
                                             "-record", m_dir / "rec",
                                             "-ops",    m_dir / "ops",
                                             "-log",    m_dir / "cm.log",
                                             "-pidfile", m_dir / "pid"};
            args.insert(args.end(), options.begin(), options.end());
            std::vector<char*> v;
            for (auto& a : args)
                v.push_back(const_cast<char*>(a.c_str()));
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(79);
        }
        close(up[1]);
        close(go[0]);
        char c;
        bool ok = read(up[0], &c, 1) == 1 &&
                  run({"/bin/ip", "link", "add", "cmv0", "type", "veth", "peer", "name", "cmv1", "netns",
                       std::to_string(m_pid)}) == 0 &&
                  run({"/bin/ip", "addr", "add", std::string(node_ip) + "/24", "dev", "cmv0"}) == 0 &&
                  run({"/bin/ip", "link", "set", "cmv0", "up"}) == 0;
        if (write(go[1], &c, 1) != 1)
            ok = false;
        close(up[0]);
        close(go[1]);
        // Until its pid file is there or it has ended: an instrumented program started beside a
        // whole suite may take many seconds to get there, and one that failed says so at once.
        auto ended = [&] {
            if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                m_pid = -1;
            return m_pid < 0;
        };
        m_ready = ok && pelor_test::wait_until([&] { return pelor_test::try_read_file(m_dir / "pid").has_value() || ended(); },
                                               120s) &&
                  m_pid > 0;
    }
    ~Cm_peer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int st;
            waitpid(m_pid, &st, 0);
        }
        run({"/bin/ip", "link", "del", "cmv0"});
    }
    bool ready() const { return m_ready; }

    // Recorded frames whose file name holds `what` ("-node-new_server"), oldest first.
    std::vector<std::string> frames(const std::string& what) const
    {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(m_dir / "rec"))
            if (e.path().filename().string().find(what) != std::string::npos && e.path().filename().string()[0] != '.')
                names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        std::vector<std::string> out;
        for (auto& n : names)
            out.push_back(pelor_test::read_file(n));
        return out;
    }
    bool wait_frames(const std::string& what, size_t n, std::chrono::milliseconds timeout = 45s) const
    {
        return pelor_test::wait_until([&] { return frames(what).size() >= n; }, timeout, 100ms);
    }
    // An operation of the cluster master, sent once a node is registered.
    void send_op(const std::string& name, const std::string& text)
    {
        pelor_test::write_file(m_dir / ("ops/." + name), text);
        std::filesystem::rename(m_dir / ("ops/." + name), m_dir / ("ops/" + name));
    }
    bool op_sent(const std::string& name) const
    {
        return pelor_test::wait_until([&] { return !std::filesystem::exists(m_dir / ("ops/" + name)); }, 20s, 50ms);
    }
    std::string log() const { return pelor_test::try_read_file(m_dir / "cm.log").value_or(""); }

private:
    pelor_test::Temp_dir m_dir{"fake-cm"};
    pid_t m_pid = -1;
    bool m_ready = false;
};

std::vector<std::string> keys_of(const std::string& text)
{
    std::vector<std::string> keys;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        keys.push_back(line.substr(0, line.find(':')));
    return keys;
}

class Cm_link : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_node_settings(m_settings);
        install_fakes();
        reset_fakes();
        pelor_test::write_file(pelor_test::service_home() + "/.mavo-local/dbaddress",
                               std::string("PELOR_MAVO_CMADDR=\"") + cm_ip + "\"\nUUID=\"c-1\"\n");
        pelor_test::write_file("/var/lib/mavo/storage_info", "nfs|ok|share1\n# comment\nlocal|ok|disk0\n");
    }
    void TearDown() override
    {
        if (HasFailure())
            for (int i : {0, 5}) {
                std::string log = read_log(i);
                if (!log.empty())
                    std::cerr << "---- service log of instance " << i << " ----\n"
                              << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
            }
        for (auto& e : std::filesystem::directory_iterator("/var/log/mavo"))
            if (e.path().filename().string().rfind("sysevents", 0) == 0 || e.path().filename().string().rfind("syslogs", 0) == 0)
                std::filesystem::remove(e.path());
    }
    std::string m_settings = "PELOR_DBG_NO_KVM_CHECK=1\nMAVOCMD_SERVER_TIMEOUT=20\n";
};

}  // namespace

// Registration, the answer to "send_desktop_status", the heartbeat and the on-line state that
// the next registration carries.
TEST_F(Cm_link, RegistersReportsAndCarriesTheOnlineStateIntoTheNextRegistration)
{
    Cm_peer cm(5, {"-ask-desktop-status"});
    ASSERT_TRUE(cm.ready());
    Service svc(5, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());

    ASSERT_TRUE(cm.wait_frames("-node-new_server", 1));
    std::string hello = cm.frames("-node-new_server")[0];
    EXPECT_EQ(keys_of(hello), (std::vector<std::string>{"mavo_cmd", "role", "pubaddr", "user_addr", "uuid", "version",
                                                       "dbg.product_build", "max_sessions", "iter", "storage_info",
                                                       "cpu_model_name", "arch_type", "is_online", "hostname"}));
    MAVO::Util::Map m;
    m.parse(hello);
    EXPECT_EQ(m["role"], "vdi");
    EXPECT_EQ(m["pubaddr"], std::string("mavo-stress-5.") + node_ip);
    EXPECT_EQ(m["uuid"], MAVO::host_uuid(5));
    EXPECT_EQ(m["version"], "6");
    EXPECT_EQ(m["dbg.product_build"], "9.tq6");
    EXPECT_EQ(m["storage_info"], "nfs|ok|share1#local|ok|disk0");
    EXPECT_EQ(m["is_online"], "true");
    EXPECT_EQ(m["hostname"], "pelor-test");
    EXPECT_TRUE(log_has(5, "sent new_server: v.6 mavo-stress-5.10.1.2.3 running 0 of "));

    // No desktop runs: the all-desktops form is its two lines alone.
    ASSERT_TRUE(cm.wait_frames("-node-desktop_status", 1));
    EXPECT_EQ(cm.frames("-node-desktop_status")[0], "mavo_cmd: desktop_status\nis_full: true\n");

    // The heartbeat goes at once on a new link, then every 10 s (half the server time-out) while idle.
    ASSERT_TRUE(cm.wait_frames("-node-server_update", 2, 40s));
    std::string update = cm.frames("-node-server_update")[0];
    std::vector<std::string> keys = keys_of(update);
    ASSERT_GE(keys.size(), 29u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              (std::vector<std::string>{"mavo_cmd", "max_sessions", "resource_tags", "loadavg"}));
    EXPECT_EQ(keys[28], "net_write_average");

    // A master that registered the node without its storages asks for them: read afresh, sent.
    pelor_test::write_file("/var/lib/mavo/storage_info", "nfs|ok|share2\n");
    cm.send_op("a-storage", "mavo_cmd: send_storage_info\n");
    ASSERT_TRUE(cm.op_sent("a-storage"));
    ASSERT_TRUE(cm.wait_frames("-node-storage_info_update", 1));
    EXPECT_EQ(cm.frames("-node-storage_info_update").back(), "mavo_cmd: storage_info_update\nstorage_info: nfs|ok|share2\n");

    // Off-line from the cluster master, then the link is lost: the next registration says nothing
    // of being on-line, and carries the storage file's reading of then, not the one last read.
    pelor_test::write_file("/var/lib/mavo/storage_info", "nfs|ok|share3\n");
    cm.send_op("a-state", "mavo_cmd: set_server_state\nonline: false\n");
    ASSERT_TRUE(cm.op_sent("a-state"));
    ASSERT_TRUE(log_has(5, "server is now off-line"));
    cm.send_op("b.drop", "");
    ASSERT_TRUE(cm.wait_frames("-node-new_server", 2, 45s));
    MAVO::Util::Map again;
    again.parse(cm.frames("-node-new_server")[1]);
    EXPECT_EQ(again["mavo_cmd"], "new_server");
    EXPECT_EQ(again.str().find("is_online"), std::string::npos);
    EXPECT_EQ(again["iter"], "1");
    EXPECT_EQ(again["storage_info"], "nfs|ok|share3");

    // A new sample of the storage file goes to the master unasked, within a pass or two, not
    // at the 120-s report.
    const std::string share4 = "mavo_cmd: storage_info_update\nstorage_info: nfs|ok|share4\n";
    pelor_test::write_file("/var/lib/mavo/storage_info", "nfs|ok|share4\n");
    EXPECT_TRUE(pelor_test::wait_until(
        [&] {
            const std::vector<std::string> sent = cm.frames("-node-storage_info_update");
            return std::find(sent.begin(), sent.end(), share4) != sent.end();
        },
        25s));
}

// A new link reports the node's desktops before its gold images: the master watches and places
// on a node from its first desktop status, and the gold walk (the whole gold tree read off the
// volume) holds the loop, its answer to the master's own ask with it. A master that does not ask
// gets the status all the same.
TEST_F(Cm_link, NewLinkReportsTheDesktopsBeforeTheGoldImages)
{
    Cm_peer cm(8, {});
    ASSERT_TRUE(cm.ready());
    Service svc(8, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    auto is_gold = [](const std::string& f) { return f.find("url: /mc/mavo/updateImageVersions\n") != std::string::npos; };
    ASSERT_TRUE(pelor_test::wait_until([&] {
        auto all = cm.frames("-node-mc_request");
        return std::any_of(all.begin(), all.end(), is_gold);
    }, 45s, 100ms));
    // Every frame of the node in the order it went: the registration, the full status, the gold.
    std::vector<std::string> order;
    for (auto& f : cm.frames("-node-")) {
        if (f.rfind("mavo_cmd: new_server\n", 0) == 0)
            order.push_back("new_server");
        else if (f == "mavo_cmd: desktop_status\nis_full: true\n")
            order.push_back("full status");
        else if (is_gold(f))
            order.push_back("gold");
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + std::min<size_t>(order.size(), 3)),
              (std::vector<std::string>{"new_server", "full status", "gold"}));
}

// Requests that wait for the cluster master when the link drops are answered -107; the link is
// made again in a later period, and a restarted worker skips its first period.
TEST_F(Cm_link, LinkLossAnswersWaitingRequestsAndReconnects)
{
    Cm_peer cm(6, {"-hold", "mc_request"});
    ASSERT_TRUE(cm.ready());
    Service svc(6, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    ASSERT_TRUE(cm.wait_frames("-node-new_server", 1));

    const std::string request = "mavo_route: cm\nmavo_cmd: mc_request\nrsvp: true\nsequential: true\nurl: /q";
    // The node's own gold-version report is an "mc_request" too: only the test's are counted.
    auto queries = [&] {
        auto all = cm.frames("-node-mc_request");
        return std::count_if(all.begin(), all.end(), [](const std::string& f) { return f.find("url: /q") != std::string::npos; });
    };
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 3; ++i) {
        replies.push_back(std::async(std::launch::async, [&, i] { return call(6, request + std::to_string(i) + "\n"); }));
        if (i == 0)
            ASSERT_TRUE(pelor_test::wait_until([&] { return queries() >= 1; }, 45s, 100ms));
        else
            ASSERT_TRUE(pelor_test::wait_until([&] { return count_of(read_log(6), "sequential mc request for ") >= i + 1; }));
    }
    EXPECT_EQ(queries(), 1);  // the other two wait their turn

    cm.send_op("x.drop", "");
    for (auto& r : replies) {
        ASSERT_EQ(r.wait_for(20s), std::future_status::ready);
        Reply got = r.get();
        EXPECT_EQ(got.rc, -PELOR_ERR_NOT_CONNECTED) << got.text;
    }
    EXPECT_TRUE(log_has(6, "nack to svc_id "));
    EXPECT_EQ(count_of(read_log(6), "nack to sfd "), 2);
    ASSERT_TRUE(cm.wait_frames("-node-new_server", 2, 45s));

    // A worker restarted by its supervisor leaves its first reconnect period out.
    pid_t worker = svc.worker_pid();
    ASSERT_GT(worker, 0);
    kill(worker, SIGKILL);
    EXPECT_TRUE(log_has(6, "postponing cm reconnect", 30s));
    EXPECT_TRUE(cm.wait_frames("-node-new_server", 3, 90s));
}

// A node without a master (no address file: the old master's monitor removed it) registers with
// the new one within seconds of the address file naming it, not at its next 30-second period;
// and the node that takes the role completes its activation as soon as its released cluster
// master's socket is there, without a question of its own.
TEST_F(Cm_link, NewMasterIsFollowedWithinSecondsOfTheAddressFile)
{
    std::string file = pelor_test::service_home() + "/.mavo-local/dbaddress";
    unlink(file.c_str());
    Cm_peer cm(9, {});
    ASSERT_TRUE(cm.ready());
    Service svc(9, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    ASSERT_TRUE(log_has(9, "Waiting for " + file));
    // The period's first attempt found no file; its next one is 30 s away.
    pelor_test::write_file(file, std::string("PELOR_MAVO_CMADDR=\"") + cm_ip + "\"\nUUID=\"c-2\"\n");
    EXPECT_TRUE(cm.wait_frames("-node-new_server", 1, 15s));
    EXPECT_TRUE(log_has(9, "reconnecting to CM named anew by the address file"));
}

TEST_F(Cm_link, NewRoleIsActivatedAsSoonAsItsClusterMasterIsReady)
{
    write_node_settings("PELOR_SERVER_ROLE=CM_VDI\n" + m_settings);
    pelor_test::write_file(pelor_test::service_home() + "/.mavo-local/dbaddress",
                           std::string("PELOR_MAVO_CMADDR=\"") + node_ip + "\"\n");
    neutralize_modprobe();
    std::string cm_socket = MAVO::get_mavocmd_socket(0);
    unlink(cm_socket.c_str());
    Service svc(0, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    Raw_client monitor(0);
    ASSERT_EQ(monitor.send("mavo_cmd: enable_cm\n"), 0);
    ASSERT_TRUE(log_has(0, "Got ENABLE_CM from sfd = "));
    EXPECT_FALSE(monitor.recv(1500)) << "no cluster master yet";
    pelor_test::write_file(cm_socket, "", 0666);
    EXPECT_TRUE(monitor.recv(10000)) << "the activation waited for a period";
    unlink(cm_socket.c_str());
}

// The handshake by which the monitor enables the cluster-master role: the waiting candidate is
// released at once, the others once the local cluster master's socket exists; the refusals;
// the withdrawal when the monitor leaves.
TEST_F(Cm_link, HandshakeEnablesAndWithdrawsTheRole)
{
    write_node_settings("PELOR_SERVER_ROLE=CM_VDI\n" + m_settings);
    pelor_test::write_file(pelor_test::service_home() + "/.mavo-local/dbaddress",
                           std::string("PELOR_MAVO_CMADDR=\"") + node_ip + "\"\n");
    neutralize_modprobe();
    Service svc(0, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    EXPECT_TRUE(log_has(0, "will not attempt to connect to ourselves, dbaddress must be stale"));

    auto error_of = [](const std::optional<std::string>& body) {
        MAVO::Util::Map m;
        m.parse(body.value_or(""));
        return m.as_int("mavo_error");
    };
    {
        Raw_client asker(0);
        ASSERT_EQ(asker.send("mavo_cmd: is_cm_enabled\nblock: false\ncm_candidate: false\n"), 0);
        auto body = asker.recv();
        ASSERT_TRUE(body);
        EXPECT_EQ(error_of(body), -PELOR_ERR_REFUSED);
        EXPECT_NE(body->find("dbg.response.comment: it is not"), std::string::npos);
    }
    Raw_client candidate(0), listener(0);
    std::optional<Raw_client> monitor;
    monitor.emplace(0);
    ASSERT_EQ(candidate.send("mavo_cmd: is_cm_enabled\nblock: true\ncm_candidate: true\n"), 0);
    ASSERT_EQ(listener.send("mavo_cmd: is_cm_enabled\nblock: true\ncm_candidate: false\n"), 0);
    ASSERT_TRUE(log_has(0, "Got IS_CM_ENABLED from cm candidate sfd="));
    ASSERT_TRUE(ping_ok(0));
    ASSERT_EQ(monitor->send("mavo_cmd: enable_cm\n"), 0);
    auto released = candidate.recv(10000);
    ASSERT_TRUE(released);
    EXPECT_EQ(error_of(released), 0);
    EXPECT_FALSE(listener.recv(300));
    {
        Raw_client second(0);
        ASSERT_EQ(second.send("mavo_cmd: enable_cm\n"), 0);
        EXPECT_EQ(error_of(second.recv()), -PELOR_ERR_REFUSED);
        EXPECT_TRUE(log_has(0, "Multiple CM monitors trying to connect"));
    }

    // The activation script runs as the service account.
    std::string home = pelor_test::service_home();
    pelor_test::write_file(home + "/.mavo/bin/mavo-cm-activated", "#!/bin/sh\nid -u > " + home + "/activated.out\n", 0755);

    // The released cluster master creates its socket; the next attempt completes the activation.
    std::string cm_socket = MAVO::get_mavocmd_socket(0);
    pelor_test::write_file(cm_socket, "", 0666);
    call(0, "mavo_cmd: get_cm_addr\n");
    auto answered = listener.recv(10000);
    ASSERT_TRUE(answered);
    EXPECT_EQ(error_of(answered), 0);
    ASSERT_TRUE(monitor->recv(10000));
    EXPECT_TRUE(pelor_test::wait_until([] { return count_events("/var/log/mavo/sysevents1.dat", "CM Active") == 1; }));
    for (auto& e : ring_events("/var/log/mavo/sysevents1.dat")) {
        if (e.rfind("CM Active|", 0) == 0) {
            EXPECT_NE(e.find("host_uuid=" + MAVO::host_uuid(0) + "|cluster_uuid="), std::string::npos) << e;
        }
    }
    EXPECT_TRUE(log_has(0, "attempting to connect to CM 10.1.2.3:48616 (we are it)"));
    EXPECT_TRUE(pelor_test::wait_until([&] {
        return pelor_test::try_read_file(home + "/activated.out").value_or("") == std::to_string(pelor_test::service_uid()) + "\n";
    })) << pelor_test::try_read_file(home + "/activated.out").value_or("<none>");

    // Enabled: questions get "it is" at once.
    Reply now = call(0, "mavo_cmd: is_cm_enabled\nblock: true\ncm_candidate: false\n");
    EXPECT_EQ(now.rc, 0);
    EXPECT_NE(now.text.find("it is"), std::string::npos);

    // The monitor leaves: standby, and a new activation that is withdrawn before it completes
    // answers its waiting listener -97.
    unlink(cm_socket.c_str());
    monitor.emplace(0);
    ASSERT_TRUE(log_has(0, "CM has been deactivated"));
    Raw_client late(0);
    ASSERT_EQ(late.send("mavo_cmd: is_cm_enabled\nblock: true\ncm_candidate: false\n"), 0);
    // A ping answered after it was sent means the question was read before the monitor's request.
    ASSERT_TRUE(ping_ok(0));
    ASSERT_EQ(monitor->send("mavo_cmd: enable_cm\n"), 0);
    ASSERT_TRUE(pelor_test::wait_until([&] { return count_of(read_log(0), "Got ENABLE_CM from sfd = ") == 2; }));
    auto early = late.recv(300);
    EXPECT_FALSE(early) << *early;
    monitor.reset();
    auto refused = late.recv(10000);
    ASSERT_TRUE(refused);
    EXPECT_EQ(error_of(refused), -PELOR_ERR_REFUSED);
    EXPECT_TRUE(pelor_test::wait_until([] { return count_events("/var/log/mavo/sysevents1.dat", "CM Standby") >= 2; }));
    EXPECT_EQ(count_events("/var/log/mavo/sysevents1.dat", "CM Active"), 1);
}

// Bad input from the node's settings: an address file without an address and a list of
// gateway masters with empty entries leave the service running and retrying.
TEST_F(Cm_link, BadAddressSettingsAreRetriedWithoutACrash)
{
    pelor_test::write_file(pelor_test::service_home() + "/.mavo-local/dbaddress", "PELOR_MAVO_CMADDR=\"\"\n");
    {
        Service svc(7, {"-nolaunch"});
        ASSERT_TRUE(svc.ready());
        Reply r = call(7, "mavo_cmd: get_cm_addr\n");
        EXPECT_EQ(r.rc, -PELOR_ERR_NOT_CONNECTED);
        EXPECT_TRUE(log_has(7, "no cm address when not connected"));
        EXPECT_TRUE(ping_ok(7));
    }
    write_node_settings("PELOR_SERVER_ROLE=Gateway\nMAVO_ISOLATED_GATEWAY=yes\nMAVO_GATEWAY_CM_LIST=\"a;;\"\n" + m_settings);
    neutralize_modprobe();
    Service gw(0, {"-nolaunch"});
    ASSERT_TRUE(gw.ready());
    Reply r = call(0, "mavo_cmd: get_cm_addr\n");
    EXPECT_EQ(r.rc, -PELOR_ERR_NOT_CONNECTED);
    EXPECT_TRUE(log_has(0, "isolated gateway attempting to connect to CM a:48616"));
    EXPECT_EQ(count_of(read_log(0), "attempting to connect to CM :"), 0);
    EXPECT_TRUE(ping_ok(0));
}
