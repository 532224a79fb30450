// The guest channels against a real guest: stock QEMU through the stand-in boots the tiny test
// guest with the static test agent on its COM1; the runtime's Guest_io, Vmm_io and monitor hold
// the near ends of descriptors 6, 10 and 0/1 and one select loop serves them, as the runtime
// does. The agent's frames make the desktop available and start the session; a SPICE client on
// descriptor 8 is reported on 10; a guest reboot resets the agent's state until it is back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>

#include "../libpelorpro/svc_test_util.h"
#include "../qemu-standin/standin_test_util.h"
#include "forwarded_services.h"
#include "guest_fixture.h"
#include "qemu_guest.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "sandbox.h"

using namespace guest_test;
using namespace standin_test;
namespace guest = pelor_test::guest;
using namespace std::chrono_literals;

namespace {

const std::string kRunDir = "/var/run/mavo/users/alice/d1";
const char* const kSpicePassword = "dsk-spice-1";
const std::string kDiskDir = pelor_test::service_home() + "/mavo-orgs/org-0/users/0local/alice/d1";

const char* const agent_script =
    "1 -> 1\nS -> 1\nF -> 1\np 4 -> 1\n"
    "# guest_cmd: status\\nipaddr: 10.0.2.15\\ncomputer_name: PELOR-GUEST\\nguest_state: 341\\n -> 1\n"
    "L -> 1\nevery 1000 Q -> 1\n";

class GuestOnStandin : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"guest-standin"};
    pelor_test::Log_capture logs{PELOR_LOG_INFO};
    Recording_sink sink;
    Connection_mgr registry;
    Guest_io* io = new Guest_io;
    Vmm_io* vmm = new Vmm_io;
    Monitor* monitor = new Monitor;
    Listener spice;
    pid_t qemu = -1;
    std::unique_ptr<svc_test::Fake_service> svc;

    void SetUp() override
    {
        reset_records();
        cfg.vmagentcd.reset();
        registry["monitor"] = monitor;
        registry["guest_io"] = io;
        registry["vmm_io"] = vmm;
        state.monitor = monitor;
        state.guest_io = io;
        state.vmm_io = vmm;
        state.events = &sink;
        pelor_test::write_file(kRunDir + "/sec0.key", "");
        pelor_test::write_file("/usr/lib/mavo/etc/LINUX32.IMG", "");
        pelor_test::write_file("/usr/lib/mavo/etc/BLANK.IMG", std::string(1474560, '\0'));
        const std::string images = guest::variant_dir(guest_files());
        pelor_test::write_file(kDiskDir + "/.keep", "");
        guest::make_overlay(kDiskDir + "/SNAPSHOT.IMG", images);
        guest::make_overlay(kDiskDir + "/USER.IMG", images);
        ASSERT_GE(spice.fd, 0);
        // The runtime's requests to the node (QEMU's priority among them) go to the stand-in.
        pelor_test::write_service_settings();
        svc = std::make_unique<svc_test::Fake_service>(MAVO::Svc::get_socket(0), std::vector<std::string>{},
                                                       tmp / "svc.log");
        ASSERT_TRUE(svc->ready());
        ASSERT_EQ(MAVO::Svc::client.connect("pelor-runtime", 0), 0);
    }
    // What the guest's initramfs adds: the test agent on COM1 and its script.
    virtual std::vector<std::pair<std::string, std::string>> guest_files()
    {
        pelor_test::write_file(tmp / "agent.script", agent_script);
        return {{std::string(PELOR_TEST_FAKES_BIN) + "/test-guest-agent", "/bin/pelor-test-agent"},
                {tmp / "agent.script", "/etc/pelor-test-agent.script"}};
    }
    void TearDown() override
    {
        MAVO::Svc::client.disconnect(true);
        svc.reset();
        if (qemu > 0 && ::waitpid(qemu, nullptr, WNOHANG) == 0) {
            ::kill(qemu, SIGKILL);
            ::waitpid(qemu, nullptr, 0);
        }
        state.monitor = nullptr;
        state.guest_io = nullptr;
        state.vmm_io = nullptr;
        state.events = nullptr;
        state.qemu_pid = 0;
    }
    void start(const std::string& golden = "default-210-linux")
    {
        std::vector<std::string> argv = golden_line(golden);
        argv[0] = tmp / "qemu-kvm";
        ASSERT_EQ(::symlink(standin_path().c_str(), argv[0].c_str()), 0);
        const int monitor_end = monitor->new_fd();
        // The line's first card is a tap at 3, as the node service hands one over.
        const int tap = pelor_test::open_tap("tap-alice-d1");
        ASSERT_GE(tap, 0);
        const std::vector<int> fds = {monitor_end, monitor_end, 2,  tap, -1, -1, io->new_fd(), -1,
                                      spice.fd,    -1,          vmm->new_fd(), -1, -1, -1, -1};
        qemu = launch(argv[0], argv, fds);
        ::close(tap);
        ASSERT_GT(qemu, 0);
        state.qemu_pid = qemu;
        registry.activate();  // the far ends now belong to QEMU
        // As the runtime gives its QEMU the desktop's own SPICE password.
        monitor->send("set_password spice " + std::string(kSpicePassword) + "\n");
    }
    // Turns of the runtime's select loop until pred holds or the deadline passes.
    bool serve_until(const std::function<bool()>& pred, std::chrono::seconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline || ::waitpid(qemu, nullptr, WNOHANG) == qemu)
                return false;
            fd_set set;
            FD_ZERO(&set);
            int bound = 0;
            registry.fd_set_fill(set, bound);
            timeval tv = {0, 200000};
            if (::select(bound, &set, nullptr, nullptr, &tv) > 0)
                registry.select_proc(set);
        }
        return true;
    }
    // The stand-in's test monitor of the running QEMU, from QEMU's own command line: a line that
    // names no run directory (the client-device line) has it in a scratch directory.
    std::string test_qmp_path() const
    {
        const std::string cmdline =
            pelor_test::try_read_file("/proc/" + std::to_string(qemu) + "/cmdline").value_or("");
        for (size_t at = 0, end; at < cmdline.size(); at = end + 1) {
            end = cmdline.find('\0', at);
            if (end == std::string::npos)
                end = cmdline.size();
            const std::string arg = cmdline.substr(at, end - at);
            const size_t socket = arg.find("/qmp-test.socket");
            if (arg.rfind("unix:", 0) == 0 && socket != std::string::npos)
                return arg.substr(5, socket + 16 - 5);
        }
        return "";
    }
    // What a wait that ran out has to go on: the guest's screen (how far it booted, what the agent
    // said there) and the runtime's last log lines (what came over the agent's channel).
    std::string guest_view()
    {
        std::string text = "\n--- the guest's screen ---\n";
        const std::string path = test_qmp_path();
        guest::Qmp qmp(path, 5s);
        if (!qmp.connected())
            text += "(no test monitor of QEMU " + std::to_string(qemu) + " at \"" + path + "\")\n";
        else {
            std::istringstream screen(guest::screen_text(qmp));
            for (std::string line; std::getline(screen, line);)
                if (!line.empty())
                    text += line + "\n";
        }
        text += "--- the runtime's last log lines ---\n";
        const size_t from = logs.lines.size() > 40 ? logs.lines.size() - 40 : 0;
        for (size_t i = from; i < logs.lines.size(); ++i)
            text += logs.lines[i].second + "\n";
        return text;
    }
    bool available() const
    {
        return (state.report.flags & DESKTOP_AVAILABLE) && state.report.computer_name == "PELOR-GUEST" &&
               (state.report.pmask & 4);
    }
};

TEST_F(GuestOnStandin, TheGuestsAgentMakesTheDesktopAvailable)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(serve_until([&] { return available(); }, 180s)) << "flags " << state.report.flags << guest_view();
    EXPECT_EQ(state.report.ipv4addr, "10.0.2.15");
    EXPECT_TRUE(io->vm_start_status());
    ASSERT_TRUE(serve_until([&] { return !sink.events.empty(); }, 60s));
    EXPECT_NE(sink.events[0].find("Session Started"), std::string::npos) << sink.events[0];
    EXPECT_EQ(logs.count("CG: unknown guest cmd"), 0);
    EXPECT_EQ(logs.count("bad data"), 0);

    {
        SCOPED_TRACE("a SPICE client on descriptor 8 sees the guest and is reported on descriptor 10");
        const std::string shot = tmp / "spice.ppm";
        const int out = ::open((tmp / "spicy.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const pid_t viewer = launch("/usr/bin/spicy-screenshot",
                                    {"spicy-screenshot", "-h", "127.0.0.1", "-p", std::to_string(spice.port), "-w",
                                     kSpicePassword, "-o", shot},
                                    {-1, out, out});
        ::close(out);
        int status = -1;
        EXPECT_TRUE(serve_until([&] { return ::waitpid(viewer, &status, WNOHANG) == viewer; }, 60s));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << pelor_test::try_read_file(tmp / "spicy.log").value_or("");
        const std::string ppm = pelor_test::try_read_file(shot).value_or("");
        EXPECT_EQ(ppm.substr(0, 2), "P6");
        EXPECT_NE(ppm.find_first_not_of(std::string(1, '\0'), std::min<size_t>(ppm.size(), 64)), std::string::npos)
            << "the guest's console has lit pixels";
        EXPECT_TRUE(serve_until([&] { return logs.count("SPICE client disconnect detected") > 0; }, 60s));
        EXPECT_EQ(logs.count(PELOR_LOG_NOTE, "SPICE client first connection detected"), 1);
    }

    {
        SCOPED_TRACE("a guest reboot (event byte 3) resets the agent's state until it starts again");
        guest::Qmp qmp(guest::test_qmp_path(kRunDir));
        ASSERT_TRUE(qmp.connected());
        EXPECT_NE(qmp.execute("system_reset").find("return"), std::string::npos);
        ASSERT_TRUE(serve_until([&] { return logs.count("VM reset (reboot) detected") > 0; }, 60s));
        EXPECT_FALSE(available());
        EXPECT_TRUE(serve_until([&] { return available(); }, 180s)) << guest_view();
    }
}

}  // namespace

namespace {

// A pool instance waits paused once its session has started, until its first display client.
TEST_F(GuestOnStandin, APoolInstancePausesAfterItsStartUntilTheFirstSpiceClient)
{
    cfg.pool_instance = 1;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(serve_until([&] { return !sink.events.empty(); }, 180s)) << guest_view();
    EXPECT_NE(sink.events[0].find("Session Started"), std::string::npos) << sink.events[0];
    EXPECT_TRUE(state.vcpus_paused);
    guest::Qmp qmp(guest::test_qmp_path(kRunDir));
    ASSERT_TRUE(qmp.connected());
    EXPECT_TRUE(serve_until([&] { return qmp.execute("query-status").find("\"paused\"") != std::string::npos; }, 60s));

    const int out = ::open((tmp / "spicy.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t viewer = launch("/usr/bin/spicy-screenshot",
                                {"spicy-screenshot", "-h", "127.0.0.1", "-p", std::to_string(spice.port), "-w",
                                 kSpicePassword, "-o", tmp / "spice.ppm"},
                                {-1, out, out});
    ::close(out);
    EXPECT_TRUE(serve_until([&] { return !state.vcpus_paused; }, 60s));
    EXPECT_TRUE(serve_until([&] { return qmp.execute("query-status").find("\"running\"") != std::string::npos; }, 60s));
    int status = -1;
    EXPECT_TRUE(serve_until([&] { return ::waitpid(viewer, &status, WNOHANG) == viewer; }, 60s));
    EXPECT_EQ(logs.count(PELOR_LOG_NOTE, "VCPUs resumed in KVM"), 1);
}

}  // namespace

namespace {

// The classic user agent inside the guest: a script in place of the test agent sends its
// locale record to 10.0.2.4:1984, which QEMU's user network forwards to the runtime's
// "PORT-guestsvc" listener.
class UserAgentOnStandin : public GuestOnStandin {
protected:
    User_agent* agent = new User_agent("/home/alice");

    std::vector<std::pair<std::string, std::string>> guest_files() override
    {
        std::string locale(36, '\0');
        locale[0] = 16;
        locale.replace(4, 5, "de-DE");
        pelor_test::write_file(tmp / "locale.rec", locale);
        const std::string script = tmp / "user-agent.sh";
        pelor_test::write_file(script, "#!/bin/sh\n"
                                       "while ! nc 10.0.2.4 1984 < /etc/pelor-locale.rec > /dev/null 2>&1; do\n"
                                       "    sleep 1\n"
                                       "done\n");
        ::chmod(script.c_str(), 0755);
        return {{script, "/bin/pelor-test-agent"}, {tmp / "locale.rec", "/etc/pelor-locale.rec"}};
    }
    void SetUp() override
    {
        GuestOnStandin::SetUp();
        cfg.rundir = kRunDir;
        auto* listener = new Slirp_connection(4, 1984, "guestsvc", "handled-internally", true);
        registry["guestsvc"] = listener;
        ASSERT_TRUE(listener->is_valid());
        registry["user_agent"] = agent;
        state.user_agent = agent;
        state.user_name = "alice";
        cfg.desktop_base_name = "d1";
    }
    void TearDown() override
    {
        state.user_agent = nullptr;
        state.user_name.clear();
        GuestOnStandin::TearDown();
    }
};

TEST_F(UserAgentOnStandin, TheAgentsLocaleFilesTheSessionLogin)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(serve_until([&] { return !sink.events.empty(); }, 180s)) << guest_view();
    const std::string& e = sink.events[0];
    EXPECT_NE(e.find("Session Login"), std::string::npos) << e;
    EXPECT_NE(e.find("user=alice|user_org=org-0|dbg.gold=d1|"), std::string::npos) << e;
    EXPECT_STREQ(agent->guest_locale(), "de_DE");
    EXPECT_EQ(logs.count("Accepted a user agent connection"), 1);
}

}  // namespace

namespace {

// The client-device line: the agent's frames pass over the guest's virtio serial port, which
// QEMU connects to descriptor 6, and the USB monitor's QMP socket answers on its fixed port.
class ClientGuestOnStandin : public GuestOnStandin {
protected:
    std::vector<std::pair<std::string, std::string>> guest_files() override
    {
        std::vector<std::pair<std::string, std::string>> files = GuestOnStandin::guest_files();
        pelor_test::write_file(tmp / "virtio", "");
        files.push_back({tmp / "virtio", "/etc/pelor-test-agent.virtio"});
        return files;
    }
    void SetUp() override
    {
        GuestOnStandin::SetUp();
        // Where the client-device golden line keeps the desktop.
        const std::string dir = pelor_test::service_home() + "/alice/d1";
        const std::string images = guest::variant_dir(guest_files());
        pelor_test::write_file(dir + "/.keep", "");
        guest::make_overlay(dir + "/SNAPSHOT.IMG", images);
        guest::make_overlay(dir + "/USER.IMG", images);
        pelor_test::write_file("/usr/lib/mavo/etc/PELORPRO7.IMG", std::string(1474560, '\0'));
    }
};

// The QMP greeting on 127.0.0.1:48906, "" when none came in time.
std::string qmp_greeting()
{
    std::string got;
    pelor_test::wait_until(
        [&] {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(48906);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                timeval tv = {30, 0};
                ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                char buf[512];
                const ssize_t n = ::read(s, buf, sizeof buf);
                if (n > 0)
                    got.assign(buf, n);
            }
            ::close(s);
            return !got.empty();
        },
        60s, 200ms);
    return got;
}

TEST_F(ClientGuestOnStandin, TheAgentTalksOverTheVirtioPortOfTheClientLine)
{
    ASSERT_NO_FATAL_FAILURE(start("rud-usb-native"));
    ASSERT_TRUE(serve_until([&] { return available(); }, 180s)) << "flags " << state.report.flags << guest_view();
    EXPECT_GE(logs.count("monitor - type 'help' for more information"), 1);
    EXPECT_NE(qmp_greeting().find("{\"QMP\":"), std::string::npos);
    EXPECT_EQ(state.report.ipv4addr, "10.0.2.15");
    EXPECT_TRUE(io->vm_start_status());
    EXPECT_EQ(logs.count("bad data"), 0);
}

}  // namespace
