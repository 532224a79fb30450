// pelorprod as a real daemon in the sandbox: process start, command line, supervisor,
// daemons by role, daemon_restart and the request server's handling of bad input, all
// through the real socket and the library's client from other processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include "svc_itest_util.h"

using namespace svc_itest;
using namespace std::chrono_literals;

namespace {

// Runs pelorprod in the foreground (its own session), standard output and error into files.
pid_t start_foreground(const std::vector<std::string>& args, const std::string& out, const std::string& err)
{
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        exec_pelorprod(args);
    }
    return pid;
}

int wait_status(pid_t pid, std::chrono::milliseconds timeout = 30s)
{
    int st = 0;
    if (!pelor_test::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeout, 20ms)) {
        kill(-pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class Pelorprod : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_node_settings();
        install_fakes();
        reset_fakes();
    }
    void TearDown() override
    {
        if (HasFailure()) {
            for (int i = 0; i < 20; ++i) {
                std::string log = read_log(i);
                if (!log.empty())
                    std::cerr << "---- service log of instance " << i << " ----\n"
                              << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
            }
        }
        reset_fakes();
        // Each instance's rings take 32 MiB of the sandbox's memory.
        for (auto& e : std::filesystem::directory_iterator("/var/log/mavo"))
            if (e.path().filename().string().rfind("sysevents", 0) == 0 || e.path().filename().string().rfind("syslogs", 0) == 0)
                std::filesystem::remove(e.path());
    }
    pelor_test::Temp_dir tmp{"pelorprod-itest"};
};

}  // namespace

TEST_F(Pelorprod, DaemonizesBindsSocketWritesPidFileAndRefusesSecondStart)
{
    Service svc(3, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    struct stat st{};
    ASSERT_EQ(stat("/var/run/mavo/pelorprod-socket.3", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    pid_t sup = svc.supervisor();
    EXPECT_TRUE(alive(sup));
    EXPECT_EQ(getsid(sup), sup) << "the daemon runs in its own session";
    // Detached, it keeps none of its caller's output (a caller reading a pipe would wait for
    // ever): standard output goes nowhere, standard error into its log, and so for the worker.
    auto fd_target = [](pid_t pid, int fd) {
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).string();
    };
    EXPECT_EQ(fd_target(sup, 1), "/dev/null");
    EXPECT_EQ(fd_target(sup, 2), MAVO::Svc::get_log(3));
    EXPECT_TRUE(log_has(3, "svc parent pid: " + std::to_string(sup)));
    EXPECT_TRUE(log_has(3, "Running in test mode, instance 3"));
    auto events = ring_events("/var/log/mavo/sysevents1.dat.3");
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events[0].find("MAVO Start|"), std::string::npos);
    EXPECT_NE(events[0].find("host_uuid=test-0003-mavo-stress-3.10.1.2.3|node_type=vdi|host_port=8443"),
              std::string::npos)
        << events[0];

    // The worker answers through the real client and names itself in the registration reply.
    Reply reply = call(3, "mavo_cmd: ping\nhello: world\n");
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.map["hello"], "world");
    pid_t worker = svc.worker_pid();
    EXPECT_GT(worker, 0);
    EXPECT_NE(worker, sup);
    EXPECT_EQ(fd_target(worker, 1), "/dev/null");

    // A second service on the same instance stops at the pid file.
    pid_t second = start_foreground({"-nodaemonize", "-test", "3"}, tmp / "out", tmp / "err");
    EXPECT_EQ(wait_status(second), 9);
    EXPECT_NE(pelor_test::read_file(tmp / "err").find("Another instance of pelorprod is running with pid " +
                                                      std::to_string(sup)),
              std::string::npos);
    EXPECT_TRUE(alive(sup));
    EXPECT_EQ(call(3, "mavo_cmd: ping\n").rc, 0);
}

TEST_F(Pelorprod, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        bool with_settings;
        int status;
        std::string out;
    } cases[] = {
        {{"-bogus"}, true, 20, "unrecognized argument '-bogus'\n"},
        {{"-nodaemonizeX"}, true, 20, "unrecognized argument '-nodaemonizeX'\n"},
        {{"-nod", "-test"}, true, 85, "missing argument to -test\n"},
        {{"-nodaemonize"}, false, 109, "mavo-config must be run before starting MAVO\n"},
    };
    for (auto& c : cases) {
        if (c.with_settings)
            write_node_settings();
        else
            unlink("/var/lib/mavo/settings.node");
        pid_t pid = start_foreground(c.args, tmp / "out", tmp / "err");
        EXPECT_EQ(wait_status(pid), c.status) << c.args[0];
        EXPECT_EQ(pelor_test::read_file(tmp / "out"), c.out) << c.args[0];
    }
    write_node_settings();
    EXPECT_FALSE(pelor_test::try_read_file("/var/run/mavo/pelorprod.pid"));

    // Abbreviations: "-" is the first option (-nodaemonize), "-te" is -test, "-nol" -nolaunch.
    pid_t pid = start_foreground({"-", "-te", "5", "-nol"}, tmp / "out", tmp / "err");
    EXPECT_TRUE(pelor_test::wait_until([] { return ping_ok(5); },
                                       15s));
    EXPECT_EQ(read_pid_file("/var/run/mavo/pelorprod.5.pid"), pid) << "foreground: no supervisor";
    EXPECT_EQ(fake_log("mavompcd"), "") << "-nol(aunch) starts no daemon";

    // SIGTERM: orderly teardown; with unacknowledged events the 10-second delay ends it, status 9.
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_status(pid, 30s), 9);
    std::string err = pelor_test::read_file(tmp / "err");
    EXPECT_NE(err.find("caught signal"), std::string::npos);
    EXPECT_NE(err.find("teardown delay completed"), std::string::npos);
    EXPECT_FALSE(MAVO::file_exists("/var/run/mavo/pelorprod-socket.5"));
    EXPECT_FALSE(MAVO::file_exists("/var/run/mavo/pelorprod.5.pid"));
}

TEST_F(Pelorprod, SupervisorRestartLimit)
{
    // A worker that always fails at start-up (a timeout whose half is 0 is fatal, status 85).
    struct Case {
        int delay;
        int restarts;
        const char* final_line;
    } cases[] = {
        {1, 3, "MAVO service failed three times in less than two minutes, no more restarts"},
        {0, 0, "not restarting MAVO service"},
    };
    for (auto& c : cases) {
        write_node_settings("MAVOCMD_SERVER_TIMEOUT=1\nMAVO_SERVICE_RECONNECT_DELAY=" + std::to_string(c.delay) + "\n");
        Service svc(6, {"-nolaunch"});
        EXPECT_EQ(svc.wait_exit(40s), 85) << c.delay;
        std::string log = read_log(6);
        EXPECT_EQ(count_of(log, "MAVOCMD_SERVER_TIMEOUT must not be zero"), c.restarts + 1) << log;
        EXPECT_EQ(count_of(log, "will restart svc child in 1 seconds"), c.restarts);
        EXPECT_NE(log.find(c.final_line), std::string::npos) << log;
    }
}

TEST_F(Pelorprod, PersistentStateStartsTheNodeOffline)
{
    pelor_test::write_file("/var/lib/mavo/svc.state.txt.16", "online=\"false\"\n");
    Service svc(16, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    EXPECT_TRUE(log_has(16, "loaded persistent state: offline"));
    unlink("/var/lib/mavo/svc.state.txt.16");
}

// The running service's cache clean-up: every interval a child of the worker removes the
// set-aside versions of the cache (a marked one stays), logging its start under its own pid;
// the worker tracks that pid, so the child's end is logged at verbose level.
TEST_F(Pelorprod, CacheCleanUpChildRemovesSetAsideVersions)
{
    // The cache inside the temporary directory: the test instance makes its own cache beside it.
    pelor_test::Temp_dir tmp("cacheio");
    const std::string cache = tmp / "io";
    const std::string old = cache + "/,old", kept = cache + "/,kept";
    pelor_test::write_file(old + "/.session-info", ":\n");
    pelor_test::write_file(kept + "/.session-info", ":\n");
    pelor_test::write_file(kept + "/do_not_cleanup", "");
    write_node_settings("PELOR_DBG_MOD_ALL=VERBOSE\nPELOR_DELETED_IMG_CLEANUP_INT=1\nMAVO_CACHEIO_DIR=" + cache + "\n");
    Service svc(17, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    EXPECT_TRUE(pelor_test::wait_until([&] { return access(old.c_str(), F_OK) != 0; }, 30s, 50ms));
    EXPECT_EQ(access(kept.c_str(), F_OK), 0);
    const std::string start = ": cleaning up deleted images for marun-mavo";
    ASSERT_TRUE(log_has(17, start));
    const std::string log = read_log(17);
    const size_t at = log.find(start);
    const size_t in = log.rfind("] V in ", at);
    ASSERT_NE(in, std::string::npos) << log.substr(0, at + start.size());
    const std::string pid = log.substr(in + 7, at - in - 7);
    EXPECT_EQ(log.substr(log.rfind('[', in), in - log.rfind('[', in) + 1), "[" + pid + "]")
        << "the start line is the child's own";
    EXPECT_NE(log.find("[" + pid + "] N X " + old + "\n"), std::string::npos);
    EXPECT_TRUE(log_has(17, "V child " + pid + " has exited with code"));
    EXPECT_EQ(log.find("Executing pid " + pid + ":"), std::string::npos) << "no start line every interval";
}

TEST_F(Pelorprod, DaemonRestartOfTheServiceEndsItWithStatusZero)
{
    Service svc(7, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    // No reply comes: the request only starts the teardown.
    Raw_client raw(7);
    ASSERT_EQ(raw.send("mavo_cmd: daemon_restart\ndaemon: pelorprod\n"), 0);
    EXPECT_TRUE(log_has(7, "sending SIGTERM to all virtual machines"));
    // While it is terminating (raw is still connected), new clients are closed at once.
    Raw_client late(7);
    EXPECT_TRUE(late.closed_by_service());
    EXPECT_TRUE(log_has(7, " due to termination"));
    EXPECT_EQ(svc.wait_exit(30s), 0) << "a worker status 9 ends the supervisor with 0";
    EXPECT_TRUE(log_has(7, "terminating based on request from sfd="));
    EXPECT_FALSE(MAVO::file_exists("/var/run/mavo/pelorprod-socket.7"));
}

TEST_F(Pelorprod, PelorprodOnlyRestartsTheWorkerAndRuntimesReconnect)
{
    write_node_settings("MAVO_SERVICE_RECONNECT_DELAY=1\n");
    Service svc(8);
    ASSERT_TRUE(svc.ready());
    ASSERT_TRUE(pelor_test::wait_until([] { return fake_log("mavompcd").find("registered rc=0") != std::string::npos; }));
    pid_t old_worker = svc.worker_pid();

    // A desktop runtime stand-in, started outside the service.
    pid_t runtime = fork();
    if (runtime == 0) {
        execl("/usr/lib/mavo/bin/pelor-runtime", "/usr/lib/mavo/bin/pelor-runtime", (char*)nullptr);
        _exit(79);
    }
    ASSERT_TRUE(pelor_test::wait_until([] { return fake_log("pelor-runtime").find("start ") != std::string::npos; }));

    Raw_client raw(8);
    ASSERT_EQ(raw.send("mavo_cmd: daemon_restart\ndaemon: pelorprod-only\n"), 0);
    EXPECT_TRUE(log_has(8, "terminating pelorprod only, based on request from"));
    EXPECT_TRUE(log_has(8, "notifying desktop sessions to reconnect", 20s));
    EXPECT_TRUE(pelor_test::wait_until([] { return fake_log("pelor-runtime").find("SIGUSR1") != std::string::npos; }, 10s));
    EXPECT_TRUE(alive(runtime)) << "desktops keep running";
    EXPECT_TRUE(alive(svc.supervisor()));
    ASSERT_TRUE(pelor_test::wait_until([] { return ping_ok(8); }, 20s));
    pid_t new_worker = svc.worker_pid();
    EXPECT_GT(new_worker, 0);
    EXPECT_NE(new_worker, old_worker);
    EXPECT_TRUE(log_has(8, "postponing cm reconnect", 40s));
    // The old broker saw its service go and ended; the new worker started another.
    EXPECT_TRUE(pelor_test::wait_until([] { return count_of(fake_log("mavompcd"), "registered rc=0") == 2; }));
    EXPECT_NE(fake_log("mavompcd").find("service gone"), std::string::npos);
    kill(runtime, SIGKILL);
    waitpid(runtime, nullptr, 0);
}

TEST_F(Pelorprod, DaemonsByRole)
{
    const std::string dhcpd_args = "-d -cf /var/run/mavo/dhcpd.conf -lf /var/run/mavo/dhcpd.leases mavoinat0";
    struct Case {
        std::string name;
        std::string settings;
        bool branch;
        int instance;
        std::vector<std::pair<std::string, std::string>> started;  // in launch order, with arguments
    } cases[] = {
        {"cm_vdi on a branch", "PELOR_SERVER_ROLE=CM_VDI\n", true, 0,
         {{"mavocmd", ""},
          {"mavompcd", ""},
          {"mavosmartd", ""},
          {"mavobranchd", ""},
          {"dhcpd", dhcpd_args},
          {"pelor-p2pclient", "-cm"}}},
        {"vdi", "PELOR_SERVER_ROLE=VDI_Only\n", false, 0, {{"mavompcd", ""}, {"mavosmartd", ""}, {"dhcpd", dhcpd_args}}},
        {"isolated gateway", "PELOR_SERVER_ROLE=Gateway\nMAVO_ISOLATED_GATEWAY=yes\nMAVO_GATEWAY_CM_LIST=127.0.0.1\n", false, 0,
         {{"mavompcd", ""}}},
        {"arbiter", "PELOR_SERVER_ROLE=Arbiter\n", false, 0, {{"mavompcd", ""}}},
        {"test instance", "PELOR_SERVER_ROLE=CM_Only\n", false, 9, {{"mavompcd", "-test 9"}}},
    };
    const std::vector<std::string> all = {"mavocmd", "mavompcd", "mavosmartd", "mavobranchd", "dhcpd", "pelor-p2pclient"};
    std::string branch_file = pelor_test::service_home() + "/.mavo-local/settings.branch";
    neutralize_modprobe();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_fakes();
        write_node_settings(c.settings);
        if (c.branch)
            pelor_test::write_file(branch_file, "CLOUD_ADDR=10.9.9.9\n");
        else
            unlink(branch_file.c_str());
        unlink(log_path(c.instance).c_str());
        {
            Service svc(c.instance);
            ASSERT_TRUE(svc.ready());
            for (auto& [name, args] : c.started) {
                std::string want = name == "dhcpd" ? "start " : "registered rc=0";
                EXPECT_TRUE(pelor_test::wait_until([&] { return fake_log(name).find(want) != std::string::npos; }))
                    << name;
                std::string log = fake_log(name);
                EXPECT_NE(log.find(" args=" + args + "\n"), std::string::npos) << name << ": " << log;
            }
            // Launch order, from the service's own exec lines.
            std::string log = read_log(c.instance);
            size_t at = 0;
            for (auto& [name, args] : c.started) {
                size_t pos = log.find("/usr/lib/mavo/bin/" + name, at);
                EXPECT_NE(pos, std::string::npos) << name;
                at = pos == std::string::npos ? at : pos;
            }
            for (auto& name : all) {
                bool expected = false;
                for (auto& s : c.started)
                    expected |= s.first == name;
                if (!expected) {
                    EXPECT_EQ(fake_log(name), "") << name;
                }
            }
        }
    }
    unlink(branch_file.c_str());
}

TEST_F(Pelorprod, DaemonExitsRestartsAndGiveUps)
{
    struct Case {
        std::string plan;
        int starts;
        std::string log_line;
        std::string event;
        int events;
    } cases[] = {
        // Fails every time: launched three times within a minute, then given up.
        {"1 1 1 1 1", 3, "/usr/lib/mavo/bin/mavompcd failed 3 times in less than one minute, no more restarts",
         "mavompcd restart", 3},
        // Status 9: down, never restarted.
        {"9", 1, "child /usr/lib/mavo/bin/mavompcd has exited with code", "mavompcd down", 1},
        // The program cannot be started: its child ends with 79, again and again.
        {"missing", 0, "/usr/lib/mavo/bin/mavompcd failed 3 times in less than one minute, no more restarts",
         "mavompcd restart", 3},
    };
    int instance = 10;
    for (auto& c : cases) {
        SCOPED_TRACE(c.plan);
        reset_fakes();
        plan_exits("mavompcd", c.plan);
        if (c.plan == "missing")
            unlink("/usr/lib/mavo/bin/mavompcd");
        Service svc(instance);
        ASSERT_TRUE(svc.ready());
        EXPECT_TRUE(log_has(instance, c.log_line));
        std::string ring = "/var/log/mavo/sysevents1.dat." + std::to_string(instance);
        EXPECT_TRUE(pelor_test::wait_until([&] { return count_events(ring, c.event) == c.events; }, 5s))
            << count_events(ring, c.event);
        usleep(1500 * 1000);  // give a wrongly restarted daemon time to show up
        EXPECT_EQ(count_of(fake_log("mavompcd"), "start "), c.starts);
        if (c.event == "mavompcd down") {
            std::string host = "host_uuid=test-00" + std::to_string(instance) + "-mavo-stress-" + std::to_string(instance) +
                               ".10.1.2.3|message=mavompcd_down";
            bool found = false;
            for (auto& e : ring_events(ring))
                found |= e.find(host) != std::string::npos;
            EXPECT_TRUE(found) << ring_events(ring).back();
        }
        if (c.plan == "missing") {
            EXPECT_TRUE(log_has(instance, "(status 79)"));
        }
        ++instance;
    }
}

TEST_F(Pelorprod, DaemonKilledBySignalWithoutRestartsEndsTheService)
{
    plan_exits("mavompcd", "kill");
    Service svc(15, {"-norestart"});
    EXPECT_TRUE(log_has(15, "exiting due to critical child failure - debug this"));
    EXPECT_EQ(svc.wait_exit(30s), 0) << "teardown: worker 9, supervisor 0";
    EXPECT_EQ(count_of(fake_log("mavompcd"), "start "), 1);
}

TEST_F(Pelorprod, DaemonRestartOfOneDaemon)
{
    Service svc(12);
    ASSERT_TRUE(svc.ready());
    ASSERT_TRUE(pelor_test::wait_until([] { return fake_log("mavompcd").find("registered rc=0") != std::string::npos; }));
    EXPECT_EQ(call(12, "mavo_cmd: daemon_restart\ndaemon: mavompcd\n").rc, 0);
    EXPECT_TRUE(pelor_test::wait_until([] { return count_of(fake_log("mavompcd"), "registered rc=0") == 2; }));
    EXPECT_NE(fake_log("mavompcd").find("SIGTERM"), std::string::npos);
    EXPECT_TRUE(log_has(12, "sending SIGTERM to mavompcd pid "));
    EXPECT_TRUE(pelor_test::wait_until([] { return count_events("/var/log/mavo/sysevents1.dat.12", "mavompcd restart") == 1; }));

    // An unknown daemon: answered -7 when an answer is asked for, never left hanging.
    EXPECT_EQ(call(12, "mavo_cmd: daemon_restart\ndaemon: nosuchd\nrsvp: true\n").rc, -7);
}

TEST_F(Pelorprod, BadInput)
{
    Service svc(13, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    const int i = 13;

    {  // An empty body and an unknown request are answered -85; the client stays connected.
        Raw_client raw(i);
        ASSERT_EQ(raw.send(""), 0);
        auto r = raw.recv();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, "mavo_error: -85\n");
        ASSERT_EQ(raw.send("mavo_cmd: frobnicate\n"), 0);
        r = raw.recv();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, "mavo_error: -85\n");
        ASSERT_EQ(raw.send("mavo_cmd: ping\nmavo_route: service\nx: 1\n"), 0);
        r = raw.recv();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, "mavo_cmd: ping\nmavo_route: service\nx: 1\n");
        EXPECT_TRUE(log_has(i, "missing mavo_cmd in cmd"));
        EXPECT_TRUE(log_has(i, "unknown mavo_cmd request: frobnicate"));
    }
    {  // A client that connects and says nothing stays connected.
        Raw_client idle(i);
        usleep(600 * 1000);
        EXPECT_FALSE(idle.closed_by_service(100ms));
        ASSERT_EQ(idle.send("mavo_cmd: ping\n"), 0);
        EXPECT_TRUE(idle.recv());
    }
    {  // A partial header costs the connection after the read time-out.
        Raw_client raw(i);
        ASSERT_TRUE(raw.write_bytes("0123456789", 10));
        EXPECT_TRUE(raw.closed_by_service());
        EXPECT_TRUE(log_has(i, " read 10 header bytes, expecting 32"));
    }
    {  // Bad magic.
        Raw_client raw(i);
        char junk[32];
        memset(junk, 'j', sizeof(junk));
        ASSERT_TRUE(raw.write_bytes(junk, sizeof(junk)));
        EXPECT_TRUE(raw.closed_by_service());
        EXPECT_TRUE(log_has(i, "Bad pelorprod magic"));
    }
    {  // A length above the cap: the client is dropped and the worker lives on.
        Raw_client raw(i);
        MAVO::Svc::Msg_header h(raw.key(), size_t(1) << 40);
        ASSERT_TRUE(raw.write_bytes(&h, sizeof(h)));
        EXPECT_TRUE(raw.closed_by_service());
        EXPECT_TRUE(log_has(i, "Bad pelorprod length"));
    }
    {  // A body shorter than announced.
        Raw_client raw(i);
        std::string body = "mavo_cmd: ping\n";
        MAVO::Svc::Msg_header h(raw.key(), body.size() + 10);
        ASSERT_TRUE(raw.write_bytes(&h, sizeof(h)));
        MAVO::Svc::encrypt(raw.key(), body.data(), body.size());
        ASSERT_TRUE(raw.write_bytes(body.data(), body.size()));
        EXPECT_TRUE(raw.closed_by_service());
        EXPECT_TRUE(log_has(i, " read 15 body byte/s, expecting 25"));
    }
    {  // An answer nobody waits for is discarded; the sender keeps its connection.
        Raw_client raw(i);
        ASSERT_EQ(raw.send("mavo_response: true\nsvc_id: 77\nmavo_error: -7\n"), 0);
        EXPECT_TRUE(log_has(i, "discarding response svc_id 77, peer is no longer waiting for it"));
        ASSERT_EQ(raw.send("mavo_cmd: ping\n"), 0);
        EXPECT_TRUE(raw.recv());
    }
    // Nothing connected to the cluster master: a routed request that wants an answer gets -107.
    EXPECT_EQ(call(i, "mavo_cmd: get_referral\nmavo_route: cm\nrsvp: true\n").rc, -107);
    EXPECT_TRUE(log_has(i, "Cannot forward get_referral to CM, not connected"));

    // An unprivileged account may ping but not restart daemons.
    EXPECT_EQ(call(i, "mavo_cmd: ping\n", 65534).rc, 0);
    Reply refused = call(i, "mavo_cmd: daemon_restart\ndaemon: pelorprod\n", 65534);
    EXPECT_EQ(refused.rc, -97);
    EXPECT_TRUE(log_has(i, "refusing daemon_restart from sfd="));
    EXPECT_TRUE(log_has(i, "uid 65534"));
    EXPECT_EQ(call(i, "mavo_cmd: ping\n").rc, 0) << "the service is still up";
}

TEST_F(Pelorprod, PeersAndSecretsInTheLog)
{
    write_node_settings("PELOR_DBG_MOD_ALL=IO\n");
    unlink(log_path(14).c_str());
    Service svc(14, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());

    Reply reg = call(14, "mavo_cmd: set_peer_status\nid: some-tool/42\n");
    EXPECT_EQ(reg.rc, 0);
    EXPECT_EQ(reg.map["id"], "some-tool/42");
    EXPECT_EQ(reg.map["mavo_cmd"], "set_peer_status");
    EXPECT_GT(reg.map.as_int("pid"), 1);
    // The library's client announces its exit: an orderly disconnect.
    EXPECT_TRUE(log_has(14, "some-tool/42 disconnected\n"));
    {
        Raw_client raw(14);
        ASSERT_EQ(raw.send("mavo_cmd: set_peer_status\nid: rude-tool/7\n"), 0);
        EXPECT_TRUE(raw.recv());
    }
    EXPECT_TRUE(log_has(14, "rude-tool/7 disconnected abruptly"));

    Raw_client raw(14);
    ASSERT_EQ(raw.send("mavo_cmd: set_tevo_info\nconnected: true\nusername: alice\npassword: s3cr3t-Pw\nupn_suffix: x\n"), 0);
    ASSERT_EQ(raw.send("mavo_cmd: check_tevo_connection_state\nusername: alice\n"), 0);
    auto r = raw.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "connected: true\n");
    ASSERT_EQ(raw.send("mavo_cmd: get_tevo_password\nusername: alice\n"), 0);
    r = raw.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "mavo_error: -85\n") << "not a client device";
    EXPECT_TRUE(log_has(14, "tevo status: user alice has connected"));
    std::string log = read_log(14);
    EXPECT_EQ(log.find("s3cr3t-Pw"), std::string::npos);
    EXPECT_NE(log.find("<hidden>"), std::string::npos);
}

// A request of thousands of lines without a colon, from an unprivileged account, is answered as
// before and costs one report in the log: the service answers the next request at once and
// the log grows by a few lines, not by a line per bad line.
TEST_F(Pelorprod, HostileRecordIsAnsweredAndLoggedOnce)
{
    const int i = 17;
    unlink(log_path(i).c_str());
    Service svc(i, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    std::string hostile = "mavo_cmd: ping\n";
    for (int n = 0; hostile.size() < 50000; ++n)
        hostile += "no colon here, line " + std::to_string(n) + "\n";
    const auto before = std::filesystem::file_size(log_path(i));

    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        Raw_client raw(i);
        if (raw.send(hostile) != 0)
            _exit(4);
        auto r = raw.recv(60000);
        _exit(!r ? 5 : *r == hostile ? 0 : 6);
    }
    ASSERT_EQ(wait_status(pid, 120s), 0);
    Raw_client raw(i);
    ASSERT_EQ(raw.send("mavo_cmd: ping\nx: 1\n"), 0);
    auto r = raw.recv();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "mavo_cmd: ping\nx: 1\n");
    EXPECT_LT(took, 5s);
    ASSERT_TRUE(log_has(i, "record begins: mavo_cmd: ping\\x0ano colon here, line 0"));
    const std::string log = read_log(i);
    EXPECT_EQ(count_of(log, "assignment is missing colon in: "), 1) << log.substr(0, 4000);
    EXPECT_NE(log.find("assignment is missing colon in: 2"), std::string::npos);
    EXPECT_LT(std::filesystem::file_size(log_path(i)) - before, 16000u);
}

// Without the optional cluster-wide settings files the service runs and answers as usual; their
// absence is a note of each process at most, never an error line.
TEST_F(Pelorprod, AbsentClusterWideSettingsAreNoError)
{
    const int i = 18;
    const std::string home = pelor_test::service_home();
    unlink((home + "/.mavo-local/settings.cluster").c_str());
    unlink((home + "/.mavo/settings.global.mc").c_str());
    unlink(log_path(i).c_str());
    Service svc(i, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(call(i, "mavo_cmd: ping\n").rc, 0);
    EXPECT_EQ(call(i, "mavo_cmd: get_referral\nmavo_route: cm\nrsvp: true\n").rc, -107);
    ASSERT_TRUE(log_has(i, "Cannot forward get_referral to CM, not connected"));
    std::istringstream lines(read_log(i));
    int notes = 0;
    for (std::string line; std::getline(lines, line);) {
        bool about = line.find("settings.cluster") != std::string::npos || line.find("settings.global.mc") != std::string::npos;
        EXPECT_FALSE(about && line.find(" E ") != std::string::npos) << line;
        notes += about && line.find(" N ") != std::string::npos;
    }
    EXPECT_GE(notes, 1);
    EXPECT_LE(notes, 2);
}
