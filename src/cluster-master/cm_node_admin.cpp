// Operator commands on one node: taking it out of session placement and back, and its IPMI
// check and address.
#include "cm.h"
#include "cmd_parse.h"

namespace {

// The node an operator named (uuid, management address or slot); -1 after the "not found"
// answer.
Slot_t named_node(Cm& cm, const char* name, std::ostream& out)
{
    Slot_t slot = cm.find_node(name);
    if (slot < 0)
        out << "server " << name << " not found\n";
    return slot;
}

}  // namespace

void Cm::cmd_offline_server(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "offlineserver <server-id>");
        return;
    }
    log_cmdline(argc, argv);
    Slot_t slot = named_node(*this, argv[1], out);
    if (slot < 0)
        return;
    Node& node = *get_node(slot);
    // A node that went offline by itself stays free to come back with its next report.
    if (!node.online) {
        out << "server is already offline\n";
        return;
    }
    node.online = false;
    node.offline_by_admin = true;
    MAVO::log.printf(PELOR_LOG_NOTE, "%s is now offline", *node);
    m_event_reporter.put("Server Offline", "info", "host_uuid=%s|message=offline_manually", node.uuid.c_str());
    Msg msg(*this);
    msg << "mavo_cmd: set_server_state\nonline: false\n";
    msg.send(slot, 0);
    out << "(ACK) sent offline request to server id=" << slot << "\n";
}

void Cm::cmd_online_server(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "onlineserver <server-id>");
        return;
    }
    log_cmdline(argc, argv);
    Slot_t slot = named_node(*this, argv[1], out);
    if (slot < 0)
        return;
    Node& node = *get_node(slot);
    if (node.online) {
        out << "server is already online\n";
        return;
    }
    node.online = true;
    node.offline_by_admin = false;
    MAVO::log.printf(PELOR_LOG_NOTE, "%s is now online", *node);
    m_event_reporter.put("Server Online", "info",
                         "host_uuid=%s|cluster_uuid=%s|ipaddr=%s|hostname=%s|max_sessions=%d|message=online_manually",
                         node.uuid.c_str(), m_cluster_uuid.c_str(), *node, *node, int(node.max_sessions));
    Msg state(*this);
    state << "mavo_cmd: set_server_state\nonline: true\n";
    state.send(slot, 0);
    out << "(ACK) sent online request to server id=" << slot << "\n";
    Msg status(*this);
    status << "mavo_cmd: send_desktop_status\n";
    status.send(slot, 0);
    out << "(ACK) sent desktop_status request to server id=" << slot << "\n";
}

void Cm::cmd_ipmi_check(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "ipmicheck <server-id>");
        return;
    }
    log_cmdline(argc, argv);
    Slot_t slot = named_node(*this, argv[1], out);
    if (slot < 0)
        return;
    // The answer comes later as the node's "impicheck_status" request.
    Msg msg(*this);
    msg << "mavo_cmd: check_ipmitool\n";
    msg.send(slot, 0);
}

void Cm::cmd_ipmi_message(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "ipmimessage <server-id>");
        return;
    }
    log_cmdline(argc, argv);
    Slot_t slot = named_node(*this, argv[1], out);
    if (slot < 0)
        return;
    out << "ipmi_ip:" << get_node(slot)->ipmi_address << "\n";
}
