#include "mavo/net.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_bridge.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include <json/json.h>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/http_client.h"

static MAVO::Log_func flog("", "");

namespace {

const char* const internal_if = "mavoinat0";
const char* const route_file = "/proc/net/route";
const char* const agent_host = "127.0.0.1";
const char* const agent_port = "8088";

void log_line(pelor_log_level_t level, const std::string& text)
{
    flog.ss << text;
    flog.log(level);
}

// Fills req for ifname; false (logged) for a missing name or one the kernel could not have.
bool if_request(const char* ifname, ifreq& req)
{
    memset(&req, 0, sizeof(req));
    if (!ifname || !*ifname || strlen(ifname) >= IFNAMSIZ) {
        log_line(PELOR_LOG_ERR, std::string("invalid interface name ") + (ifname ? ifname : "(null)"));
        return false;
    }
    strncpy(req.ifr_name, ifname, IFNAMSIZ - 1);
    return true;
}

// An interface request for ifname and the IPv4 socket it is sent on (closed when it goes out of
// scope). The name is checked first: a bad name opens no socket.
class If_call {
public:
    explicit If_call(const char* ifname)
        : m_named(if_request(ifname, req)), m_fd(m_named ? socket(AF_INET, SOCK_DGRAM, 0) : -1)
    {
        if (m_named && m_fd < 0)
            log_line(PELOR_LOG_ERR, "socket failed");
    }
    ~If_call()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    If_call(const If_call&) = delete;
    If_call& operator=(const If_call&) = delete;
    bool ready() const { return m_fd >= 0; }
    // The ioctl on req; false when it fails.
    bool send(unsigned long request) { return ioctl(m_fd, request, &req) >= 0; }
    // The same, logging "<what> failed" when it fails.
    bool send(unsigned long request, const char* what)
    {
        if (send(request))
            return true;
        log_line(PELOR_LOG_ERR, std::string(what) + " failed");
        return false;
    }

    ifreq req;

private:
    bool m_named;
    int m_fd;
};

// Hands each line of the route table below its header to each_line until it returns false;
// -1 (logged) when the table cannot be opened.
template <class Each_line>
int read_route_table(Each_line each_line)
{
    FILE* f = fopen(route_file, "r");
    if (!f) {
        log_line(PELOR_LOG_ERR, "Failed to open /proc/net/route");
        return -1;
    }
    char line[256];
    bool header = true;
    while (fgets(line, sizeof(line), f)) {
        if (header) {
            header = false;
            continue;
        }
        if (!each_line(static_cast<const char*>(line)))
            break;
    }
    fclose(f);
    return 0;
}

std::string dotted(const sockaddr& sa)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, text, sizeof(text));
    return text;
}

bool to_sockaddr(const char* text, sockaddr& sa)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    if (inet_pton(AF_INET, text, &in.sin_addr) != 1)
        return false;
    memcpy(&sa, &in, sizeof(in));
    return true;
}

int enumerate_bridges(std::map<std::string, int>& bridges, bool first_only)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        log_line(PELOR_LOG_ERR, "socket failed, cannot enumerate bridge devices");
        return -1;
    }
    int indices[1024] = {};
    unsigned long args[3] = {BRCTL_GET_BRIDGES, reinterpret_cast<unsigned long>(indices), 1024};
    int n = ioctl(fd, SIOCGIFBR, args);
    close(fd);
    if (n < 0) {
        log_line(PELOR_LOG_ERR, "SIOCGIBR failed, cannot enumerate bridge devices");
        return -1;
    }
    for (int i = 0; i < n && i < 1024; ++i) {
        char name[IF_NAMESIZE + 1] = {};
        if (!if_indextoname(unsigned(indices[i]), name)) {
            log_line(PELOR_LOG_ERR, std::string("if_indextoname failed: ") + strerror(errno));
            return -1;
        }
        if (strcmp(name, internal_if) == 0)
            continue;
        bridges[name] = indices[i];
        if (first_only)
            break;
    }
    return 0;
}

// One network-policy agent request and the check of its answer.
int agent_request(const char* kind, const char* method, const char* tap, const char* ids, bool with_body)
{
    bool firewall = strcmp(kind, "firewallport") == 0;
    if (!tap || !*tap) {
        log_line(PELOR_LOG_NOTE, "Tapname cannot be empty.");
        return -1;
    }
    if (with_body && !ids) {
        log_line(PELOR_LOG_NOTE, firewall ? "firewall of network interface cannot be NULL."
                                          : "Security gourp of network interface cannot be NULL.");
        return -1;
    }
    std::string target = std::string("/v1/") + kind + "/" + tap;
    std::string head, body;
    if (with_body) {
        head = "Content-Type: application/json\r\n";
        body = "{\"ids\":" + Json::valueToQuotedString(ids) + "}";
    }
    MAVO::Http::Client client(agent_host, agent_port, PELOR_LOG_INFO);
    std::string answer;
    int rc = client.http_request(method, target, answer, head, body, false);
    if (rc < 0) {
        log_line(PELOR_LOG_ERR, std::string(firewall ? "firewall request:" : "request:") + target + " failed");
        return -1;
    }
    if (MAVO::log.level_info())
        log_line(PELOR_LOG_INFO, std::string(method) + " " + target + ",  return:" + answer);
    // The agent sends its JSON answer as a JSON string: unwrap the quotes and the escapes.
    std::string inner = answer.size() >= 2 ? answer.substr(1, answer.size() - 2) : std::string();
    std::string unescaped;
    for (char c : inner)
        if (c != '\\')
            unescaped += c;
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(unescaped);
    bool parsed = false;
    // Nesting past the reader's depth limit throws rather than failing.
    try {
        parsed = !unescaped.empty() && Json::parseFromStream(builder, in, &root, &errors);
    } catch (const Json::Exception&) {
        parsed = false;
    }
    if (!parsed || !root.isObject() ||
        !root["result"].isIntegral()) {
        log_line(PELOR_LOG_ERR, "Error: parse String to JSON:" + unescaped);
        return -1;
    }
    int result = root["result"].asInt();
    std::string message = root["message"].isString() ? root["message"].asString() : std::string();
    std::string text = "reading result:" + std::to_string(result) + "message:" + message;
    if (result != 0) {
        log_line(PELOR_LOG_ERR, "Error: " + text);
        return -1;
    }
    if (MAVO::log.level_dbg())
        log_line(PELOR_LOG_DBG, text);
    return 0;
}

}  // namespace

namespace MAVO {
namespace Net {

std::string get_ipaddr(const std::string& endpoint) { return endpoint.substr(0, endpoint.find(':')); }

int resolve(const std::string& host, const std::string& service, std::string& addr)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &res);
    if (rc != 0 || !res) {
        log_line(PELOR_LOG_ERR, "failed to resolve " + host + ": " + (rc ? gai_strerror(rc) : "no address"));
        if (res)
            freeaddrinfo(res);
        return -PELOR_ERR_UNRESOLVED;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (res->ai_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, text, sizeof(text));
    else
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof(text));
    freeaddrinfo(res);
    addr = text;
    log_line(PELOR_LOG_NOTE, "resolved " + host + " to " + addr);
    return 0;
}

int get_netlink_status(const char* ifname)
{
    If_call call(ifname);
    if (!call.ready())
        return -1;
    ethtool_value edata{};
    edata.cmd = ETHTOOL_GLINK;
    call.req.ifr_data = reinterpret_cast<char*>(&edata);
    if (!call.send(SIOCETHTOOL))
        return -1;
    return edata.data ? 1 : 0;
}

int get_interfaces(std::vector<std::string>& names)
{
    return read_route_table([&names](const char* line) {
        const char* end = line + strcspn(line, " \t\n");
        std::string name(line, size_t(end - line));
        if (name.empty() || name == internal_if)
            return true;
        bool listed = false;
        for (auto& n : names)
            listed = listed || n == name;
        if (!listed)
            names.push_back(name);
        return true;
    });
}

bool bridge_interface_exists(const std::string& name)
{
    std::map<std::string, int> bridges;
    if (enumerate_bridges(bridges, false) < 0)
        return false;
    return bridges.count(name) > 0;
}

int get_first_bridge_interface(std::string& name)
{
    std::map<std::string, int> bridges;
    if (enumerate_bridges(bridges, true) < 0 || bridges.empty()) {
        log_line(PELOR_LOG_WARN, "no bridge devices found");
        return -1;
    }
    name = bridges.begin()->first;
    if (MAVO::log.level_info())
        log_line(PELOR_LOG_INFO, "first bridge device is " + name);
    return 0;
}

int secgroup_rule_create(const char* tap, const char* ids) { return agent_request("securitygroup", "POST", tap, ids, true); }

int secgroup_rule_destroy(const char* tap) { return agent_request("securitygroup", "DELETE", tap, nullptr, false); }

int firewall_rule_create(const char* tap, const char* ids) { return agent_request("firewallport", "POST", tap, ids, true); }

int firewall_rule_destroy(const char* tap) { return agent_request("firewallport", "DELETE", tap, nullptr, false); }

int Subnet::parse(std::string text)
{
    size_t slash = text.find('/');
    if (slash == std::string::npos) {
        log_line(PELOR_LOG_ERR, "no / in subnet spec " + text);
        return -PELOR_ERR_SYSTEM;
    }
    std::string mask_s = text.substr(slash + 1);
    char* end = nullptr;
    errno = 0;
    long n = strtol(mask_s.c_str(), &end, 10);
    if (mask_s.empty() || *end || errno == ERANGE || n < 1 || n > 32) {
        log_line(PELOR_LOG_ERR, "bad mask " + mask_s + " in " + text);
        return -PELOR_ERR_SYSTEM;
    }
    std::string address = text.substr(0, slash);
    bool include = true;
    if (!address.empty() && address[0] == '!') {
        address.erase(0, 1);
        include = false;
    }
    in_addr in;
    if (inet_aton(address.c_str(), &in) == 0) {
        log_line(PELOR_LOG_ERR, "inet_aton " + address + " failed");
        return -PELOR_ERR_SYSTEM;
    }
    m_include = include;
    m_mask = n == 32 ? 0xffffffffU : ~(0xffffffffU >> n);
    m_prefix = ntohl(in.s_addr) & m_mask;
    if (MAVO::log.level_verbose()) {
        flog.ss << "spec: " << text << ", prefix " << address << ", mask_s = " << n << std::hex
                << ", m_prefix = " << m_prefix << ", m_mask = " << m_mask;
        flog.log(PELOR_LOG_VERBOSE);
    }
    return 0;
}

bool Subnet::matches(const std::string& ipaddr)
{
    in_addr in;
    if (inet_aton(ipaddr.c_str(), &in) == 0) {
        log_line(PELOR_LOG_ERR, "inet_aton " + ipaddr + " failed");
        return false;
    }
    bool m = (ntohl(in.s_addr) & m_mask) == m_prefix;
    return m_include ? m : !m;
}

}  // namespace Net
}  // namespace MAVO

int pelor_eth_default_route(char* ifname, char* gateway)
{
    int rc = -1;
    if (read_route_table([&](const char* line) {
            char iface[IFNAMSIZ + 1] = {}, dest[16] = {}, gw[16] = {};
            if (sscanf(line, "%16s %15s %15s", iface, dest, gw) != 3)
                return true;
            if (strncmp(iface, "eth", 3) != 0 || strcmp(dest, "00000000") != 0 || strlen(iface) >= IFNAMSIZ)
                return true;
            unsigned long value = strtoul(gw, nullptr, 16);
            if (value == 0)
                return true;
            in_addr in;
            in.s_addr = static_cast<in_addr_t>(value);  // the table holds the address as stored
            strcpy(ifname, iface);
            inet_ntop(AF_INET, &in, gateway, INET_ADDRSTRLEN);
            rc = 0;
            return false;
        }) < 0)
        return -1;
    return rc;
}

int pelor_eth_get_params(const char* ifname, char* addr, char* netmask, char* broadcast)
{
    If_call call(ifname);
    if (!call.ready())
        return -1;
    if (!call.send(SIOCGIFADDR)) {
        if (errno != EADDRNOTAVAIL)
            log_line(PELOR_LOG_ERR, "SIOCGIFADDR failed");
        return -1;
    }
    strcpy(addr, dotted(call.req.ifr_addr).c_str());
    if (!call.send(SIOCGIFNETMASK, "SIOCGIFNETMASK"))
        return -1;
    strcpy(netmask, dotted(call.req.ifr_netmask).c_str());
    if (!call.send(SIOCGIFBRDADDR, "SIOCGIFBRDADDR"))
        return -1;
    strcpy(broadcast, dotted(call.req.ifr_broadaddr).c_str());
    return 0;
}

int pelor_eth_set_params(const char* ifname, const char* addr, const char* netmask, const char* broadcast)
{
    If_call call(ifname);
    if (!call.ready())
        return -1;
    if (!addr || !to_sockaddr(addr, call.req.ifr_addr) || !call.send(SIOCSIFADDR)) {
        log_line(PELOR_LOG_ERR, "SIOCSIFADDR failed");
        return -1;
    }
    if (!netmask)
        return 0;
    if (!to_sockaddr(netmask, call.req.ifr_netmask) || !call.send(SIOCSIFNETMASK)) {
        log_line(PELOR_LOG_ERR, "SIOCSIFNETMASK failed");
        return -1;
    }
    if (!broadcast)
        return 0;
    if (!to_sockaddr(broadcast, call.req.ifr_broadaddr) || !call.send(SIOCSIFBRDADDR)) {
        log_line(PELOR_LOG_ERR, "SIOCSIFBRDADDR failed");
        return -1;
    }
    return 0;
}

int pelor_eth_ifconfig(const char* ifname, int up, int promisc)
{
    If_call call(ifname);
    if (!call.ready())
        return -1;
    if (!call.send(SIOCGIFFLAGS, "SIOCGIFFLAGS"))
        return -1;
    if (up)
        call.req.ifr_flags |= IFF_UP;
    else
        call.req.ifr_flags &= ~IFF_UP;
    if (promisc)
        call.req.ifr_flags |= IFF_PROMISC;
    else
        call.req.ifr_flags &= ~IFF_PROMISC;
    if (!call.send(SIOCSIFFLAGS, "SIOCSIFFLAGS"))
        return -1;
    return 0;
}

int pelor_eth_get_hwaddr(const char* ifname, unsigned char* mac)
{
    If_call call(ifname);
    if (!call.ready())
        return -1;
    if (!call.send(SIOCGIFHWADDR, "SIOCGIFHWADDR"))
        return -1;
    memcpy(mac, call.req.ifr_hwaddr.sa_data, 6);
    return 0;
}

int pelor_eth_set_hwaddr(const char* ifname, unsigned char* mac)
{
    If_call call(ifname);
    if (!call.ready())
        return -1;
    call.req.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(call.req.ifr_hwaddr.sa_data, mac, 6);
    if (!call.send(SIOCSIFHWADDR, "SIOCSIFHWADDR"))
        return -1;
    return 0;
}
