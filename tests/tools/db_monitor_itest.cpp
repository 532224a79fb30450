// mavo-dbmond for real: two nodes, each a mount namespace of its own with its own stand-in node
// service, share the service account's home as cluster nodes share storage; the monitors run
// as detached daemons (this test process is their child subreaper, so it collects them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "tools_itest_util.h"

using namespace tools_test;

namespace {

const std::string dbmond_log = "/var/log/mavo/1/mavo-dbmond.txt";

class Db_monitor_itest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
        pelor_test::write_service_settings();
        home = pelor_test::service_home();
        for (const char* dir : {"/.mavo-local", "/logs"}) {
            mkdir((home + dir).c_str(), 0755);
            ASSERT_EQ(0, chown((home + dir).c_str(), pelor_test::service_uid(), pelor_test::service_gid()));
        }
        dbaddress = home + "/.mavo-local/dbaddress";
        // The database: a process that runs in the foreground until it is killed.
        pelor_test::write_file("/usr/lib/mavo/etc/hsqldb/mavo-hsqldb.sh",
                               "#!/bin/sh\n[ \"$1\" = startfg ] || exit 2\necho database up\nexec sleep 100000\n", 0755);
    }
    void TearDown() override
    {
        for (pid_t pid : started)
            if (pid > 0 && kill(pid, SIGKILL) == 0)
                wait_orphan(pid, 10s);
    }

    // The first number after `key` in the node's monitor log; 0 until it appears.
    static pid_t logged_pid(const Node& node, const std::string& key, const std::string& log_path = dbmond_log)
    {
        std::smatch m;
        std::string log = node.file(log_path);
        if (std::regex_search(log, m, std::regex(key + "([0-9]+)")))
            return std::stoi(m[1]);
        return 0;
    }
    static bool log_has(const Node& node, const std::string& text, std::chrono::milliseconds timeout = 30s)
    {
        return pelor_test::wait_until([&] { return node.file(dbmond_log).find(text) != std::string::npos; }, timeout);
    }

    // Starts a detached monitor; its foreground's status, and the daemon's pid in `daemon`.
    int promote(const Node& node, pid_t& daemon, const std::vector<std::string>& args = {}, const Env& env = {},
                const std::string& log_path = dbmond_log)
    {
        std::vector<std::string> argv = {tool("mavo-dbmond")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto fg = node.start(argv, env);
        int status = fg->wait().value_or(-2);
        daemon = 0;
        if (status == 0) {
            pelor_test::wait_until([&] { return (daemon = logged_pid(node, "DB monitor pid=", log_path)) > 0; });
            started.push_back(daemon);
        }
        return status;
    }

    // Waits for the watch loop: the address file's time advances twice.
    bool watching()
    {
        auto mtime = [&] {
            struct stat st {};
            ::stat(dbaddress.c_str(), &st);
            return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        };
        long long t0 = mtime();
        if (!pelor_test::wait_until([&] { return mtime() != t0; }, 60s))
            return false;
        long long t1 = mtime();
        return pelor_test::wait_until([&] { return mtime() != t1; }, 10s);
    }

    static std::string expected_lines(const Node& n)
    {
        return "PELOR_MAVO_CMADDR=\"" + n.pubaddr() + "\"\nUUID=" + n.uuid() + "\n";
    }

    std::string home, dbaddress;
    std::vector<pid_t> started;
};

}  // namespace

class Db_monitor_election : public Db_monitor_itest, public ::testing::WithParamInterface<std::string> {};

// The second node's monitor takes the role; the first steps down with 99 and takes its database
// along; a SIGTERM ends the new owner and its database, leaving the file.
TEST_P(Db_monitor_election, SecondNodeTakesOverAndFirstStepsDown)
{
    const bool symlinks = GetParam() == "symlink";
    const Env lock_type = {{"MAVO_DBMOND_LOCK_TYPE", GetParam()}};
    Node n1("node-uuid-1", "10.1.2.3"), n2("node-uuid-2", "10.1.2.4");
    auto s1 = n1.start_service();
    auto s2 = n2.start_service();

    pid_t d1 = 0, d2 = 0;
    ASSERT_EQ(0, promote(n1, d1, {}, lock_type)) << n1.file(dbmond_log);
    ASSERT_GT(d1, 0);
    EXPECT_EQ(expected_lines(n1), pelor_test::read_file(dbaddress));
    struct stat st {};
    ASSERT_EQ(0, ::stat(dbaddress.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    if (symlinks) {
        char target[512] = {};
        ASSERT_GT(readlink(dbaddress.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(dbaddress + ".node-uuid-1", std::string(target));
    }
    EXPECT_TRUE(pelor_test::wait_until([&] { return n1.file("/var/log/mavo/events.txt").find("CM Active|") != std::string::npos; }));
    ASSERT_TRUE(watching()) << n1.file(dbmond_log);
    pid_t db1 = logged_pid(n1, "database pid=");
    ASSERT_GT(db1, 0);
    EXPECT_TRUE(alive(db1));

    ASSERT_EQ(0, promote(n2, d2, {}, lock_type)) << n2.file(dbmond_log);
    EXPECT_EQ(expected_lines(n2), pelor_test::read_file(dbaddress));
    EXPECT_EQ(99, wait_orphan(d1, 30s).value_or(-2));
    EXPECT_TRUE(log_has(n1, "lost ownership of CM role to uuid node-uuid-2"));
    EXPECT_TRUE(pelor_test::wait_until([&] { return !alive(db1); })) << "the first node's database still runs";
    EXPECT_TRUE(pelor_test::wait_until(
        [&] { return n1.file("/var/log/mavo/events.txt").find("CM Standby|") != std::string::npos; }));
    EXPECT_NE(std::string::npos, n1.file("/var/log/mavo/events.txt").find("host_uuid=node-uuid-1|"));

    // The new owner, stopped by a signal.
    ASSERT_TRUE(pelor_test::wait_until([&] { return logged_pid(n2, "database pid=") > 0; }, 30s));
    pid_t db2 = logged_pid(n2, "database pid=");
    ASSERT_EQ(0, kill(d2, SIGTERM));
    EXPECT_EQ(0, wait_orphan(d2, 30s).value_or(-2));
    EXPECT_TRUE(pelor_test::wait_until([&] { return !alive(db2); })) << "SIGTERM left the database running";
    EXPECT_EQ(expected_lines(n2), pelor_test::read_file(dbaddress)) << "a signal leaves the address file";
}

INSTANTIATE_TEST_SUITE_P(Locks, Db_monitor_election, ::testing::Values("posix", "symlink"),
                         [](const auto& info) { return info.param; });

// The monitor leaves its loop when the node service withdraws (closes the connection) or when
// the database ends; either way the file goes, the database is gone and the status is 0.
TEST_F(Db_monitor_itest, WithdrawalAndDatabaseExitEndTheWatch)
{
    struct Case {
        const char* name;
        bool drop_connection;
        const char* log_line;
    };
    for (const Case& c : {Case{"withdrawal", true, "unexpected activity on pelorprod fd"},
                          Case{"database exit", false, "db process exit"}}) {
        SCOPED_TRACE(c.name);
        Node n1("node-uuid-1", "10.1.2.3");
        auto s1 = n1.start_service();
        pid_t d1 = 0;
        ASSERT_EQ(0, promote(n1, d1)) << n1.file(dbmond_log);
        ASSERT_TRUE(watching()) << n1.file(dbmond_log);
        pid_t db = logged_pid(n1, "database pid=");
        ASSERT_GT(db, 0);
        if (c.drop_connection) {
            std::string sock = n1.path("/var/run/mavo/pelorprod-socket");
            int fd = pelor_unix_connect(sock, false);
            ASSERT_GE(fd, 0);
            pelorprod_key_t key = MAVO::Svc::make_key(sock);
            std::string answer;
            ASSERT_EQ(0, MAVO::Svc::send_msg(fd, key, "mavo_cmd: fake_drop_monitor\n", 1000));
            ASSERT_EQ(0, MAVO::Svc::recv_msg(fd, key, answer, 10000));
            EXPECT_EQ(std::string::npos, answer.find("mavo_error"));
            close(fd);
        } else {
            ASSERT_EQ(0, kill(db, SIGKILL));
        }
        EXPECT_EQ(0, wait_orphan(d1, 30s).value_or(-2));
        EXPECT_TRUE(log_has(n1, c.log_line));
        EXPECT_FALSE(pelor_test::try_read_file(dbaddress)) << "the address file stays";
        EXPECT_TRUE(pelor_test::wait_until([&] { return !alive(db); }));
    }
}

// A contender refused the lock leaves the owner's file exactly as it was.
TEST_F(Db_monitor_itest, RefusedLockLeavesTheOwnersFile)
{
    const std::string owner = "PELOR_MAVO_CMADDR=\"10.1.2.9\"\nUUID=owner-uuid\n";
    pelor_test::write_file(dbaddress, owner, 0644);
    ASSERT_EQ(0, chown(dbaddress.c_str(), pelor_test::service_uid(), pelor_test::service_gid()));
    int fd = open(dbaddress.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, lockf(fd, F_TLOCK, 0));  // the owner, mid-write

    Node n1("node-uuid-1", "10.1.2.3");
    auto s1 = n1.start_service();
    Ran r = n1.start({tool("mavo-dbmond"), "-nodaemonize"})->result();
    EXPECT_EQ(89, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("failed to acquire write lock on " + dbaddress));
    EXPECT_EQ(owner, pelor_test::read_file(dbaddress));
    close(fd);
}

// With a test instance no database is started or watched, and the address is the test form.
TEST_F(Db_monitor_itest, TestInstanceRunsNoDatabase)
{
    Node n1("node-uuid-1", "10.1.2.3");
    auto s1 = n1.start_service({}, 1);
    pid_t d1 = 0;
    ASSERT_EQ(0, promote(n1, d1, {"-test", "1"}, {}, dbmond_log + ".1")) << n1.file(dbmond_log + ".1");
    ASSERT_GT(d1, 0);
    EXPECT_EQ("PELOR_MAVO_CMADDR=\"mavo-stress-1.10.1.2.3\"\nUUID=test-0001-mavo-stress-1.10.1.2.3\n",
              pelor_test::read_file(dbaddress));
    ASSERT_TRUE(watching());
    EXPECT_EQ(std::string::npos, n1.file(dbmond_log + ".1").find("database pid="));
    EXPECT_EQ(std::string::npos, n1.file(dbmond_log + ".1").find("logging database output"));
}

// What ends a monitor before it holds the role, each with its status and its reason.
TEST_F(Db_monitor_itest, StartFailures)
{
    struct Case {
        const char* name;
        bool service;
        std::vector<std::string> service_args;
        bool other_monitor;
        Env env;
        int status;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"non-cm role", true, {"-role", "vdi"}, false, {}, 97, "failed to enable the CM on this server: "},
        {"second monitor", true, {}, true, {}, 97, "failed to enable the CM on this server: "},
        {"no node service", false, {}, false, {}, 107, ""},
        {"empty server id", true, {}, false, {{"MAVO_SERVER_UUID", ""}}, 85, "failed to determine MAVO_SERVER_UUID"},
        {"default server id", true, {}, false, {{"MAVO_SERVER_UUID", "no-server-uuid"}}, 85,
         "failed to determine MAVO_SERVER_UUID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node n1("node-uuid-1", "10.1.2.3");
        std::unique_ptr<Process> svc;
        if (c.service)
            svc = n1.start_service(c.service_args);
        int mon = -1;
        if (c.other_monitor) {
            std::string sock = n1.path("/var/run/mavo/pelorprod-socket");
            mon = pelor_unix_connect(sock, false);
            ASSERT_GE(mon, 0);
            pelorprod_key_t key = MAVO::Svc::make_key(sock);
            std::string answer;
            ASSERT_EQ(0, MAVO::Svc::send_msg(mon, key, "mavo_cmd: enable_cm\n", 1000));
            ASSERT_EQ(0, MAVO::Svc::recv_msg(mon, key, answer, 10000));
        }
        Ran r = n1.start({tool("mavo-dbmond"), "-nodaemonize"}, c.env)->result();
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.text)) << r.err;
        // A node service out of reach leaves no claim that would pass for a live master; a
        // refusal keeps it (another monitor of the node may hold the role with that file).
        bool refused = c.status == 97;
        EXPECT_EQ(refused, access(dbaddress.c_str(), F_OK) == 0) << pelor_test::try_read_file(dbaddress).value_or("");
        if (!c.service) {
            EXPECT_NE(std::string::npos, r.err.find("removed " + dbaddress + ": the role was not enabled on this node")) << r.err;
        }
        if (mon >= 0)
            close(mon);
        unlink(dbaddress.c_str());
    }
}

// The road an operator takes: the administration utility promotes the node (running the monitor
// from the program directory and reading its status), and its health check follows the
// heartbeat of the address file.
TEST_F(Db_monitor_itest, PromoteAndHealthCheck)
{
    const std::string bin = "/usr/lib/mavo/bin/mavo-dbmond";
    pelor_test::write_file(bin, pelor_test::read_file(tool("mavo-dbmond")), 0755);
    const std::string util = pelor_test::install_fake("mavo-util");
    Node n1("node-uuid-1", "10.1.2.3");
    auto s1 = n1.start_service();

    Ran promoted = n1.start({util, "--promote"})->result();
    EXPECT_EQ(0, promoted.status) << promoted.err;
    EXPECT_EQ("DB promotion process started\n", promoted.out);
    pid_t d1 = 0;
    ASSERT_TRUE(pelor_test::wait_until([&] { return (d1 = logged_pid(n1, "DB monitor pid=")) > 0; }));
    started.push_back(d1);
    ASSERT_TRUE(watching());
    Ran hc = n1.start({util, "--hc"}, {{"PELOR_MAX_CLUSTER_MASTER_TIMESTAMP_AGE", "10"}})->result();
    EXPECT_EQ("CM alive\n", hc.out);

    // A second monitor on the same node is refused by its node service.
    Ran again = n1.start({util, "--promote", "--test", "0"})->result();
    EXPECT_EQ(97, again.status);
    EXPECT_EQ("failed to start " + bin + ": " + pelor_err_to_str(-97) + "\n", again.out);

    // Without its monitor the file keeps its name but ages.
    ASSERT_EQ(0, kill(d1, SIGTERM));
    EXPECT_EQ(0, wait_orphan(d1, 30s).value_or(-2));
    EXPECT_EQ(expected_lines(n1), pelor_test::read_file(dbaddress));
    EXPECT_TRUE(pelor_test::wait_until(
        [&] {
            return n1.start({util, "--hc"}, {{"PELOR_MAX_CLUSTER_MASTER_TIMESTAMP_AGE", "3"}})->result().out ==
                   "CM not alive\n";
        },
        30s, 200ms));
}

// A watchdog runs the real administration utility's promotion with its output on a pipe and
// reads it: the pipe ends as soon as the command has returned, though the monitor it started
// goes on running.
TEST_F(Db_monitor_itest, PromotionOutputEndsWhenTheCommandReturns)
{
    pelor_test::write_file("/usr/lib/mavo/bin/mavo-dbmond", pelor_test::read_file(tool("mavo-dbmond")), 0755);
    pelor_test::write_file("/usr/lib/mavo/bin/mavo-self-heal.sh", "#!/bin/sh\nexit 0\n", 0755);
    Node n1("node-uuid-1", "10.1.2.3");
    auto s1 = n1.start_service();
    // The utility acts as the service account, and so does the monitor it starts.
    ASSERT_EQ(0, chown(n1.path("/var/log/mavo/1").c_str(), pelor_test::service_uid(), pelor_test::service_gid()));

    int p[2];
    ASSERT_EQ(0, pipe(p));
    auto util = n1.start({tool("mavo-util/mavo-util"), "--promote", "--force"}, {}, p[1]);
    close(p[1]);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    std::string output;
    auto drain = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            output.append(buf, size_t(n));
        return n == 0;
    };
    // Read while it runs, as the watchdog does, so that a full pipe never blocks the tool.
    ASSERT_TRUE(pelor_test::wait_until([&] {
        drain();
        return util->wait(1ms).has_value();
    }, 60s));
    EXPECT_EQ(0, util->wait().value_or(-2)) << output;
    pid_t daemon = 0;
    ASSERT_TRUE(pelor_test::wait_until([&] { return (daemon = logged_pid(n1, "DB monitor pid=")) > 0; }))
        << output << n1.file(dbmond_log);
    started.push_back(daemon);
    EXPECT_TRUE(pelor_test::wait_until(drain, 30s)) << "the monitor still holds the caller's pipe";
    EXPECT_NE(std::string::npos, output.find("DB promotion process started")) << output;
    EXPECT_TRUE(alive(daemon));
    close(p[0]);
}
