// The runtime process end to end against the stand-in node service and the stand-in QEMU:
// registration, the first monitor commands, the display listener QEMU inherits, the report,
// the queued requests pulled on SIGUSR1, the ends of a QEMU run and the signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <sstream>

#include "mavo/err.h"
#include "qemu_img.h"
#include "runtime_fixture.h"

using namespace runtime_test;

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string fakes(const std::string& name) { return std::string(PELOR_TEST_FAKES_BIN) + "/" + name; }

class RunLoopTest : public Runtime_test {
protected:
    std::string qemu_dir = tmp / "qemu";
    std::string d1;
    const std::string run_dir = "/var/run/mavo/users/alice/d1";
    pid_t pid = -1;
    int status = -1;

    std::string node_settings() override
    {
        return "PELOR_QEMU_KVM_EXE=\"" + fakes("fake-qemu") + "\"\nMAVO_SERVICE_RECONNECT_DELAY=\"2\"\n";
    }
    void SetUp() override
    {
        Runtime_test::SetUp();
        ASSERT_EQ(MAVO::mkdir_p_helper(qemu_dir, false, nullptr), 0);
        ASSERT_EQ(MAVO::mkdir_p_helper(messages_dir, false, nullptr), 0);
        // Real images: the runtime lays its snapshot over the gold and measures the user disk.
        d1 = provision("alice", "d1");
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", gold_dir + "/GUEST.IMG", "1G"}), 0);
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", d1 + "/USER.IMG", "1G"}), 0);
        // The template a hot-added disk is made from.
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", "/usr/lib/mavo/etc/USER.512", "512M"}), 0);
        write_file(fixture_dir + "/register_new_session.reply",
                   "sid: 7\nvnc_port: 3\nhost_ipaddr: 10.0.0.9\nresuming: false\n");
        serve();
    }
    void TearDown() override
    {
        if (pid > 0 && status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        Runtime_test::TearDown();
    }
    void serve()
    {
        svc.reset();
        svc = std::make_unique<svc_test::Fake_service>(
            MAVO::Svc::get_socket(0),
            std::vector<std::string>{"-cm-fixture", cm_dir, "-fixture", fixture_dir, "-record", record_dir, "-events",
                                     events_file, "-messages", messages_dir, "-level", "DBG"},
            tmp / "svc.log");
        ASSERT_TRUE(svc->ready());
    }
    void start(const std::string& plan = "")
    {
        write_file(qemu_dir + "/plan", plan);
        pid = spawn_runtime(qemu_dir);
    }
    std::string log() { return try_read_file(tmp / "runtime.log").value_or(""); }
    std::string hmp() { return try_read_file(qemu_dir + "/hmp.txt").value_or(""); }
    // The monitor lines without the disk watch's status questions, which come every few seconds.
    std::string hmp_commands()
    {
        std::string out, line;
        std::istringstream in(hmp());
        while (std::getline(in, line))
            if (line != "info status")
                out += line + "\n";
        return out;
    }
    bool wait_hmp(const std::string& text)
    {
        return pelor_test::wait_until([&] { return hmp().find(text) != std::string::npos; }, std::chrono::seconds(60));
    }
    bool wait_log(const std::string& text)
    {
        return pelor_test::wait_until([&] { return log().find(text) != std::string::npos; }, std::chrono::seconds(60));
    }
    // The exit status, or 1000 + signal.
    int wait_exit()
    {
        const bool ended = pelor_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                                  std::chrono::seconds(60));
        if (!ended)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
};

std::string read_banner(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char buf[128];
        const ssize_t n = read(s, buf, sizeof buf);
        if (n > 0)
            out.assign(buf, n);
    }
    close(s);
    return out;
}

}  // namespace

TEST_F(RunLoopTest, RegistersStartsQemuAndServesQueuedRequests)
{
    start();
    ASSERT_TRUE(wait_hmp("set_password spice")) << log();
    // The displays' passwords are the desktop's own, not the node's, kept for the broker alone.
    const std::string own = read_file(run_dir + "/vnc.password");
    EXPECT_EQ(own.size(), 8u);
    EXPECT_NE(own, std::string("Tarp#MEADOW4471!").substr(0, 8));
    const std::string own_spice = read_file(run_dir + "/spice.password");
    EXPECT_EQ(own_spice.size(), 50u);
    for (const char* file : {"/vnc.password", "/spice.password"}) {
        struct stat st {};
        ASSERT_EQ(stat((run_dir + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
        EXPECT_EQ(st.st_uid, pelor_test::service_uid()) << file;
    }
    // The guest-forwarded services bind their ports, the guest-tools CD of a normal run, then the
    // first commands of every start.
    const std::string slirp = "slirp_add_exec 0 \":/var/run/mavo/users/alice/d1/PORT-";
    EXPECT_EQ(hmp_commands(), slirp + "nosvc-5-445\" 5 445\n" + slirp + "nosvc-5-139\" 5 139\n" + slirp +
                         "smbd-4-445\" 4 445\n" + slirp + "smbd-4-139\" 4 139\n" + slirp + "guestsvc\" 4 1984\n" +
                         slirp + "guestsvc2\" 4 2017\n" +
                         "change ide1-cd0 \"/usr/lib/mavo/etc/MAVOWIN.IMG\"\ninfo block\nballoon 128\n"
                     "set_password vnc " + own + "\nset_password spice " + own_spice + "\n");
    // The passwords reach QEMU and never the log.
    ASSERT_TRUE(wait_log("set_password spice ***")) << log();
    EXPECT_EQ(log().find(own), std::string::npos);
    EXPECT_EQ(log().find(own_spice), std::string::npos);

    const auto registrations = recorded("register_new_session");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_NE(registrations[0].find("username: alice\n"), std::string::npos) << registrations[0];
    EXPECT_NE(log().find("vncserver_port: 3"), std::string::npos);

    // The report carries the session id and the QEMU process; the display port serves QEMU's banner.
    ASSERT_TRUE(pelor_test::wait_until([&] { return report_int(last_report(), "v_pid") > 0; },
                                       std::chrono::seconds(60)))
        << log();
    const std::string report = last_report();
    EXPECT_NE(report.find("sid: 7\n"), std::string::npos) << report;
    const int spice = report_int(report, "spice_port");
    ASSERT_GT(spice, 0) << report;
    EXPECT_EQ(read_banner(spice), "PELOR-FAKE-DISPLAY 1\n");
    ASSERT_TRUE(wait_log("SPICE client first connection detected")) << log();
    ASSERT_TRUE(wait_log("SPICE client disconnect detected")) << log();

    // Queued requests, pulled after SIGUSR1; an unknown one does not stop the pull.
    queue("1", "mavo_cmd: bogus\n");
    queue("2", "mavo_cmd: monitor_cmd\ncmdstr: hotAddDisk#7#10#virtio#none#5#0#0#0\n");
    queue("3", "mavo_cmd: monitor_cmd\ncmdstr: hotaddnic#n1#tap1#52:54:00:00:00:01#e1000#br0#sg ignored\n");
    queue("4", "mavo_cmd: monitor_cmd\ncmdstr: balloon#512\n");
    queue("5", "mavo_cmd: monitor_cmd\ncmdstr: hotaddnic#n2#tap2\n");
    kill(pid, SIGUSR1);
    ASSERT_TRUE(wait_hmp("balloon 512\n")) << log();
    EXPECT_TRUE(wait_log("unknown command: bogus"));
    const std::string lines = hmp();
    EXPECT_NE(lines.find("drive_add 0 if=none,id=multidisk-7,file="), std::string::npos) << lines;
    const size_t rate = lines.find(",throttling.bps-read=5242880");
    EXPECT_NE(rate, std::string::npos) << lines;
    EXPECT_EQ(lines.find("throttling.bps-read", rate + 2), std::string::npos) << lines;
    EXPECT_NE(lines.find("device_add virtio-blk-pci,scsi=off,bus=pci.3,addr=0,drive=multidisk-7,serial="),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("netdev_add id=netdev-n1,type=tap,ifname=tap1,script=no\n"
                         "device_add e1000,id=n1,mac=52:54:00:00:00:01,netdev=netdev-n1\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("n2"), std::string::npos) << "a card with too few fields is refused";
    ASSERT_TRUE(pelor_test::wait_until([&] { return report_int(last_report(), "memsize") == 524288; },
                                       std::chrono::seconds(60)))
        << last_report();

    // SIGTERM ends QEMU and the runtime with 0.
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0) << log();
    EXPECT_TRUE(log().find("terminated with SIGTERM") != std::string::npos);
}

TEST_F(RunLoopTest, TheEndOfAQemuRunDecidesTheExit)
{
    struct Case {
        const char* what;
        const char* plan;  // one line per QEMU run
        int signal;        // sent to the runtime once QEMU is up (0: none)
        int status;
        const char* event;  // the session error, or "" for none
        int runs;
    };
    const Case cases[] = {
        {"99 restarts with the same registration", "exit 99\nexit 0\n", 0, 0, "", 2},
        {"127", "exit 127\n", 0, 0, "session.error.failed_execute_vm", 1},
        {"98", "exit 98\n", 0, 0, "session.error.vm_out_of_memory", 1},
        {"3", "exit 3\n", 0, 0, "session.error.vm_exit_with_code.3", 1},
        {"SIGKILL", "signal 9\n", 0, 0, "session.error.exit_with_process:Killed:9", 1},
        {"SIGINT", "stay\n", SIGINT, 70, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MAVO::Sys::rmdir(qemu_dir);
        MAVO::Sys::rmdir(record_dir);
        ASSERT_EQ(MAVO::mkdir_p_helper(qemu_dir, false, nullptr), 0);
        ASSERT_EQ(MAVO::mkdir_p_helper(record_dir, false, nullptr), 0);
        ::unlink(events_file.c_str());
        // The sockets a QEMU listened on (the stand-in QEMU makes none): gone once it ended.
        for (const char* name : {"/vnc.socket", "/qmp.socket"})
            write_file(run_dir + name, "");
        // The last ticket of the desktop: gone with the machine, so presenting it starts nothing.
        write_file(d1 + "/.ticket", std::to_string(time(nullptr)) + " " + std::string(50, 'T') + "\n");
        status = -1;
        start(c.plan);
        if (c.signal) {
            ASSERT_TRUE(wait_hmp("set_password vnc")) << log();
            kill(pid, c.signal);
        }
        EXPECT_EQ(wait_exit(), c.status) << log();
        EXPECT_TRUE(try_read_file(qemu_dir + "/argv-" + std::to_string(c.runs) + ".txt").has_value());
        EXPECT_FALSE(try_read_file(qemu_dir + "/argv-" + std::to_string(c.runs + 1) + ".txt").has_value());
        EXPECT_EQ(recorded("register_new_session").size(), 1u);
        // The displays' passwords go with them.
        for (const char* name : {"/vnc.socket", "/qmp.socket", "/vnc.password", "/spice.password"})
            EXPECT_FALSE(try_read_file(run_dir + name).has_value()) << name;
        EXPECT_FALSE(exists(d1 + "/.ticket"));
        // The runtime sends its event without awaiting an answer, so the service may file it
        // after the runtime has gone; each case waits for its own so that none lands in the next.
        if (*c.event)
            EXPECT_TRUE(pelor_test::wait_until(
                [&] { return events().find(std::string("|message=") + c.event) != std::string::npos; },
                std::chrono::seconds(60)))
                << events();
        else
            EXPECT_EQ(events().find("Session Error"), std::string::npos) << events();
    }
}

// QEMU paused the guest at a failed write (its disks' error policy): the operator hears of it
// once, in an ERR line that names the desktop and its disk and in a session error, the node
// service sees the desktop's state, and the guest resumes once a check of the image locks begun
// after the pause holds them all (here at once: the disks are local).
TEST_F(RunLoopTest, AGuestPausedAtAFailedWriteIsToldOnceAndResumesWhenItsDisksAnswer)
{
    write_file(qemu_dir + "/reply.info", "VM status: paused (io-error)\r\n");
    start();
    ASSERT_TRUE(wait_log("takes no writes")) << log();
    const std::string text = log();
    const size_t at = text.find("takes no writes");
    const std::string line = text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at) - 1);
    EXPECT_NE(line.find("desktop d1: its disk "), std::string::npos) << line;
    EXPECT_NE(line.find(d1 + "/USER.IMG"), std::string::npos) << line;
    EXPECT_NE(line.find("QEMU paused the guest"), std::string::npos) << line;
    ASSERT_TRUE(pelor_test::wait_until(
        [&] { return events().find("|message=session.error.disk_takes_no_writes") != std::string::npos; },
        std::chrono::seconds(60)))
        << events();
    ASSERT_TRUE(pelor_test::wait_until([&] { return report_int(last_report(), "sess_status") == 2; },
                                       std::chrono::seconds(60)))
        << last_report();
    // QEMU goes on answering "paused (io-error)" until the guest is continued.
    write_file(qemu_dir + "/reply.info", "VM status: running\r\n");
    ASSERT_TRUE(wait_hmp("cont\n")) << log();
    ASSERT_TRUE(wait_log("take writes again; the guest resumes after")) << log();
    ASSERT_TRUE(pelor_test::wait_until([&] { return report_int(last_report(), "sess_status") == 0; },
                                       std::chrono::seconds(60)))
        << last_report();
    // Told once: the answers that follow say nothing new.
    ASSERT_TRUE(wait_hmp("cont\ninfo status\ninfo status\n")) << hmp();
    size_t errs = 0;
    for (size_t p = 0; (p = log().find("takes no writes", p)) != std::string::npos; ++p)
        ++errs;
    EXPECT_EQ(errs, 1u) << log();
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0) << log();
}

// A guest that stays paused for its disks past the pause limit is ended (its images kept), and
// the node service is asked to start it again as the high-availability restarter starts a
// crashed guest: nobody else would, and the master lists an ended desktop nowhere.
class RunLoopPauseLimitTest : public RunLoopTest {
protected:
    std::string node_settings() override { return RunLoopTest::node_settings() + "PELOR_DISK_PAUSE_LIMIT=\"3\"\n"; }
};
TEST_F(RunLoopPauseLimitTest, AGuestPausedPastTheLimitEndsAndIsStartedAgain)
{
    // QEMU answers "paused (io-error)" all along: the cont after each check pauses it again, the
    // same episode, whose start the limit counts from.
    write_file(qemu_dir + "/reply.info", "VM status: paused (io-error)\r\n");
    start();
    ASSERT_TRUE(wait_log("takes no writes")) << log();
    EXPECT_EQ(wait_exit(), PELOR_ERR_TERMINATED) << log();
    EXPECT_NE(log().find("the desktop ends and is started again"), std::string::npos) << log();
    const std::vector<std::string> ha = recorded("vm_ha");
    ASSERT_EQ(ha.size(), 1u) << log();
    EXPECT_NE(ha[0].find("username:alice\n"), std::string::npos) << ha[0];
    EXPECT_NE(ha[0].find("desktop:d1\n"), std::string::npos) << ha[0];
    EXPECT_TRUE(exists(d1 + "/USER.IMG"));
}

// Viewers of a direct connection reach the SPICE port without the broker, which could not
// answer a password for them: such a desktop's QEMU gets none, and a file kept by an earlier
// start goes.
class RunLoopDirectConnectionTest : public RunLoopTest {
protected:
    std::string node_settings() override
    {
        return RunLoopTest::node_settings() + "MAVO_CLIENT_DIRECT_CONNECTION=\"yes\"\n";
    }
};
TEST_F(RunLoopDirectConnectionTest, TheSpiceDisplayKeepsNoPasswordOfItsOwn)
{
    write_file(run_dir + "/spice.password", "stale");
    start();
    // The report follows the start's monitor commands.
    ASSERT_TRUE(pelor_test::wait_until([&] { return report_int(last_report(), "v_pid") > 0; },
                                       std::chrono::seconds(60)))
        << log();
    const int spice = report_int(last_report(), "spice_port");
    EXPECT_TRUE(spice >= 6001 && spice <= 6099) << last_report();
    EXPECT_NE(hmp().find("set_password vnc "), std::string::npos) << hmp();
    EXPECT_EQ(hmp().find("set_password spice"), std::string::npos) << hmp();
    EXPECT_FALSE(exists(run_dir + "/spice.password"));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(RunLoopTest, AResetInsideQemuResetsTheBootStateWithoutARestart)
{
    start();
    ASSERT_TRUE(wait_hmp("set_password vnc")) << log();
    queue("1", "mavo_cmd: session_terminate\noperation: forcereboot\n");
    kill(pid, SIGUSR1);
    ASSERT_TRUE(wait_log("VM reset (reboot) detected")) << log();
    EXPECT_TRUE(wait_log("[watchdog]guest service reboot stop!"));
    EXPECT_FALSE(try_read_file(qemu_dir + "/argv-2.txt").has_value());
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(RunLoopTest, ALostServiceIsReconnectedHoweverLongItIsGone)
{
    start();
    ASSERT_TRUE(wait_hmp("set_password vnc")) << log();
    // The service restarts: the runtime keeps QEMU and registers again on SIGUSR1.
    svc.reset();
    ASSERT_TRUE(wait_log("disconnected from service, will try to reconnect at")) << log();
    serve();
    kill(pid, SIGUSR1);
    ASSERT_TRUE(pelor_test::wait_until([&] { return recorded("register_new_session").size() == 2; },
                                       std::chrono::seconds(60)))
        << log();
    EXPECT_FALSE(try_read_file(qemu_dir + "/argv-2.txt").has_value());

    // Many SIGUSR1 are served, and reports stay at one per second at most.
    const size_t before = recorded("update_session").size();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i)
        kill(pid, SIGUSR1);
    queue("1", "mavo_cmd: monitor_cmd\ncmdstr: balloon#256\n");
    kill(pid, SIGUSR1);  // pulled in name order
    ASSERT_TRUE(wait_hmp("balloon 256\n")) << log();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(recorded("update_session").size() - before, static_cast<size_t>(seconds + 2));

    // Gone for several periods: the guest runs on with its disks, the runtime tries again every
    // period, and once the service is back it registers again with the display its QEMU serves.
    svc.reset();
    const auto attempts = [&] {
        size_t n = 0;
        const std::string text = log();
        for (size_t at = text.find("service not reached"); at != std::string::npos;
             at = text.find("service not reached", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(pelor_test::wait_until([&] { return attempts() >= 3; }, std::chrono::seconds(60))) << log();
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << log();
    EXPECT_TRUE(exists(d1 + "/SNAPSHOT.IMG"));
    EXPECT_TRUE(exists(d1 + "/USER.IMG"));
    std::filesystem::remove_all(record_dir);
    ASSERT_EQ(MAVO::mkdir_p_helper(record_dir, false, nullptr), 0);
    serve();
    ASSERT_TRUE(pelor_test::wait_until([&] { return recorded("register_new_session").size() == 1; },
                                       std::chrono::seconds(60)))
        << log();
    EXPECT_NE(recorded("register_new_session").front().find("vnc_display: 3\n"), std::string::npos);
    EXPECT_FALSE(try_read_file(qemu_dir + "/argv-2.txt").has_value()) << "QEMU was started again";
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0) << log();
    // An orderly end lets QEMU go first, then drops the throw-away layer.
    EXPECT_FALSE(exists(d1 + "/SNAPSHOT.IMG"));
}

TEST_F(RunLoopTest, RequestsThatWaitAreAnsweredWithTheirOwnText)
{
    start();
    ASSERT_TRUE(wait_hmp("set_password vnc")) << log();
    queue("1", "mavo_cmd: add_instance_user\nsvc_id: 61\nusername: bob\n");
    queue("2", "mavo_cmd: report_client_info\nsvc_id: 62\ntimezone: Europe/Paris\nis_olson: true\nwidth: 0\n");
    queue("3", "mavo_cmd: add_instance_user\nusername: carol\n");  // no svc_id: dropped unanswered
    kill(pid, SIGUSR1);
    ASSERT_TRUE(pelor_test::wait_until([&] { return recorded("report_client_info").size() == 1; },
                                       std::chrono::seconds(60)))
        << log();
    // Not a pool instance: answered, refused with its code, nothing assigned.
    ASSERT_TRUE(wait_log("svc_id is missing"));
    const auto users = recorded("add_instance_user");
    ASSERT_EQ(users.size(), 1u) << "carol's request is not answered";
    EXPECT_NE(users[0].find("svc_id: 61\nusername: bob\nmavo_response: true\nmavo_error: -22\n"), std::string::npos)
        << users[0];
    EXPECT_NE(log().find("add_instance_user called on a non-pool-instance"), std::string::npos);
    const auto info = recorded("report_client_info");
    EXPECT_NE(info[0].find("svc_id: 62\n"), std::string::npos);
    EXPECT_NE(info[0].find("mavo_response: true\n"), std::string::npos);
    EXPECT_EQ(info[0].find("mavo_error"), std::string::npos) << info[0];
    EXPECT_NE(log().find("client timezone: Europe/Paris"), std::string::npos);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(RunLoopTest, ADesktopNotProvisionedForThisKindOfHostDoesNotStart)
{
    provision("alice", "d1", PELOR_SFLG_PROVISIONED_FOR_TEVO_WS);
    // Sockets of a QEMU this runtime never started are not its to remove.
    write_file(run_dir + "/vnc.socket", "");
    start();
    EXPECT_EQ(wait_exit(), 46) << log();
    EXPECT_TRUE(try_read_file(run_dir + "/vnc.socket").has_value());
    EXPECT_NE(log().find("session has not been provisioned for type 0x1010"), std::string::npos);
    EXPECT_FALSE(try_read_file(qemu_dir + "/argv-1.txt").has_value());
}

TEST_F(RunLoopTest, AFakeGuestEndsTenSecondsAfterAShutdownRequest)
{
    pid = fork();
    if (pid == 0) {
        const int err = ::open((tmp / "runtime.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        const std::string bin = std::string(PELOR_TEST_BINARY_DIR) + "/src/runtime/pelor-runtime";
        execl(bin.c_str(), bin.c_str(), "-C", "d1", "-N", "alice", "-Z", static_cast<char*>(nullptr));
        _exit(79);
    }
    ASSERT_TRUE(pelor_test::wait_until([&] { return report_int(last_report(), "v_pid") > 0; },
                                       std::chrono::seconds(60)))
        << log();
    const auto t0 = std::chrono::steady_clock::now();
    kill(pid, SIGUSR2);
    EXPECT_EQ(wait_exit(), 0) << log();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
    EXPECT_NE(log().find("fake guest received shutdown request, will exit in 10 seconds"), std::string::npos);
    EXPECT_FALSE(try_read_file(qemu_dir + "/argv-1.txt").has_value()) << "no QEMU for a fake guest";
    EXPECT_EQ(events().find("Session Error"), std::string::npos);
}

// The guest-service agent on QEMU's descriptor 6 tells the node service that the desktop is up:
// its protocols, its name and its availability reach "update_session", and the first status
// poll after the address and the started state files "Session Started".
TEST_F(RunLoopTest, TheGuestAgentMakesTheDesktopAvailable)
{
    write_file(qemu_dir + "/guest-script",
               "1 -> 1\nS -> 1\nF -> 1\np 4 -> 1\n"
               "# guest_cmd: status\\nipaddr: 10.0.2.15\\ncomputer_name: PELOR-GUEST\\nguest_state: 341\\n -> 1\n"
               "L -> 1\nevery 300 Q -> 1\n");
    start();
    auto available = [&] {
        const std::string r = last_report();
        return (report_int(r, "flags") & DESKTOP_AVAILABLE) && r.find("\ncomputer_name: PELOR-GUEST\n") != std::string::npos;
    };
    ASSERT_TRUE(pelor_test::wait_until(available, std::chrono::seconds(60))) << log();
    const std::string report = last_report();
    EXPECT_EQ(report_int(report, "pmask") & 4, 4) << report;
    EXPECT_NE(report.find("\nipv4addr: 10.0.2.15\n"), std::string::npos) << report;
    ASSERT_TRUE(pelor_test::wait_until([&] { return events().find("Session Started") != std::string::npos; },
                                       std::chrono::seconds(60)))
        << log();
    EXPECT_EQ(log().find("CG: unknown guest cmd"), std::string::npos);
    const std::string answers = try_read_file(qemu_dir + "/guest-answers.txt").value_or("");
    EXPECT_NE(answers.find("answer 50049 0\nanswer 50083 0\nanswer 50070 1\nanswer 50112 0\nanswer 50035 0\nanswer 50076 0\n"
                           "answer 50081 1\n"),
              std::string::npos)
        << answers;
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
}

// Extra cards plugged into the running machine and out again: the node sets up and destroys
// the persistent taps, the monitor lines go to QEMU only with safe fields, QEMU's verdict on
// "netdev_del" decides the removal, and a restart plugs in what is left. The desktop cards'
// taps keep their numbers on every start.
TEST_F(RunLoopTest, HotPluggedCardsAndTheDesktopCardsTapsAcrossARestart)
{
    write_file(H + "/.mavo/nics/nic.pol1", "[{\"id\": \"d7\"}, {\"id\": \"d8\"}]");
    extra_session_info("{\"niclist\": [], \"diskList\": [], \"desktopniclist\": ["
                       "{\"id\": \"d7\", \"name\": \"tapb\", \"mac\": \"52:54:00:00:00:0b\", \"type\": \"e1000\"},"
                       "{\"id\": \"d8\", \"name\": \"tapa\", \"mac\": \"52:54:00:00:00:0a\", \"type\": \"e1000\"}]}",
                       "pol1");
    write_file(fixture_dir + "/tapa.tap", "");
    write_file(fixture_dir + "/tapb.tap", "");
    write_file(fixture_dir + "/destroy_bridge.reply", "");
    start();
    ASSERT_TRUE(wait_hmp("set_password vnc")) << log();
    const auto add = [&](const std::string& n) {
        return "hotaddnic#" + n + "#tap" + n.substr(1) + "#52:54:00:00:00:0" + n.substr(1) + "#e1000#br0#sg";
    };
    queue("01", "mavo_cmd: monitor_cmd\ncmdstr: " + add("n1") + "\n");
    queue("02", "mavo_cmd: monitor_cmd\ncmdstr: " + add("n2") + "\n");
    queue("03", "mavo_cmd: monitor_cmd\ncmdstr: " + add("n3") + "\n");
    // Fields that would add options or a second line reach neither the node nor QEMU.
    const char* bad[] = {"hotaddnic#n4#tap4#52:54:00:00:00:04#e1000,romfile=/x#br0#sg",
                         "hotaddnic#n5#tap5,script=/x#52:54:00:00:00:05#e1000#br0#sg",
                         "hotaddnic#n6#tap-name-longer-than-15#52:54:00:00:00:06#e1000#br0#sg",
                         "hotaddnic#n7#tap7#52:54:00:00:00#e1000#br0#sg",
                         "hotaddnic#n8,x=y#tap8#52:54:00:00:00:08#e1000#br0#sg",
                         "hotaddnic#n9#tap9#52:54:00:00:00:09#E1000#br0#sg",
                         "hotdelnic#n1,id=x"};
    queue("04", "mavo_cmd: monitor_cmd\ncmdstr: balloon#256\n");
    kill(pid, SIGUSR1);  // pulled in name order
    ASSERT_TRUE(wait_hmp("balloon 256\n")) << log();
    // A refused command ends the pull: one signal each.
    int i = 10;
    for (const char* b : bad) {
        queue(std::to_string(i++), std::string("mavo_cmd: monitor_cmd\ncmdstr: ") + b + "\n");
        kill(pid, SIGUSR1);
        const size_t refusals = i - 10;
        ASSERT_TRUE(pelor_test::wait_until([&] {
            size_t n = 0;
            const std::string text = log();
            for (size_t at = text.find(" refused: invalid"); at != std::string::npos;
                 at = text.find(" refused: invalid", at + 1))
                ++n;
            return n == refusals;
        }, std::chrono::seconds(60)))
            << b << "\n" << log();
    }
    std::string lines = hmp();
    for (const char* n : {"n1", "n2", "n3"})
        EXPECT_NE(lines.find(std::string("device_add e1000,id=") + n), std::string::npos) << lines;
    // By the cards' ids: the lines hold random display passwords too, in which "n6" may well stand.
    for (const char* n : {"id=n4", "id=n5", "id=n6", "id=n7", "id=n8", "id=n9", "device_del"})
        EXPECT_EQ(lines.find(n), std::string::npos) << n << "\n" << lines;
    const auto bridges = recorded("set_up_bridge");
    ASSERT_EQ(bridges.size(), 6u);  // the second card, the two desktop cards, n1 to n3
    const std::string persistent = bridges[4];
    EXPECT_NE(persistent.find("bridge: br0\nvlan: 0\nis_nat: false\ntap: tap2\nnic_name: tap2\nis_persist: true\n"),
              std::string::npos)
        << persistent;

    // QEMU refuses the first removal of n2: the tap stays. The second one it carries out.
    // (The stand-in echoes each command as the line editor does; the reply follows the echo.)
    write_file(qemu_dir + "/reply.netdev_del", "Error: Device 'netdev-n2' not found\r\n");
    queue("21", "mavo_cmd: monitor_cmd\ncmdstr: hotdelnic#n2\n");
    kill(pid, SIGUSR1);
    ASSERT_TRUE(wait_log("QEMU refused netdev_del netdev-n2")) << log();
    EXPECT_TRUE(recorded("destroy_bridge").empty());
    ::unlink((qemu_dir + "/reply.netdev_del").c_str());
    queue("22", "mavo_cmd: monitor_cmd\ncmdstr: hotdelnic#n2\n");
    kill(pid, SIGUSR1);
    ASSERT_TRUE(wait_log("start to unbridge extra nic n2")) << log();
    ASSERT_TRUE(pelor_test::wait_until([&] { return recorded("destroy_bridge").size() == 1; })) << log();
    EXPECT_NE(recorded("destroy_bridge")[0].find("bridge: br0\ntap: tap2\nnic_name: tap2\nis_persist: true\n"),
              std::string::npos)
        << recorded("destroy_bridge")[0];
    // An id never added: both unplug lines, then only the log.
    write_file(qemu_dir + "/reply.netdev_del", "netdev_del netdev-n9\r\n");
    queue("23", "mavo_cmd: monitor_cmd\ncmdstr: hotdelnic#n9\n");
    kill(pid, SIGUSR1);
    ASSERT_TRUE(wait_log("remove not exist nic n9")) << log();
    EXPECT_NE(hmp().find("device_del n9\nnetdev_del netdev-n9\n"), std::string::npos) << hmp();

    // A guest reboot restarts QEMU: n1 and n3 are plugged in again, in order, n2 not.
    write_file(qemu_dir + "/plan", "stay\nstay\n");
    queue("24", "mavo_cmd: monitor_cmd\ncmdstr: fake_exit#99\n");
    kill(pid, SIGUSR1);
    ASSERT_TRUE(pelor_test::wait_until([&] {
        const std::string h = hmp();
        return h.find("device_add e1000,id=n3", h.find("fake_exit 99")) != std::string::npos;
    }, std::chrono::seconds(60)))
        << log();
    lines = hmp();
    const std::string second = lines.substr(lines.find("fake_exit 99"));
    const size_t n1 = second.find("netdev_add id=netdev-n1,type=tap,ifname=tap1,script=no\n"
                                  "device_add e1000,id=n1,mac=52:54:00:00:00:01,netdev=netdev-n1\n");
    const size_t n3 = second.find("netdev_add id=netdev-n3,type=tap,ifname=tap3,script=no\n"
                                  "device_add e1000,id=n3,mac=52:54:00:00:00:03,netdev=netdev-n3\n");
    EXPECT_NE(n1, std::string::npos) << second;
    EXPECT_LT(n1, n3) << second;
    EXPECT_EQ(second.find("netdev-n2,"), std::string::npos) << second;
    for (const char* run : {"1", "2"}) {
        const std::string fds = try_read_file(qemu_dir + "/fd-links-" + run + ".txt").value_or("");
        EXPECT_NE(fds.find("15 " + fixture_dir + "/tapa.tap\n16 " + fixture_dir + "/tapb.tap\n"), std::string::npos)
            << run << "\n" << fds;
        EXPECT_EQ(fds.find("\n17 "), std::string::npos) << fds;
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0) << log();
}
