// The stand-in's rewriting of the runtime's lines, as its dry run prints it with the runtime's
// descriptor map, against golden files; and the rewritten lines that need no guest started for
// real on stock QEMU (paused), so a mapping QEMU refuses fails here.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "mavo/tcp.h"
#include "sandbox.h"
#include "standin_test_util.h"

using namespace standin_test;
using pelor_test::try_read_file;

namespace {

struct Case {
    const char* name;
    const char* runtime_golden;      // a line of tests/data/runtime/argv, or null: <input>.in
    std::set<int> sockets;           // descriptors of the map that are open sockets
    bool kvm = false;                // mapped as on a host whose KVM works
    const char* input = nullptr;     // the .in file, when not <name>.in
};

// 6, 8 and 10 are always open (socket pairs and the display listener); forward listeners only
// where the runtime opened them. Each line once as on a host without KVM and once with it.
const Case kCases[] = {
    {"default-210-linux", "default-210-linux", {6, 8, 10}},
    {"default-210-no-listeners", "default-210-linux", {}},
    {"client", nullptr, {4, 6, 8, 10, 11}},
    {"old-forms", nullptr, {4, 6, 10}},
    {"default-210-linux-kvm", "default-210-linux", {6, 8, 10}, true},
    {"client-kvm", nullptr, {4, 6, 8, 10, 11}, true, "client"},
    {"old-forms-kvm", nullptr, {4, 6, 10}, true, "old-forms"},
};
// The lines that start without the guest's disks (the road test boots the default line).
const Case kStartable[] = {kCases[2], kCases[3], kCases[5], kCases[6]};

std::string data_path(const std::string& file)
{
    return std::string(PELOR_TEST_DATA_DIR) + "/qemu-standin/" + file;
}

std::vector<std::string> input_line(const Case& c)
{
    if (c.runtime_golden)
        return golden_line(c.runtime_golden);
    std::vector<std::string> out;
    const std::string text = pelor_test::read_file(data_path(std::string(c.input ? c.input : c.name) + ".in"));
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

class StandinMapping : public ::testing::TestWithParam<Case> {
protected:
    pelor_test::Temp_dir tmp{"standin-map"};
    std::vector<int> opened;

    void TearDown() override
    {
        for (int fd : opened)
            ::close(fd);
    }

    // The map with sockets where the case has them (socket pairs; TCP listeners for 4, 8, 9, 11-14),
    // /dev/null elsewhere; out (when >= 0) at 0 and 1.
    std::vector<int> descriptor_map(const Case& c, int out01, int err)
    {
        std::vector<int> fds(15, -1);
        fds[0] = fds[1] = out01;
        fds[2] = err;
        for (int fd : c.sockets) {
            if (fd == 6 || fd == 10) {
                int pair[2];
                EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
                opened.insert(opened.end(), {pair[0], pair[1]});
                fds[fd] = pair[1];
            } else {
                int port = 0;
                fds[fd] = pelor_tcp_create(port, true, nullptr);
                EXPECT_GE(fds[fd], 0);
                opened.push_back(fds[fd]);
            }
        }
        return fds;
    }

    int wait(pid_t pid)
    {
        int status = -1;
        EXPECT_TRUE(pelor_test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                           std::chrono::seconds(60)));
        return status;
    }
};

TEST_P(StandinMapping, DryRunMatchesGoldenFile)
{
    const Case& c = GetParam();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::vector<int> fds = descriptor_map(c, -1, 2);
    fds[1] = out[1];
    ::setenv("PELOR_STANDIN_DRY_RUN", c.kvm ? "kvm" : "tcg", 1);
    const pid_t pid = launch(standin_path(), input_line(c), fds);
    ::unsetenv("PELOR_STANDIN_DRY_RUN");
    ::close(out[1]);
    std::string text = pelor_test::read_to_end(out[0]);
    ::close(out[0]);
    const int status = wait(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The build tree's own path of the stand-in, in the guest-forward commands.
    for (size_t at; (at = text.find(standin_path())) != std::string::npos;)
        text.replace(at, standin_path().size(), "@STANDIN@");
    const std::string golden = data_path(std::string(c.name) + ".mapped");
    if (getenv("PELOR_WRITE_GOLDEN"))
        pelor_test::write_file(golden, text);
    EXPECT_EQ(try_read_file(golden).value_or("<missing " + golden + ">"), text);
}

// The guest's way to its own QEMU's display (10.0.2.6:5900) leads to that QEMU's display, whatever
// number the node gave it: the second desktop of a node must not reach the first one's.
TEST_F(StandinMapping, GuestReachesTheDisplayOfItsOwnQemu)
{
    struct Display {
        std::vector<std::string> vnc;  // the line's "-vnc" values
        std::string relay;             // the guest forward's relay arguments; "" for none
    };
    const Display kDisplays[] = {
        {{"127.0.0.1:0,password=on", "unix:/var/run/mavo/users/a/d1/vnc.socket"}, "--relay-tcp 5900"},
        {{"127.0.0.1:1,password=on", "unix:/var/run/mavo/users/b/d2/vnc.socket"}, "--relay-tcp 5901"},
        {{"0.0.0.0:17,password=on", "unix:/r/vnc.socket"}, "--relay-tcp 5917"},
        // No TCP display: the unix one, which asks for no password.
        {{"unix:/var/run/mavo/users/a/d,,1/vnc.socket"}, "--relay '/var/run/mavo/users/a/d,1/vnc.socket'"},
        {{}, ""},
    };
    const Case none = {"display", nullptr, {}};
    for (const Display& d : kDisplays) {
        std::vector<std::string> argv = {"qemu-kvm", "-netdev", "user,id=hostnet1", "-qmp",
                                         "unix:/var/run/mavo/users/a/d1/qmp.socket,server,nowait"};
        for (const std::string& v : d.vnc) {
            argv.push_back("-vnc");
            argv.push_back(v);
        }
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        std::vector<int> fds = descriptor_map(none, -1, 2);
        fds[1] = out[1];
        ::setenv("PELOR_STANDIN_DRY_RUN", "1", 1);
        const pid_t pid = launch(standin_path(), argv, fds);
        ::unsetenv("PELOR_STANDIN_DRY_RUN");
        ::close(out[1]);
        const std::string text = pelor_test::read_to_end(out[0]);
        ::close(out[0]);
        ASSERT_EQ(wait(pid), 0) << text;
        const std::string forward = "guestfwd=tcp:10.0.2.6:5900-cmd:'" + standin_path() + "' ";
        const size_t at = text.find(forward);
        SCOPED_TRACE(d.vnc.empty() ? "no display" : d.vnc[0]);
        if (d.relay.empty()) {
            EXPECT_EQ(at, std::string::npos) << text;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << text;
        // Up to the option's next component; QEMU's option syntax doubles a comma in a value.
        std::string relay;
        for (size_t i = at + forward.size(); i < text.size() && text[i] != '\n'; ++i) {
            if (text[i] == ',' && (i + 1 >= text.size() || text[++i] != ','))
                break;
            relay += text[i];
        }
        EXPECT_EQ(relay, d.relay) << text;
    }
}

class StandinStart : public StandinMapping {};

TEST_P(StandinStart, StockQemuAcceptsTheMappedLine)
{
    const Case& c = GetParam();
    pelor_test::write_file("/var/lib/mavo/standin/usb.conf", "");
    ASSERT_EQ(std::system("/usr/bin/qemu-img create -q -f qcow2 /var/lib/mavo/standin/hd.qcow2 16M"), 0);
    ::mkdir("/var/run/mavo/standin", 0755);
    ::mkdir("/var/run/mavo/standin/client,one", 0755);
    int monitor[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, monitor), 0);
    const int err = ::open((tmp / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (c.kvm && !host_kvm_works())
        GTEST_SKIP() << "no working /dev/kvm on this machine";
    std::vector<std::string> argv = input_line(c);
    argv.push_back("-S");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    if (!c.kvm)
        ::setenv("PELOR_FORCE_TCG", "1", 1);
    const pid_t pid = launch(standin_path(), argv, descriptor_map(c, monitor[1], err));
    ::unsetenv("TMPDIR");
    ::unsetenv("PELOR_FORCE_TCG");
    ::close(monitor[1]);
    ::close(err);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads the monitor until `done` holds, it closes or the deadline passes.
    const auto read_until = [&](const auto& done) {
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {monitor[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(monitor[0], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, n);
        }
    };
    const auto has = [&](const char* text) { return [&got, text] { return got.find(text) != std::string::npos; }; };
    read_until(has("(qemu) "));
    // The greeting comes before the devices are made: ask something once they are.
    const std::string ask = "info chardev\n";
    ASSERT_EQ(::write(monitor[0], ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    read_until(has("standin-"));
    EXPECT_NE(got.find("standin-qmp"), std::string::npos) << got << try_read_file(tmp / "stderr").value_or("");
    // The accelerator QEMU runs: KVM only where the case keeps the line's.
    const std::string ask_kvm = "info kvm\n";
    ASSERT_EQ(::write(monitor[0], ask_kvm.data(), ask_kvm.size()), static_cast<ssize_t>(ask_kvm.size()));
    read_until([&] {
        const size_t at = got.find("kvm support: ");
        return at != std::string::npos && got.find('\n', at) != std::string::npos;
    });
    EXPECT_NE(got.find(c.kvm ? "kvm support: enabled" : "kvm support: disabled"), std::string::npos) << got;
    (void)!::write(monitor[0], "quit\n", 5);
    const int status = wait(pid);
    ::close(monitor[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << "\n" << try_read_file(tmp / "stderr").value_or("");
}

// The loopback ports picked for one line's forwards are all different, even where the system
// has only a few to give (the net namespace is the test's own).
class StandinPorts : public StandinMapping {
protected:
    std::string saved_range;

    // The side process is forked away from the stand-in and holds the line's ports until it sees
    // QEMU end: the test takes it as its own child, so that a round starts once the last one's
    // side process has ended and given its ports back, with the range narrowed to three.
    void SetUp() override
    {
        saved_range = pelor_test::read_file(kRange);
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    static void reap_all()
    {
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
    }
    void TearDown() override
    {
        reap_all();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        set_range(saved_range);
        StandinMapping::TearDown();
    }
    static void set_range(const std::string& range) { std::ofstream(kRange) << range; }
    static constexpr const char* kRange = "/proc/sys/net/ipv4/ip_local_port_range";
};

TEST_F(StandinPorts, ForwardsOfOneLineGetDistinctPorts)
{
    const Case& c = kCases[2];  // two forwards of inherited listeners
    std::vector<int> fds = descriptor_map(c, -1, 2);
    ::mkdir("/var/run/mavo/standin", 0755);
    ::mkdir("/var/run/mavo/standin/client,one", 0755);
    set_range("40000 40002");
    ASSERT_EQ(pelor_test::read_file(kRange), "40000\t40002\n");
    ::setenv("PELOR_STANDIN_QEMU", "/bin/echo", 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    const std::string forward = "hostfwd=tcp:127.0.0.1:";
    for (int round = 0; round < 8; ++round) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        fds[0] = -1;
        fds[1] = out[1];
        const pid_t pid = launch(standin_path(), input_line(c), fds);
        ::close(out[1]);
        const std::string text = pelor_test::read_to_end(out[0]);
        ::close(out[0]);
        const int status = wait(pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << text;
        reap_all();
        std::vector<std::string> ports;
        for (size_t at = text.find(forward); at != std::string::npos; at = text.find(forward, at + 1)) {
            const size_t from = at + forward.size();
            ports.push_back(text.substr(from, text.find('-', from) - from));
        }
        ASSERT_EQ(ports.size(), 2u) << text;
        EXPECT_NE(ports[0], ports[1]) << "round " << round << ": " << text;
    }
    ::unsetenv("PELOR_STANDIN_QEMU");
    ::unsetenv("TMPDIR");
}

std::string case_name(const ::testing::TestParamInfo<Case>& info)
{
    std::string name = info.param.name;
    for (char& ch : name)
        if (ch == '-')
            ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Lines, StandinMapping, ::testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(Lines, StandinStart, ::testing::ValuesIn(kStartable), case_name);

}  // namespace
