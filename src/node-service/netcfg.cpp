// Static network settings of desktops for their runtimes and the client-device daemon: the
// file in the service user's home, loaded on the first query and again when it changes.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

void Svc::load_netcfg()
{
    std::ifstream in(netcfg_path);
    if (!in) {
        flog.ss << "failed to open " << netcfg_path << ": " << strerror(errno);
        flog.log(PELOR_LOG_INFO);
        return;
    }
    netcfg_entries.clear();
    std::string line, key;
    Netcfg_info_t info;
    while (std::getline(in, line))
        if (netcfg_parse_line(line, key, info))
            netcfg_entries[key] = info;
    if (!MAVO::log.level_info())
        return;
    for (auto& [k, e] : netcfg_entries) {
        flog.ss << "netcfg entry for " << k << ":  ipaddr=" << e.ipaddr << ", netmask=" << e.netmask
                << ", gateway=" << e.gateway << ", dns1=" << e.dns1 << ", dns2=" << e.dns2 << ", compname=" << e.compname
                << ", domain=" << e.domain << ", admin_username=" << e.admin_username;
        if (!e.admin_password.empty())
            flog.ss << ", admin_password=<hidden>";
        flog.log(PELOR_LOG_INFO);
    }
}

int Svc::get_netcfginfo(const std::string& user, const std::string& desktop, Netcfg_info_t& out)
{
    struct stat st{};
    if (::stat(netcfg_path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            flog.ss << netcfg_path << " not found";
            flog.log(PELOR_LOG_INFO);
        } else {
            flog.ss << "stat " << netcfg_path << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
        }
        return -1;
    }
    if (st.st_mtime != netcfg_loaded_at) {
        load_netcfg();
        netcfg_loaded_at = st.st_mtime;
    }
    // The file's user names are stored in lower case; so is the user of the query.
    std::string key = user;
    for (char& c : key)
        c = char(tolower((unsigned char)c));
    key += "," + desktop;
    auto e = netcfg_entries.find(key);
    if (e == netcfg_entries.end()) {
        if (MAVO::log.level_info()) {
            flog.ss << "no netcfg entry for " << key;
            flog.log(PELOR_LOG_INFO);
        }
        return -1;
    }
    out = e->second;
    return 0;
}

int Svc::netcfg_query(int sfd, const MAVO::Util::Map& request)
{
    Netcfg_info_t info;
    Msg msg(*this);
    if (get_netcfginfo(request["username"], request["desktop"], info) < 0)
        return msg.send(sfd, -PELOR_ERR_NOT_FOUND);
    if (MAVO::log.level_info()) {
        flog.ss << peer(sfd) << " serving netcfg information";
        flog.log(PELOR_LOG_INFO);
    }
    msg << "ipaddr: " << info.ipaddr << "\n"
        << "netmask: " << info.netmask << "\n"
        << "gateway: " << info.gateway << "\n"
        << "dns1: " << info.dns1 << "\n"
        << "dns2: " << info.dns2 << "\n"
        << "macaddr: " << info.macaddr << "\n"
        << "compname: " << info.compname << "\n"
        << "domain: " << info.domain << "\n"
        << "admin_username: " << info.admin_username << "\n"
        << "admin_password: " << info.admin_password << "\n";
    return msg.send(sfd, 0);
}
