// Members of Cm whose behaviour is not served yet. Each text command here answers its usage
// text whatever its arguments; each start-up and timer member does nothing. When a command or
// member gets its real implementation (in the file of its own concern), its entry here goes.
#include "cm.h"

// --- Text commands. ---
void Cm::cmd_virtualserver_usb_filter_change(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "cmd_virtualserver_usb_filter_change");
}
void Cm::cmd_virtualserver_reset_usb_redirect_status(bool, int, char**, Command_messenger&, std::ostream& out)
{
    usage_text(out, "cmd_virtualserver_reset_usb_redirect_status <usb_host_uuid> <vid> <pid>");
}

// --- Node requests whose subject is not kept yet: received and dropped. ---
void Cm::usb_info(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::pre_start_redir(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::add_usb(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::del_usb(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::usb_redirect_status(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::do_start_redir(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::do_stop_redir(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::update_pci_devices(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
void Cm::update_session_pci_device(Node_request&, const MAVO::Util::Map&, Node_messenger&) {}
