// The main thread's side of the node links: dispatch of a node's requests, the branch route
// and the messages sent to a node by slot.
#include "cm.h"
#include "mavo/err.h"

namespace {

int64_t now_mono() { return MAVO::Sys::time_monotonic(); }

}  // namespace

const std::map<std::string, Cm::Node_handler_t> Cm::g_cmds = {
    {"cached_gold", &Cm::cached_gold},
    {"branch_register", &Cm::branch_register},
    {"queue_event", &Cm::queue_event},
    {"set_user_password", &Cm::set_user_password},
    {"get_upn_suffix", &Cm::get_upn_suffix},
    {"get_user_password", &Cm::get_user_password},
    {"get_organization_info", &Cm::get_organization_info},
    {"set_pool_instance_state", &Cm::set_pool_instance_state},
    {"get_referral", &Cm::get_referral},
    {"pool_instance_lookup", &Cm::pool_instance_lookup},
    {"desktop_status", &Cm::desktop_status},
    {"impicheck_status", &Cm::impicheck_status},
    {"session_exit", &Cm::session_exit},
    {"session_refused", &Cm::session_refused},
    {"server_terminating", &Cm::server_terminating},
    {"server_update", &Cm::server_update},
    {"storage_info_update", &Cm::storage_info_update},
    {"gpu_resource_update", &Cm::gpu_resource_update},
    {"vgpu_update", &Cm::vgpu_update},
    {"mxgpu_update", &Cm::mxgpu_update},
    {"get_cm_nodes_ads", &Cm::get_cm_nodes_ads},
    {"should_download_rud", &Cm::should_download_rud},
    {"should_upload_rud", &Cm::should_upload_rud},
    {"should_launch_rud", &Cm::should_launch_rud},
    {"report_img_state", &Cm::report_img_state},
    {"check_vdi_should_launch", &Cm::check_vdi_should_launch},
    {"should_checkin", &Cm::should_checkin},
    {"can_merge", &Cm::can_merge},
    {"prepare_migrate2", &Cm::prepare_migrate2},
    {"start_migrate2", &Cm::start_migrate2},
    {"migrate_progress2", &Cm::migrate_progress2},
    {"start_migrate", &Cm::start_migrate},
    {"migrate_progress", &Cm::migrate_progress},
    {"dst_migrate_progress", &Cm::dst_migrate_progress},
    {"usb_info", &Cm::usb_info},
    {"pre_start_redir", &Cm::pre_start_redir},
    {"add_usb", &Cm::add_usb},
    {"del_usb", &Cm::del_usb},
    {"usb_redirect_status", &Cm::usb_redirect_status},
    {"do_start_redir", &Cm::do_start_redir},
    {"do_stop_redir", &Cm::do_stop_redir},
    {"update_pci_devices", &Cm::update_pci_devices},
    {"update_session_pci_device", &Cm::update_session_pci_device},
    {"revert_desktop", &Cm::revert_desktop},
    {"save_qmpcmd_result", &Cm::save_qmpcmd_result},
};

void Cm::handle_message(const mavocm_cmd_t& header, const std::shared_ptr<const MAVO::Util::Map>& parsed,
                        const Tcp_session_shared_ptr_t& conn)
{
    const MAVO::Util::Map& request = *parsed;
    const std::string& name = request["mavo_cmd"];
    Session_id_t id = conn->get_id();
    if (!has_id(id)) {
        if (name == "new_server") {
            new_server(id, header, request.str().c_str(), *conn);
        } else {
            MAVO::log.printf(PELOR_LOG_NOTE, "discarding message for disconnected server, id %d: %s", int(id),
                             MAVO::Log::printable(name).c_str());
        }
        return;
    }
    Slot_t slot;
    Node* node = get_node_by_id(id, slot);
    dump_node_message(("From " + node->management_address).c_str(), request.str(), PELOR_LOG_IO);
    Node_request req{slot, *node, id};
    if (request.has("mavo_route") && request["mavo_route"] != "cm") {
        mavo_route(request);
        return;
    }
    if (name.empty()) {
        MAVO::log.printf(PELOR_LOG_ERR, "%s", "");
        MAVO::log.multi_line_error("missing mavo_cmd in request", request.str());
        return;
    }
    auto row = g_cmds.find(name);
    if (row == g_cmds.end()) {
        MAVO::log.printf(PELOR_LOG_ERR, "unknown mavo_cmd request: %s", MAVO::Log::printable(name).c_str());
        return;
    }
    MAVO::log.printf(PELOR_LOG_DBG, "main now serving %s", name.c_str());
    int64_t start = now_mono();
    (this->*(row->second))(req, request, *conn);
    int64_t took = now_mono() - start;
    if (took > 10)
        MAVO::log.printf(PELOR_LOG_NOTE, "main thread was blocked for %ld seconds executing %s", long(took),
                         name.c_str());
}

void Cm::mavo_route(const MAVO::Util::Map& request)
{
    if (request["mavo_route"] != "branch") {
        MAVO::log.printf(PELOR_LOG_ERR, "routing request for non-branch");
        return;
    }
    const std::string& branch = request["cluster"];
    auto at = m_branches.find(branch);
    if (at != m_branches.end()) {
        Msg msg(*this);
        msg << request.str();
        msg.send(at->second, 0);
        return;
    }
    m_event_reporter.put("Image Op Status", "info",
                         "op_id=" + request["op_id"] + "|progress=100|error_code=107|dbg.error='" +
                             pelor_err_to_str(-107) + "'|dbg.branch=" + branch + "|dbg.from=mavocmd");
    MAVO::log.printf(PELOR_LOG_WARN, "dropping request for unregistered branch");
}

void Cm::Msg::send(Slot_t slot, int error)
{
    if (!m_cm.node_exists(slot)) {
        MAVO::log.printf(PELOR_LOG_ERR, "trying to send to non-existent slot %d", int(slot));
        return;
    }
    if (m_refused) {
        MAVO::log.printf(PELOR_LOG_ERR, "message to slot %d not sent: a value was refused", int(slot));
        return;
    }
    Session_output out = frame_node_message(finish(error));
    if (m_cm.m_node_server)
        m_cm.m_node_server->send(m_cm.get_node(slot)->session_id, out);
}
