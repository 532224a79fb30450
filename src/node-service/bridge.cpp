// Desktop network interfaces: host-side taps, their attachment to a Linux bridge or (through
// the tap-control program) to Open vSwitch, the answers and descriptors handed to the runtime,
// and the host's NAT forwarding for NICs on the internal NAT bridge.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/net.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

typedef MAVO::Session_records::Net_state Net_state;

namespace {

const char* const tun_device = "/dev/net/tun";
const char* const ip_forward_path = "/proc/sys/net/ipv4/ip_forward";

// Names that reach the kernel and the attachment commands: empty (chosen later) or 1 to 15 of
// [A-Za-z0-9_.-].
bool valid_ifname(const std::string& name)
{
    if (name.size() >= IFNAMSIZ)
        return false;
    for (char c : name)
        if (!isalnum((unsigned char)c) && c != '_' && c != '.' && c != '-')
            return false;
    return true;
}

// Runs a host program with the service's standard input and its standard error for output and
// errors; the child's pid or -1.
pid_t start(const std::string& path, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[3] = {0, 2, 2};
    return pelor_sys_execvx(PELOR_EXEC_DEFAULT, argv[0], argv.data(), fds, 3, nullptr);
}

// The same, waited for: true when it exited with status 0.
bool run_and_wait(const std::string& path, const std::vector<std::string>& args)
{
    pid_t pid = start(path, args);
    return pid > 0 && MAVO::Sys::waitpid(pid) == 0;
}

// One tap-control argument, formatted as the program has always received it (at most 63
// characters).
std::string arg64(const char* format, const std::string& value)
{
    char buf[64];
    snprintf(buf, sizeof(buf), format, value.c_str());
    return buf;
}

std::string arg64(const char* format, int value)
{
    char buf[64];
    snprintf(buf, sizeof(buf), format, value);
    return buf;
}

// Opens the tun device and asks for the tap `name` (empty: the kernel chooses); the descriptor,
// or -1 with errno set. `name` receives the interface name.
int open_tap(std::string& name)
{
    int fd = open(tun_device, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -2;
    }
    name = ifr.ifr_name;
    return fd;
}

}  // namespace

int enable_ipv4_routing()
{
    int fd = open(ip_forward_path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, "1\n", 2);
    int e = errno;
    close(fd);
    errno = e;
    return n == 2 ? 0 : -1;
}

int Svc::tun_create(Net_state& ns)
{
    std::string name = ns.tap;
    int fd = open_tap(name);
    if (fd == -1) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to open /dev/net/tun: %s", strerror(errno));
        return -1;
    }
    if (fd < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to tun_create %s: %s", ns.tap.c_str(), strerror(errno));
        return -1;
    }
    if (ns.tap.empty())
        ns.tap = name;
    if (ns.is_persist) {
        uid_t uid = MAVO::mc_user.uid();
        if (uid != uid_t(-1) && ioctl(fd, TUNSETOWNER, (unsigned long)uid) < 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "failed to set TUNSETOWNER %d", int(uid));
            close(fd);
            return -1;
        }
    }
    const char* failure = nullptr;
    if (pelor_eth_ifconfig(ns.tap.c_str(), 1, 1) < 0)
        failure = "pelor_eth_ifconfig failed";
    else if (pelor_eth_set_params(ns.tap.c_str(), "0.0.0.0", nullptr, nullptr) < 0)
        failure = "pelor_eth_set_params failed";
    else if (ns.is_persist && ioctl(fd, TUNSETPERSIST, 1UL) < 0)
        failure = "failed to set TUNSETPERSIST";
    if (failure) {
        flog.ss << failure;
        flog.log(PELOR_LOG_ERR);
        close(fd);
        return -1;
    }
    if (ns.is_persist) {
        close(fd);
        return 0;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    ns.tap_fd = fd;
    return 0;
}

int Svc::tun_destroy(Net_state& ns)
{
    // A persistent tap's descriptor was closed when it was made: its tap_fd only repeats what
    // the runtime sent and names nothing of the service's.
    if (!ns.is_persist) {
        if (ns.tap_fd > 0) {
            close(ns.tap_fd);
            ns.tap_fd = -1;
        }
        return 0;
    }
    if (!valid_ifname(ns.tap) || ns.tap.empty()) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to tun_destroy %s: %s", ns.tap.c_str(), strerror(EINVAL));
        return -1;
    }
    std::string name = ns.tap;
    int fd = open_tap(name);
    if (fd == -1) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to open /dev/net/tun: %s", strerror(errno));
        return -1;
    }
    if (fd < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to tun_destroy %s: %s", ns.tap.c_str(), strerror(errno));
        return -1;
    }
    if (ioctl(fd, TUNSETPERSIST, 0UL) < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed delete tap %s err %s", ns.tap.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

int Svc::bridge(Net_state& ns, pid_t& pid)
{
    pid = 0;
    if (ns.bridge.empty()) {
        char ifname[IFNAMSIZ + 1] = {}, gateway[16] = {};
        if (pelor_eth_default_route(ifname, gateway) < 0)
            return -1;
        ns.bridge = ifname;
    }
    if (tun_create(ns) < 0)
        return -1;
    if (ovs_enabled) {
        pid_t child = start(tap_control_path,
                            {arg64("--bridge=%s", ns.bridge), arg64("--add=%s", ns.tap), arg64("--vlan=%d", ns.vlan),
                             arg64("--throttleKbps=%d", ns.ratelimit), arg64("--burstThrottleKbps=%d", ns.burstlimit),
                             arg64("--recvRateKbps=%d", ns.downRateLimit), arg64("--recvBurstKbps=%d", ns.downBurstLimit)});
        if (child < 0) {
            flog.ss << "mavo-tap-control failed";
            flog.log(PELOR_LOG_ERR);
            tun_destroy(ns);
            return -1;
        }
        pid = child;
        return 0;
    }
    // A persistent tap asked for again may still be a port of its bridge from before.
    if (ns.is_persist && access(("/sys/class/net/" + ns.bridge + "/brif/" + ns.tap).c_str(), F_OK) == 0)
        return 0;
    if (!run_and_wait(program_path("brctl"), {"addif", ns.bridge, ns.tap})) {
        flog.ss << "failed to bridge " << ns.tap << " to " << ns.bridge;
        flog.log(PELOR_LOG_ERR);
        tun_destroy(ns);
        return -1;
    }
    return 0;
}

int Svc::unbridge(Net_state& ns)
{
    if (ovs_enabled && !ns.bridge.empty() && !ns.tap.empty()) {
        if (MAVO::Net::secgroup_rule_destroy(ns.tap.c_str()) < 0) {
            flog.ss << "failed to delete secgroup rule for " << ns.tap;
            flog.log(PELOR_LOG_ERR);
        }
        if (start(tap_control_path, {arg64("--bridge=%s", ns.bridge), arg64("--remove=%s", ns.tap),
                                     arg64("--vlan=%d", ns.vlan)}) < 0) {
            flog.ss << "mavo-tap-control failed";
            flog.log(PELOR_LOG_ERR);
        }
    }
    return tun_destroy(ns);
}

void Svc::unbridge_session(MAVO::Session_records::State& state)
{
    unbridge(state.net_state());
    for (auto& nic : state.net_states().info())
        unbridge(nic.second);
    state.net_states().info().clear();
}

namespace {

// The stored NIC record of a session: the primary one for an empty name; null when absent.
Net_state* stored_nic(std::map<int, MAVO::Session_records::State>& sessions, int sfd, const std::string& nic_name)
{
    auto s = sessions.find(sfd);
    if (s == sessions.end())
        return nullptr;
    if (nic_name.empty())
        return &s->second.net_state();
    auto& info = s->second.net_states().info();
    auto n = info.find(nic_name);
    return n == info.end() ? nullptr : &n->second;
}

// A tap removed after its record was stored: the record must no longer name its descriptor,
// whose number may soon belong to another file.
void forget_fd(std::map<int, MAVO::Session_records::State>& sessions, int sfd, const std::string& nic_name, int fd)
{
    Net_state* stored = stored_nic(sessions, sfd, nic_name);
    if (stored && !stored->is_persist && stored->tap_fd == fd)
        stored->tap_fd = -1;
}

std::string record_text(const Net_state& ns)
{
    std::ostringstream out;
    ns.serialize(out, '\n');
    return out.str();
}

}  // namespace

int Svc::set_up_bridge(int sfd, const MAVO::Util::Map& request)
{
    // 1.
    Net_state ns(request);
    bool is_nat = request.as_bool("is_nat");
    const std::string& nic_name = request["nic_name"];
    auto refuse = [&](const std::string& why) {
        if (!why.empty()) {
            flog.ss << peer(sfd) << why;
            flog.log(PELOR_LOG_ERR);
        }
        Msg msg(*this);
        msg.send(sfd, -PELOR_ERR_SYSTEM);
        return -PELOR_ERR_SYSTEM;
    };
    // The runtime registers its desktop before it composes the machine.
    auto s = sessions.find(sfd);
    if (s == sessions.end())
        return refuse(" has no registered desktop, refusing set_up_bridge");
    if (!valid_ifname(ns.bridge) || !valid_ifname(ns.tap))
        return refuse(" invalid bridge or tap name: " + MAVO::Log::printable(ns.bridge) + "/" +
                      MAVO::Log::printable(ns.tap));
    auto& state = s->second;
    // 2.
    if (!nic_name.empty() && state.net_states().info().count(nic_name))
        return refuse(" aleady has nic " + MAVO::Log::printable(nic_name));
    // A new primary NIC replaces the old one, whose tap would otherwise be left open (a
    // persistent tap that is asked for again stays).
    if (nic_name.empty()) {
        Net_state& old = state.net_state();
        if (!old.tap.empty() && !(old.is_persist && ns.is_persist && old.tap == ns.tap)) {
            drop_ovs_taps(sfd, &nic_name);
            unbridge(old);
        }
    }
    // 3.
    pid_t pid = 0;
    if (bridge(ns, pid) < 0)
        return refuse(" bridge to " + ns.bridge + " failed");
    // 4.
    if (is_nat && nat_forward() < 0) {
        flog.ss << peer(sfd) << " NAT forward failed";
        flog.log(PELOR_LOG_ERR);
        tun_destroy(ns);
        return refuse("");
    }
    // 5.
    if (nic_name.empty())
        state.net_state() = ns;
    else
        state.net_states().info()[nic_name] = ns;
    // 6.
    if (pid != 0) {
        ovs_taps[pid] = Ovs_tap{sfd, nic_name, ns};
        if (MAVO::log.level_info()) {
            flog.ss << peer(sfd) << " " << ns.name() << " is awaiting pid " << pid;
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    }
    // 7.
    Msg msg(*this);
    msg << record_text(ns);
    if (MAVO::log.level_info()) {
        flog.ss << peer(sfd) << " bridged " << ns.name();
        flog.log(PELOR_LOG_INFO);
    }
    if (msg.send(sfd, 0) < 0) {
        int fd = ns.tap_fd;
        tun_destroy(ns);
        forget_fd(sessions, sfd, nic_name, fd);
        return -1;
    }
    if (!ns.is_persist)
        return send_fd(sfd, ns.tap_fd);
    return 0;
}

bool Svc::complete_bridge_setup(pid_t pid, bool ok)
{
    // 1.
    auto e = ovs_taps.find(pid);
    if (e == ovs_taps.end())
        return false;
    Ovs_tap entry = e->second;
    ovs_taps.erase(e);
    Net_state& ns = entry.net_state;
    Msg msg(*this);
    if (ok) {
        // 2.
        msg << record_text(ns);
        if (MAVO::log.level_info()) {
            flog.ss << peer(entry.sfd) << " completed bridging " << ns.name();
            flog.log(PELOR_LOG_INFO);
        }
        if (msg.send(entry.sfd, 0) < 0) {
            if (connections.count(entry.sfd))
                release_sfd(entry.sfd, true);
        } else if (!ns.is_persist) {
            send_fd(entry.sfd, ns.tap_fd);
        }
        return true;
    }
    // 3.
    flog.ss << peer(entry.sfd) << " bridging " << ns.name() << " failed";
    flog.log(PELOR_LOG_ERR);
    int fd = ns.tap_fd;
    tun_destroy(ns);
    forget_fd(sessions, entry.sfd, entry.nic_name, fd);
    if (msg.send(entry.sfd, -PELOR_ERR_SYSTEM) < 0 && connections.count(entry.sfd))
        release_sfd(entry.sfd, true);
    return true;
}

void Svc::drop_ovs_taps(int sfd) { drop_ovs_taps(sfd, nullptr); }

void Svc::drop_ovs_taps(int sfd, const std::string* nic_name)
{
    for (auto e = ovs_taps.begin(); e != ovs_taps.end();) {
        if (e->second.sfd != sfd || (nic_name && e->second.nic_name != *nic_name)) {
            ++e;
            continue;
        }
        flog.ss << "dropping bridging of " << e->second.net_state.name() << " awaiting pid " << e->first << " for sfd="
                << sfd;
        flog.log(PELOR_LOG_NOTE);
        e = ovs_taps.erase(e);
    }
}

int Svc::destroy_bridge(int sfd, const MAVO::Util::Map& request)
{
    // 1.
    Net_state ns(request);
    const std::string& nic_name = request["nic_name"];
    if (MAVO::log.level_info()) {
        flog.ss << "destroy bridge " << MAVO::Log::printable(ns.tap) << " is_persist " << (ns.is_persist ? 1 : 0)
                << "req: " << MAVO::Log::printable(request["is_persist"]);
        flog.log(PELOR_LOG_INFO);
    }
    Msg msg(*this);
    auto s = sessions.find(sfd);
    if (s == sessions.end()) {
        flog.ss << peer(sfd) << " has no registered desktop, refusing destroy_bridge";
        flog.log(PELOR_LOG_ERR);
        msg.send(sfd, -PELOR_ERR_SYSTEM);
        return -PELOR_ERR_SYSTEM;
    }
    // 2.
    auto& info = s->second.net_states().info();
    auto nic = nic_name.empty() ? info.end() : info.find(nic_name);
    if (nic == info.end()) {
        flog.ss << peer(sfd) << " has no nic " << MAVO::Log::printable(nic_name);
        flog.log(PELOR_LOG_ERR);
        msg.send(sfd, -PELOR_ERR_SYSTEM);
        return -PELOR_ERR_SYSTEM;
    }
    // 3. The stored record is the one whose tap and descriptor the service holds; a descriptor
    // number in the request is the runtime's and never closed here. An attachment still
    // running for it would hand out a descriptor that is closed now.
    drop_ovs_taps(sfd, &nic_name);
    unbridge(nic->second);
    info.erase(nic);
    if (ns.tap_fd > 0)
        ns.tap_fd = -1;
    msg << record_text(ns);
    if (MAVO::log.level_info()) {
        flog.ss << peer(sfd) << " unbridged " << ns.name();
        flog.log(PELOR_LOG_INFO);
    }
    return msg.send(sfd, 0) < 0 ? -1 : 0;
}

int Svc::nat_forward()
{
    // 1.
    std::vector<std::string> interfaces;
    if (MAVO::Net::get_interfaces(interfaces) < 0)
        return -1;
    int rc = 0;
    std::string wrapper = program_path("iptables_wrapper.sh");
    for (auto& itf : interfaces) {
        // 2.
        if (configured_interfaces.count(itf)) {
            if (MAVO::log.level_verbose()) {
                flog.ss << "NAT: already configured " << itf;
                flog.log(PELOR_LOG_VERBOSE);
            }
            continue;
        }
        configured_interfaces[itf] = 1;
        // 3.
        if (itf == "lo") {
            flog.ss << "Not creating iptable rules for lo";
            flog.log(PELOR_LOG_WARN);
            continue;
        }
        // 4.
        if (!ipv4_fwding_enabled) {
            ipv4_fwding_enabled = true;
            if (enable_ipv4_routing() < 0)
                MAVO::log.printf(PELOR_LOG_ERR, "Failed to enable forwarding: %s", strerror(errno));
        }
        // The rules outlive the worker: one that its supervisor restarted finds them in place
        // and adds no second copy.
        auto ensure_rule = [&](std::vector<std::string> rule, size_t verb) {
            rule[verb] = "-C";
            if (run_and_wait(wrapper, rule))
                return true;
            rule[verb] = "-I";
            return run_and_wait(wrapper, rule);
        };
        bool ok = ensure_rule({"-t", "nat", "-I", "POSTROUTING", "-o", itf, "-j", "MASQUERADE"}, 2) &&
                  ensure_rule({"-I", "FORWARD", "-o", itf, "-j", "ACCEPT"}, 0);
        if (!ok) {
            flog.ss << "Failed to enable masquerading on " << itf;
            flog.log(PELOR_LOG_ERR);
            rc = -1;
            continue;
        }
        if (MAVO::log.level_info()) {
            flog.ss << "NAT: Enabled forwarding/masquerading on " << itf;
            flog.log(PELOR_LOG_INFO);
        }
    }
    // 5.
    return rc;
}
