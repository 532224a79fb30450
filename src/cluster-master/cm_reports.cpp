// Read-only reports of the cluster master's model on the command socket: the global state,
// the nodes, the sessions they run and the storages as the nodes see them together.
#include <iomanip>

#include "cm.h"
#include "cmd_parse.h"
#include "mavo/org.h"

// Has one form of output: the messenger is left unnamed, so the connection's verbose flag plays no
// part here.
void Cm::cmd_show(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    // In each command here the usage branch comes first and returns before argv is logged or read,
    // so help can be printed without the command's arguments.
    if (usage) {
        usage_text(out, "show");
        return;
    }
    log_cmdline(argc, argv);
    out << "\nGlobal state\n"
        << " server timemout interval:    " << m_server_timeout << "\n"
        << " new sessions suspended:      " << (m_new_sessions_suspended ? "true" : "false") << "\n"
        << " local service slot:          " << m_local_node_slot << "\n\n"
        << "Organizations:\n";
    for (auto& [id, org] : m_orgs) {
        out << "    mavo id:                 " << id << "\n"
            << "    webname:                  " << org.webname << "\n"
            << "    desktop count:            " << count_org_sessions(id) << "\n";
        // A negative max_sessions leaves the line out; 0 is still printed.
        if (org.max_sessions >= 0)
            out << "    max sessions:             " << org.max_sessions << "\n";
        out << "    suffix mappings:\n";
        for (auto& [name, provider] : org.providers) {
            // An empty suffix stands for the provider's own name.
            out << "          " << name << " to " << (provider.upn_suffix.empty() ? name : provider.upn_suffix);
            // For example, name "corp" with an empty suffix and NT4 name "CORP" gives "corp to
            // corp (CORP)"; with no NT4 name the line ends after "corp to corp".
            if (!provider.nt4_domain_name.empty())
                out << " (" << provider.nt4_domain_name << ")";
            out << "\n";
        }
        out << "\n";
    }
    out << "\nUsers:\n";
    for (auto& [name, user] : m_users)
        out << " " << name << ": " << user.count() << "\n";
    out << "\n";
}

// Works in two passes, first merging by storage name and then printing, because a later node can
// still change a storage's status or lengthen its node lists.
void Cm::cmd_storages(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "storages");
        return;
    }
    log_cmdline(argc, argv);
    // One storage seen by many nodes is online as soon as one of them has it online.
    MAVO::map<std::string, _Storage_info> merged;
    for (auto& [slot, node] : m_nodes) {
        for (const _Storage_info& s : node.storages) {
            auto [at, first] = merged.try_emplace(s.name, s);
            _Storage_info& m = at->second;
            // The first node to report a name supplies the entry. It is a copy, so the changes
            // made below don't reach the node's own record. Its status is folded to 0 or 1, a
            // fault (2) becoming 1, which leaves two states for the merge to keep.
            if (first) {
                m.status = s.status == 0 ? 0 : 1;
                continue;
            }
            // Later nodes can only turn the status to 0, never back, so the result doesn't depend
            // on node order. Statuses 2, 1, 0 give 1, 1, 0 and print as online; 0, 1, 2 stay at 0
            // throughout. A value outside 0 to 2 adds the node to no list.
            if (s.status == 0) {
                m.online_nodes.push_back(node.management_address);
                m.status = 0;
            } else if (s.status == 1) {
                m.offline_nodes.push_back(node.management_address);
            } else if (s.status == 2) {
                m.fault_nodes.push_back(node.management_address);
            }
        }
    }
    const bool verbose = conn.is_verbose();
    for (auto& [name, s] : merged) {
        // A storage that is in fault everywhere shows as offline; the fault appears only in the
        // verbose node lists.
        const char* word = s.status == 0 ? "online" : "offline";
        // The compact form is one "online|name" or "offline|name" line per storage, without node
        // lists.
        if (!verbose) {
            out << word << "|" << name << "\n";
            continue;
        }
        // setw holds for the next item alone, but std::left stays set on the stream, hence the
        // std::right after the word. Padding to 10 makes the names line up for both words.
        out << "status:" << std::left << std::setw(10) << word << std::right << "name:" << name << "\n";
        // Holds pointers to the vectors of the merged entry, so no address list is copied; they
        // stay valid because merged is not changed during printing.
        const std::pair<const char*, const std::vector<std::string>*> lists[] = {
            {"      online node list:", &s.online_nodes},
            {"      offline node list:", &s.offline_nodes},
            {"      fault node list:", &s.fault_nodes},
        };
        for (auto& [label, addresses] : lists) {
            if (addresses->empty())
                continue;
            out << label;
            for (auto& a : *addresses)
                out << a << " ";
            out << "\n";
        }
        out << "\n";
    }
}

// The server id is required: argv[1] is read with no fallback, unlike the optional argument of
// cmd_sessions.
void Cm::cmd_server(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "server <server-id>");
        return;
    }
    log_cmdline(argc, argv);
    Slot_t slot = find_node(argv[1]);
    // A negative slot means that no node matched, so get_node is reached only with a slot that was
    // found.
    if (slot < 0) {
        out << "server " << argv[1] << " not found\n";
        return;
    }
    get_node(slot)->show(out, conn.is_verbose(), m_branches);
}

void Cm::cmd_servers(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "servers");
        return;
    }
    log_cmdline(argc, argv);
    const bool verbose = conn.is_verbose();
    for (auto& [slot, node] : m_nodes) {
        // A node without uuid has not finished registering.
        if (node.uuid.empty())
            continue;
        // Client devices crowd the detailed listing; the compact one still has them.
        if (verbose && node.role.find("tevo_") != std::string::npos)
            continue;
        node.show(out, verbose, m_branches);
    }
}

void Cm::cmd_sstorages(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "sstorages <server-id>");
        return;
    }
    log_cmdline(argc, argv);
    Slot_t slot = find_node(argv[1]);
    if (slot < 0) {
        out << "server " << argv[1] << " not found\n";
        return;
    }
    // Shows the storages as this one node has them, without the merging across nodes that
    // cmd_storages does.
    get_node(slot)->show_storage(out, conn.is_verbose());
}

namespace {

// Consoles send user names with the default organisation or the pool manager's prefix.
bool user_matches(const char* filter, const std::string& typed, const Desktop& d)
{
    return !filter || d.username() == typed;
}

// Every desktop (virtual-server or not, as asked) in node order, each node's in key order.
template <typename Print>
void each_session(const MAVO::map<int, Node>& nodes, bool servers, Print&& print)
{
    // The != 0 turns the flag into a bool before it is compared: a raw 2 would not equal true,
    // which counts as 1. print runs during the walk, so callers may capture their locals by
    // reference.
    for (auto& [slot, node] : nodes)
        for (auto& [key, d] : node.desktops)
            if ((d.get_is_server() != 0) == servers)
                print(node, d);
}

// The sessions of one node, virtual-server ones or the others.
void node_sessions(Cm& cm, const char* word, bool servers, Command_messenger& conn, std::ostream& out)
{
    Slot_t slot = cm.find_node(word);
    if (slot < 0) {
        out << "server " << word << " not found\n";
        return;
    }
    const bool verbose = conn.is_verbose();
    // Takes the same server test as each_session but stays within one node, and uses the plain
    // show, which needs no node.
    for (auto& [key, d] : cm.get_node(slot)->desktops)
        if ((d.get_is_server() != 0) == servers)
            d.show(out, verbose);
}

}  // namespace

void Cm::cmd_sessions(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "sessions [<username>]");
        return;
    }
    log_cmdline(argc, argv);
    // A null filter, not an empty one, means all users: an argument that trims to nothing is still
    // compared with the user names.
    const char* filter = argc > 1 ? argv[1] : nullptr;
    // Trimmed once here rather than for each desktop; user_matches expects the name already
    // trimmed.
    const std::string user = filter ? MAVO::Util::trimmed_org0_and_pool_mgr(filter) : "";
    const bool verbose = conn.is_verbose();
    each_session(m_nodes, false, [&](const Node&, const Desktop& d) {
        if (user_matches(filter, user, d))
            d.show(out, verbose);
    });
}

// Selects the same desktops as cmd_sessions, but prints them with showWithMore, which also takes
// the node they run on.
void Cm::cmd_desktop_sessions(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "desktopsessions [<username>]");
        return;
    }
    log_cmdline(argc, argv);
    const char* filter = argc > 1 ? argv[1] : nullptr;
    const std::string user = filter ? MAVO::Util::trimmed_org0_and_pool_mgr(filter) : "";
    const bool verbose = conn.is_verbose();
    each_session(m_nodes, false, [&](const Node& node, const Desktop& d) {
        if (user_matches(filter, user, d))
            d.showWithMore(node, out, verbose);
    });
}

void Cm::cmd_server_sessions(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "serversessions [<desktop>]");
        return;
    }
    log_cmdline(argc, argv);
    const char* name = argc > 1 ? argv[1] : nullptr;
    const bool verbose = conn.is_verbose();
    each_session(m_nodes, true, [&](const Node& node, const Desktop& d) {
        // The desktop name is compared as typed, without the trimming that user names get.
        if (!name || d.name() == name)
            d.showWithMore(node, out, verbose);
    });
}

void Cm::cmd_sessions_storage(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "sessionsbystorage <storage-location>");
        return;
    }
    log_cmdline(argc, argv);
    const std::string location = argv[1];
    // The location comes from the command socket, so it goes through printable before it reaches
    // the log. The temporary string lives until the call ends, which keeps c_str() valid.
    MAVO::log.printf(PELOR_LOG_DBG, "Get all session information under storage %s",
                     MAVO::Log::printable(location).c_str());
    const bool verbose = conn.is_verbose();
    // Virtual servers are left out, and the location must match whole: a leading part of it finds
    // nothing.
    each_session(m_nodes, false, [&](const Node& node, const Desktop& d) {
        if (d.get_storage_location() == location)
            d.showWithMore(node, out, verbose);
    });
}

void Cm::cmd_ssessions(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "ssessions <server-id>");
        return;
    }
    log_cmdline(argc, argv);
    node_sessions(*this, argv[1], false, conn, out);
}

// The counterpart of cmd_ssessions: the true passed to node_sessions picks the virtual servers of
// the node instead of its other desktops.
void Cm::cmd_server_ssessions(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "serverssessions <server-id>");
        return;
    }
    log_cmdline(argc, argv);
    node_sessions(*this, argv[1], true, conn, out);
}
