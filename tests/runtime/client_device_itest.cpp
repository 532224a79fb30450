// The runtime on a client device, end to end, against the stand-in node service and the
// stand-in QEMU: the broker record naming the device by its "Vize" card, the local display
// client on the device's X display, a second runtime that attaches a display client to the
// desktop that still runs, and the hand-off file that sends the device's user interface back
// to its desktop list.
// This test program's own mount namespace gets the client-device marker under /etc, the
// display client and USB-server stand-ins at their fixed paths under /usr/lib and a /tmp of
// its own; its network namespace gets the "Vize" card; an Xvfb server is the device's display.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <memory>
#include <sstream>

#include "overlay.h"
#include "qemu_img.h"
#include "runtime_fixture.h"
#include "xvfb.h"

using namespace runtime_test;

namespace {

const char* const vize_addr = "192.0.2.44";
const char* const vize_mac = "02:00:5e:10:00:2c";
// The device's X display, Xvfb's (set up by the world below).
std::string device_display;
const char* const handoff = "/tmp/rud-runtime2ondrel.tmp";
const char* const client_records = "/var/lib/mavo/fake/spicec";

std::string fakes(const std::string& name) { return std::string(PELOR_TEST_FAKES_BIN) + "/" + name; }

int run(const std::vector<std::string>& argv)
{
    const int status = pelor_test::run_in_child([&] {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        return 127;
    });
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void must(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error("client-device world: " + what);
}

class Client_device_world : public ::testing::Environment {
public:
    void SetUp() override
    {
        must(pelor_test::in_sandbox(), "needs the test sandbox");
        must(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
             "private mount namespace");
        // The hand-off file and the X server's socket and lock live in /tmp.
        pelor_test::mount_private_tmp();
        const std::string etc = pelor_test::overlay_dir("/etc", "/var/run/mavo/etc-overlay", {"passwd", "group", "hosts"});
        write_file(etc + "/yum.repos.d/tevo.repo.baseurl", "baseurl=http://device.example/\nenabled=1\n");
        const std::string lib = pelor_test::overlay_dir("/usr/lib", "/var/run/mavo/lib-overlay");
        for (const char* program : {"spicec", "mavo-usb-server"})
            write_file(lib + "/mavo_client/bin/" + program, read_file(fakes("spicec")), 0755);
        // The overlay hides the sandbox's own tmpfs of the product's directory.
        must(mount("tmpfs", "/usr/lib/mavo", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0, "tmpfs on /usr/lib/mavo");
        for (const char* d : {"/usr/lib/mavo/bin", "/usr/lib/mavo/etc", "/usr/lib/mavo/doc", "/usr/lib/mavo/GPL",
                              "/usr/lib/mavo/GPL/bin"})
            must(mkdir(d, 0755) == 0, std::string("mkdir ") + d);
        // The device's own network card, a veth end (no dummy driver is needed).
        must(run({"ip", "link", "add", "Vize", "type", "veth", "peer", "name", "vize-peer"}) == 0, "veth Vize");
        must(run({"ip", "addr", "add", std::string(vize_addr) + "/24", "dev", "Vize"}) == 0, "address of Vize");
        must(run({"ip", "link", "set", "dev", "Vize", "address", vize_mac}) == 0, "MAC of Vize");
        must(run({"ip", "link", "set", "Vize", "up"}) == 0, "Vize up");

        // Ready once Xvfb reports its display, which it does when it takes connections.
        m_x = std::make_unique<pelor_test::Xvfb>("1280x1024x24");
        device_display = m_x->display();
    }
    void TearDown() override { m_x.reset(); }

private:
    std::unique_ptr<pelor_test::Xvfb> m_x;
};
const auto* const world = ::testing::AddGlobalTestEnvironment(new Client_device_world);

// What the display-client stand-in recorded: its arguments, and the monitor lines QEMU had
// received when it started.
struct Client_run {
    std::vector<std::string> argv;
    std::string monitor;
};

std::vector<Client_run> client_runs()
{
    std::vector<std::string> names;
    if (DIR* d = opendir(client_records)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<Client_run> runs;
    for (const auto& n : names) {
        Client_run r;
        std::istringstream in(read_file(std::string(client_records) + "/" + n));
        std::string line;
        while (std::getline(in, line) && line != "--- monitor")
            r.argv.push_back(line);
        std::ostringstream rest;
        rest << in.rdbuf();
        r.monitor = rest.str();
        runs.push_back(r);
    }
    return runs;
}

std::string arg_after(const std::vector<std::string>& argv, const std::string& option)
{
    auto at = std::find(argv.begin(), argv.end(), option);
    return at != argv.end() && at + 1 != argv.end() ? *(at + 1) : "";
}

class ClientDeviceTest : public Runtime_test {
protected:
    std::string qemu_dir = tmp / "qemu";
    std::string sessions_dir = tmp / "sessions";
    std::vector<std::pair<pid_t, int>> runtimes;  // pid, status (-1 while running)

    std::string node_settings() override { return "PELOR_QEMU_KVM_EXE=\"" + fakes("fake-qemu") + "\"\n"; }
    void SetUp() override
    {
        Runtime_test::SetUp();
        for (const std::string& d : {qemu_dir, messages_dir, sessions_dir})
            ASSERT_EQ(MAVO::mkdir_p_helper(d, false, nullptr), 0);
        // A device user's desktop lives in the service home under the user's own name.
        MAVO::Composite_user owner("alice", true);
        MAVO::Session s(owner, "d1", true);
        ASSERT_EQ(MAVO::mkdir_p_helper(s.dir(), false, nullptr), 0);
        ASSERT_EQ(MAVO::Session::create_session_info(s.dir() + "/.session-info", PELOR_SFLG_PROVISIONED_FOR_TEVO, "", 0,
                                                     gold_dir, "org-0", "-", "-", "0", "0"),
                  0);
        write_file(s.dir() + "/settings.local.policy", "PELOR_POLICY=\"pol1\"\n");
        // On a device the desktop keeps its own copy of the gold's settings.
        write_file(s.dir() + "/settings.local", read_file(gold_dir + "/settings.local"));
        write_file(s.dir() + "/macaddr", "macaddr=\"52:54:00:aa:bb:0c\"\nmacaddr_id=\"17\"\n");
        write_file(H + "/.mavo/settings.pol1", "");
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", gold_dir + "/GUEST.IMG", "1G"}), 0);
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", s.dir() + "/USER.IMG", "1G"}), 0);
        registration(false);
        svc.reset();
        svc = std::make_unique<svc_test::Fake_service>(
            MAVO::Svc::get_socket(0),
            std::vector<std::string>{"-cm-fixture", cm_dir, "-fixture", fixture_dir, "-record", record_dir, "-events",
                                     events_file, "-messages", messages_dir, "-sessions", sessions_dir, "-level",
                                     "DBG"},
            tmp / "svc.log");
        ASSERT_TRUE(svc->ready());
    }
    void TearDown() override
    {
        for (auto& [pid, status] : runtimes)
            if (status == -1) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        Runtime_test::TearDown();
        MAVO::Sys::rmdir(client_records);
        ::unlink(handoff);
    }

    void registration(bool resuming)
    {
        write_file(fixture_dir + "/register_new_session.reply", std::string("sid: 7\nvnc_port: 3\nhost_ipaddr: ") +
                                                                    vize_addr + "\nresuming: " +
                                                                    (resuming ? "true" : "false") + "\n");
    }
    // The node's record of the desktop that runs, as query_sessions hands it out.
    void running_session(int spice_port)
    {
        write_file(sessions_dir + "/d1", "sid: 7\nusername: alice\ndesktop: d1\nspice_port: " +
                                             std::to_string(spice_port) + "\nusb_port: 0\n");
    }
    // A runtime of client-device mode on the device's display; its index.
    size_t start(const std::string& log, std::vector<std::string> extra = {})
    {
        const pid_t pid = fork();
        if (pid == 0) {
            const int err = ::open((tmp / log).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            setenv("FAKE_QEMU_DIR", qemu_dir.c_str(), 1);
            setenv("DISPLAY", device_display.c_str(), 1);
            const std::string bin = std::string(PELOR_TEST_BINARY_DIR) + "/src/runtime/pelor-runtime";
            std::vector<std::string> args = {bin, "-1", "-C", "d1", "-N", "alice", "-t", "Alice's desk", "-L", "VERBOSE"};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(79);
        }
        runtimes.push_back({pid, -1});
        return runtimes.size() - 1;
    }
    // The exit status, or 1000 + signal; -1 when it did not end in time.
    int wait_exit(size_t which)
    {
        auto& [pid, status] = runtimes[which];
        if (!pelor_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(90)))
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    std::string log(const std::string& name) { return try_read_file(tmp / name).value_or(""); }
    std::string hmp() { return try_read_file(qemu_dir + "/hmp.txt").value_or(""); }
    bool wait_clients(size_t count)
    {
        return pelor_test::wait_until([&] { return client_runs().size() >= count; }, std::chrono::seconds(60));
    }
    static std::string stored_ticket()
    {
        MAVO::Composite_user owner("alice", true);
        MAVO::Session s(owner, "d1", true);
        std::string ticket;
        time_t created = 0;
        return s.get_ticket(ticket, &created) == 0 ? ticket : "";
    }
};

}  // namespace

TEST_F(ClientDeviceTest, RunsOnTheDeviceDisplayAndASecondRuntimeAttachesWithANewTicket)
{
    const size_t first = start("first.log", {"-F"});

    // The broker record names the device by its card.
    ASSERT_TRUE(pelor_test::wait_until([&] { return !recorded("set_broker").empty(); }, std::chrono::seconds(60)))
        << log("first.log");
    const std::string broker = recorded("set_broker").front();
    EXPECT_NE(broker.find("sid: 7\n"), std::string::npos) << broker;
    EXPECT_NE(broker.find("username: alice\n"), std::string::npos) << broker;
    EXPECT_NE(broker.find(std::string("client_ipv4: ") + vize_addr + "\n"), std::string::npos) << broker;
    EXPECT_NE(broker.find(std::string("client_mac: ") + vize_mac + "\n"), std::string::npos) << broker;

    // The display client starts on the device's display, full screen, with the password QEMU got.
    ASSERT_TRUE(wait_clients(1)) << log("first.log");
    const Client_run client = client_runs()[0];
    ASSERT_GE(client.argv.size(), 9u);
    const std::string password = arg_after(client.argv, "-w");
    ASSERT_EQ(password.size(), 50u);
    ASSERT_TRUE(pelor_test::wait_until([&] { return report_int(last_report(), "spice_port") > 0; },
                                       std::chrono::seconds(60)));
    const int spice_port = report_int(last_report(), "spice_port");
    EXPECT_EQ(client.argv, (std::vector<std::string>{"/usr/lib/mavo_client/bin/spicec", "-h", "localhost", "-p",
                                                     std::to_string(spice_port), "-t",
                                                     "ZOLT-server V1.0 [TEVO] - Alice's desk", "-w", password, "-f"}));
    EXPECT_NE(client.monitor.find("set_password spice " + password + "\n"), std::string::npos) << client.monitor;
    EXPECT_NE(log("first.log").find("setting guest resolution: "), std::string::npos);
    EXPECT_NE(log("first.log").find("set_password spice ***"), std::string::npos);
    EXPECT_EQ(log("first.log").find(password), std::string::npos) << "the SPICE password is logged";

    // A second runtime for the desktop that still runs: QEMU gets a new ticket before the
    // second client starts with it, and the second runtime ends with 0.
    running_session(spice_port);
    registration(true);
    const size_t second = start("second.log");
    EXPECT_EQ(wait_exit(second), 0) << log("second.log");
    ASSERT_TRUE(wait_clients(2)) << log("second.log");
    const Client_run attached = client_runs()[1];
    const std::string ticket = stored_ticket();
    ASSERT_FALSE(ticket.empty());
    EXPECT_NE(ticket, password);
    EXPECT_EQ(attached.argv, (std::vector<std::string>{"/usr/lib/mavo_client/bin/spicec", "-h", "localhost", "-p",
                                                       std::to_string(spice_port), "-t",
                                                       "ZOLT-server V1.0 [TEVO] - Alice's desk", "-w", ticket}));
    EXPECT_NE(attached.monitor.find("set_password spice " + ticket + "\n"), std::string::npos) << attached.monitor;
    // The request that crossed the node service carries no secret, and no log shows the ticket.
    const auto routed = recorded("monitor_cmd");
    ASSERT_FALSE(routed.empty());
    EXPECT_NE(routed.front().find("cmdstr: set_password#spice\n"), std::string::npos) << routed.front();
    for (const std::string& text : {routed.front(), log("first.log"), log("second.log")})
        EXPECT_EQ(text.find(ticket), std::string::npos);
    EXPECT_EQ(recorded("register_new_session").size(), 2u);

    // The guest powers off: the device's user interface is sent back to its desktop list.
    queue("1", "mavo_cmd: monitor_cmd\ncmdstr: fake_exit#0\n");
    kill(runtimes[first].first, SIGUSR1);
    EXPECT_EQ(wait_exit(first), 0) << log("first.log");
    struct stat st {};
    ASSERT_EQ(lstat(handoff, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(read_file(handoff), "# DO NOT EDIT THIS FILE\nRUD_STAND_ON_VM_LIST=1\n");
}

TEST_F(ClientDeviceTest, TheHandOffFileReplacesAPlantedLinkAndLeavesItsTarget)
{
    write_file("/tmp/victim", "keep\n", 0600);
    ASSERT_EQ(symlink("/tmp/victim", handoff), 0);
    write_file(qemu_dir + "/plan", "exit 0\n");
    const size_t first = start("first.log");
    EXPECT_EQ(wait_exit(first), 0) << log("first.log");
    EXPECT_EQ(read_file("/tmp/victim"), "keep\n");
    struct stat st {};
    ASSERT_EQ(lstat(handoff, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(read_file(handoff), "# DO NOT EDIT THIS FILE\nRUD_STAND_ON_VM_LIST=1\n");
}

TEST_F(ClientDeviceTest, AResumptionTheRunningDesktopDoesNotConfirmStartsNoClient)
{
    // No runtime of the desktop registered here: the node answers the routed request with an error.
    running_session(5999);
    registration(true);
    write_file(fixture_dir + "/monitor_cmd.error", "-7");
    const size_t second = start("second.log");
    EXPECT_EQ(wait_exit(second), 85) << log("second.log");
    EXPECT_NE(log("second.log").find("Failed to set ticket"), std::string::npos) << log("second.log");
    EXPECT_TRUE(client_runs().empty());
}

TEST_F(ClientDeviceTest, ARevertEndsQemuAndTheRuntimeAndHandsOffToTheDesktopList)
{
    const size_t first = start("first.log");
    ASSERT_TRUE(wait_clients(1)) << log("first.log");
    queue("1", "mavo_cmd: session_terminate\noperation: vderevert\nusername: alice\ndesktop: d1\n");
    kill(runtimes[first].first, SIGUSR1);
    EXPECT_EQ(wait_exit(first), 0) << log("first.log");
    // QEMU is told to quit and killed at once: the line may not be read before the kill.
    EXPECT_NE(log("first.log").find("bytes to monitor: quit"), std::string::npos) << log("first.log");
    EXPECT_NE(log("first.log").find("kill kvm_pid:"), std::string::npos);
    EXPECT_EQ(read_file(handoff), "# DO NOT EDIT THIS FILE\nRUD_STAND_ON_VM_LIST=1\n");
}
