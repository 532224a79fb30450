// The request table: request name (mavo_cmd) -> member handler, built once when the program
// loads. Entries keep the order of the service's request list; requests whose handlers are
// not part of this build are absent and get the answer for an unknown request.
#include "svc.h"

const Svc::cmd_table_t Svc::g_cmds = {
    // 3, 4
    {"get_cm_addr", &Svc::get_cm_addr},
    {"ping", &Svc::ping},
    // 11-15
    {"get_tevo_password", &Svc::get_tevo_password},
    {"set_tevo_debugging", &Svc::set_tevo_debugging},
    {"set_tevo_info", &Svc::set_tevo_info},
    {"set_broker", &Svc::set_broker},
    {"set_peer_status", &Svc::set_peer_status},
    // 16-17
    {"set_up_bridge", &Svc::set_up_bridge},
    {"destroy_bridge", &Svc::destroy_bridge},
    // 20, 21
    {"enable_cm", &Svc::enable_cm},
    {"is_cm_enabled", &Svc::is_cm_enabled},
    // 23, 24
    {"check_tevo_connection_state", &Svc::check_tevo_connection_state},
    {"set_server_state", &Svc::set_server_state},
    // 35, 36
    {"send_desktop_status", &Svc::send_desktop_status},
    {"netcfg_query", &Svc::netcfg_query},
    // 39
    {"daemon_restart", &Svc::daemon_restart},
    // 44
    {"get_cm_nodes_ads", &Svc::get_cm_nodes_ads},
};
