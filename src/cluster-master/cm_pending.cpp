// Members of Cm whose behaviour is not served yet. Each text command here answers its usage
// text whatever its arguments; each start-up and timer member does nothing. When a command or
// member gets its real implementation (in the file of its own concern), its entry here goes.
#include "cm.h"

// --- Text commands. ---
void Cm::cmd_show(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "show");
}
void Cm::cmd_server(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "server <server-id>");
}
void Cm::cmd_servers(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "servers");
}
void Cm::cmd_sessions(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "sessions [<username>]");
}
void Cm::cmd_sessions_storage(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "sessionsbystorage <storage-location>");
}
void Cm::cmd_storages(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "storages");
}
void Cm::cmd_server_sessions(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "serversessions [<desktop>]");
}
void Cm::cmd_desktop_sessions(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "desktopsessions [<username>]");
}
void Cm::cmd_ssessions(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "ssessions <server-id>");
}
void Cm::cmd_sstorages(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "sstorages <server-id>");
}
void Cm::cmd_server_ssessions(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "serverssessions <server-id>");
}
void Cm::cmd_offline_server(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "offlineserver <server-id>");
}
void Cm::cmd_online_server(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "onlineserver <server-id>");
}
void Cm::cmd_abort_session(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "abortsession <username> <dt> [<timeout-seconds>]");
}
void Cm::cmd_shutdown_session(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "shutdownsession <username> <dt> [<timeout-seconds>]");
}
void Cm::cmd_reboot_session(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "rebootsession <username> <dt> [<timeout-seconds>]");
}
void Cm::cmd_force_reboot_session(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "forcerebootsession <username> <dt> [<timeout-seconds>]");
}
void Cm::cmd_rud_revert_session(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "vderevertsession <username> <dt> [<timeout-seconds>]");
}
void Cm::cmd_reservation_clear(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "reservationclear all|<username> <dt>");
}
void Cm::cmd_release_session(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "releasesession <username> <dt> [<timeout-seconds>]");
}
void Cm::cmd_hibernate_session(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "hibernatesession <username> <dt> [<timeout-seconds>]");
}
void Cm::cmd_suspend_session(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "suspendsession <username> <dt> [<timeout-seconds>]");
}
void Cm::cmd_resume_session(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "resumesession <username> <dt> [<timeout-seconds>]");
}
void Cm::cmd_message_push(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "messagepush <username> <dt> <shutdownFlag> <intervalTime> <targetType> <messageContent>  <captionStr>");
}
void Cm::cmd_monitor_cmd(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "monitorcmd <username> <dt> <cmdstr>");
}
void Cm::cmd_qmp_cmd(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "qmpcmd <username> <dt> <cmdstr>");
}
void Cm::cmd_logoff_session(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "logoffsession <username> <dt> [<timeout-seconds>]");
}
void Cm::cmd_ipmi_check(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "ipmicheck <server-id>");
}
void Cm::cmd_ipmi_message(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "ipmimessage <server-id>");
}
void Cm::cmd_gpu(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "gpu <server-id>");
}
void Cm::cmd_gpus(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "gpus");
}
void Cm::cmd_vgpus(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "vgpus [<server-id>]");
}
void Cm::cmd_mxgpus(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "mxgpus [<server-id>]");
}
void Cm::cmd_session_gpu_states(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "session_gpu_states [<username>] [<desktop>]");
}
void Cm::cmd_session_exist(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "sessionexist <username> <dt>");
}
void Cm::get_migrate_server(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "get_migrate_server <username> <dt> <source>");
}
void Cm::do_migrate(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "do_migrate <username> <dt> <dest migrate ip> <taskid>");
}
void Cm::get_migrate_progress(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "get_migrate_progress <username> <dt>");
}
void Cm::do_migrate2(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "do_migrate2 <username> <dt> <dest migrate ip> <taskid> <dest storage>");
}
void Cm::get_migrate_server2(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "get_migrate_server2 <username> <dt> <source>");
}
void Cm::filter_migrate_server(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "filter_migrate_server <username> <dt> <source>");
}
void Cm::get_migrate_progress2(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "get_migrate_progress2 <username> <dt>");
}
void Cm::cmd_virtualserver_snapshot_operate(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "virtualserver_snapshot (create|delete|revert) <snapshot-name>  <username> <dt> <timeout-seconds> <taskid> <memsnap>");
}
void Cm::cmd_virtualserver_backup_vm(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "virtualserver_backup_vm  <username> <dt> <backuppath> <taskid>");
}
void Cm::cmd_virtualserver_usb_filter_change(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "cmd_virtualserver_usb_filter_change");
}
void Cm::cmd_virtualserver_reset_usb_redirect_status(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "cmd_virtualserver_reset_usb_redirect_status <usb_host_uuid> <vid> <pid>");
}
void Cm::cmd_virtualserver_storage_migrate(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "virtualserver_storage_migrate  <username> <dt> <dest storage> <taskid>");
}
void Cm::clone_online_server(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "clone_online_server  <username> <dt> <dst username> <dst dt> <dst title> <storage-location> <taskid>");
}

// --- Node requests whose subject is not kept yet: received and dropped. ---
void Cm::prepare_migrate2(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::start_migrate2(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::migrate_progress2(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::start_migrate(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::migrate_progress(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::dst_migrate_progress(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::usb_info(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::pre_start_redir(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::add_usb(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::del_usb(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::usb_redirect_status(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::do_start_redir(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::do_stop_redir(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::update_pci_devices(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::update_session_pci_device(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}

// --- Calls of the membership and session code into later work. ---
void Cm::send_migrate_msg_to_mc(Node&, Desktop&) {}
