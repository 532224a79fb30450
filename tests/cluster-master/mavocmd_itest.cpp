// The real mavocmd as root in the sandbox beside the stand-in node service: role periods,
// listeners, the command socket, connection ids and timeouts, exit statuses and the text
// command protocol over real unix-socket clients.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cm_test_util.h"
#include "test_node.h"
#include "mavo/file.h"

using namespace cm_test;

namespace {

// These tests run mavocmd as a child process next to a fake node service and judge it from
// outside, by its log, its ports, its unix socket and its exit status. The fixture's start()
// brings both processes up to the point where mavocmd waits for the cluster-master role,
// take_role() grants it, and resetting the role link withdraws it. Instance 3 fixes the port,
// socket and log path that every test shares, so leftovers from one test could reach the next.
// Most steps wait for a log line before going on, because the processes run concurrently. The
// MavocmdExit tests skip the fixture and start their own children.
constexpr int instance = 3;
const int port = MAVO::get_mavocmd_port(instance);
const std::string sock = MAVO::get_mavocmd_socket(instance);

// A veth end in the test's own network namespace carries the management address.
void add_public_address(const std::string& addr)
{
    // Deleting one end of a veth pair removes its peer too, so mgmt1 goes with mgmt0 and both
    // names are free for the add below. The result is not checked because the first test has
    // nothing to delete.
    ip({"link", "del", "mgmt0"});  // left by an earlier test of this process
    ASSERT_TRUE(ip({"link", "add", "mgmt0", "type", "veth", "peer", "name", "mgmt1"}));
    ASSERT_TRUE(ip({"addr", "add", addr + "/24", "dev", "mgmt0"}));
    ASSERT_TRUE(ip({"link", "set", "mgmt0", "up"}));
    ASSERT_TRUE(ip({"link", "set", "mgmt1", "up"}));
}

// A test calls start() first and take_role() second. Between the two calls mavocmd runs without
// the role, which is the state several tests examine before they grant it.
class Mavocmd : public ::testing::Test {
protected:
    // The settings text goes straight in front of the PELOR_MAVO_PUBADDR line, so a non-empty
    // value must end in a newline, as "MAVO_CM_THREAD_POOL_SIZE=1\n" does. Otherwise the two
    // settings would run together.
    void start(const std::string& pubaddr = "127.0.0.1", const std::string& settings = "",
               const std::vector<std::string>& svc_args = {})
    {
        // The test's nodes register from 127.x sources.
        prepare_node(settings + "PELOR_MAVO_PUBADDR=" + pubaddr + "\nMAVOCMD_ADMITTED_NODES=127.0.0.0/8\n");
        std::vector<std::string> args;
        // The log checks count occurrences, so lines from an earlier test would satisfy a wait too
        // soon or spoil an exact count.
        unlink(MAVO::get_mavocmd_log(instance).c_str());
        svc = start_fake_svc(instance, svc_args);
        args.push_back("-test");
        args.push_back(std::to_string(instance));
        cm = start_mavocmd(args);
        ASSERT_TRUE(log_has(instance, "Checking if CM is enabled on this server (will block if not)"))
            << pelor_test::try_read_file("/var/log/mavo/mavocmd.err").value_or("");
    }
    // The times argument is the number of role periods expected in the log so far. A second grant
    // passes 2, since the lines of the first period are still there and would match at once.
    void take_role(int times = 1)
    {
        role = grant_role(instance);
        ASSERT_TRUE(log_has(instance, "we are now the CM", times));
        // Logged once both servers listen.
        ASSERT_TRUE(log_has(instance, "timer thread: ", times)) << cm_log(instance);
        ASSERT_TRUE(tcp_listening("127.0.0.1", port));
    }

    // Members are destroyed in reverse order: the role link goes first, then mavocmd, then the
    // node service it talks to.
    Child svc, cm;
    // Holding this link keeps the role granted. Tests call reset() on it to withdraw the role
    // while both processes go on running.
    std::unique_ptr<Svc_link> role;
};

// Walks through waiting, holding the role, losing it and holding it again in one process, so that
// anything left over from the first period would show in the second.
TEST_F(Mavocmd, RolePeriodsBuildAndTearDownListenersAndSocket)
{
    add_public_address("10.77.0.2");
    start("10.77.0.2");
    std::string status_file = pelor_test::service_home() + "/.mavo/sessions.status";
    pelor_test::write_file(status_file, "left by the active cluster master\n");
    // The test runs as root, so the directory is handed to the service account, the same account
    // that is expected to own the socket further down.
    ASSERT_EQ(0, chown((pelor_test::service_home() + "/.mavo").c_str(), pelor_test::service_uid(),
                       pelor_test::service_gid()));

    // Waiting: nothing listens, and the other host's session-status file stays.
    EXPECT_FALSE(tcp_listening("127.0.0.1", port));
    EXPECT_NE(0, access(sock.c_str(), F_OK));
    EXPECT_EQ(0, access(status_file.c_str(), F_OK));

    take_role();
    EXPECT_TRUE(tcp_listening("10.77.0.2", port));
    struct stat st {};
    ASSERT_EQ(0, stat(sock.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 07777 drops the file-type bits. What remains, 01770, is the sticky bit plus full
    // access for owner and group and none for others.
    EXPECT_EQ(01770u, st.st_mode & 07777);
    EXPECT_EQ(pelor_test::service_uid(), st.st_uid);
    EXPECT_NE(0, access(status_file.c_str(), F_OK)) << "the role holder removes the session-status file";
    {
        // The inner scope closes this client before the role is withdrawn, so the teardown below
        // is not measured with a command connection still open.
        Cmd_client c(sock);
        EXPECT_NE(std::string::npos, c.ask("hello").find("servers: 0 (0 online)"));
    }

    // Withdrawal: listeners gone within 2 s, waiting again.
    role.reset();
    ASSERT_TRUE(log_has(instance, "cm has been disabled"));
    EXPECT_TRUE(pelor_test::wait_until(
        [] { return !tcp_listening("127.0.0.1", port) && !tcp_listening("10.77.0.2", port); }, 2s));
    // The second waiting line shows that mavocmd has gone back to asking for the role. Only then
    // is the socket's absence checked.
    ASSERT_TRUE(log_has(instance, "Checking if CM is enabled on this server (will block if not)", 2));
    EXPECT_NE(0, access(sock.c_str(), F_OK));

    // A new grant: a new, empty cluster master whose first command connection is 2001 again.
    take_role(2);
    Cmd_client c(sock);
    EXPECT_EQ("0\n", c.ask("verbose"));
    // One registration of 2001 belongs to the client of the first period and one to the client
    // just opened. A counter that ran on across periods would give 2002 here and leave the count
    // at 1.
    EXPECT_EQ(2, count_of(cm_log(instance), "registered id 2001"));
    EXPECT_TRUE(cm.running());
}

// With pools of one thread, a single worker has to carry a whole role period, from the grant
// through a command to the teardown.
TEST_F(Mavocmd, OneWorkerThreadPerPool)
{
    start("127.0.0.1", "MAVO_CM_THREAD_POOL_SIZE=1\n");
    EXPECT_TRUE(log_has(instance, ", 1 unix socket worker thread(s), TCP-CONNECT:localhost:48503, 1 tcp worker thread(s)"));
    take_role();
    {
        Cmd_client c(sock);
        EXPECT_EQ("0\n", c.ask("verbose"));
    }
    role.reset();
    // The log is read only after mavocmd is waiting again, so the counts below cover the complete
    // role period. Reading it earlier could miss a worker line.
    ASSERT_TRUE(log_has(instance, "Checking if CM is enabled on this server (will block if not)", 2));
    std::string log = cm_log(instance);
    EXPECT_EQ(1, count_of(log, "tcp worker thread:    "));
    EXPECT_EQ(1, count_of(log, "unix socket worker thread:    "));
    EXPECT_TRUE(cm.running());
}

TEST_F(Mavocmd, LoopbackManagementAddressListensOnLoopbackOnly)
{
    start("127.0.0.9");
    EXPECT_TRUE(log_has(instance, "will listen on loopback only"));
    take_role();  // the loopback listener answers
    EXPECT_FALSE(tcp_listening("127.0.0.9", port));
}

TEST_F(Mavocmd, RefusedRoleQueryStartsNoRolePeriod)
{
    start();
    // Refuse the role query once it is parked at the node service.
    Svc_link hook(instance);
    // The query may not have reached the node service yet, so the request is repeated every 20 ms
    // until the answer "refused: 1" says that one waiting query was turned down.
    ASSERT_TRUE(pelor_test::wait_until(
        [&] { return hook.request("mavo_cmd: fake_refuse_cm\n").value_or("").find("refused: 1") != std::string::npos; },
        10s, 20ms));
    ASSERT_TRUE(log_has(instance, "cluster-master role request answered -97"));
    // It asks again after its back-off, still without a role period in between.
    ASSERT_TRUE(log_has(instance, "Checking if CM is enabled on this server (will block if not)", 2));
    std::string log = cm_log(instance);
    EXPECT_EQ(std::string::npos, log.find("we are now the CM"));
    EXPECT_FALSE(tcp_listening("127.0.0.1", port));
    EXPECT_NE(0, access(sock.c_str(), F_OK));
}

// Unix-socket clients are numbered from 2001 and TCP links from 3001, and both TCP listeners draw
// on the same sequence. Each connection waits for its registration line before the next one opens,
// which makes the ids predictable.
TEST_F(Mavocmd, ConnectionIdsAndFirstDataTimeout)
{
    add_public_address("10.77.0.2");
    start("10.77.0.2");
    take_role();
    // A node that talks first keeps its link (what it sends is dropped for now); the ones
    // after it send nothing.
    int talking = tcp_connect("127.0.0.1", port);
    ASSERT_GE(talking, 0);
    // A single byte is enough to count as first data. It need not be a complete message.
    ASSERT_EQ(1, write(talking, "x", 1));
    ASSERT_TRUE(log_has(instance, "registered id 3001"));
    Cmd_client cmd(sock);
    ASSERT_TRUE(cmd.ok());
    ASSERT_TRUE(log_has(instance, "registered id 2001"));
    int pub = tcp_connect("10.77.0.2", port);
    ASSERT_GE(pub, 0);
    ASSERT_TRUE(log_has(instance, "registered id 3002"));
    int loopback = tcp_connect("127.0.0.1", port);
    ASSERT_GE(loopback, 0);
    ASSERT_TRUE(log_has(instance, "registered id 3003"));

    // The silent ones are closed after about 5 seconds; the talking one, older, stays.
    auto t0 = std::chrono::steady_clock::now();
    // The clock starts after the last silent link has registered, so that link needs nearly its
    // full 5 seconds. The 4 s lower bound allows for the short delay before the clock started, and
    // 15 s is only a ceiling for a slow machine.
    EXPECT_TRUE(closed_by_peer(cmd.fd(), 15s));
    EXPECT_TRUE(closed_by_peer(pub, 15s));
    EXPECT_TRUE(closed_by_peer(loopback, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);
    char c;
    // On an open link with nothing to read, a non-blocking recv returns -1 with EAGAIN. A link
    // closed by the peer would return 0 instead.
    EXPECT_EQ(-1, recv(talking, &c, 1, MSG_DONTWAIT));
    EXPECT_EQ(EAGAIN, errno) << "the talking link was closed";
    std::string log = cm_log(instance);
    // The three are the command client, the public link and the second loopback link. A fourth
    // would mean that the talking link had been timed out too.
    EXPECT_EQ(3, count_of(log, "timed out"));
    EXPECT_NE(std::string::npos, log.find("[2001:"));
    EXPECT_NE(std::string::npos, log.find("[3002:"));
    EXPECT_NE(std::string::npos, log.find(" Tcp 10.77.0.2] timed out"));
    close(talking);
    close(loopback);
    close(pub);
}

// Every answer ends with the byte 0x03, which is how a client knows it is complete, even when
// there is no text. raw() keeps that byte and ask() returns the text without it.
TEST_F(Mavocmd, TextCommandProtocol)
{
    start();
    take_role();
    Cmd_client c(sock);
    ASSERT_TRUE(c.ok()) << cm_log(instance);
    // "s" resolves to show although server and servers also begin with s. A blank line gets an
    // empty answer, and the trailing "\r\n" after verbose is ignored.
    struct Case {
        const char* command;
        const char* answer;  // with the final 0x03
    } cases[] = {
        {"s x", "usage: show\n\x03"},
        {"server", "usage: server <server-id>\n\x03"},
        {"servers x", "usage: servers\n\x03"},
        {"  \n", "\x03"},
        {"hello \"world", "syntax error: unterminated quoted string\n\x03"},
        {"bogus 1 2", "unknown command \"bogus\".use \"help\" for list of available commands\n\x03"},
        {"verbose\r\n", "0\n\x03"},
        {"branch-update 0", "\x03"},
    };
    // All cases share one connection, so each also shows that the usage or syntax error before it
    // left the connection usable.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        auto a = c.raw(k.command);
        ASSERT_TRUE(a);
        EXPECT_EQ(k.answer, *a);
    }
    std::string help = c.ask("help");
    EXPECT_EQ(0u, help.find("available commands:\n  hello\n  show\n  verbose\n  server\n  servers\n"));
    // The heading takes one of the 56 lines, which leaves 55 for the commands. Adding or removing
    // a command changes this number.
    EXPECT_EQ(56, count_of(help, "\n"));
    EXPECT_NE(std::string::npos, help.find("\n  clone_online_server\n"));

    std::string hello = c.ask("hello");
    EXPECT_EQ(0u, hello.find("\n  MAVO Cluster Master rev V1.0-"));
    EXPECT_NE(std::string::npos, hello.find("\n  servers: 0 (0 online)  sessions: 0  reservations: 0  users: 0\n"));
    // This depends on the table above, where the first bare verbose on this connection answered 0.
    // Asked again, it reports that the mode is on.
    EXPECT_EQ("verbose mode is on\n", c.ask("verbose"));
}

// The suspension belongs to the connection that asked for it. The client never sends
// "branch-update 0"; leaving the inner scope closes its socket, and that alone allows new sessions
// again.
TEST_F(Mavocmd, SuspendingConnectionClosingLiftsTheSuspension)
{
    start();
    take_role();
    {
        Cmd_client branch(sock);
        EXPECT_EQ("\x03", branch.raw("branch-update 1").value_or("none"));
        ASSERT_TRUE(log_has(instance, "disabling launching of new sessions"));
    }
    EXPECT_TRUE(log_has(instance, "enabling launching of new sessions (suspending connection gone)"));
}

// Exit statuses and option prefixes.
TEST_F(Mavocmd, NodeLinksRegisterReportAndGoWithTheRole)
{
    start();
    take_role();
    // The status file checked below is written into this directory, so it has to exist and belong
    // to the service account. If it already exists, mkdir simply fails and nothing changes.
    mkdir((pelor_test::service_home() + "/.mavo").c_str(), 0755);
    chown((pelor_test::service_home() + "/.mavo").c_str(), pelor_test::service_uid(), pelor_test::service_gid());
    Test_node a("127.0.0.5", "127.0.0.1", port), b("127.0.0.6", "127.0.0.1", port);
    ASSERT_TRUE(a.send(Test_node::new_server("127.0.0.5", "ua")));
    // The cluster master asks a newly registered node for its desktops, so receiving this request
    // proves that the registration was processed.
    ASSERT_TRUE(a.recv_cmd("send_desktop_status"));
    // The second node registers as offline, which is why hello later counts 2 servers but only 1
    // online.
    ASSERT_TRUE(b.send(Test_node::new_server("127.0.0.6", "ub", "is_online: false\n")));
    ASSERT_TRUE(b.recv_cmd("send_desktop_status"));
    ASSERT_TRUE(a.send("mavo_cmd: desktop_status\n__SPLIT__0\nusername: alice\ndesktop: d1\nflags: 2\n"));
    ASSERT_TRUE(log_has(instance, "will save status of all sessions"));
    Cmd_client c(sock);
    EXPECT_NE(std::string::npos, c.ask("hello").find("\n  servers: 2 (1 online)  sessions: 1  reservations: 0"));
    // Written off the main thread: it lands soon after the line.
    const std::string listed = "127.0.0.5|0|d1|0|2|alice||||0|0|0|0|0|0|0|0|0|0|0||||0|0|0|0|0|0|0|||||||\n";
    // The whole content is compared, so a file that is still missing or only partly written just
    // leads to another try.
    EXPECT_TRUE(pelor_test::wait_until([&] {
        return pelor_test::try_read_file(pelor_test::service_home() + "/.mavo/sessions.status").value_or("") == listed;
    })) << pelor_test::try_read_file(pelor_test::service_home() + "/.mavo/sessions.status").value_or("");
    // A link that closes takes its node along.
    b.close();
    ASSERT_TRUE(log_has(instance, "disconnecting 1#127.0.0.6 conn id 3003")) << cm_log(instance);
    // The session count stays at 1 because alice's desktop runs on the node that is still linked.
    EXPECT_NE(std::string::npos, c.ask("hello").find("\n  servers: 1 (1 online)  sessions: 1"));
    // Losing the role closes the other links.
    role.reset();
    EXPECT_TRUE(a.closed());
    ASSERT_TRUE(log_has(instance, "disconnecting 0#127.0.0.5"));
}

// Here the fake service also links to the cluster master like a node and records what it receives.
// The test reads those files, since it has no hold on that link itself.
TEST_F(Mavocmd, LocalNodeServiceRegistersAndTakesTheEvents)
{
    const std::string rec = "/var/lib/mavo/svc-record";
    mkdir(rec.c_str(), 0755);
    start("127.0.0.1", "", {"-cm", "127.0.0.1:" + std::to_string(port), "-record", rec});
    take_role();
    // The stand-in's link is down until the role is taken, then comes up within its retry.
    ASSERT_TRUE(log_has(instance, "(local service)")) << cm_log(instance) << pelor_test::try_read_file("/var/log/mavo/fake-svc.log").value_or("");
    Test_node n("127.0.0.5", "127.0.0.1", port);
    ASSERT_TRUE(n.send(Test_node::new_server("127.0.0.5", "u5")));
    ASSERT_TRUE(n.recv_cmd("send_desktop_status"));
    // A message counts when its file name contains "-cm-" plus the command and its text contains
    // the given part. The directory is read afresh on each call because files keep arriving while
    // the test polls.
    auto recorded = [&](const std::string& cmd, const std::string& part) {
        bool found = false;
        for (const auto& e : std::filesystem::directory_iterator(rec)) {
            std::string name = e.path().filename();
            found = found || (name.find("-cm-" + cmd) != std::string::npos &&
                              pelor_test::try_read_file(e.path()).value_or("").find(part) != std::string::npos);
        }
        return found;
    };
    EXPECT_TRUE(pelor_test::wait_until([&] { return recorded("send_desktop_status", "mavo_cmd: send_desktop_status"); }));
    EXPECT_TRUE(pelor_test::wait_until([&] { return recorded("queue_event", "event: Server Online|"); }));
    EXPECT_TRUE(pelor_test::wait_until([&] { return recorded("queue_event", "host_uuid=u5|"); }));
}

// Each case starts its own pair of processes. A signal is sent only once mavocmd waits for the
// role, while the cases with signal 0 must end by themselves with status 20.
TEST(MavocmdExit, StatusesAndMessages)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> prefix;
        int signal;          // sent once the role wait has begun; 0: none
        int status;
        const char* output;  // expected in standard output or error; PID stands for the pid
    } cases[] = {
        {"sigterm", {"-test", "3"}, {}, SIGTERM, 0, "..... W \033[40;33;01mpid PID caught signal Terminated (15), terminating\033[m\n"},
        {"sigint", {"-test", "3"}, {}, SIGINT, 85, "pid PID caught signal Interrupt (2), terminating"},
        {"prefixed options", {"-nod", "-d", "-t", "3"}, {}, SIGTERM, 0, ""},
        {"unknown option", {"-x"}, {}, 0, 20, "unrecognized argument '-x'"},
        {"bare -test", {"-test"}, {}, 0, 20, "missing argument to -test"},
        {"not root", {"-test", "3"}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, 0, 20,
         "must run as root"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        prepare_node("PELOR_MAVO_PUBADDR=127.0.0.1\n");
        unlink(MAVO::get_mavocmd_log(instance).c_str());
        Child svc = start_fake_svc(instance);
        Child cm = start_mavocmd(k.args, k.prefix);
        pid_t pid = cm.pid();
        if (k.signal) {
            ASSERT_TRUE(log_has(instance, "Checking if CM is enabled on this server (will block if not)"));
            kill(cm.pid(), k.signal);
        }
        auto status = cm.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(k.status, *status);
        // Standard error follows the log into its file once the log has started.
        std::string out = pelor_test::try_read_file("/var/log/mavo/mavocmd.out").value_or("") +
                          pelor_test::try_read_file("/var/log/mavo/mavocmd.err").value_or("") + cm_log(instance);
        std::string expected = k.output;
        // Only the first upper-case PID is replaced, so the lower-case word before it survives.
        // For process 4242, "pid PID caught" becomes "pid 4242 caught".
        if (size_t at = expected.find("PID"); at != std::string::npos)
            expected.replace(at, 3, std::to_string(pid));
        EXPECT_NE(std::string::npos, out.find(expected)) << out;
        if (k.signal == SIGTERM) {
            EXPECT_EQ(0, access(MAVO::pid_file_path("mavocmd", instance).c_str(), F_OK)) << "the pid file stays";
        }
        // The file outlives the process, so it is removed before the next case starts the same
        // instance. The start-up failures may have left none, and then this does nothing.
        unlink(MAVO::pid_file_path("mavocmd", instance).c_str());
    }
}

// Both processes are given instance 3. The later one must give way with status 9 and name the pid
// of the first, which has to go on running undisturbed.
TEST(MavocmdExit, SecondInstanceEndsWithNine)
{
    prepare_node("PELOR_MAVO_PUBADDR=127.0.0.1\n");
    Child svc = start_fake_svc(instance);
    Child first = start_mavocmd({"-test", "3"});
    ASSERT_TRUE(log_has(instance, "Checking if CM is enabled on this server (will block if not)"));
    Child second = start_mavocmd({"-test", "3"});
    auto status = second.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(9, *status);
    EXPECT_TRUE(log_has(instance, "Another instance of mavocmd is running with pid " + std::to_string(first.pid())));
    EXPECT_TRUE(first.running());
}

}  // namespace
