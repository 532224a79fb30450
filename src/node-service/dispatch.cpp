// The request table: request name (mavo_cmd) -> member handler, built once when the program
// loads. Entries keep the order of the service's request list; requests whose handlers are
// not part of this build are absent and get the answer for an unknown request.
#include "svc.h"

const Svc::cmd_table_t Svc::g_cmds = {
    // 4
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
    // 23
    {"check_tevo_connection_state", &Svc::check_tevo_connection_state},
    // 36
    {"netcfg_query", &Svc::netcfg_query},
    // 39
    {"daemon_restart", &Svc::daemon_restart},
};
