// Desktops on a real pelorprod in the sandbox: the launcher stand-in replaces itself with the
// runtime stand-in, which registers, reports, pulls its messages and runs a child playing QEMU;
// the test plays the display broker and the cluster master's operations over the real socket,
// and fake-cm is the cluster master at the other end of the node's link.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include "svc_itest_util.h"

using namespace svc_itest;
using namespace std::chrono_literals;

namespace {

const char* const fake_logs[] = {"pelor", "pelor-runtime", "pelor-shutdown", "mavo-util", "ipmitool"};

// Keyed by the user and desktop named in the launch request, not by those inside the report: the
// pool runtime's file is named after "pool" although its text says "pool/3". The ".report"
// extension is what SetUp looks for when it clears old reports.
std::string report_path(const std::string& user, const std::string& desktop)
{
    return "/var/lib/mavo/fake/runtime-" + user + "-" + desktop + ".report";
}

// The lines of a stand-in's log that begin with the pid.
std::vector<std::string> lines_of(const std::string& log, pid_t pid)
{
    std::vector<std::string> out;
    std::istringstream in(fake_log(log));
    // The trailing space keeps pid 12 from matching the lines of pid 123.
    std::string line, prefix = std::to_string(pid) + " ";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

// The command name in /proc/<pid>/stat may itself hold spaces or parentheses, so parsing starts at
// the last ')'. Skipping ") S " takes four characters: in "42 (a b) S 7" the ')' is at index 7 and
// the parent's pid starts at index 11. A process that is gone gives -1.
pid_t parent_pid(pid_t pid)
{
    std::string text = pelor_test::try_read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    auto close = text.rfind(')');
    return close == std::string::npos ? -1 : pid_t(atol(text.c_str() + close + 4));
}

bool runtime_logged(pid_t pid, const std::string& part, std::chrono::milliseconds timeout = 15s)
{
    // The log is read afresh on each poll, since the runtime keeps appending to it while the test
    // waits.
    return pelor_test::wait_until(
        [&] {
            for (auto& l : lines_of("pelor-runtime", pid))
                if (l.find(part) != std::string::npos)
                    return true;
            return false;
        },
        timeout, 20ms);
}

// The pid of the runtime's QEMU stand-in, from its "qemu <pid> start" line.
pid_t qemu_of(pid_t runtime)
{
    // All runtimes write to one log, so the parent process decides which QEMU belongs to this one.
    // That works only while the runtime lives, because an orphan gets a new parent; call this
    // before ending the runtime. It gives 0 when no match turns up in time.
    pid_t q = 0;
    pelor_test::wait_until([&] {
        std::istringstream in(fake_log("pelor-runtime"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("qemu ", 0) == 0 && line.find(" start") != std::string::npos) {
                pid_t p = pid_t(atol(line.c_str() + 5));
                if (parent_pid(p) == runtime)
                    q = p;
            }
        return q > 0;
    });
    return q;
}

class Desktops : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_fakes();
        for (const char* n : {"pelor", "pelor-shutdown", "mavo-util", "ipmitool"})
            pelor_test::install_fake(n);
        // Runtimes run as the service account and log beside the root-run stand-ins.
        mkdir("/var/log/mavo/fake", 0777);
        // mkdir's mode is cut by the umask and ignored when the directory already exists, so the
        // mode is set again explicitly.
        chmod("/var/log/mavo/fake", 0777);
        mkdir("/var/lib/mavo/fake", 0755);
        for (const char* n : fake_logs)
            unlink(("/var/log/mavo/fake/" + std::string(n) + ".log").c_str());
        reset_fakes();
        for (auto& e : std::filesystem::directory_iterator("/var/lib/mavo/fake"))
            if (e.path().extension() == ".report")
                std::filesystem::remove(e.path());
        // The service removes "/dev/shm/spice.<pid>" files: keep it off the machine's own.
        static bool shm = mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m") == 0;
        // The mount sits in a static's initialiser, so it happens once per process and later tests
        // reuse its result. If it failed, every test of the fixture stops here instead of touching
        // the machine's own files.
        ASSERT_TRUE(shm);
        std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        // The environment outlives a single test, so the prefix is added only when it is not there
        // yet.
        if (path.rfind("/usr/lib/mavo/bin:", 0) != 0)
            setenv("PATH", ("/usr/lib/mavo/bin:" + path).c_str(), 1);
    }
    void TearDown() override
    {
        // Only the last 8000 characters of each service log are printed, and instances without a
        // log are skipped.
        if (HasFailure()) {
            for (int i = 0; i < 10; ++i) {
                std::string log = read_log(i);
                if (!log.empty())
                    std::cerr << "---- service log of instance " << i << " ----\n"
                              << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
            }
            for (const char* n : fake_logs)
                std::cerr << "---- " << n << " ----\n" << fake_log(n);
        }
        // Event files left behind would be counted by a later test, such as the one that expects
        // exactly one "Session Termination".
        for (auto& e : std::filesystem::directory_iterator("/var/log/mavo"))
            if (e.path().filename().string().rfind("sysevents", 0) == 0 || e.path().filename().string().rfind("syslogs", 0) == 0)
                std::filesystem::remove(e.path());
    }
    static void settings(const std::string& extra = "")
    {
        write_node_settings(extra + "PELOR_DBG_NO_KVM_CHECK=1\nPELOR_SERVER_ROLE=VDI_Only\n");
    }
    static void report(const std::string& user, const std::string& desktop, const std::string& text)
    {
        // Written aside and renamed into place, so a runtime reading at that moment sees the old
        // report or the new one, never half of one.
        pelor_test::write_file(report_path(user, desktop) + ".tmp", text);
        rename((report_path(user, desktop) + ".tmp").c_str(), report_path(user, desktop).c_str());
    }
    // Launches through the real request; the runtime's pid (the launch reply).
    static pid_t launch(int instance, const std::string& user, const std::string& desktop, const std::string& extra = "")
    {
        // "rsvp: true" asks for the reply that carries the pid. A failed launch is recorded but
        // does not end the test here, so a caller that cannot go on without the pid has to check
        // it.
        Reply r = call(instance, "mavo_cmd: launch_desktop\nrsvp: true\nusername: " + user + "\ndesktop: " + desktop +
                                     "\nhome: /home/" + user + "\n" + extra);
        EXPECT_EQ(r.rc, 0) << r.text;
        return pid_t(r.map.as_int("pid"));
    }
    pelor_test::Temp_dir tmp{"desktops-itest"};
};

// The request has no "rsvp" line. Its answer comes when the protocol is up or can no longer come
// up, and until then the connection stays silent.
std::string wait_request(const std::string& user, const std::string& desktop, pid_t pid, const std::string& protocol)
{
    return "mavo_cmd: wait_for_protocol_availability\nusername: " + user + "\ndesktop: " + desktop + "\npid: " +
           std::to_string(pid) + "\nprotocol: " + protocol + "\n";
}

// Node 3's service with no launcher, registered with a cluster master that records its frames.
struct Registered_node {
    // Members are built in the order of declaration, so the cluster master exists before the
    // service starts and is destroyed after it. Swapping the two would break that.
    Fake_cm cm;
    Service svc{3, {"-nolaunch"}};
    explicit Registered_node(const std::string& frames) : cm(3, frames) {}
    // The service's own readiness is not enough: the "new_server" frame shows that the link to the
    // cluster master works too.
    bool ready() { return svc.ready() && cm.wait_frames("new_server", 1); }
};

}  // namespace

// Checks how the fields of a launch request become launcher arguments, user and environment, first
// with many options, then with none, then as root.
TEST_F(Desktops, LaunchHandsTheLauncherItsArgumentsIdentityAndEnvironment)
{
    settings("PELOR_DBG_FAKE_GUEST=1\n");
    {
        Service svc(2, {"-nolaunch"});
        ASSERT_TRUE(svc.ready());
        pid_t pid = launch(2, "u", "d", "pool_instance: p\nid: 7\nop_id: x1\nserver_mode: true\n");
        ASSERT_GT(pid, 0);
        // The launcher turns into the runtime, so once the runtime has logged its start the
        // launcher's log is complete and can be compared as a whole.
        ASSERT_TRUE(pelor_test::wait_until([] { return fake_log("pelor-runtime").find("start pid=") != std::string::npos; }));
        std::string log = fake_log("pelor");
        std::string uid = std::to_string(pelor_test::service_uid());
        // "pool_instance: p" and "id: 7" show up twice, as "-I p:7" and within the comment
        // "u:d/p.7"; "op_id: x1" becomes "-P x1".
        EXPECT_EQ(log.substr(0, log.find('\n')), "start pid=" + std::to_string(pid) + " uid=" + uid +
                                                     " args=-I p:7 -comment u:d/p.7 -T 2 -Z -S u d -P x1");
        // Compared to the end of the log, so a variable leaking in from the service's own
        // environment would fail the test.
        EXPECT_EQ(log.substr(log.find('\n') + 1),
                  "env HOME=/home/u\nenv SHELL=/bin/sh\nenv USER=u\nenv LOGNAME=u\nenv PATH=/bin:/usr/bin\n");
        // The runtime keeps the launcher's pid and gets the runtime's own options.
        EXPECT_NE(fake_log("pelor-runtime").find("start pid=" + std::to_string(pid) + " args=-I p:7 -T 2 -Z -i x1 -N u -C d\n"),
                  std::string::npos)
            << fake_log("pelor-runtime");
        EXPECT_TRUE(log_has(2, "adding dt observer for pelor-runtime/" + std::to_string(pid) + ": u:d/p.7"));

        // Values that could pass for options or forge lines launch nothing.
        for (std::string bad : {"username: -rf\ndesktop: d\n", "username: u\ndesktop: d\nop_id: -x\n",
                                "username: u\ndesktop: d\npool_instance: --all\n", "username: u\ndesktop: a\x01z\n",
                                "username: u\ndesktop: d\npool_instance: p\nid: 7\x1b\n"}) {
            Reply r = call(2, "mavo_cmd: launch_desktop\nrsvp: true\n" + bad);
            EXPECT_EQ(r.rc, -85) << bad;
        }
        // Still one start, the valid launch above: the refused requests never reached the
        // launcher.
        EXPECT_EQ(count_of(fake_log("pelor"), "start pid="), 1);
    }

    // An ordinary node without options: just the user and the desktop.
    settings();
    neutralize_modprobe();
    {
        Service svc(0, {"-nolaunch"});
        ASSERT_TRUE(svc.ready());
        // Without this the log of the earlier launches would satisfy the wait below at once.
        unlink("/var/log/mavo/fake/pelor.log");
        pid_t pid = launch(0, "u", "d");
        ASSERT_TRUE(pelor_test::wait_until([] { return !fake_log("pelor").empty(); }));
        std::string log = fake_log("pelor");
        EXPECT_EQ(log.substr(0, log.find('\n')),
                  "start pid=" + std::to_string(pid) + " uid=" + std::to_string(pelor_test::service_uid()) + " args=u d");

        // With "RUD" among the resource tags the launcher stays root with root's environment.
        settings("MAVO_INITIAL_RESOURCE_TAGS=RUD,X\n");
        // The service is not restarted: the changed settings have to count for the very next
        // launch.
        unlink("/var/log/mavo/fake/pelor.log");
        pid = launch(0, "u", "d2");
        ASSERT_TRUE(pelor_test::wait_until([] { return !fake_log("pelor").empty(); }));
        log = fake_log("pelor");
        EXPECT_EQ(log, "start pid=" + std::to_string(pid) + " uid=0 args=u d2\nenv HOME=/root\nenv SHELL=/bin/sh\n"
                       "env USER=root\nenv LOGNAME=root\nenv PATH=/bin:/usr/bin\nenv DISPLAY=:0.0\n");
    }
}

// Follows one desktop from launch to clean-up, with waiters on two protocols and a QEMU that has
// to be killed, and then runs two node-wide commands over the same link.
TEST_F(Desktops, RegistrationWaitsAndCleanUpWithTheClusterMaster)
{
    settings();
    Registered_node node(tmp / "frames");
    ASSERT_TRUE(node.ready());
    Fake_cm& cm = node.cm;

    // The values are picked for later checks: '&', '=' and the space need encoding in the release
    // URL, and the leading "E " of the message comes back as the event's "error" level.
    report("alice", "win10", "username: alice\ndesktop: win10\nuuid: 1234-ab\npmask: 0\nfake.qemu: ignore-term\n"
                             "macaddr_id: 5&x=1\npolicy_uuid: p u\nmessage: E guest crashed\n");
    pid_t pid = launch(3, "alice", "win10");
    Raw_client spice(3), vnc(3);
    ASSERT_EQ(spice.send(wait_request("alice", "win10", pid, "SPICE")), 0);
    // The session id is in the registration's answer, so from here on the service knows the
    // runtime and its QEMU.
    ASSERT_TRUE(runtime_logged(pid, ";sid: 1000;vnc_port: 0"));
    pid_t qemu = qemu_of(pid);
    ASSERT_GT(qemu, 0);
    ASSERT_EQ(vnc.send(wait_request("alice", "win10", pid, "VNC")), 0);
    EXPECT_FALSE(spice.recv(300)) << "SPICE is not up yet";

    // The runtime reports SPICE up: the SPICE waiter is answered, the VNC waiter keeps waiting.
    report("alice", "win10", "username: alice\ndesktop: win10\nuuid: 1234-ab\npmask: 4\n"
                             "macaddr_id: 5&x=1\npolicy_uuid: p u\nmessage: E guest crashed\n");
    kill(pid, SIGUSR2);
    EXPECT_EQ(spice.recv(10000).value_or(""), "dbg.comment: protocol is available\n");
    // A waiter that arrives after the protocol came up is answered as well, not left for the next
    // report.
    Raw_client late(3);
    ASSERT_EQ(late.send(wait_request("alice", "win10", pid, "SPICE")), 0);
    EXPECT_EQ(late.recv(10000).value_or(""), "dbg.comment: protocol is available\n");
    EXPECT_FALSE(vnc.recv(300));

    // The runtime goes while its QEMU ignores SIGTERM.
    pelor_test::write_file("/dev/shm/spice." + std::to_string(qemu), "");
    kill(pid, SIGTERM);
    EXPECT_EQ(vnc.recv(15000).value_or(""), "dbg.comment: protocol won't be available\nmavo_error: -7\n");
    ASSERT_TRUE(log_has(3, "sending SIGTERM to qemu_kvm pid=" + std::to_string(qemu)));
    // The clock starts when the log line is seen, which is later than the signal itself. The lower
    // bound below is therefore 1.5 seconds and not the full three.
    auto sigterm_seen = std::chrono::steady_clock::now();
    EXPECT_TRUE(pelor_test::wait_until(
        [&] { return fake_log("pelor-runtime").find("qemu " + std::to_string(qemu) + " SIGTERM ignored") != std::string::npos; }));
    ASSERT_TRUE(log_has(3, "killing qemu_kvm pid=" + std::to_string(qemu) + ", still alive after 3 seconds", 20s));
    auto waited = std::chrono::steady_clock::now() - sigterm_seen;
    EXPECT_GE(waited, 1500ms) << "SIGKILL comes about three seconds after SIGTERM";
    EXPECT_TRUE(pelor_test::wait_until([&] { return !alive(qemu); }));
    EXPECT_FALSE(pelor_test::try_read_file("/dev/shm/spice." + std::to_string(qemu)));

    // One session exit, the MAC address released with encoded values, the termination event.
    ASSERT_TRUE(cm.wait_frames("session_exit", 1));
    ASSERT_TRUE(cm.wait_frames("mc_request", 1));
    EXPECT_TRUE(log_has(3, "cleaned up session, sid=1000"));
    EXPECT_EQ(cm.frames("session_exit").size(), 1u);
    EXPECT_NE(cm.frames("session_exit")[0].find("username: alice\n"), std::string::npos) << cm.frames("session_exit")[0];
    // "5&x=1" becomes "5%26x%3d1", with lower-case hex digits, and "p u" becomes "p+u".
    EXPECT_NE(cm.frames("mc_request").back().find(
                  "url: /mc/mavo/releaseMACAddress?id=5%26x%3d1&policyuuid=p+u&username=alice&imagename=win10\n"),
              std::string::npos)
        << cm.frames("mc_request").back();
    int found = 0;
    for (auto& e : ring_events("/var/log/mavo/sysevents1.dat.3"))
        if (e.rfind("Session Termination|", 0) == 0) {
            ++found;
            EXPECT_NE(e.find("|error|user=alice|"), std::string::npos) << e;
            EXPECT_NE(e.find("|gold_uuid=1234-ab|"), std::string::npos) << e;
            // The expected text is 22 characters long, so the message must be the last field,
            // without its "E " prefix.
            EXPECT_EQ(e.substr(e.size() - 22), "|message=guest crashed") << e;
        }
    EXPECT_EQ(found, 1);

    // The node's IPMI address, from ipmitool's output, goes to the cluster master.
    pelor_test::write_file("/var/lib/mavo/fake/ipmitool.out",
                           "IP Address Source       : Static Address\nIP Address              : 10.9.8.7\n"
                           "Subnet Mask             : 255.255.255.0\n");
    Raw_client cmd(3);
    ASSERT_EQ(cmd.send("mavo_cmd: check_ipmitool\n"), 0);
    ASSERT_TRUE(cm.wait_frames("impicheck_status", 1));
    // The output also has an "IP Address Source" line before the wanted one; its value must not be
    // taken for the address.
    EXPECT_EQ(cm.frames("impicheck_status")[0], "mavo_cmd: impicheck_status\nip_address: 10.9.8.7\n");
    EXPECT_EQ(fake_log("ipmitool"), "start args=-I open lan print\n");
    pelor_test::write_file("/var/lib/mavo/fake/ipmitool.out", "Set in Progress         : Set Complete\n");
    ASSERT_EQ(cmd.send("mavo_cmd: check_ipmitool\n"), 0);
    ASSERT_TRUE(cm.wait_frames("impicheck_status", 2));
    // Output without an address still sends a frame, with an empty value. Frames accumulate, hence
    // the wait for two and the index 1.
    EXPECT_EQ(cm.frames("impicheck_status")[1], "mavo_cmd: impicheck_status\nip_address: \n");

    // With the link up the customisation package is fetched from the cluster master.
    ASSERT_EQ(cmd.send("mavo_cmd: update_mavo_custom\n"), 0);
    EXPECT_TRUE(pelor_test::wait_until([] { return fake_log("mavo-util") == "update-mavo-custom hostname=127.0.0.1\n"; }))
        << fake_log("mavo-util");
}

// A runtime that sends its last notices and its orderly disconnect right before it ends: the
// node service handles what waits on the connection before it lets the reaped runtime go.
TEST_F(Desktops, LastWordsOfAnEndingRuntimeAreHandled)
{
    settings();
    Registered_node node(tmp / "frames");
    ASSERT_TRUE(node.ready());
    Fake_cm& cm = node.cm;
    report("alice", "win10", "username: alice\ndesktop: win10\nuuid: 1234-ab\npmask: 0\nfake.qemu: none\n"
                             "fake.on_term: notices\n");
    const pid_t pid = launch(3, "alice", "win10");
    ASSERT_TRUE(runtime_logged(pid, ";sid: 1000;"));
    kill(pid, SIGTERM);
    ASSERT_TRUE(cm.wait_frames("session_exit", 1));
    ASSERT_TRUE(cm.wait_frames("fake_last_words", 1));
    EXPECT_NE(cm.frames("fake_last_words")[0].find("username:alice\n"), std::string::npos);
    const std::string name = "pelor-runtime/" + std::to_string(pid) + " alice:win10 disconnected";
    ASSERT_TRUE(log_has(3, name));
    // The text searched for above is also the beginning of the "abruptly" variant, so only this
    // check proves that the disconnect was orderly.
    EXPECT_EQ(count_of(read_log(3), name + " abruptly"), 0) << read_log(3);
}

// Three runtimes give wrong data: "forged" a process id that is not its own, "foreign" a QEMU that
// is not its child, "badid" a uuid with a path in it. None of it may lead the service to signal a
// process on their word.
TEST_F(Desktops, RegistrationsFromOthersThanTheRuntimeSignalNothing)
{
    settings();
    Service svc(4, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    // A process of the test stands for somebody else's QEMU.
    pid_t bystander = fork();
    if (bystander == 0) {
        // With the default action a stray SIGTERM would end the bystander, which the check at the
        // end would notice.
        signal(SIGTERM, SIG_DFL);
        for (;;)
            pause();
    }
    report("eve", "forged", "username: eve\ndesktop: forged\nfake.r_pid: parent\n");
    report("mal", "foreign", "username: mal\ndesktop: foreign\nfake.v_pid: " + std::to_string(bystander) + "\n");
    report("uu", "badid", "username: uu\ndesktop: badid\nuuid: ../x\nfake.v_pid: self\nfake.qemu: none\n");
    pid_t forged = launch(4, "eve", "forged"), foreign = launch(4, "mal", "foreign"), badid = launch(4, "uu", "badid");
    EXPECT_TRUE(runtime_logged(forged, "registered rc=-97"));
    EXPECT_TRUE(runtime_logged(foreign, "registered rc=0"));
    EXPECT_TRUE(runtime_logged(badid, "registered rc=0"));
    EXPECT_TRUE(log_has(4, "v_pid " + std::to_string(bystander) + " is not a child of r_pid " + std::to_string(foreign)));
    kill(badid, SIGUSR2);
    EXPECT_TRUE(log_has(4, "not reading a qemu pid file for uuid '../x'"));
    for (pid_t p : {forged, foreign, badid})
        kill(p, SIGTERM);
    // Ids start at 1000, and two sessions for three launches fit the refusal of "forged" with -97.
    EXPECT_TRUE(log_has(4, "cleaned up session, sid=1000"));
    EXPECT_TRUE(log_has(4, "cleaned up session, sid=1001"));
    // Looked at only after both clean-ups are logged, since a signal to QEMU would be sent in
    // their course.
    EXPECT_EQ(read_log(4).find("sending SIGTERM to qemu_kvm"), std::string::npos);
    EXPECT_TRUE(alive(bystander));
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
}

TEST_F(Desktops, RequestsRelayedToRuntimes)
{
    settings();
    Service svc(5, {"-nolaunch"});
    ASSERT_TRUE(svc.ready());
    // 120 seconds cannot run out during this test's waits, while bob's single second must.
    report("alice", "win10", "username: alice\ndesktop: win10\nmax_shutdown_secs: 120\n");
    report("bob", "win7", "username: bob\ndesktop: win7\nmax_shutdown_secs: 1\n");
    report("pool-mgr", "pool", "username: pool-mgr\ndesktop: pool/3\nid: 5\n");
    pid_t alice = launch(5, "alice", "win10"), bob = launch(5, "bob", "win7");
    pid_t pool = launch(5, "pool-mgr", "pool", "pool_instance: 3\nid: 5\n");
    for (pid_t p : {alice, bob, pool})
        ASSERT_TRUE(runtime_logged(p, "registered rc=0"));
    Raw_client cm(5);

    // Two messages queued before the runtime pulls: oldest first, then -7.
    const std::string m1 = "mavo_cmd: message_push\nusername: alice\ndesktop: win10\ncaptionStr: c\nmessageContent: hello\n";
    const std::string m2 = "mavo_cmd: monitor_cmd\nusername: alice\ndesktop: win10\ncmdstr: info status\n";
    // A stopped runtime cannot pull, so both messages are certain to be queued together. The log
    // line of the second shows that the first, sent earlier on the same connection, was taken too.
    kill(alice, SIGSTOP);
    ASSERT_EQ(cm.send(m1), 0);
    ASSERT_EQ(cm.send(m2), 0);
    ASSERT_TRUE(log_has(5, "Will send monitor cmdstr alice:win10: "));
    kill(alice, SIGCONT);
    ASSERT_TRUE(runtime_logged(alice, "get_message rc=-7"));
    std::vector<std::string> pulled;
    for (auto& l : lines_of("pelor-runtime", alice))
        if (l.rfind("message ", 0) == 0 || l.rfind("get_message", 0) == 0)
            pulled.push_back(l);
    EXPECT_EQ(pulled, (std::vector<std::string>{"message mavo_cmd: message_push;username: alice;desktop: win10;captionStr: c;"
                                                "messageContent: hello",
                                                "message mavo_cmd: monitor_cmd;username: alice;desktop: win10;cmdstr: info status",
                                                "get_message rc=-7"}));

    // Shut-downs: 120 s arms a deadline; a 1 s deadline passes and the expiry job aborts.
    ASSERT_EQ(cm.send("mavo_cmd: session_terminate\nusername: alice\ndesktop: win10\noperation: shutdown\n"), 0);
    EXPECT_TRUE(log_has(5, "armed shutdown expiration of alice:win10 to 120 seconds"));
    EXPECT_TRUE(runtime_logged(alice, "message mavo_cmd: session_terminate;username: alice;desktop: win10;operation: shutdown"));
    ASSERT_EQ(cm.send("mavo_cmd: session_terminate\nusername: bob\ndesktop: win7\noperation: shutdown\n"), 0);
    // The whole log is compared: one abort, run as root, for bob's runtime and no other.
    EXPECT_TRUE(pelor_test::wait_until(
        [&] { return fake_log("pelor-shutdown") == "start uid=0 args=-a " + std::to_string(bob) + "\n"; }, 40s, 100ms))
        << fake_log("pelor-shutdown");
    EXPECT_TRUE(log_has(5, "assignment of bob:win7 has expired, will abort it"));
    EXPECT_EQ(read_log(5).find("assignment of alice:win10 has expired"), std::string::npos);

    // A pool instance request for another id is dropped; a routed request with rsvp for the
    // pool manager's instance is answered by the runtime through the service.
    ASSERT_EQ(cm.send("mavo_cmd: password_rewrite\nusername: pool-mgr\ndesktop: pool/3\nid: 4\n"), 0);
    EXPECT_TRUE(log_has(5, "will not passwdrewrite pool-mgr:pool/3.4: id mismatch - 5"));
    Raw_client broker(5);
    ASSERT_EQ(broker.send("mavo_cmd: vm_info\nmavo_route: desktop\nrsvp: true\nusername: carol\ndesktop: pool\n"), 0);
    auto answer = broker.recv(15000);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("svc_id: 50\n"), std::string::npos) << *answer;
    EXPECT_NE(answer->find("mavo_response: true\nanswer: fake\n"), std::string::npos) << *answer;
    // Checked after the later routed request was answered. Messages are pulled oldest first, so a
    // password request passed on by mistake would be in the log by now.
    EXPECT_EQ(count_of(fake_log("pelor-runtime"), std::to_string(pool) + " message mavo_cmd: password_rewrite"), 0);

    // Release closes the runtime's connection without a message; the session ends at once.
    ASSERT_EQ(cm.send("mavo_cmd: session_terminate\nusername: pool-mgr\ndesktop: pool/3\noperation: release\n"), 0);
    EXPECT_TRUE(runtime_logged(pool, "connection closed"));
    std::string pool_sid;
    // The three runtimes register in no fixed order, so the pool's session id is read from its
    // log. In ";sid: 1002;" the match is at 0, the digits start at 6 and the next ';' is at 10,
    // which leaves 10 - 0 - 6 = 4 characters.
    for (auto& l : lines_of("pelor-runtime", pool))
        if (auto at = l.find(";sid: "); at != std::string::npos)
            pool_sid = l.substr(at + 6, l.find(';', at + 1) - at - 6);
    EXPECT_TRUE(log_has(5, "cleaned up session, sid=" + pool_sid)) << pool_sid;

    // Abort of a launch that never registered: its process is killed, its waiter told.
    pid_t never = launch(5, "dave", "nodesk");
    ASSERT_TRUE(runtime_logged(never, "no report, not registering"));
    Raw_client waiter(5);
    ASSERT_EQ(waiter.send(wait_request("dave", "nodesk", never, "SPICE")), 0);
    // The waiter has to be known to the service before the abort, or the test would not show that
    // an abort answers those already waiting.
    ASSERT_TRUE(log_has(5, "adding observer sfd="));
    ASSERT_EQ(cm.send("mavo_cmd: session_terminate\nusername: dave\ndesktop: nodesk\noperation: abort\n"), 0);
    EXPECT_EQ(waiter.recv(15000).value_or(""), "dbg.comment: protocol won't be available\nmavo_error: -7\n");
    EXPECT_FALSE(alive(never));
    // The process is gone and can log nothing more, so one look without waiting is enough.
    EXPECT_FALSE(runtime_logged(never, "SIGTERM", 0ms)) << "SIGKILL, not SIGTERM";

    // The customisation package needs a cluster-master address.
    ASSERT_EQ(cm.send("mavo_cmd: update_mavo_custom\n"), 0);
    EXPECT_TRUE(log_has(5, "cannot update mavo-custom.zip, no CM address"));
}
