// The host's own network: name resolution, the interfaces that carry routes, Linux bridges,
// link state, IPv4 parameters and hardware addresses of an interface, the default route,
// subnet specifications (client-address filters of desktops), and the local network-policy
// agent (127.0.0.1:8088) that applies a tap's security-group and firewall rules.
//
// The internal address-translation interface "mavoinat0" is never reported as a route
// interface or a bridge. Interface names are the kernel's (at most 15 characters); a longer
// name is refused. No state is shared: the functions may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace MAVO {
namespace Net {

// The address part of an endpoint text: up to its first ":".
std::string get_ipaddr(const std::string& endpoint);
// 0 with the host's first address, or -95.
int resolve(const std::string& host, const std::string& service, std::string& addr);
// 1 link detected, 0 none, -1 when the query cannot be made.
int get_netlink_status(const char* ifname);
// Appends the interfaces of the routing table (each once, in order of first appearance); 0 or -1.
int get_interfaces(std::vector<std::string>& names);
bool bridge_interface_exists(const std::string& name);
// 0 with the first bridge's name, or -1.
int get_first_bridge_interface(std::string& name);

// Network-policy agent requests; 0 when the agent confirms, else -1.
int secgroup_rule_create(const char* tap, const char* ids);
int secgroup_rule_destroy(const char* tap);
int firewall_rule_create(const char* tap, const char* ids);
int firewall_rule_destroy(const char* tap);

// An IPv4 subnet "a.b.c.d/n", negated by a leading "!".
class Subnet {
public:
    Subnet() = default;
    // 0, or -85 (no "/", n not in 1..32, not an IPv4 address).
    int parse(std::string text);
    bool matches(const std::string& ipaddr);

    uint32_t m_prefix = 0;  // host order, masked
    uint32_t m_mask = 0;    // host order
    bool m_include = true;
};

}  // namespace Net
}  // namespace MAVO

// Interface functions: 0 or -1. Address texts are dotted IPv4 (buffers of at least 16 bytes);
// ifname buffers at least 16 bytes; mac 6 bytes.
int pelor_eth_default_route(char* ifname, char* gateway);
int pelor_eth_get_params(const char* ifname, char* addr, char* netmask, char* broadcast);
int pelor_eth_set_params(const char* ifname, const char* addr, const char* netmask, const char* broadcast);
int pelor_eth_ifconfig(const char* ifname, int up, int promisc);
int pelor_eth_get_hwaddr(const char* ifname, unsigned char* mac);
int pelor_eth_set_hwaddr(const char* ifname, unsigned char* mac);
