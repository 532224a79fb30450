// USB redirection: on the node that has the device, the redirection server is started and
// stopped through the product script; on the node that runs the desktop, the attach and detach
// orders go to the desktop's runtime. The inventory of the node's devices goes to the cluster
// master every few seconds.
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/sys.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

// The redirection ports: 49301 up to 49340, which is not used.
constexpr int first_redir_port = 49301;
constexpr int end_redir_port = 49340;

int send_text(int fd, const std::string& text)
{
    MAVO::Cm::Msg msg;
    msg << text;
    return msg.send(fd);
}

// Sends text to the cluster master; when it cannot go, logs failure and drops the link. 0 or -1.
int send_or_drop(Svc& svc, int cm_fd, const std::string& text, const std::string& failure)
{
    if (send_text(cm_fd, text) == 0)
        return 0;
    flog.ss << failure;
    flog.log(PELOR_LOG_ERR);
    svc.cm_disconnect(true);
    return -1;
}

// The device lines of a removal, to the cluster master or to the desktop that holds the device.
std::string device_lines(const char* command, const MAVO::Util::Map& request, const std::string& vm_uuid)
{
    std::ostringstream text;
    text << "mavo_cmd: " << command << "\n"
         << "usb_host_uuid: " << request["usb_host_uuid"] << "\n"
         << "usb_host_ip: " << request["usb_host_ip"] << "\n"
         << "usb_host_port: " << request["usb_host_port"] << "\n"
         << "vid: " << request["vid"] << "\n"
         << "pid: " << request["pid"] << "\n"
         << "vm_uuid: " << vm_uuid << "\n";
    return text.str();
}

// Values that reach the script's arguments: vendor and product ids of four hex digits, a port
// of decimal digits (or none).
bool is_usb_id(const std::string& s)
{
    if (s.size() != 4)
        return false;
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool is_port_text(const std::string& s)
{
    if (s.size() > 5)
        return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The first empty of the required keys, logged as "<key> is empty in <request>"; false then.
bool require(const MAVO::Util::Map& request, std::initializer_list<const char*> keys, const char* what)
{
    for (const char* k : keys) {
        if (request[k].empty()) {
            flog.ss << k << " is empty in " << what;
            flog.log(PELOR_LOG_ERR);
            return false;
        }
    }
    return true;
}

bool ids_safe(const MAVO::Util::Map& request, const std::string& port, const char* what)
{
    if (!is_usb_id(request["vid"]) || !is_usb_id(request["pid"]) || !is_port_text(port)) {
        flog.ss << "refused " << what << ": vid, pid must be four hex digits and the port a decimal number (vid="
                << request["vid"] << ", pid=" << request["pid"] << ", port=" << port << ")";
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    return true;
}

int run_redirserver(const char* action, const std::string& vid, const std::string& pid, const std::string& port)
{
    std::string script = std::string(BINPATH ? BINPATH : "/usr/lib/mavo/bin") + "/usbredirserver.sh";
    return run_device_script({script, action, vid, pid, port}, nullptr);
}

}  // namespace

int Svc::start_usbredirserver(int, const MAVO::Util::Map& request)
{
    // 1.
    const std::string& vid = request["vid"];
    const std::string& pid = request["pid"];
    const std::string& version = request["usbVersion"];
    flog.ss << "start usbredirserver";
    flog.log(PELOR_LOG_INFO);
    MAVO::log.printf(PELOR_LOG_INFO, "usbVersion : %s in %s", version.c_str(), "start_usbredirserver");
    // 2.
    if (!require(request, {"vid", "pid", "usb_host_ip", "usb_host_uuid", "vm_uuid"}, "start_usbredirserver"))
        return -1;
    if (version.empty()) {
        flog.ss << "usbVersion is empty in start_usbredirserver";
        flog.log(PELOR_LOG_ERR);
    }
    if (!ids_safe(request, "", "start_usbredirserver"))
        return -1;
    // 3.
    int port = 0;
    if (allocate_port(first_redir_port, end_redir_port, port, &port_holds) < 0) {
        flog.ss << "failed to allocate port for usbredirserver";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::string port_text = std::to_string(port);
    // 4.
    MAVO::log.printf(PELOR_LOG_NOTE, "action=%s, vid=%s, pid=%s, port=%s", "start", vid.c_str(), pid.c_str(),
                     port_text.c_str());
    // 5.
    if (run_redirserver("stop", vid, pid, port_text) != 0) {
        flog.ss << "failed to stop usbredirserver";
        flog.log(PELOR_LOG_ERR);
        port_holds.release(port);
        return -1;
    }
    // 6.
    if (run_redirserver("start", vid, pid, port_text) != 0) {
        flog.ss << "failed to start usbredirserver";
        flog.log(PELOR_LOG_ERR);
        port_holds.release(port);
        return -1;
    }
    // 7.
    std::ostringstream text;
    text << "mavo_cmd: add_usb\n"
         << "usb_host_uuid: " << request["usb_host_uuid"] << "\n"
         << "vid: " << vid << "\n"
         << "pid: " << pid << "\n"
         << "usb_host_ip: " << request["usb_host_ip"] << "\n"
         << "usb_host_port: " << port << "\n"
         << "usbVersion: " << version << "\n"
         << "vm_uuid: " << request["vm_uuid"] << "\n";
    if (send_text(cm_fd, text.str()) < 0) {
        flog.ss << "failed to send add_usb_info message to mavo-cmd";
        flog.log(PELOR_LOG_ERR);
        cm_disconnect(true);
    }
    return 0;
}

int Svc::stop_usbredirserver(int, const MAVO::Util::Map& request)
{
    // 1.
    flog.ss << "stop usbredirserver";
    flog.log(PELOR_LOG_INFO);
    const std::string& vid = request["vid"];
    const std::string& pid = request["pid"];
    const std::string& port = request["usb_host_port"];
    // 2.
    if (!require(request, {"vid", "pid", "usb_host_ip", "usb_host_uuid", "vm_uuid", "need_response"},
                 "stop_usbredirserver"))
        return -1;
    if (!ids_safe(request, port, "stop_usbredirserver"))
        return -1;
    // 3.
    MAVO::log.printf(PELOR_LOG_NOTE, "action=%s, vid=%s, pid=%s, port=%s", "stop", vid.c_str(), pid.c_str(), port.c_str());
    // The server gives its port back: the next start may have it at once.
    port_holds.release(atoi(port.c_str()));
    if (run_redirserver("stop", vid, pid, port) != 0) {
        flog.ss << "failed to stop  usbredirserver";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::ostringstream text;
    const char* failure;
    if (request["update_redirect_status"] == "true") {
        // 4.
        text << "mavo_cmd: usb_redirect_status\n"
             << "usb_host_uuid: " << request["usb_host_uuid"] << "\n"
             << "vm_uuid: " << request["vm_uuid"] << "\n"
             << "usb_host_port: " << port << "\n"
             << "vid: " << vid << "\n"
             << "pid: " << pid << "\n"
             << "action: del\n"
             << "redirect_status: 0\n";
        failure = "failed to send usb_redirect_status message to mavo-cmd";
    } else {
        // 5.
        text << "mavo_cmd: del_usb\n"
             << "vid: " << vid << "\n"
             << "pid: " << pid << "\n"
             << "usb_host_ip: " << request["usb_host_ip"] << "\n"
             << "usb_host_uuid: " << request["usb_host_uuid"] << "\n"
             << "usb_host_port: " << port << "\n"
             << "vm_uuid: " << request["vm_uuid"] << "\n"
             << "need_response:" << request["need_response"] << "\n";
        failure = "failed to send del_usb message to mavo-cmd";
    }
    if (send_text(cm_fd, text.str()) < 0) {
        flog.ss << failure;
        flog.log(PELOR_LOG_ERR);
        cm_disconnect(true);
        return -1;
    }
    // 6.
    return 0;
}

int Svc::add_usb(int, const MAVO::Util::Map& request)
{
    // 1.
    std::string username = request["username"];
    const std::string& vm_uuid = request["vm_uuid"];
    MAVO::log.printf(PELOR_LOG_INFO,
                     "add usb, username=%s, desktop=%s, usb_host_uuid=%s, usb_host_ip=%s,usb_host_port=%s, vid=%s, "
                     "pid=%s usbVersion=%s",
                     username.c_str(), vm_uuid.c_str(), request["usb_host_uuid"].c_str(), request["usb_host_ip"].c_str(),
                     request["usb_host_port"].c_str(), request["vid"].c_str(), request["pid"].c_str(),
                     request["usbVersion"].c_str());
    // 2.
    if (username.empty())
        username = "mcadmin1";
    // 3.
    int sfd = -1;
    if (session_lookup(username, vm_uuid, sfd) < 0) {
        flog.ss << "trying to add usb failed, cannot find it in sessions";
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    // 4.
    queue_desktop_message(sfd, request.str());
    return 0;
}

int Svc::del_usb(int, const MAVO::Util::Map& request)
{
    // 1.
    std::string username = request["username"];
    const std::string& vm_uuid = request["vm_uuid"];
    MAVO::log.printf(PELOR_LOG_NOTE, "del usb, username=%s, usb_host_ip=%s, usb_host_port=%s, vid=%s, pid=%s, vm_uuid=%s",
                     username.c_str(), request["usb_host_ip"].c_str(), request["usb_host_port"].c_str(),
                     request["vid"].c_str(), request["pid"].c_str(), vm_uuid.c_str());
    // 2.
    if (username.empty()) {
        flog.ss << "username is empty";
        flog.log(PELOR_LOG_WARN);
        username = "mcadmin1";
    }
    // 3.
    int sfd = -1;
    if (session_lookup(username, vm_uuid, sfd) < 0) {
        flog.ss << "trying to del usb failed, cannot find it in sessions";
        flog.log(PELOR_LOG_WARN);
        send_or_drop(*this, cm_fd, device_lines("usb_redirect_status", request, vm_uuid),
                     "failed to send usb_redirect_status");
    } else {
        queue_desktop_message(sfd, device_lines("del_usb", request, vm_uuid));
    }
    // 4.
    if (request["need_response"] == "true") {
        std::ostringstream text;
        text << "mavo_cmd: pre_start_redir\n"
             << "vid: " << request["vid"] << "\n"
             << "pid: " << request["pid"] << "\n"
             << "usb_host_ip: " << request["usb_host_ip"] << "\n"
             << "usb_host_uuid: " << request["usb_host_uuid"] << "\n"
             << "vm_uuid: " << vm_uuid << "\n";
        if (send_text(cm_fd, text.str()) < 0) {
            flog.ss << "failed to send pre_start_redir message to mavo-cmd";
            flog.log(PELOR_LOG_ERR);
            cm_disconnect(true);
            return -1;
        }
    }
    // 5.
    return 0;
}

int Svc::update_usb_redirect_status(int, const MAVO::Util::Map& request)
{
    usb_dev_manager.update_usb_redirect_status(request["usb_host_uuid"], request["vid"], request["pid"],
                                               request.as_bool("redirect_status"), atoi(request["usb_host_port"].c_str()),
                                               request["vm_uuid"]);
    return 0;
}

int Svc::usb_redirect_status(int, const MAVO::Util::Map& request)
{
    if (send_text(cm_fd, request.str()) < 0) {
        flog.ss << "failed to send usb_redirect_status";
        flog.log(PELOR_LOG_ERR);
        cm_disconnect(true);
    }
    return 0;
}

namespace {

int send_redir_cmd(Svc& svc, int cm_fd, const char* command, const std::string& vm_uuid, const char* failure)
{
    if (send_text(cm_fd, std::string("mavo_cmd: ") + command + "\nvm_uuid: " + vm_uuid + "\n") < 0) {
        flog.ss << failure;
        flog.log(PELOR_LOG_ERR);
        svc.cm_disconnect(true);
        return -1;
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "sent " << command << " for " << vm_uuid;
        flog.log(PELOR_LOG_DBG);
    }
    return 0;
}

}  // namespace

int Svc::send_start_redir_cmd(int, const MAVO::Util::Map& request)
{
    return send_redir_cmd(*this, cm_fd, "do_start_redir", request["vm_uuid"], "failed to send start_redir message to mavo-cmd");
}

int Svc::send_stop_redir_cmd(int, const MAVO::Util::Map& request)
{
    return send_redir_cmd(*this, cm_fd, "do_stop_redir", request["vm_uuid"], "failed to send stop_redir message to mavo-cmd");
}

void Svc::send_usb_info(bool full)
{
    // 1.
    if (cm_fd < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "%s: has been disconnected with cm", "send_usb_info");
        return;
    }
    // 2.
    std::string report;
    usb_dev_manager.get_report_info(report, full);
    // 3.
    if (report.empty())
        return;
    // 4.
    if (MAVO::log.level_dbg()) {
        flog.ss << "USB_INFO=" << report;
        flog.log(PELOR_LOG_DBG);
    }
    if (send_text(cm_fd, "mavo_cmd: usb_info\nusb_info:" + report + "\n") < 0) {
        flog.ss << "failed to send usb_info";
        flog.log(PELOR_LOG_ERR);
        cm_disconnect(true);
    }
}
