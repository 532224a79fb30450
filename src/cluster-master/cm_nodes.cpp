// The node table and its indexes: lookups, slot assignment, removal.
#include <cctype>

#include "cm.h"
#include "mavo/org.h"

Node* Cm::get_node_by_id(Session_id_t id, Slot_t& slot)
{
    slot = m_session_index.at(id);
    return &m_nodes.at(slot);
}

Node* Cm::get_node_by_ipaddr(const std::string& address)
{
    auto at = m_addr_index.find(address);
    return at == m_addr_index.end() ? nullptr : &m_nodes.at(at->second);
}

Node* Cm::get_node_by_uuid(const std::string& uuid)
{
    auto at = m_uuid_index.find(uuid);
    return at == m_uuid_index.end() ? nullptr : &m_nodes.at(at->second);
}

bool Cm::has_id(Session_id_t id) { return m_session_index.count(id) != 0; }

Slot_t Cm::find_node(const std::string& name)
{
    for (auto& [slot, node] : m_nodes)
        if (node.uuid == name)
            return slot;
    for (auto& [slot, node] : m_nodes)
        if (node.management_address == name)
            return slot;
    if ((name.size() == 1 || name.size() == 2) && isdigit((unsigned char)name[0])) {
        Slot_t slot = atoi(name.c_str());
        if (node_exists(slot))
            return slot;
    }
    return -1;
}

Node* Cm::assign_node(const std::string& address, const std::string& uuid, Session_id_t id, Slot_t& slot)
{
    if (slot == -1)
        slot = find_first_free(m_nodes);
    m_addr_index[address] = slot;
    m_session_index[id] = slot;
    m_uuid_index[uuid] = slot;
    Node& node = m_nodes[slot];
    node.id = slot;
    node.session_id = id;
    node.management_address = address;
    node.uuid = uuid;
    node.ready = false;
    node.terminating = false;
    node.link_lost = false;
    node.unreachable_at = 0;
    node.lost = false;
    node.locked_here.clear();
    // What another node's start took over while this one was lost stays known across its
    // registration: its copy may still run (paused) until its runtime finds the image lock taken,
    // and its first report after the return still lists it.
    node.reservations.clear();
    node.ipmi_address.clear();
    return &node;
}

void Cm::clear_node(Node& node)
{
    m_addr_index.erase(node.management_address);
    m_session_index.erase(node.session_id);
    m_uuid_index.erase(node.uuid);
}

void Cm::erase_node(Node& node) { m_nodes.erase(node.id); }

Slot_t Cm::get_node_by_user_dt(const std::string& user, mavo_dt_t& dt)
{
    Pool_instance* instance = nullptr;
    if (m_pools.contains(dt.str()) && get_pool_instance_by_user_dt(user, dt.str(), instance) == 0) {
        dt.set(instance->get_n());
        return instance->slot;
    }
    const std::string key = user + ":" + dt.str();
    const std::string pool_key = std::string(MAVO::Util::pool_mgr_name) + ":" + dt.str();
    for (auto& [slot, node] : m_nodes) {
        if (node.desktops.count(key))
            return slot;
        auto shared = node.desktops.find(pool_key);
        if (shared != node.desktops.end())
            return shared->second.rds_users().info().count(user) ? slot : -1;
        if (node.reservations.count(key))
            return slot;
    }
    return -1;
}

void Cm::node_link_gone(Session_id_t id)
{
    Slot_t slot;
    Node* node = get_node_by_id(id, slot);
    // A node that announced its end, or was already found silent, is expected to go: only an
    // unannounced loss is abrupt, and log watchers key node losses on this line.
    if (!node->terminating)
        MAVO::log.printf(PELOR_LOG_WARN, "%s: abrupt disconnect", **node);
    // A node that loses its link unannounced mostly still runs its desktops (its service
    // restarts, its link is cut): dropping them would hand their starts and their pool
    // instances to other nodes, where the image lock refuses the second copy.
    if (!node->terminating && node->ready && !node->link_lost) {
        keep_lost_node(*node);
        return;
    }
    // A node already counted lost keeps its desktops listed when its dead link finally closes.
    if (node->lost) {
        m_session_index.erase(node->session_id);
        node->link_lost = true;
        node->link_lost_at = MAVO::Sys::time_monotonic();
        if (node->id == m_local_node_slot)
            m_local_node_slot = -1;
        pool_node_disconnect(*node);
        return;
    }
    disconnect_server(*node, "warn", true);
}

void Cm::keep_lost_node(Node& node)
{
    report_node_offline(node, "warn");
    if (node.id == m_local_node_slot) {
        MAVO::log.printf(PELOR_LOG_WARN, "disconnected from the local service, will not be able to forward events");
        m_local_node_slot = -1;
    }
    // The address and uuid still name the record, so that the node's next registration finds
    // it; the dead link no longer does.
    m_session_index.erase(node.session_id);
    node.link_lost = true;
    node.link_lost_at = MAVO::Sys::time_monotonic();
    MAVO::log.printf(PELOR_LOG_WARN,
                     "%d#%s: link lost, keeping its %zu desktop(s) as last reported until it registers again or "
                     "stays silent for %d s",
                     int(node.id), *node, node.desktops.size(), int(m_server_timeout));
}

void Cm::count_node_lost(Node& node, bool close_link)
{
    node.ready = false;
    node.online = false;
    node.lost = true;
    node.ha_restart_until = 0;
    node.ResetAllGPUResource();
    size_t kept = 0;
    for (auto d = node.desktops.begin(); d != node.desktops.end();) {
        mavo_dt_t dt(d->second.name());
        if (!dt.is_provisioned_pool_instance()) {
            ++kept;
            ++d;
            continue;
        }
        // Pool instances go by their pool's own rules: their numbers stay held for the node's
        // copies, a replacement takes another.
        MAVO::log.printf(PELOR_LOG_INFO, "erasing unreported desktop %s", d->first.c_str());
        if (auto pool = m_pools.find(dt.base()); pool != m_pools.end())
            pool->second.held[dt.get_n()] = node.uuid;
        pool_instance_update(node, dt, 5, 0, "");
        d = node.desktops.erase(d);
    }
    // A switched-off node's link is closed; the address and uuid still name the record, so that
    // the node's next registration finds its desktops. A silent one keeps its link: a report
    // over it makes it ready again.
    if (close_link && !node.link_lost) {
        m_session_index.erase(node.session_id);
        node.link_lost = true;
        node.link_lost_at = MAVO::Sys::time_monotonic();
        if (m_node_server)
            m_node_server->disconnect(node.session_id);
        if (node.id == m_local_node_slot) {
            MAVO::log.printf(PELOR_LOG_WARN, "disconnected from the local service, will not be able to forward events");
            m_local_node_slot = -1;
        }
    }
    if (node.link_lost)
        pool_node_disconnect(node);
    MAVO::log.printf(PELOR_LOG_WARN,
                     "%d#%s: node lost, listing its %zu desktop(s) as last reported until it registers again, "
                     "another node runs them or an operator stops them",
                     int(node.id), *node, kept);
}

void Cm::drop_lost_copy(const std::string& key, const Node& runner)
{
    for (auto& [slot, node] : m_nodes) {
        if (&node == &runner || !(node.lost || node.link_lost))
            continue;
        if (auto at = node.desktops.find(key); at != node.desktops.end()) {
            node.moved.insert_or_assign(key, std::pair<int, Desktop>(int(runner.id), at->second));
            node.desktops.erase(at);
            node.locked_here.erase(key);
            MAVO::log.printf(PELOR_LOG_NOTE, "%s now runs on %d#%s: no longer listed on lost node %d#%s", key.c_str(),
                             int(runner.id), *runner, int(slot), *node);
        }
    }
}

Cm::Cluster_counts Cm::cluster_counts()
{
    Cluster_counts c;
    for (auto& [slot, node] : m_nodes) {
        ++c.servers;
        c.online += node.online;
        c.sessions += int(node.desktops.size());
        c.reservations += int(node.reservations.size());
    }
    c.pools = int(m_pools.size());
    for (const auto& [name, pool] : m_pools)
        c.instances += int(pool.instances.size());
    return c;
}
