// Members of Cm whose behaviour is not served yet. Each text command here answers its usage
// text whatever its arguments; each start-up and timer member does nothing. When a command or
// member gets its real implementation (in the file of its own concern), its entry here goes.
#include "cm.h"

// --- Text commands. ---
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
void Cm::cmd_virtualserver_usb_filter_change(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "cmd_virtualserver_usb_filter_change");
}
void Cm::cmd_virtualserver_reset_usb_redirect_status(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "cmd_virtualserver_reset_usb_redirect_status <usb_host_uuid> <vid> <pid>");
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
