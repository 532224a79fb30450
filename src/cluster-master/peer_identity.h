// Who is at the other end of a node link: the addresses the cluster's settings admit as nodes
// and as isolated gateways, and whether a connection made on this host is the local node
// service's own (its socket held by the root process that serves the node service's socket).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mavo/net.h"

// A list of node addresses from a setting: IPv4 or IPv6 addresses and IPv4 "a.b.c.d/n"
// networks, separated by commas or blanks. Malformed entries are logged (naming the setting)
// and left out.
// The words of a setting's list, separated by commas or blanks.
std::vector<std::string> setting_words(const std::string& text);

class Address_list {
public:
    Address_list() = default;
    Address_list(const char* setting, const std::string& text);
    bool contains(const std::string& ipaddr) const;
    bool empty() const { return m_addresses.empty() && m_nets.empty(); }

private:
    std::vector<std::string> m_addresses;  // canonical text
    std::vector<MAVO::Net::Subnet> m_nets;
};

// The address a node's "pubaddr" stands for: a test instance's real part, resolved if a name;
// empty when it does not resolve.
std::string pubaddr_address(const std::string& pubaddr);

// The two ends of a TCP connection as the accepting side sees them.
struct Tcp_ends {
    std::string peer_addr;
    uint16_t peer_port = 0;
    std::string local_addr;
    uint16_t local_port = 0;
};

// The owner of the peer's end when that end is a socket of this host (network namespace):
// true with its uid and socket inode; false when no local socket has those ends.
bool local_socket_owner(const Tcp_ends& ends, uid_t& uid, ino_t& inode);

// 1 when the process pid holds the socket with that inode, 0 when it does not, -1 when its
// descriptors cannot be read (another account's process, seen from an unprivileged one).
int process_holds_socket(pid_t pid, ino_t inode);

// The credentials of the process listening on a unix socket (SO_PEERCRED of a connection to
// it, or of fd when fd >= 0 is already connected there): 0, or -1 with errno.
int unix_listener_credentials(const std::string& path, int fd, pid_t& pid, uid_t& uid);
