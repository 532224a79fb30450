// Periodic watches of desktop networking: tap byte counters turned into the desktops' rates,
// the DHCP server's lease file on the NAT bridge, and the link of a bridge's uplink.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/host.h"
#include "mavo/sys.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

const char* const ovs_vsctl_path = "/usr/lib/mavo/bin/ovs-vsctl";
const char* const env_path = "/usr/bin/env";
const uint64_t default_leases_limit = 1048576;

// Runs a program from an argument vector (no shell) and keeps at most `limit` bytes of its
// standard output; false when it could not be started. The child is reaped here unless the
// main thread's reaper collected it first.
bool read_output(const std::vector<std::string>& args, size_t limit, std::string& out)
{
    out.clear();
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[3] = {-1, p[1], 2};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, argv[0], argv.data(), fds, 3, nullptr);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return false;
    }
    char buf[256];
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (out.size() < limit)
            out.append(buf, std::min(size_t(n), limit - out.size()));
    }
    close(p[0]);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

std::string command_line(const std::vector<std::string>& args)
{
    std::string text;
    for (auto& a : args)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

}  // namespace

void Net_bytes::update(uint64_t count) { update(count, MAVO::Sys::time_monotonic()); }

void Net_bytes::update(uint64_t count, int64_t now)
{
    if (now == at)
        return;
    // A counter that went backwards belongs to a recreated interface: only the reading is new.
    if (count >= bytes && now > at)
        rate = uint32_t((count - bytes) / (uint64_t(now - at) * 128));
    bytes = count;
    at = now;
}

uint64_t Svc::get_netdev_stat(const std::string& device, const std::string& counter)
{
    if (device.empty() || device.find('/') != std::string::npos || device == "." || device == "..")
        return 0;
    std::ifstream in("/sys/class/net/" + device + "/statistics/" + counter);
    unsigned long long value = 0;
    if (!(in >> value))
        return 0;
    return value;
}

void Svc::update_tapdev_stats()
{
    for (auto& [sfd, state] : sessions) {
        const std::string& tap = state.net_state().tap;
        if (tap.empty())
            continue;
        // The tap's transmit counter is what the guest receives.
        state.set_tap_rkbps(get_netdev_stat(tap, "tx_bytes"));
        state.set_tap_xkbps(get_netdev_stat(tap, "rx_bytes"));
    }
}

void Svc::restart_dhcpd_if_needed()
{
    if (dhcpd_pid <= 0)
        return;
    struct stat st{};
    if (::stat(leases_path.c_str(), &st) != 0) {
        if (MAVO::log.level_info()) {
            flog.ss << "stat " << leases_path << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_INFO);
        }
        return;
    }
    const char* text = MAVO::env->get("MAVO_LEASES_FILE_SIZE_LIMIT");
    uint64_t limit = text && *text ? strtoull(text, nullptr, 10) : default_leases_limit;
    if (uint64_t(st.st_size) <= limit)
        return;
    flog.ss << "restarting dhcpdc, lease file is " << st.st_size << " bytes";
    flog.log(PELOR_LOG_NOTE);
    kill(dhcpd_pid, SIGTERM);
}

bool Svc::check_bridge_network(const std::string& name)
{
    // 1.
    std::vector<std::string> ports_cmd = {ovs_vsctl_path, "list-ifaces", name};
    if (MAVO::log.level() >= PELOR_LOG_DBG) {
        flog.ss << "check_bridge_network:" << command_line(ports_cmd);
        flog.log(PELOR_LOG_DBG);
    }
    std::string ports;
    if (!read_output(ports_cmd, 63, ports) || ports.empty()) {
        flog.ss << "popen ERROR: " << command_line(ports_cmd);
        flog.log(PELOR_LOG_WARN);
        return false;
    }
    // 2.
    std::string port = ports.substr(0, ports.find_first_of("\r\n"));
    std::vector<std::string> link_cmd = {env_path, "mii-tool", port};
    std::string link;
    if (port.empty() || !read_output(link_cmd, 254, link) || link.empty()) {
        flog.ss << "popen ERROR: " << command_line(link_cmd);
        flog.log(PELOR_LOG_WARN);
        return false;
    }
    // 3.
    return link.find("link ok") != std::string::npos;
}
