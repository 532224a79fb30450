// Which peers may register on the node link: the node services of the nodes the cluster's
// settings name (from a privileged source port), and this host's own address only for the
// local node service's own connection. The link itself proves
// nothing (a peer says what it likes in "new_server"), so the answer rests on the peer's address
// as the connection gives it and, for a connection made on this host, on who holds its socket.
#include <cerrno>
#include <cstring>

#include "cm.h"
#include "mavo/env.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/tcp.h"
#include "peer_identity.h"

bool Cm::setting_lists(const char* key, const std::string& addr)
{
    // The settings files are on the volume: the main thread never reads them for a
    // registration (over slow links that took it a second and more while nodes registered).
    if (!m_link_lists_busy->exchange(true))
        boost::asio::post(m_look_pool.ios(), [this, busy = m_link_lists_busy] {
            m_link_gate.refresh();
            busy->store(false);
        });
    return m_link_gate.listed(key, addr);
}

bool Cm::admits_registration(const Node_messenger& conn, const std::string& address, std::string& why)
{
    if (address == m_management_addr)
        return is_local_service_link(conn, why);
    const std::string& peer = conn.get_ipaddr();
    if (!setting_lists("MAVOCMD_ADMITTED_NODES", peer) && !setting_lists("MAVOCMD_ISOLATED_GATEWAYS", peer)) {
        why = peer + " is not an admitted node (MAVOCMD_ADMITTED_NODES)";
        return false;
    }
    // Any process of an admitted host can connect from its address; only root's can bind a
    // privileged port, as the node service does for its link.
    if (!pelor_tcp_port_is_privileged(conn.get_peer_port())) {
        why = peer + " port " + std::to_string(conn.get_peer_port()) +
              " is not a privileged source port, so not the node service's own link";
        return false;
    }
    return true;
}

bool Cm::is_local_service_link(const Node_messenger& conn, std::string& why)
{
    Tcp_ends ends{conn.get_ipaddr(), conn.get_peer_port(), conn.get_local_addr(), conn.get_local_port()};
    uid_t owner = 0;
    ino_t inode = 0;
    if (!local_socket_owner(ends, owner, inode)) {
        why = "the local service's address from a connection that is not this host's";
        return false;
    }
    if (owner != 0) {
        why = "the local service's address from a socket of uid " + std::to_string(owner) + ", not the node service's";
        return false;
    }
    const MAVO::Svc::Client& svc = MAVO::Svc::client;
    std::string path = svc.sockfile().empty() ? MAVO::Svc::get_socket(0) : svc.sockfile();
    pid_t pid = 0;
    uid_t listener = 0;
    // A connection of its own: the process's long-lived one may still name a worker that has
    // since been restarted.
    if (unix_listener_credentials(path, -1, pid, listener) < 0) {
        why = "the local service's address, and the node service's socket " + path + " does not answer (" +
              strerror(errno) + ")";
        return false;
    }
    if (listener != 0) {
        why = "the local service's address, and " + path + " is served by uid " + std::to_string(listener) +
              ", not root";
        return false;
    }
    // Running as the service account, the master cannot see a root process's descriptors; the
    // socket's root owner is then the proof (no other account can make one).
    if (process_holds_socket(pid, inode) == 0) {
        why = "the local service's address from a socket the node service (pid " + std::to_string(pid) +
              ") does not hold";
        return false;
    }
    return true;
}
