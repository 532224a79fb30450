// Desktop NICs for real in the sandbox's network namespace: taps from /dev/net/tun, a Linux
// bridge "br-t" reached through Debian's brctl, an "eth0" veth uplink with the default route,
// NAT rules in the namespace's own iptables, and the tap-control stand-in for the Open vSwitch
// attachment (the module check is stood in for by switching ovs_enabled on).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "fake_mc.h"
#include "log_capture.h"
#include "mavo/host.h"
#include "mavo/sys.h"
#include "mavo/unix.h"
#include "sandbox.h"
#include "svc_server.h"

namespace {

// Runs a host program (argument vector, PATH lookup) and returns its standard output; `rc`
// gets its exit status.
std::string run(const std::vector<std::string>& args, int* rc = nullptr)
{
    // Standard output travels through a pipe: p[1] is the child's end, p[0] the parent's. When
    // pipe() fails, the function returns an empty string and leaves `rc` as the caller set it.
    int p[2];
    if (pipe(p) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        // Only descriptor 1 is redirected, so the program's error output still shows in the test's
        // own. Both pipe descriptors are closed after the copy, so that just the new standard
        // output keeps the pipe open.
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        // execvp wants a null-terminated array of writable char pointers. The pointers borrow the
        // strings in `args`, which stay alive in the child until the program replaces it.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit leaves without running the test program's exit
        // handlers or flushing its buffered output a second time; 127 is what a shell reports for
        // a command it can't find.
        _exit(127);
    }
    // The parent must drop its write end before reading. While it stays open the pipe never
    // reports end of file, and the read below would not return.
    close(p[1]);
    std::string out = pelor_test::read_to_end(p[0]);
    close(p[0]);
    int st = 0;
    // Waiting comes after reading to the end. The other order could hang on long output: the child
    // would block on a full pipe while the parent waited for it to exit.
    waitpid(pid, &st, 0);
    // A program ended by a signal has no exit status and is reported as -1.
    if (rc)
        *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Looks the name up under /sys/class/net, which shows this namespace's links once SetUp has
// mounted sysfs here. No shell is involved, so a name such as "$(x)" is checked literally.
bool link_exists(const std::string& name) { return access(("/sys/class/net/" + name).c_str(), F_OK) == 0; }

// Reads the first line of an interface attribute, without its newline. A missing interface or
// attribute gives an empty string, so a comparison with an expected value fails instead of the
// read stopping the test.
std::string sysfs(const std::string& name, const std::string& attr)
{
    auto text = pelor_test::try_read_file("/sys/class/net/" + name + "/" + attr);
    if (!text)
        return "";
    return text->substr(0, text->find('\n'));
}

// The kernel prints the flags in hexadecimal with a 0x prefix, which strtoul accepts in base 16. A
// missing interface gives an empty string and therefore 0, with no flag set.
unsigned flags_of(const std::string& name) { return unsigned(strtoul(sysfs(name, "flags").c_str(), nullptr, 16)); }

const std::string tap_log = "/var/log/mavo/fake/mavo-tap-control.log";

// A desktop's runtime connection on an in-process service, with the host network of a node.
class Bridges : public svc_test::Server {
protected:
    // Builds the host network first, then puts the helper programs in place, and registers the
    // desktop last. An ASSERT that fails here ends the setup at once, and the test body does not
    // run.
    void SetUp() override
    {
        pelor_set_paths();
        // /sys/class/net shows the network namespace of whoever mounted sysfs: mount one of
        // this namespace's own (once per test program).
        static bool sys_mounted = mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
        // The mount runs when the static is first initialised; later tests in the same process
        // check the remembered result.
        ASSERT_TRUE(sys_mounted) << strerror(errno);
        // One sandbox may run several tests: start from a clean network each time.
        for (const char* link : {"br-t", "eth0", "veth-up", "eth1"})
            if (link_exists(link))
                run({"ip", "link", "del", link});
        // br-t for the desktops; the node's uplink: bridge "eth0" with a veth port and the
        // default route.
        for (const char* br : {"br-t", "eth0"}) {
            ASSERT_EQ(ip({"link", "add", br, "type", "bridge"}), 0);
            ASSERT_EQ(ip({"link", "set", br, "up"}), 0);
        }
        // A veth comes as a pair. veth-up becomes the port of eth0, veth-peer stays outside as the
        // far end, and both are set up because a veth has carrier only when its two ends are up.
        ASSERT_EQ(ip({"link", "add", "veth-up", "type", "veth", "peer", "name", "veth-peer"}), 0);
        ASSERT_EQ(ip({"link", "set", "veth-up", "master", "eth0"}), 0);
        ASSERT_EQ(ip({"link", "set", "veth-up", "up"}), 0);
        ASSERT_EQ(ip({"link", "set", "veth-peer", "up"}), 0);
        ASSERT_EQ(ip({"addr", "add", "10.77.0.2/24", "dev", "eth0"}), 0);
        ASSERT_EQ(ip({"route", "add", "default", "via", "10.77.0.1"}), 0);
        // symlink() fails when the name exists, so a link left by an earlier test goes first. An
        // error from unlink on a fresh sandbox doesn't matter.
        unlink("/usr/lib/mavo/bin/brctl");
        ASSERT_EQ(symlink("/usr/sbin/brctl", "/usr/lib/mavo/bin/brctl"), 0);
        pelor_test::write_file("/usr/lib/mavo/bin/iptables_wrapper.sh",
                               pelor_test::read_file(std::string(PELOR_TEST_FAKES_SRC) + "/iptables_wrapper.sh"), 0755);
        pelor_test::install_fake("mavo-tap-control");
        // Clears what an earlier test left for the fakes: their call logs, which tests compare in
        // full, and the control files that make a fake fail or linger. Tests that create these
        // files can therefore stop early without disturbing the next one.
        for (const char* f : {"/var/log/mavo/fake/mavo-tap-control.log", "/var/log/mavo/fake/iptables_wrapper.log",
                              "/var/lib/mavo/fake/mavo-tap-control.exit", "/var/lib/mavo/fake/mavo-tap-control.linger",
                              "/var/lib/mavo/fake/iptables_wrapper.exit"})
            unlink(f);
        pelor_test::write_file("/var/log/mavo/fake/.keep", "");
        svc.tap_control_path = std::string(BINPATH) + "/mavo-tap-control";
        rt = runtime("alice", "win10");
    }

    // Runs the ip tool and returns its exit status. `rc` starts at -1, so a run that never got as
    // far as starting the program does not look like success.
    static int ip(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"ip"};
        all.insert(all.end(), args.begin(), args.end());
        int rc = -1;
        run(all, &rc);
        return rc;
    }

    // A connection with a registered desktop.
    int runtime(const std::string& user, const std::string& desktop)
    {
        int sfd = connect();
        MAVO::Util::Map rec;
        rec.parse("username: " + user + "\ndesktop: " + desktop + "\n");
        // The record is stored directly, without a registration message, so the connection has a
        // desktop but no other report has been handled for it.
        svc.sessions[sfd] = MAVO::Session_records::State(rec);
        return sfd;
    }

    // The descriptor that followed an answer on the client of sfd, or -1 when none is waiting.
    int passed_fd(int sfd)
    {
        // The answer and the descriptor arrive on the same socket, so the answer has to be read
        // first; otherwise its bytes would satisfy this poll. Expecting -1 costs the full 200 ms.
        struct pollfd p = {clients[sfd], POLLIN, 0};
        if (poll(&p, 1, 200) != 1)
            return -1;
        // The received descriptor is a copy with its own number. It keeps a non-persistent tap
        // alive by itself, so the caller has to close it before expecting the tap to vanish.
        return pelor_unix_recv_fd(clients[sfd]);
    }

    // Lets the reaper see ended children until an answer reaches the client of sfd.
    std::optional<std::string> answer_after_reaping(int sfd)
    {
        // Each round reaps first and then looks for an answer, because an Open vSwitch attachment
        // is answered when its tap-control child has been reaped. After 20 seconds without one the
        // result is empty.
        std::optional<std::string> a;
        pelor_test::wait_until([&] {
            svc.reap_child_processes();
            a = answer(sfd);
            return a.has_value();
        }, std::chrono::seconds(20));
        return a;
    }

    MAVO::Session_records::State& session() { return svc.sessions[rt]; }

    int rt = -1;
};

// Builds the complete answer expected for a NIC with no VLAN or rate limits, in the exact order of
// its lines. For example, record("br-t", "ptap0", 7, true) has "is_persist: true" as its second
// line and ends with "tap: ptap0" and "tap_fd: 7".
std::string record(const std::string& bridge, const std::string& tap, int fd, bool persist = false)
{
    return "vlan: 0\nis_persist: " + std::string(persist ? "true" : "false") +
           "\nratelimit: 0\nburstlimit: 0\ndownRateLimit: 0\ndownBurstLimit: 0\nbridge: " + bridge + "\ntap: " + tap +
           "\ntap_fd: " + std::to_string(fd) + "\n";
}

}  // namespace

TEST_F(Bridges, TapOnLinuxBridgeCarriesFramesAndItsDescriptorFollowsTheAnswer)
{
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: dtap0\n");
    auto a = answer(rt);
    ASSERT_TRUE(a);
    // The service runs inside the test process, so both share one descriptor table. This number is
    // the service's own copy and differs from the one passed_fd returns.
    int service_fd = session().net_state().tap_fd;
    ASSERT_GT(service_fd, 0);
    EXPECT_EQ(*a, record("br-t", "dtap0", service_fd));
    int fd = passed_fd(rt);
    ASSERT_GE(fd, 0) << "the tap descriptor follows the answer";
    EXPECT_EQ(log.count(PELOR_LOG_INFO, " bridged fd=" + std::to_string(service_fd) + " br-t/dtap0"), 1);

    unsigned flags = flags_of("dtap0");
    EXPECT_TRUE(flags & IFF_UP);
    EXPECT_TRUE(flags & IFF_PROMISC);
    // readlink does not terminate its result. The zeroed buffer and the size reduced by one leave
    // a zero byte after the longest possible target.
    char target[64] = {};
    ASSERT_GT(readlink("/sys/class/net/dtap0/master", target, sizeof(target) - 1), 0);
    // The master link ends in the name of the bridge, so the part after the last slash is
    // compared.
    EXPECT_EQ(std::string(target).substr(std::string(target).rfind('/') + 1), "br-t");
    EXPECT_EQ(session().net_state().bridge, "br-t");

    // What the guest sends through the descriptor comes out of the bridge.
    int ps = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    ASSERT_GE(ps, 0);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    // Binding to the index of br-t means a frame counts as seen when it is on the bridge itself,
    // not merely on the tap.
    sll.sll_ifindex = int(if_nametoindex("br-t"));
    ASSERT_EQ(bind(ps, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)), 0);
    // Bytes 0 to 5 are the broadcast destination, so the bridge passes the frame to its own
    // interface as well. Bytes 6 to 11 are the source address, 12 and 13 the EtherType, and the
    // text starts at 14.
    unsigned char frame[64] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x01, 0x88, 0xb5};
    memcpy(frame + 14, "desktop frame", 13);
    // The Ethernet header starts at the first byte written and is found at the same offsets on the
    // bridge, so the tap works without a packet-information header in front of each frame.
    ASSERT_EQ(write(fd, frame, sizeof(frame)), ssize_t(sizeof(frame)));
    bool seen = pelor_test::wait_until([&] {
        unsigned char buf[2048];
        // Each round takes at most one frame without blocking and drops it if it is another one,
        // since the kernel may send traffic of its own on the bridge. The minimum of 27 bytes is
        // the 14-byte header plus the 13 bytes of text.
        ssize_t n = recv(ps, buf, sizeof(buf), MSG_DONTWAIT);
        return n >= 27 && buf[12] == 0x88 && buf[13] == 0xb5 && memcmp(buf + 14, "desktop frame", 13) == 0;
    }, std::chrono::seconds(10));
    EXPECT_TRUE(seen);
    close(ps);

    // Both ends closed: the tap goes away with its descriptors.
    end_session(rt);
    clients.erase(rt);
    close(fd);
    EXPECT_TRUE(pelor_test::wait_until([] { return !link_exists("dtap0"); }));
}

TEST_F(Bridges, EmptyNamesTakeTheDefaultRouteAndTheKernelsTapName)
{
    // Both names are left out. The bridge then comes from the device of the default route, and the
    // tap's name has to be read back from the answer because the kernel picks it.
    send(rt, "mavo_cmd: set_up_bridge\n");
    auto a = answer(rt);
    ASSERT_TRUE(a);
    MAVO::Util::Map m;
    m.parse(*a);
    EXPECT_EQ(m["bridge"], "eth0");
    EXPECT_FALSE(m["tap"].empty());
    EXPECT_EQ(m["tap"], session().net_state().tap);
    EXPECT_EQ(m.as_int("mavo_error"), 0);
    int fd = passed_fd(rt);
    EXPECT_GE(fd, 0);
    close(fd);

    // Without an "eth" default route there is nothing to attach to: nothing is created.
    ASSERT_EQ(ip({"route", "del", "default"}), 0);
    // A second desktop asks again without a bridge, now that the default route is gone. It names
    // its tap so that the test knows which link must not appear.
    int other = runtime("bob", "linux");
    send(other, "mavo_cmd: set_up_bridge\ntap: notap0\n");
    EXPECT_EQ(answer(other).value_or(""), "mavo_error: -85\n");
    EXPECT_FALSE(link_exists("notap0"));
    EXPECT_EQ(passed_fd(other), -1);
}

TEST_F(Bridges, PersistentTapBelongsToTheServiceAccountUntilDestroyed)
{
    // The 7 is a number from the runtime's side. It comes back unchanged in the answer, and no
    // descriptor is passed with it.
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: ptap0\nis_persist: true\nnic_name: data\ntap_fd: 7\n");
    EXPECT_EQ(answer(rt).value_or(""), record("br-t", "ptap0", 7, true)) << "tap_fd repeats the request";
    EXPECT_EQ(passed_fd(rt), -1) << "no descriptor for a persistent tap";
    ASSERT_TRUE(link_exists("ptap0"));
    EXPECT_EQ(sysfs("ptap0", "owner"), std::to_string(pelor_test::service_uid()));
    EXPECT_TRUE(flags_of("ptap0") & IFF_UP);

    // Without the key the line shows 0.
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: ptap1\nis_persist: true\nnic_name: data2\n");
    EXPECT_EQ(answer(rt).value_or(""), record("br-t", "ptap1", 0, true));

    // Descriptor numbers in a request are the runtime's: the service closes only its own.
    int p[2];
    // The pipe ends are moved to 900 and 901, numbers the service would hardly hand out by itself.
    // Since the service shares this descriptor table, a close by it of a number from a request
    // would show in the fcntl checks below.
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(dup2(p[0], 900), 900);
    ASSERT_EQ(dup2(p[1], 901), 901);
    close(p[0]);
    close(p[1]);
    send(rt, "mavo_cmd: destroy_bridge\nbridge: br-t\ntap: ptap0\nis_persist: true\nnic_name: data\ntap_fd: 900\n");
    // A finished removal answers with tap_fd -1 instead of repeating the 900 it was sent.
    EXPECT_EQ(answer(rt).value_or(""), record("br-t", "ptap0", -1, true));
    EXPECT_FALSE(link_exists("ptap0"));
    EXPECT_FALSE(session().net_states().info().count("data"));
    EXPECT_GE(fcntl(900, F_GETFD), 0);

    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: vtap0\nnic_name: plain\n");
    ASSERT_TRUE(answer(rt));
    int mine = passed_fd(rt);
    ASSERT_GE(mine, 0);
    // Has to be read before the destroy request, which takes the number out of reach. It is the
    // service's copy, while `mine` is the runtime's.
    int service_fd = session().net_states().info()["plain"].tap_fd;
    send(rt, "mavo_cmd: destroy_bridge\nbridge: br-t\ntap: vtap0\nnic_name: plain\ntap_fd: 901\n");
    EXPECT_EQ(answer(rt).value_or(""), record("br-t", "vtap0", -1));
    EXPECT_GE(fcntl(901, F_GETFD), 0);
    EXPECT_EQ(fcntl(service_fd, F_GETFD), -1) << "the service's own copy is closed";
    // The service has let go, but the tap is not persistent and lives as long as any descriptor is
    // open. It disappears only after the runtime's copy is closed too.
    close(mine);
    EXPECT_TRUE(pelor_test::wait_until([] { return !link_exists("vtap0"); }));
    close(900);
    close(901);

    // The session's end removes the other one.
    end_session(rt);
    clients.erase(rt);
    // No descriptor holds a persistent tap, so it has to be deleted explicitly, and that is done
    // by the time end_session returns. Hence no waiting here.
    EXPECT_FALSE(link_exists("ptap1"));
}

TEST_F(Bridges, RefusalsCreateNothing)
{
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: xtap0\nnic_name: second\n");
    ASSERT_EQ(answer(rt).value_or("").find("mavo_error"), std::string::npos);
    int fd = passed_fd(rt);
    ASSERT_GE(fd, 0);
    // The service's copy alone now keeps xtap0 alive. Its presence after all the refusals shows
    // that none of them closed that descriptor.
    close(fd);
    int unregistered = connect();
    // Each case is one refused request. The long bridge name has 19 characters, where Linux allows
    // 15 in an interface name; "../br-t" would lead out of a directory lookup. A null `tap` means
    // there is no link to check, as in the destroy cases.
    struct Case {
        const char* name;
        int sfd;
        std::string request;
        const char* tap;  // must not exist afterwards
    } cases[] = {
        {"duplicate nic_name", rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: xtap1\nnic_name: second\n", "xtap1"},
        {"command in the tap name", rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: $(x)\n", "$(x)"},
        {"bridge name too long", rt, "mavo_cmd: set_up_bridge\nbridge: br-0123456789abcdef\ntap: xtap2\n", "xtap2"},
        {"path in the bridge name", rt, "mavo_cmd: set_up_bridge\nbridge: ../br-t\ntap: xtap3\n", "xtap3"},
        {"unknown bridge", rt, "mavo_cmd: set_up_bridge\nbridge: br-none\ntap: xtap4\n", "xtap4"},
        {"no registered desktop", unregistered, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: xtap5\n", "xtap5"},
        {"destroy: no registered desktop", unregistered, "mavo_cmd: destroy_bridge\nnic_name: second\n", nullptr},
        {"destroy: unknown nic", rt, "mavo_cmd: destroy_bridge\nnic_name: third\ntap: xtap0\n", nullptr},
        {"destroy: the primary nic", rt, "mavo_cmd: destroy_bridge\ntap: xtap0\n", nullptr},
    };
    for (auto& c : cases) {
        send(c.sfd, c.request);
        // Whatever the reason, a refusal is the same single line, with no descriptor after it. A
        // stray descriptor would also be taken for the next case's data.
        EXPECT_EQ(answer(c.sfd).value_or(""), "mavo_error: -85\n") << c.name;
        EXPECT_EQ(passed_fd(c.sfd), -1) << c.name;
        if (c.tap) {
            EXPECT_FALSE(link_exists(c.tap)) << c.name;
        }
    }
    EXPECT_TRUE(link_exists("xtap0")) << "refusals leave the existing NIC alone";
    EXPECT_TRUE(session().net_states().info().count("second"));
    EXPECT_FALSE(svc.sessions.count(unregistered)) << "nothing is registered on the way";
}

TEST_F(Bridges, NewPrimaryNicReleasesTheOldTap)
{
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: ptap5\n");
    ASSERT_TRUE(answer(rt));
    int first = passed_fd(rt);
    ASSERT_GE(first, 0);
    // With the runtime's copy closed, ptap5 depends on the service's copy alone, so its
    // disappearance below proves that the service closed it when the new primary NIC came.
    close(first);
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: ptap6\n");
    ASSERT_TRUE(answer(rt));
    int second = passed_fd(rt);
    ASSERT_GE(second, 0);
    // A request without nic_name concerns the primary NIC, so ptap6 replaces ptap5 instead of
    // being added beside it.
    EXPECT_EQ(session().net_state().tap, "ptap6");
    EXPECT_TRUE(pelor_test::wait_until([] { return !link_exists("ptap5"); })) << "the old tap is not leaked";
    EXPECT_TRUE(link_exists("ptap6"));

    // The same persistent tap asked for again stays in place.
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: ptap7\nis_persist: true\n");
    ASSERT_TRUE(answer(rt));
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: ptap7\nis_persist: true\n");
    // Here the tap being replaced and the new one have the same name. Releasing the old one as in
    // the ptap5 case would delete the tap just asked for.
    EXPECT_EQ(answer(rt).value_or(""), record("br-t", "ptap7", 0, true));
    EXPECT_TRUE(link_exists("ptap7"));
    close(second);
    end_session(rt);
    clients.erase(rt);
    EXPECT_FALSE(link_exists("ptap7"));
}

TEST_F(Bridges, NatRulesOnEveryUplinkOncePerRun)
{
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    // A route through "lo" makes it an interface of the routing table.
    ASSERT_EQ(ip({"route", "add", "10.99.0.0/24", "dev", "lo"}), 0);
    {
        // The inner block closes the stream, and so writes the 0 out, before the file is read
        // back. The 1 seen after the request is then the service's doing.
        std::ofstream off("/proc/sys/net/ipv4/ip_forward");
        off << "0\n";
    }
    ASSERT_EQ(pelor_test::read_file("/proc/sys/net/ipv4/ip_forward"), "0\n");
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: ntap0\nis_nat: true\n");
    ASSERT_EQ(answer(rt).value_or("").find("mavo_error"), std::string::npos);
    // Besides releasing the runtime's copy, this takes the descriptor off the socket so that the
    // next answer is read cleanly. The service's copy keeps the tap.
    close(passed_fd(rt));
    EXPECT_EQ(pelor_test::read_file("/proc/sys/net/ipv4/ip_forward"), "1\n");
    // These lists come from iptables itself, so they show rules the kernel holds, while the
    // wrapper's log below shows the calls made to get there.
    EXPECT_NE(run({"iptables", "-t", "nat", "-S"}).find("-A POSTROUTING -o eth0 -j MASQUERADE\n"), std::string::npos);
    EXPECT_NE(run({"iptables", "-S"}).find("-A FORWARD -o eth0 -j ACCEPT\n"), std::string::npos);
    EXPECT_EQ(log.count(PELOR_LOG_WARN, "Not creating iptable rules for lo"), 1);
    EXPECT_EQ(log.count(PELOR_LOG_INFO, "NAT: Enabled forwarding/masquerading on eth0"), 1);
    std::string calls = pelor_test::read_file("/var/log/mavo/fake/iptables_wrapper.log");
    // Each rule is looked for with -C and inserted with -I only when it is missing. Two rules,
    // masquerading and forwarding, make four calls on a first run.
    EXPECT_EQ(calls, "-t nat -C POSTROUTING -o eth0 -j MASQUERADE\n-t nat -I POSTROUTING -o eth0 -j MASQUERADE\n"
                     "-C FORWARD -o eth0 -j ACCEPT\n-I FORWARD -o eth0 -j ACCEPT\n");
    // "lo" is remembered as well although it gets no rules, so its warning is not repeated for
    // later NICs.
    EXPECT_EQ(svc.configured_interfaces, (std::map<std::string, int>{{"eth0", 1}, {"lo", 1}}));

    // A restarted worker (nothing configured in its memory) finds the rules and adds no copy.
    svc.configured_interfaces.clear();
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: ntap9\nis_nat: true\nnic_name: n9\n");
    ASSERT_EQ(answer(rt).value_or("").find("mavo_error"), std::string::npos);
    close(passed_fd(rt));
    // Counts how often a line occurs. One hit proves that the rule is there and that no duplicate
    // was inserted.
    auto count = [](const std::string& text, const std::string& line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(1u, count(run({"iptables", "-t", "nat", "-S"}), "-A POSTROUTING -o eth0 -j MASQUERADE\n"));
    EXPECT_EQ(1u, count(run({"iptables", "-S"}), "-A FORWARD -o eth0 -j ACCEPT\n"));
    calls = pelor_test::read_file("/var/log/mavo/fake/iptables_wrapper.log");
    // The two expected lines have 44 and 29 characters with their newlines, so the last 73
    // characters of the log are compared. Two checks and no insert mean both rules were found.
    EXPECT_EQ(calls.substr(calls.size() - 73), "-t nat -C POSTROUTING -o eth0 -j MASQUERADE\n-C FORWARD -o eth0 -j ACCEPT\n");

    // A second NAT NIC tries nothing again, even after the wrapper starts failing.
    pelor_test::write_file("/var/lib/mavo/fake/iptables_wrapper.exit", "1\n");
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: ntap1\nis_nat: true\nnic_name: n2\n");
    ASSERT_EQ(answer(rt).value_or("").find("mavo_error"), std::string::npos);
    close(passed_fd(rt));
    // eth0 and lo are both remembered, so the wrapper isn't called at all; a call would have
    // lengthened the log and failed.
    EXPECT_EQ(pelor_test::read_file("/var/log/mavo/fake/iptables_wrapper.log"), calls);

    // A new uplink with a failing wrapper: -85, and the tap is gone.
    ASSERT_EQ(ip({"link", "add", "eth1", "type", "bridge"}), 0);
    ASSERT_EQ(ip({"link", "set", "eth1", "up"}), 0);
    // The route is what makes eth1 an interface of the routing table. It is the one uplink not yet
    // remembered, so just its rules are attempted, and the wrapper now fails.
    ASSERT_EQ(ip({"route", "add", "10.98.0.0/24", "dev", "eth1"}), 0);
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: ntap2\nis_nat: true\nnic_name: n3\n");
    EXPECT_EQ(answer(rt).value_or(""), "mavo_error: -85\n");
    EXPECT_EQ(passed_fd(rt), -1);
    EXPECT_TRUE(pelor_test::wait_until([] { return !link_exists("ntap2"); }));
    // A NIC refused for its NAT rules leaves no record behind, unlike a failed Open vSwitch
    // attachment, whose record stays without a descriptor.
    EXPECT_FALSE(session().net_states().info().count("n3"));
    EXPECT_EQ(log.count(PELOR_LOG_ERR, "Failed to enable masquerading on eth1"), 1);
    ip({"link", "del", "eth1"});
}

TEST_F(Bridges, OpenVswitchAttachmentAnswersWhenTapControlEnds)
{
    // No link called br-ovs exists in the sandbox. With this switch on, the attachment is left to
    // the tap-control fake, which logs its arguments.
    svc.ovs_enabled = true;
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-ovs\ntap: otap0\nvlan: 12\nratelimit: 1000\nburstlimit: 2000\n"
             "downRateLimit: 3000\ndownBurstLimit: 4000\n");
    // The service answers this request when the tap-control child has ended and been reaped, so a
    // plain answer() right after sending could come too early.
    auto a = answer_after_reaping(rt);
    ASSERT_TRUE(a);
    int service_fd = session().net_state().tap_fd;
    EXPECT_EQ(*a, "vlan: 12\nis_persist: false\nratelimit: 1000\nburstlimit: 2000\ndownRateLimit: 3000\n"
                  "downBurstLimit: 4000\nbridge: br-ovs\ntap: otap0\ntap_fd: " + std::to_string(service_fd) + "\n");
    int fd = passed_fd(rt);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(pelor_test::read_file(tap_log),
              pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/node-service/tap-control-attach.txt"));
    EXPECT_TRUE(svc.ovs_taps.empty());

    // A failed attachment: -85, the tap is removed and the stored record no longer names its
    // descriptor.
    unlink(tap_log.c_str());
    pelor_test::write_file("/var/lib/mavo/fake/mavo-tap-control.exit", "3\n");
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-ovs\ntap: otap1\nnic_name: second\n");
    EXPECT_EQ(answer_after_reaping(rt).value_or(""), "mavo_error: -85\n");
    EXPECT_EQ(passed_fd(rt), -1);
    EXPECT_FALSE(link_exists("otap1"));
    ASSERT_TRUE(session().net_states().info().count("second"));
    EXPECT_EQ(session().net_states().info()["second"].tap_fd, -1);

    // Detaching: the security-group rule goes (the agent on 127.0.0.1:8088), then the port.
    unlink("/var/lib/mavo/fake/mavo-tap-control.exit");
    // A plain HTTP server takes the place of the agent. It has to be listening before the destroy
    // request below, which is when the service contacts it.
    pelor_test::Fake_mc::Options plain;
    plain.tls = false;
    plain.port = 8088;
    pelor_test::Fake_mc agent(plain);
    ASSERT_TRUE(agent.ready());
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-ovs\ntap: otap3\nnic_name: third\nvlan: 5\n");
    ASSERT_TRUE(answer_after_reaping(rt));
    close(passed_fd(rt));
    // Drops the lines of the attachment, so that the log compared below holds the detaching calls
    // alone.
    unlink(tap_log.c_str());
    send(rt, "mavo_cmd: destroy_bridge\nbridge: br-ovs\ntap: otap3\nnic_name: third\nvlan: 5\n");
    // This answer comes without reaping, so it doesn't wait for the detach to finish. The request
    // has no tap_fd line and the answer shows 0.
    EXPECT_EQ(answer(rt).value_or(""), "vlan: 5\nis_persist: false\nratelimit: 0\nburstlimit: 0\ndownRateLimit: 0\n"
                                      "downBurstLimit: 0\nbridge: br-ovs\ntap: otap3\ntap_fd: 0\n");
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // request begins with that method and path.
    EXPECT_EQ(agent.last_request().rfind("DELETE /v1/securitygroup/otap3 ", 0), 0u) << agent.last_request();
    // Tap-control may still be running after the answer, so its log is read repeatedly until it
    // matches in full.
    EXPECT_TRUE(pelor_test::wait_until([&] {
        svc.reap_child_processes();
        return pelor_test::try_read_file(tap_log).value_or("") ==
               pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/node-service/tap-control-detach.txt");
    }));
    EXPECT_TRUE(pelor_test::wait_until([] { return !link_exists("otap3"); }));
}

TEST_F(Bridges, RuntimeThatLeftDuringTheAttachmentGetsNothing)
{
    svc.ovs_enabled = true;
    // While this file exists the fake stays alive, which holds the attachment open for as long as
    // the test needs.
    pelor_test::write_file("/var/lib/mavo/fake/mavo-tap-control.linger", "");
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-ovs\ntap: otap2\n");
    // The log appears once the fake has run, so the runtime leaves while the child is active and
    // not before it starts.
    ASSERT_TRUE(pelor_test::wait_until([] { return pelor_test::try_read_file(tap_log).has_value(); }));
    ASSERT_EQ(svc.ovs_taps.size(), 1u);
    // Pending attachments are keyed by the child's process id. It is saved now because ending the
    // session removes the entry.
    pid_t child = svc.ovs_taps.begin()->first;
    int old = rt;
    end_session(rt);
    close(clients[old]);
    clients.erase(old);
    EXPECT_TRUE(svc.ovs_taps.empty());
    // The next client is likely to get the same descriptor number.
    int next = connect();
    unlink("/var/lib/mavo/fake/mavo-tap-control.linger");
    // The tap-control child ends and is reaped without an answer to anybody.
    ASSERT_TRUE(pelor_test::wait_until([&] {
        svc.reap_child_processes();
        // Signal 0 sends nothing and still succeeds for a child that has ended but not been
        // reaped. A failure therefore shows that the reaper has collected it.
        return kill(child, 0) != 0;
    }, std::chrono::seconds(20)));
    EXPECT_FALSE(answer(next)) << "sfd " << next << " (was " << old << ")";
    EXPECT_EQ(passed_fd(next), -1);
    EXPECT_FALSE(link_exists("otap2"));
}

TEST_F(Bridges, TapRatesInTheDesktopsReport)
{
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: rtap0\n");
    ASSERT_TRUE(answer(rt));
    int fd = passed_fd(rt);
    ASSERT_GE(fd, 0);
    // The size is chosen for the sum below: 1024 frames of 1024 bytes are 1048576 bytes, or 1 MiB.
    unsigned char frame[1024] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x02, 0x88, 0xb5};
    auto rx = [] { return Svc::get_netdev_stat("rtap0", "rx_bytes"); };
    // An unknown interface and a name with a path in it both read as 0 bytes.
    EXPECT_EQ(Svc::get_netdev_stat("nosuch0", "rx_bytes"), 0u);
    EXPECT_EQ(Svc::get_netdev_stat("../rtap0", "rx_bytes"), 0u);
    // 1 MiB from the guest within one second of the monotonic clock. A round whose readings
    // straddle a second, or that took longer than one, is tried again.
    bool measured = pelor_test::wait_until([&] {
        // The first sample and the counter reading have to fall in the same second t0. The frames
        // are then sent, and any other amount than 1 MiB, such as extra traffic on the tap, spoils
        // the round.
        int64_t t0 = MAVO::Sys::time_monotonic();
        svc.update_tapdev_stats();
        uint64_t before = rx();
        if (MAVO::Sys::time_monotonic() != t0)
            return false;
        for (int i = 0; i < 1024; ++i)
            if (write(fd, frame, sizeof(frame)) != ssize_t(sizeof(frame)))
                return false;
        if (rx() - before != 1048576u)
            return false;
        if (!pelor_test::wait_until([&] { return MAVO::Sys::time_monotonic() >= t0 + 1; }))
            return false;
        // The second sample counts only if it starts and ends in second t0 + 1, which makes the
        // interval exactly one second. Looking every millisecond catches that second early.
        int64_t t1 = MAVO::Sys::time_monotonic();
        svc.update_tapdev_stats();
        return t1 == t0 + 1 && MAVO::Sys::time_monotonic() == t1;
    }, std::chrono::seconds(60), std::chrono::milliseconds(1));
    ASSERT_TRUE(measured);
    std::ostringstream report;
    session().serialize(report);
    // 1048576 bytes in one second are 8388608 bits, and divided by 1024 that gives 8192.
    EXPECT_NE(report.str().find("tap_xkbps: 8192\n"), std::string::npos);
    // The desktop ends, so that its tap (held by the service's descriptor) is gone before the
    // next test makes one of the same name.
    close(fd);
    end_session(rt);
    clients.erase(rt);
    EXPECT_TRUE(pelor_test::wait_until([] { return !link_exists("rtap0"); }));
}

TEST_F(Bridges, NicRemovedDuringItsAttachmentGetsNoLateAnswer)
{
    svc.ovs_enabled = true;
    pelor_test::write_file("/var/lib/mavo/fake/mavo-tap-control.linger", "");
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-ovs\ntap: otap4\nnic_name: late\n");
    // No answer is awaited here: the lingering child keeps the attachment pending, and the destroy
    // request has to arrive in that state.
    ASSERT_EQ(svc.ovs_taps.size(), 1u);
    pid_t child = svc.ovs_taps.begin()->first;
    send(rt, "mavo_cmd: destroy_bridge\nbridge: br-ovs\ntap: otap4\nnic_name: late\n");
    // The one answer read here belongs to the destroy request. Removing the NIC also drops the
    // pending entry, so nothing is left to answer when the child is reaped later.
    EXPECT_EQ(answer(rt).value_or(""), record("br-ovs", "otap4", 0));
    EXPECT_TRUE(svc.ovs_taps.empty());
    unlink("/var/lib/mavo/fake/mavo-tap-control.linger");
    ASSERT_TRUE(pelor_test::wait_until([&] {
        svc.reap_child_processes();
        return kill(child, 0) != 0;
    }, std::chrono::seconds(20)));
    EXPECT_FALSE(answer(rt));
    EXPECT_EQ(passed_fd(rt), -1);
}

TEST_F(Bridges, AnswerThatCannotBeSentRemovesTheTap)
{
    // The runtime is gone before its request is handled.
    ASSERT_EQ(MAVO::Svc::send_msg(clients[rt], svc.key(), "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: gtap0\n", 1000), 0);
    // The request already sits in the service's socket and can still be read after the client
    // closes its end. The tap is thus created first, and it is the sending of the answer that
    // fails.
    close(clients[rt]);
    clients.erase(rt);
    svc.proc_sfd(rt);
    EXPECT_TRUE(pelor_test::wait_until([] { return !link_exists("gtap0"); }));
    // The record keeps the NIC's name although the tap is gone; just the descriptor is reset.
    EXPECT_EQ(session().net_state().tap, "gtap0");
    EXPECT_EQ(session().net_state().tap_fd, -1) << "the closed descriptor's number is not kept";
}

// The runtime reports its NICs with its own descriptor numbers. The service's descriptors must
// survive those reports, so that the desktop's end closes them (a non-persistent tap lives as
// long as one is open) and never a descriptor of the service that a report's number names.
TEST_F(Bridges, DesktopsEndClosesTheServicesTapDescriptorsWhateverTheReportsSaid)
{
    // Two open descriptors that have nothing to do with any NIC. The reports below name them as
    // tap descriptors, and they must still be open at the end.
    int bystander[2];
    ASSERT_EQ(pipe(bystander), 0);
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: rtap0\n");
    ASSERT_TRUE(answer(rt));
    int primary = passed_fd(rt);
    send(rt, "mavo_cmd: set_up_bridge\nbridge: br-t\ntap: rtap1\nnic_name: extra\n");
    ASSERT_TRUE(answer(rt));
    int extra = passed_fd(rt);
    ASSERT_GE(primary, 0);
    ASSERT_GE(extra, 0);
    // Noted before the reports arrive, as the values that must survive them and, once the desktop
    // has ended, as the numbers that must be closed.
    const int service_primary = session().net_state().tap_fd, service_extra = session().net_states().info()["extra"].tap_fd;
    ASSERT_GT(service_primary, 0);
    ASSERT_GT(service_extra, 0);

    // Two reports of the runtime (registration and update), naming the bystander's descriptor.
    const std::string nics = "bridge: br-t\ntap: rtap0\ntap_fd: " + std::to_string(bystander[0]) +
                             "\nnet_states: nic_name: extra;bridge: br-t;tap: rtap1;tap_fd: " + std::to_string(bystander[1]) +
                             ";|nic_name: gone;bridge: br-t;tap: rtap9;tap_fd: " + std::to_string(bystander[0]) + ";\n";
    const std::string pid = "r_pid: " + std::to_string(getpid()) + "\n";
    for (const char* cmd : {"register_new_session", "update_session"}) {
        send(rt, std::string("mavo_cmd: ") + cmd + "\nusername: alice\ndesktop: win10\n" + pid + nics);
        // The result is not checked; reading it clears the socket before the next report is sent.
        answer(rt);
        EXPECT_EQ(session().net_state().tap_fd, service_primary) << cmd;
        EXPECT_EQ(session().net_states().info()["extra"].tap_fd, service_extra) << cmd;
        EXPECT_EQ(session().net_states().info()["gone"].tap_fd, -1) << cmd << ": a NIC the service does not hold";
        EXPECT_EQ(session().run().username, "alice") << cmd << ": the rest of the report is taken";
    }

    // The runtime's end closes its copies; the desktop's end closes the service's.
    close(primary);
    close(extra);
    end_session(rt);
    clients.erase(rt);
    svc.monitor_terminating_sessions();
    EXPECT_TRUE(svc.terminating_sessions.empty());
    EXPECT_TRUE(pelor_test::wait_until([] { return !link_exists("rtap0") && !link_exists("rtap1"); })) << "no tap is left";
    EXPECT_EQ(fcntl(service_primary, F_GETFD), -1);
    EXPECT_EQ(fcntl(service_extra, F_GETFD), -1);
    // F_GETFD returns the descriptor flags, which are 0 for a pipe made without close-on-exec. A
    // closed descriptor would give -1.
    EXPECT_EQ(fcntl(bystander[0], F_GETFD), 0) << "a descriptor the report named stays the service's";
    EXPECT_EQ(fcntl(bystander[1], F_GETFD), 0);
    close(bystander[0]);
    close(bystander[1]);
}
