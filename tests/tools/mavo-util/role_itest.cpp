// Service role and health: the address file's age, promotion through the election daemon,
// demotion with its pid-file clean-up, stopping the real node service, and the cluster
// master's address from the stand-in node service.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

#include "../../libpelorpro/svc_test_util.h"
#include "../../node-service/svc_itest_util.h"
#include "mavo/pubaddr.h"
#include "util_fixture.h"

using namespace util_test;
using namespace std::chrono_literals;

namespace {

class Role : public Util_test {};

// A child that sleeps until it is killed; collected by the destructor.
struct Sleeper {
    pid_t pid;
    explicit Sleeper(bool as_service_account = true)
    {
        pid = fork();
        if (pid == 0) {
            if (as_service_account && (setgid(pelor_test::service_gid()) != 0 || setuid(pelor_test::service_uid()) != 0))
                _exit(78);
            execl("/bin/sleep", "sleep", "300", (char*)nullptr);
            _exit(79);
        }
    }
    ~Sleeper()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // True once the process has ended (it is collected then).
    bool ended()
    {
        return pelor_test::wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 10s);
    }
    bool alive() { return waitpid(pid, nullptr, WNOHANG) == 0; }
};

TEST_F(Role, HealthIsTheAgeOfTheAddressFile)
{
    struct Case {
        int age;  // -1: no file
        int status;
        const char* in_err;
    } cases[] = {
        {50, 0, " is fresh"},
        {61, 98, " is older than 60 second/s, last changed "},
        {-1, 7, "/.mavo-local/dbaddress does not exist"},
    };
    for (const auto& c : cases) {
        unlink(dbaddress().c_str());
        if (c.age >= 0) {
            write_file(dbaddress(), "PELOR_MAVO_CMADDR=10.1.2.3\n");
            age_file(dbaddress(), c.age);
        }
        Util_run r = util({"--hc"});
        EXPECT_EQ(r.status, c.status) << c.age << ": " << r.err;
        EXPECT_TRUE(has(r.err, c.in_err)) << c.age << ": " << r.err;
    }
}

TEST_F(Role, PromoteRunsTheElectionDaemonOnlyWhenNeeded)
{
    write_file(dbaddress(), "PELOR_MAVO_CMADDR=10.1.2.3\n");
    Util_run healthy = util({"--promote"});
    EXPECT_EQ(healthy.status, 0);
    EXPECT_TRUE(has(healthy.err, "DB is healthy, not promoting"));
    EXPECT_EQ(records(), "") << "no script runs";
    EXPECT_FALSE(try_read_file("/var/log/mavo/fake/mavo-dbmond.log"));

    struct Case {
        int dbmond;
        int status;
        const char* in_err;
    } cases[] = {
        {0, 0, "DB promotion process started"},
        {99, 99, "another node is the active CM"},
        {89, 89, "failed to start /usr/lib/mavo/bin/mavo-dbmond: "},
    };
    for (const auto& c : cases) {
        unlink(record_log());
        unlink("/var/log/mavo/fake/mavo-dbmond.log");
        plan_exit("mavo-dbmond", c.dbmond);
        Util_run r = util({"--promote", "--force", "--test-instance", "3"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.in_err)) << r.err;
        EXPECT_EQ(records(), "mavo-self-heal.sh --action release_9001\n");
        EXPECT_EQ(try_read_file("/var/log/mavo/fake/mavo-dbmond.log").value_or(""), "-test 3\n");
    }

    // A failing self-heal script stops the promotion.
    unlink("/var/log/mavo/fake/mavo-dbmond.log");
    plan_exit("mavo-self-heal.sh", 1);
    Util_run failed = util({"--promote", "--force"});
    EXPECT_EQ(failed.status, 85) << failed.err << records();
    EXPECT_FALSE(try_read_file("/var/log/mavo/fake/mavo-dbmond.log"));
}

// A watchdog and the election job promote the same node at once: one monitor starts, and the
// other promotion finds the master it made healthy.
TEST_F(Role, TwoPromotionsAtOnceStartOneMonitor)
{
    const std::string local = pelor_test::service_home() + "/.mavo-local";
    mkdir(local.c_str(), 0755);
    ASSERT_EQ(chown(local.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    unlink(dbaddress().c_str());
    write_file("/var/lib/mavo/fake/mavo-dbmond.claims", dbaddress() + "\n");
    Util_run runs[2];
    std::thread other([&] { runs[1] = util({"--promote", "--test-instance", "3"}); });
    runs[0] = util({"--promote", "--test-instance", "3"});
    other.join();
    unlink("/var/lib/mavo/fake/mavo-dbmond.claims");
    EXPECT_EQ(try_read_file("/var/log/mavo/fake/mavo-dbmond.log").value_or(""), "-test 3\n");
    int started = 0, healthy = 0;
    for (const Util_run& r : runs) {
        EXPECT_EQ(r.status, 0) << r.err;
        started += has(r.err, "DB promotion process started");
        healthy += has(r.err, "DB is healthy, not promoting");
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(healthy, 1);
}

TEST_F(Role, DemoteStopsTheDatabaseAndTheNoVncProxy)
{
    // No noVNC pid file: the kill step fails, so demote gives 1 after running both scripts.
    Util_run none = util({"--demote"});
    EXPECT_EQ(none.status, 1) << none.err;
    EXPECT_TRUE(has(none.err, "fopen /var/run/mavo/noVNC.pid failed: "));
    EXPECT_EQ(records(), "mavo-hsqldb.sh stop\nmavo-self-heal.sh --action release_9001\n");

    // A live proxy that wrote its pid file: its helper script gets the pid, the proxy is killed.
    {
        Sleeper proxy;
        write_pid_file("/var/run/mavo/noVNC.pid", proxy.pid, -2);  // written after the process started
        unlink(record_log());
        Util_run r = util({"--demote"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(proxy.ended());
        EXPECT_TRUE(has(records(), "mavo-common-cli.sh --kill_proccess_by_pid " + std::to_string(proxy.pid) + "\n"));
        EXPECT_FALSE(try_read_file("/var/run/mavo/noVNC.pid"));
    }

    // A database script that fails ends demote with 85 before anything is killed.
    plan_exit("mavo-hsqldb.sh", 3);
    unlink(record_log());
    EXPECT_EQ(util({"--demote"}).status, 85);
    EXPECT_EQ(records(), "mavo-hsqldb.sh stop\n");
}

TEST_F(Role, StalePidFilesAreRemovedAndNothingIsSignalled)
{
    // An unrelated process that started after the pid file was written, and a pid that is gone.
    Sleeper unrelated;
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    for (pid_t pid : {unrelated.pid, gone}) {
        write_pid_file("/var/run/mavo/noVNC.pid", pid, 3600);
        write_pid_file("/var/run/mavo/heketi.pid", pid, 3600);
        unlink(record_log());
        Util_run r = util({"--demote"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(has(records(), "mavo-common-cli.sh")) << records();
        EXPECT_FALSE(try_read_file("/var/run/mavo/noVNC.pid"));
        EXPECT_FALSE(try_read_file("/var/run/mavo/heketi.pid"));
    }
    EXPECT_TRUE(unrelated.alive());
}

TEST_F(Role, KillHeketiEndsTheChildrenOfTheRecordedProcess)
{
    // The recorded process is the tool that waits for heketi; heketi runs below it.
    pid_t parent = fork();
    if (parent == 0) {
        if (setgid(pelor_test::service_gid()) != 0 || setuid(pelor_test::service_uid()) != 0)
            _exit(78);
        signal(SIGTERM, SIG_IGN);  // only the children should go
        pid_t child = fork();
        if (child == 0) {
            signal(SIGTERM, SIG_DFL);
            execl("/bin/sleep", "sleep", "300", (char*)nullptr);
            _exit(79);
        }
        int st = 0;
        waitpid(child, &st, 0);
        _exit(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM ? 0 : 1);
    }
    // Wait until the child exists.
    ASSERT_TRUE(pelor_test::wait_until([&] {
        auto kids = try_read_file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
        return kids && !kids->empty();
    }));
    write_pid_file("/var/run/mavo/heketi.pid", parent, -2);
    util({"--demote"});
    int st = 0;
    ASSERT_TRUE(pelor_test::wait_until([&] { return waitpid(parent, &st, WNOHANG) == parent; }, 10s));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child ended by SIGTERM";
    EXPECT_TRUE(try_read_file("/var/run/mavo/heketi.pid")) << "the pid file stays";
}

TEST_F(Role, RestartUserSyncWithoutTheSettingOnlyKillsTheOldService)
{
    Sleeper old;
    write_pid_file("/var/run/mavo/mavousersyncd.pid", old.pid, -2);
    Util_run r = util({"--restart-mavousersyncd"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "mavousersyncd process " + std::to_string(old.pid) + " will be killed"));
    EXPECT_TRUE(old.ended());
    EXPECT_FALSE(has(r.err, "try to start mavousersyncd")) << "nothing is started";
}

TEST_F(Role, AmIItPrintsTheClusterMastersAddress)
{
    svc_test::Fake_service svc(MAVO::Svc::get_socket(4), {"-cm-addr", "10.9.8.7"}, "/var/log/mavo/fake-svc4.txt");
    ASSERT_TRUE(svc.ready());
    Util_run r = util({"--am-i-it", "--test-instance", "4"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "10.9.8.7\n");
}

TEST_F(Role, AmIBranchFollowsTheBranchSettingsFile)
{
    EXPECT_EQ(util({"--am-i-branch"}).status, 1);
    write_file(pelor_test::service_home() + "/.mavo-local/settings.branch", "CLOUD_ADDR=10.0.0.1\n");
    EXPECT_EQ(util({"--am-i-branch"}).status, 0);
    unlink((pelor_test::service_home() + "/.mavo-local/settings.branch").c_str());
}

TEST_F(Role, MavoStopNeedsRootAndStopsTheRealServiceForGood)
{
    Util_run user = util({"--mavo-stop", "--test-instance", "11"}, false);
    EXPECT_EQ(user.status, 85);
    EXPECT_TRUE(has(user.err, "must run as root"));

    svc_itest::install_fakes();
    svc_itest::reset_fakes();
    svc_itest::write_node_settings();
    svc_itest::Service svc(11, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    Util_run r = util({"--mavo-stop", "--test-instance", "11"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(svc.wait_exit(30s), 0) << "the service ended for good";
}

TEST_F(Role, MavoStopFilesItsEventFirst)
{
    // The stand-in records the event (the real service does not queue events yet).
    pelor_test::Temp_dir dir("mavo-stop");
    svc_test::Fake_service svc(MAVO::Svc::get_socket(13), {"-events", dir / "events", "-record", dir.path()},
                               "/var/log/mavo/fake-svc13.txt");
    ASSERT_TRUE(svc.ready());
    Util_run r = util({"--mavo-stop", "--test-instance", "13"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string events = try_read_file(dir / "events").value_or("");
    EXPECT_EQ(events.rfind("MAVO Stop|", 0), 0u) << events;
    EXPECT_TRUE(has(events, "|info|host_uuid=" + MAVO::host_uuid(13) + "\n")) << events;
    EXPECT_TRUE(svc.log_has("daemon_restart"));
}

}  // namespace
