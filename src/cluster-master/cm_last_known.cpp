// The desktops a master that has just taken the role knows before the nodes register with it:
// the sessions file that the previous master kept on the shared service home lists, per node,
// what that node last reported. A node of that list that has not registered yet is listed as
// its link is lost (its desktops as last known, marked): a start of one of them waits for the
// node as for any node whose link dropped, and is never placed on another node while that node
// may still run it (the image lock refuses the copy there). The node's registration and full
// report replace the record; a node that stays silent is counted lost by the health check, as
// any silent node is. Main thread only, before the links are served.
#include <map>
#include <string>
#include <vector>

#include "cm.h"
#include "mavo/map.h"
#include "mavo/mpc.h"

namespace {

// The terse form's first fields (Desktop::append_terse), by the status keys that fill them.
const char* const terse_keys[] = {"start_time",  "desktop",   "cpu_usage", "flags",    "username",
                                  "computer_name", "ipv4addr", "macaddr",   "protocol", "cpu_per_thread",
                                  "memsize",     "disp_kbps", "tap_rkbps", "tap_xkbps"};

bool is_node_address(const std::string& field)
{
    // A desktop's line starts with its node's address; a remote-desktop user's line with a
    // start time (digits only).
    return !field.empty() && field.find_first_not_of("0123456789") != std::string::npos;
}

}  // namespace

size_t Cm::adopt_last_known(const std::string& text, int64_t now)
{
    std::map<std::string, std::vector<MAVO::Util::Map>> by_node;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> fields;
        MAVO::Util::split(fields, text.substr(at, end - at), '|');
        at = end + 1;
        // The address, then at least the fields up to the storage location.
        if (fields.size() < 32 || !is_node_address(fields[0]))
            continue;
        std::map<std::string, std::string> props;
        for (size_t i = 0; i < std::size(terse_keys); ++i)
            props[terse_keys[i]] = fields[1 + i];
        props["bridge"] = fields[21];
        props["tap"] = fields[22];
        props["vlan"] = fields[23];
        props["max_memsize"] = fields[27];
        props["vcpus"] = fields[28];
        props["max_vcpus"] = fields[29];
        props["guest_states"] = fields[30];
        props["storage_location"] = fields[31];
        if (props["username"].empty() || props["desktop"].empty())
            continue;
        // Pool instances go by their pool's own rules once their node reports.
        if (mavo_dt_t(props["desktop"]).is_provisioned_pool_instance())
            continue;
        by_node[fields[0]].emplace_back(props, "");
    }
    size_t adopted = 0;
    for (auto& [address, records] : by_node) {
        if (get_node_by_ipaddr(address))
            continue;
        // No link yet: an id that no link has, so that nothing reaches the record through one.
        const Session_id_t unlinked = -1000 - Session_id_t(m_nodes.size());
        Slot_t slot = -1;
        // pelor-ha takes a node's management address where its uuid is not known.
        Node& node = *assign_node(address, address, unlinked, slot);
        m_session_index.erase(unlinked);
        node.role = "vdi";
        node.ready = true;
        node.online = false;
        node.desktops_reported = true;
        node.registered_at = now;
        node.last_report_time = now;
        node.last_contact_time = time(nullptr);
        node.link_lost = true;
        node.link_lost_at = now;
        for (const auto& r : records) {
            Desktop d(r["username"], r["desktop"]);
            d.deserialize(r);
            node.desktops.insert_or_assign(r["username"] + ":" + r["desktop"], d);
        }
        ++adopted;
        MAVO::log.printf(PELOR_LOG_WARN,
                         "%d#%s: not registered yet, listing its %zu desktop(s) as last known (sessions file of the "
                         "previous master), link lost, until it registers or stays silent for %d s",
                         int(node.id), *node, node.desktops.size(), int(m_server_timeout));
    }
    // The file was taken from the previous master: written again, it holds these for the next.
    if (adopted > 0)
        save_session_status();
    return adopted;
}
