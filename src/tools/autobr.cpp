// pelor-autobr: see autobr.h.
#include "autobr.h"

#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/net.h"
#include "mavo/sys.h"

namespace autobr {

namespace {

MAVO::Log_func flog("", "");

constexpr size_t max_name = 256;

// Runs a program with standard input and output on /dev/null; its exit status.
int run(const std::string& program, std::vector<std::string> args)
{
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int fds[3] = {-1, -1, 2};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, program.c_str(), argv.data(), fds, 3, "");
    return pid < 0 ? -1 : MAVO::Sys::waitpid(pid);
}

int brctl(const std::vector<std::string>& args) { return run(program_path("brctl"), args); }

int ifrename(const std::string& from, const std::string& to)
{
    return run(program_path("ifrename"), {"-c", "/dev/null", "-i", from, "-n", to});
}

struct Saved {
    bool has_addr = false;
    char addr[16] = {}, netmask[16] = {}, broadcast[16] = {};
};

// The device back under its own name with its address, up: one failing device must not leave
// the host without its network.
void restore_device(const std::string& name, const std::string& phys, const Saved& s, bool renamed)
{
    if (renamed)
        ifrename(phys, name);
    if (s.has_addr)
        pelor_eth_set_params(name.c_str(), s.addr, s.netmask, s.broadcast);
    pelor_eth_ifconfig(name.c_str(), 1, 1);
}

void restore_route(const std::string& gateway)
{
    if (!gateway.empty() && run("/sbin/route", {"add", "default", "gw", gateway}) != 0) {
        flog.ss << "Failed to set default gateway; check external networking";
        flog.log(PELOR_LOG_WARN);
    }
}

}  // namespace

std::vector<std::string> device_list(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        std::string item = text.substr(pos, comma - pos);
        size_t b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
        if (b != std::string::npos)
            out.push_back(item.substr(b, e - b + 1).substr(0, max_name));
        pos = comma + 1;
    }
    return out;
}

int bridge_device(const std::string& name)
{
    const std::string phys = name + "--";
    run("/sbin/modprobe", {"bridge"});
    if (brctl({"showstp", name}) == 0) {
        flog.ss << "Network interface " << name << " is already a bridge";
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    Saved s;
    s.has_addr = pelor_eth_get_params(name.c_str(), s.addr, s.netmask, s.broadcast) == 0;
    unsigned char mac[6];
    if (pelor_eth_get_hwaddr(name.c_str(), mac) < 0) {
        flog.ss << "Failed to get network parameters for " << name;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    char route_if[64] = {}, route_gw[64] = {};
    std::string gateway;
    if (pelor_eth_default_route(route_if, route_gw) == 0 && name == route_if)
        gateway = route_gw;
    flog.ss << "Ethernet device: " << name;
    flog.log(PELOR_LOG_NOTE);
    if (s.has_addr && MAVO::log.level_info()) {
        flog.ss << "IPv4 address:    " << s.addr;
        flog.log(PELOR_LOG_INFO);
        flog.ss << "IPv4 netmask:    " << s.netmask;
        flog.log(PELOR_LOG_INFO);
        flog.ss << "IPv4 broadcast:  " << s.broadcast;
        flog.log(PELOR_LOG_INFO);
    }
    flog.ss << "Default gateway: " << gateway;
    flog.log(PELOR_LOG_NOTE);

    if (pelor_eth_ifconfig(name.c_str(), 0, 0) < 0) {
        flog.ss << "Failed to bring down network device " << name;
        flog.log(PELOR_LOG_ERR);
        restore_device(name, phys, s, false);
        restore_route(gateway);
        return -1;
    }
    if (pelor_eth_set_params(name.c_str(), "0.0.0.0", nullptr, nullptr) < 0) {
        flog.ss << "Failed to set " << name << " to 0.0.0.0";
        flog.log(PELOR_LOG_ERR);
        restore_device(name, phys, s, false);
        restore_route(gateway);
        return -1;
    }
    if (ifrename(name, phys) != 0) {
        flog.ss << "Failed to rename device " << name << " to " << phys;
        flog.log(PELOR_LOG_ERR);
        restore_device(name, phys, s, false);
        restore_route(gateway);
        return -1;
    }
    const bool stp = MAVO::env->get_oo("PELOR_BRIDGE_STP", false);
    bool ok = brctl({"addbr", name}) == 0 && brctl({"stp", name, stp ? "on" : "off"}) == 0 &&
              brctl({"setfd", name, "1"}) == 0 && brctl({"addif", name, phys}) == 0 &&
              pelor_eth_ifconfig(phys.c_str(), 1, 1) == 0 && pelor_eth_ifconfig(name.c_str(), 1, 1) == 0 &&
              (!s.has_addr || pelor_eth_set_params(name.c_str(), s.addr, s.netmask, s.broadcast) == 0);
    if (!ok) {
        flog.ss << "Failed to configure bridge for " << name << ", attempting revert";
        flog.log(PELOR_LOG_ERR);
        pelor_eth_ifconfig(name.c_str(), 0, 0);
        brctl({"delbr", name});
        restore_device(name, phys, s, true);
    }
    restore_route(gateway);
    if (!ok)
        return -1;
    pelor_eth_set_hwaddr(name.c_str(), mac);
    flog.ss << "Bridge configuration complete for " << name;
    flog.log(PELOR_LOG_NOTE);
    return 0;
}

int autobr_main(int, char** argv)
{
    MAVO::log.start(argv[0], "pelor-autobr", PELOR_BUILD_STAMP, false);
    pelor_set_paths();
    if (!MAVO::env->get_oo("PELOR_BRIDGE_AUTO", false)) {
        flog.ss << "Auto-bridging is disabled";
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    const std::string devs = MAVO::env->get_str("PELOR_BRIDGE_DEV");
    if (devs.empty()) {
        flog.ss << "No bridge devices have been configured";
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    int status = 0;
    for (const auto& name : device_list(devs)) {
        if (MAVO::log.level_info()) {
            flog.ss << "Will bridge " << name;
            flog.log(PELOR_LOG_INFO);
        }
        if (bridge_device(name) < 0)
            status = 85;
    }
    return status;
}

}  // namespace autobr
