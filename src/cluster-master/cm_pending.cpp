// Members of Cm whose behaviour is not served yet. Each text command here answers its usage
// text whatever its arguments; each start-up and timer member does nothing. When a command or
// member gets its real implementation (in the file of its own concern), its entry here goes.
#include "cm.h"

// --- Text commands. ---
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

// --- Calls of the membership and session code into later work. ---
void Cm::send_migrate_msg_to_mc(Node&, Desktop&) {}
