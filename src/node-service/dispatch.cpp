// The request table: request name (mavo_cmd) -> member handler, built once when the program
// loads. Entries keep the order of the service's request list; requests whose handlers are
// not part of this build are absent and get the answer for an unknown request.
#include "svc.h"

const Svc::cmd_table_t Svc::g_cmds = {
    // 1-4
    {"launch_desktop", &Svc::launch_desktop},
    {"wait_for_protocol_availability", &Svc::wait_for_protocol_availability},
    {"get_cm_addr", &Svc::get_cm_addr},
    {"ping", &Svc::ping},
    // 11-15
    {"get_tevo_password", &Svc::get_tevo_password},
    {"set_tevo_debugging", &Svc::set_tevo_debugging},
    {"set_tevo_info", &Svc::set_tevo_info},
    {"set_broker", &Svc::set_broker},
    {"set_peer_status", &Svc::set_peer_status},
    // 16-21
    {"set_up_bridge", &Svc::set_up_bridge},
    {"destroy_bridge", &Svc::destroy_bridge},
    {"get_protocol", &Svc::get_protocol},
    {"get_message", &Svc::get_message},
    {"enable_cm", &Svc::enable_cm},
    {"is_cm_enabled", &Svc::is_cm_enabled},
    // 23-34
    {"check_tevo_connection_state", &Svc::check_tevo_connection_state},
    {"set_server_state", &Svc::set_server_state},
    {"check_ipmitool", &Svc::check_ipmitool},
    {"register_new_session", &Svc::register_new_session},
    {"register_session_info", &Svc::register_session_info},
    {"update_session", &Svc::update_session},
    {"session_terminate", &Svc::session_terminate},
    {"password_rewrite", &Svc::password_rewrite},
    {"message_push", &Svc::message_push},
    {"monitor_cmd", &Svc::monitor_cmd},
    {"qmp_cmd", &Svc::qmp_cmd},
    {"query_sessions", &Svc::query_sessions},
    // 35, 36
    {"send_desktop_status", &Svc::send_desktop_status},
    {"netcfg_query", &Svc::netcfg_query},
    // 37-45
    {"global_settings", &Svc::global_settings},
    {"update_mavo_custom", &Svc::update_mavo_custom},
    {"daemon_restart", &Svc::daemon_restart},
    {"renice_pid", &Svc::renice_pid},
    {"set_disp_kbps", &Svc::set_disp_kbps},
    {"set_tap_rkbps", &Svc::set_tap_rkbps},
    {"set_tap_xkbps", &Svc::set_tap_xkbps},
    {"get_cm_nodes_ads", &Svc::get_cm_nodes_ads},
    {"set_ntp_task", &Svc::set_ntp_task},
    // 70
    {"update_session_device", &Svc::update_session_device},
    // 74
    {"renice_process_group", &Svc::renice_process_group},
    // Devices
    {"allocate_one_sriov", &Svc::allocate_one_sriov},
    {"free_sriov", &Svc::free_sriov},
    {"start_usbredirserver", &Svc::start_usbredirserver},
    {"stop_usbredirserver", &Svc::stop_usbredirserver},
    {"add_usb", &Svc::add_usb},
    {"del_usb", &Svc::del_usb},
    {"update_usb_redirect_status", &Svc::update_usb_redirect_status},
    {"usb_redirect_status", &Svc::usb_redirect_status},
    {"send_start_redir_cmd", &Svc::send_start_redir_cmd},
    {"send_stop_redir_cmd", &Svc::send_stop_redir_cmd},
};
