// The runtime's side of its one node-service connection: registration, the session report,
// the pull of queued requests and their handlers.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <sstream>

#include "configuration_phases.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/map.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/vuser.h"
#include "disk_provisioning.h"
#include "qmp_io.h"
#include "runtime_core.h"
#include "timezone_tables.h"

#define FATAL(text) MAVO::log.fatal(__PRETTY_FUNCTION__, (text))

namespace Runtime {

namespace {

typedef int (*handler_t)(const MAVO::Util::Map& request);

const std::map<std::string, handler_t> handlers = {
    {"session_terminate", session_terminate}, {"add_instance_user", add_instance_user},
    {"report_client_info", report_client_info}, {"password_rewrite", password_rewrite},
    {"message_push", message_push},           {"monitor_cmd", monitor_cmd},
    {"qmp_cmd", qmp_cmd},                     {"start_migrate", start_migrate},
    {"migrate_status", migrate_status},       {"finish_migrate", finish_migrate},
};

time_t last_report_second = -1;

// The answer to a request that waits for one: its own text, then the response marker; a
// refusal says so with its code, so the asker does not take it for success.
void answer(const MAVO::Util::Map& request, int error = 0)
{
    MAVO::Svc::Request reply;
    reply << request.str();
    if (!request.str().empty() && request.str().back() != '\n')
        reply << "\n";
    reply << "mavo_response: true\n";
    if (error < 0)
        reply << "mavo_error: " << std::to_string(error) << "\n";
    if (reply.send() == -PELOR_ERR_NOT_CONNECTED)
        handle_service_disconnect();
}

}  // namespace

void register_with_service(bool* resuming)
{
    MAVO::Svc::Request request;
    request << (cfg.incoming ? "mavo_cmd: register_session_info\n" : "mavo_cmd: register_new_session\n");
    state.report.is_ha = cfg.extra_session_info.advance.server_ha ? 1 : 0;
    state.report.serialize(request);
    const int rv = request.send_recv();
    if (rv < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "Exiting - failed to register with svc: %s", pelor_err_to_str(rv));
        if (rv == -PELOR_ERR_SESS_EXISTS)
            state.set_flag(State_flag::keep_images);
        exit(-rv);
    }
    state.sid = request.as_int("sid");
    state.vncserver_port = request.as_int("vnc_port");
    MAVO::log.printf(PELOR_LOG_NOTE, "host ipaddr: %s", request["host_ipaddr"].c_str());
    MAVO::log.printf(PELOR_LOG_NOTE, "vncserver_port: %d", state.vncserver_port);
    if (resuming)
        *resuming = request.as_bool("resuming");
}

int register_again_with_service()
{
    MAVO::Svc::Request request;
    request << (cfg.incoming ? "mavo_cmd: register_session_info\n" : "mavo_cmd: register_new_session\n");
    state.report.is_ha = cfg.extra_session_info.advance.server_ha ? 1 : 0;
    state.report.serialize(request);
    // The display the running QEMU serves: a service that did not launch this desktop has no
    // other way to know it, and a new index would send viewers to another desktop's port.
    if (state.vncserver_port >= 0)
        request << "vnc_display: " << std::to_string(state.vncserver_port) << "\n";
    const int rv = request.send_recv();
    if (rv < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to register with svc again: %s", pelor_err_to_str(rv));
        return rv;
    }
    state.sid = request.as_int("sid");
    const int display = request.as_int("vnc_port");
    MAVO::log.printf(PELOR_LOG_NOTE, "registered again, sid %d, host ipaddr: %s", state.sid,
                     request["host_ipaddr"].c_str());
    if (state.vncserver_port >= 0 && display != state.vncserver_port)
        MAVO::log.printf(PELOR_LOG_WARN, "svc gave vncserver_port %d, QEMU keeps serving %d", display,
                         state.vncserver_port);
    else if (state.vncserver_port < 0)
        state.vncserver_port = display;
    // Whatever was queued for this desktop while it was away is pulled now; the next report
    // follows at once.
    state.set_flag(State_flag::messages_waiting);
    state.set_flag(State_flag::report_now);
    return 0;
}

void update_pelorprod()
{
    const time_t now = time(nullptr);
    if (now == last_report_second)
        return;  // the flags stay set: the next turn of the loop sends it
    last_report_second = now;
    MAVO::Svc::Request request;
    request << "mavo_cmd: update_session\n"
            << "sid: " << std::to_string(state.sid) << "\n";
    state.report.serialize(request);
    const int rv = request.send();
    if (rv == -PELOR_ERR_NOT_CONNECTED)
        handle_service_disconnect();
    else if (rv < 0)
        exit(-rv);
    state.clear_flag(State_flag::report_now);
    state.clear_flag(State_flag::report_due);
}

int get_one_message_from_pelorprod()
{
    MAVO::Svc::Request request;
    request << "mavo_cmd: get_message\n";
    const int rv = request.send_recv();
    if (rv == -PELOR_ERR_NOT_FOUND)
        return rv;
    if (rv < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to get messages from svc: %s", pelor_err_to_str(rv));
        if (rv == -PELOR_ERR_NOT_CONNECTED)
            handle_service_disconnect();
        return rv;
    }
    return dispatch_message(request);
}

int dispatch_message(const MAVO::Util::Map& request)
{
    const std::string& name = request["mavo_cmd"];
    if (name.empty()) {
        MAVO::log.printf(PELOR_LOG_ERR, "missing mavo_cmd in cmd");
        return 0;
    }
    const auto handler = handlers.find(name);
    if (handler == handlers.end()) {
        MAVO::log.printf(PELOR_LOG_ERR, "unknown command: %s", name.c_str());
        return 0;
    }
    if (name == "start_migrate" && cfg.incoming) {
        MAVO::log.printf(PELOR_LOG_ERR, "vm now is dst migrating");
        return 0;
    }
    return handler->second(request);
}

int session_terminate(const MAVO::Util::Map& request)
{
    const std::string& op = request["operation"];
    if (op == "shutdown") {
        MAVO::log.printf(PELOR_LOG_NOTE, "received shutdown request");
        state.set_flag(State_flag::shutdown_requested);
    } else if (op == "reboot") {
        MAVO::log.printf(PELOR_LOG_NOTE, "received reboot request");
        state.set_flag(State_flag::notify_reboot);
    } else if (op == "forcereboot") {
        MAVO::log.printf(PELOR_LOG_NOTE, "received force reboot request");
        state.monitor->send("system_reset\n");
    } else if (op == "hibernate") {
        MAVO::log.printf(PELOR_LOG_NOTE, "received hibernate request");
        state.set_flag(State_flag::notify_hibernate);
    } else if (op == "logoff") {
        const std::string& user = request["username"];
        const auto& users = state.report.rds_users.info();
        if (users.find(user) == users.end()) {
            MAVO::log.printf(PELOR_LOG_WARN, "cannot logoff %s, unknown uid", user.c_str());
            return -1;
        }
        // The RDS record carries no uid of its own; its place among the users stands in.
        int uid = 0;
        for (const auto& [name, info] : users) {
            if (name == user)
                break;
            ++uid;
        }
        state.messages_to_guest.push_back("mavo_cmd: session_terminate\nusername: " + user +
                                          "\noperation: logoff\nuid: " + std::to_string(uid) + "\n");
        MAVO::log.printf(PELOR_LOG_NOTE, "sending logoff to %s uid %d", user.c_str(), uid);
    } else if (op == "vderevert") {
        const std::string& user = request["username"];
        const std::string& desktop = request["desktop"];
        if (!is_tevo_mode()) {
            MAVO::log.printf(PELOR_LOG_ERR,
                             "Received vderevert request but VM not running in tevo! username:%s,desktop:%s",
                             user.c_str(), desktop.c_str());
            return -1;
        }
        MAVO::log.printf(PELOR_LOG_DBG, "Received vderevert request, username:%s,desktop:%s", user.c_str(),
                         desktop.c_str());
        state.set_flag(State_flag::shutdown_requested);
        state.monitor->send("quit\n");
        if (state.qemu_pid > 0) {
            MAVO::log.printf(PELOR_LOG_NOTE, "kill kvm_pid:%d", (int)state.qemu_pid);
            ::kill(state.qemu_pid, SIGKILL);
        }
        sleep(2);
        process_qemu_exit_for_rud();
        MAVO::Svc::client.disconnect(true);
        exit(0);
    } else {
        MAVO::log.printf(PELOR_LOG_ERR, "unknown session_terminate request: %s", op.c_str());
        return -1;
    }
    return 0;
}

int add_instance_user(const MAVO::Util::Map& request)
{
    if (!request.has("svc_id")) {
        MAVO::log.printf(PELOR_LOG_ERR, "svc_id is missing\n%s", request.str().c_str());
        return -1;
    }
    const std::string user = request["username"];
    if (!is_pool_instance()) {
        MAVO::log.printf(PELOR_LOG_ERR, "add_instance_user called on a non-pool-instance");
        answer(request, -PELOR_ERR_BAD_VALUE);
        return 0;
    }
    if (is_tevo_mode())
        FATAL("pool-specific code called on TEVO");
    if (cfg.session && cfg.session->slots() != 0) {
        auto& users = state.report.rds_users.info();
        if (users.find(user) == users.end()) {
            users[user].start_time = static_cast<uint64_t>(time(nullptr));
            state.set_flag(State_flag::report_now);
            MAVO::log.printf(PELOR_LOG_NOTE, "adding RDS user %s", user.c_str());
            if (state.vcpus_paused)
                kvm_cont();
        } else {
            MAVO::log.printf(PELOR_LOG_DBG, "rds_users already contains %s", user.c_str());
        }
        answer(request);
        return 0;
    }
    if (!state.flag(State_flag::pool_instance_assigned)) {
        if (user.empty()) {
            MAVO::log.printf(PELOR_LOG_ERR, "cannot add an empty user name");
            answer(request, -PELOR_ERR_BAD_VALUE);
            return 0;
        } else {
            state.user_name = user;
            state.report.username = user;
            state.set_flag(State_flag::report_now);
            state.set_flag(State_flag::pool_instance_assigned);
            state.set_flag(State_flag::user_assigned);
            MAVO::log.printf(PELOR_LOG_NOTE, "instance now assigned to %s", user.c_str());
            if (state.vcpus_paused)
                kvm_cont();
        }
    }
    answer(request);
    return 0;
}

int report_client_info(const MAVO::Util::Map& request)
{
    if (!request["timezone"].empty()) {
        state.client_timezone_pending = request["timezone"];
        state.set_flag(State_flag::client_tz_is_olson, request.as_bool("is_olson"));
    }
    if (request.as_int("width") >= 1 && request.as_int("height") > 0) {
        state.client_width = request.as_int("width");
        state.client_height = request.as_int("height");
        state.client_depth = request.as_int("depth");
    }
    if (!state.client_timezone_pending.empty())
        MAVO::log.printf(PELOR_LOG_NOTE, "client timezone: %s", state.client_timezone_pending.c_str());
    if (state.client_depth != 0)
        MAVO::log.printf(PELOR_LOG_NOTE, "client display resolution: %dx%dx%d", state.client_width,
                         state.client_height, state.client_depth);
    answer(request);
    return 0;
}

int password_rewrite(const MAVO::Util::Map&)
{
    MAVO::log.printf(PELOR_LOG_NOTE, "received passwdrewrite request");
    state.set_flag(State_flag::notify_password_rewrite);
    return 0;
}

int message_push(const MAVO::Util::Map& request)
{
    cfg.push_interval = request.as_int("intervalTime");
    if (request["shutdownFlag"] == "1") {
        cfg.set_flag(Cfg_flag2::push_shutdown);
        if (cfg.push_interval < 1)
            cfg.push_interval = cfg.update_interval;
    } else {
        cfg.clear_flag(Cfg_flag2::push_shutdown);
        cfg.push_interval = -1;
    }
    cfg.push_target_type = 0;
    cfg.push_message.clear();
    cfg.push_caption.clear();
    if (request["targetType"] == "1") {
        cfg.push_target_type = 1;
        cfg.push_message = url_decode(request["messageContent"]);
        cfg.push_caption = url_decode(request["captionStr"]);
    }
    MAVO::log.printf(PELOR_LOG_NOTE,
                     "received messagepush request, shutdownFlag:%d, intervalTime:%d, targetType:%d, "
                     "messageContent:%s, captionStr:%s",
                     cfg.flag(Cfg_flag2::push_shutdown) ? 1 : 0, cfg.push_interval, cfg.push_target_type,
                     cfg.push_message.c_str(), cfg.push_caption.c_str());
    state.set_flag(State_flag::notify_message);
    return 0;
}

int hex2char(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return -1;
}

std::string url_decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= text.size()) {
                MAVO::log.printf(PELOR_LOG_WARN, "Incomplete URL encoding, string will be truncated ! %s",
                                 out.c_str());
                return out;
            }
            const int hi = hex2char(text[i + 1]), lo = hex2char(text[i + 2]);
            if (!isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                out.append(text, i, 3);  // not an escape: kept as it is
            } else {
                out += static_cast<char>((16 * hi + lo) & 0xff);
            }
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

int hot_add_disk_cmd(const _DiskCfg& disk)
{
    if (m_arch_type == 2) {
        MAVO::log.printf(PELOR_LOG_WARN, "Bad arch type: %d", m_arch_type);
        return 0;
    }
    const bool encrypted = MAVO::Disk_image::query_img_encrypt(disk.diskpath);
    std::string line = "drive_add 0 if=none,id=multidisk-" + disk.id + ",file=" + disk.diskpath +
                       ",cache=" + disk.cachemode + ",aio=threads";
    if (disk.readbps)
        line += ",throttling.bps-read=" + std::to_string(disk.readbps);
    if (disk.writebps)
        line += ",throttling.bps-write=" + std::to_string(disk.writebps);
    if (disk.readiops)
        line += ",throttling.iops-read=" + std::to_string(disk.readiops);
    if (disk.writeiops)
        line += ",throttling.iops-write=" + std::to_string(disk.writeiops);
    line += encrypted ? ",encrypt.format=luks,encrypt.key-secret=sec0\n" : "\n";
    state.monitor->send(line);
    const std::string serial = cfg.disk_serial + "-" + disk.id;
    if (disk.bus == "virtio" && m_arch_type == 0)
        state.monitor->send("device_add virtio-blk-pci,scsi=off,bus=pci.3,addr=" + std::to_string(disk.virtio_busid) +
                            ",drive=multidisk-" + disk.id + ",serial=" + serial + "\n");
    else if (disk.bus == "virtio")
        state.monitor->send("device_add virtio-blk-pci,scsi=off,bus=pci." + std::to_string(disk.virtio_busid) +
                            ",addr=0x0,drive=multidisk-" + disk.id + ",serial=" + serial + "\n");
    else if (disk.bus == "scsi")
        state.monitor->send("device_add scsi-hd,bus=scsi0.0,scsi-id=0,drive=multidisk-" + disk.id +
                            ",id=device-multidisk-" + disk.id + ",serial=" + serial + "\n");
    else
        MAVO::log.printf(PELOR_LOG_WARN, "Bad bus type: %s", disk.bus.c_str());
    return 0;
}

// A second runtime started for this desktop on a client device attaches its own display
// client with a fresh ticket; QEMU's SPICE server is ours, so it asks us, through the node
// service, to give QEMU that ticket. The request names no secret: the ticket is read from the
// desktop's own ticket file. The asker waits for the answer before it starts the client.
static int give_spice_ticket_to_qemu(const MAVO::Util::Map& request)
{
    int rc = 0;
    std::string ticket;
    time_t created = 0;
    if (!is_tevo_mode()) {
        MAVO::log.printf(PELOR_LOG_ERR, "refusing a new SPICE ticket: no local display client off a client device");
        rc = -PELOR_ERR_BAD_VALUE;
    } else if (!cfg.session || cfg.session->get_ticket(ticket, &created) != 0 || ticket.empty()) {
        MAVO::log.printf(PELOR_LOG_ERR, "no ticket to give to the SPICE server");
        rc = -PELOR_ERR_NOT_FOUND;
    } else if (ticket.find_first_of(" \t\r\n") != std::string::npos) {
        // It ends up inside a monitor line: a blank or a line break would add to the command.
        MAVO::log.printf(PELOR_LOG_ERR, "refusing a malformed ticket for the SPICE server");
        rc = -PELOR_ERR_BAD_VALUE;
    } else if (state.monitor->send("set_password spice " + ticket + "\n") <= 0) {
        rc = -PELOR_ERR_SYSTEM;
    } else {
        // Answered once QEMU read the line and printed its prompt: the asker's client may connect then.
        state.monitor->wait_for_output();
        state.spice_password = ticket;  // a restart of QEMU keeps what the attached client holds
    }
    if (request.has("svc_id"))
        answer(request, rc);
    return rc;
}

int monitor_cmd(const MAVO::Util::Map& request)
{
    std::string word = request["cmdstr"];
    word = word.substr(0, word.find(' '));
    std::vector<std::string> fields;
    MAVO::Util::split(fields, word, '#');
    std::string command;
    for (const auto& f : fields)
        command += (command.empty() ? "" : " ") + f;
    MAVO::log.printf(PELOR_LOG_NOTE, "received monitor cmd request,cmd: %s", Monitor::masked(command).c_str());
    if (fields.empty())
        return 0;
    const std::string& what = fields[0];
    if (what == "set_password" && fields.size() == 2 && fields[1] == "spice")
        return give_spice_ticket_to_qemu(request);
    if (what == "hotaddnic") {
        if (fields.size() < 7)
            return -1;
        _NetCardCfg nic;
        nic.id = fields[1];
        nic.tapname = fields[2];
        nic.mac = fields[3];
        nic.type = fields[4];
        nic.bridgename = fields[5];
        nic.security_groups = fields[6];
        if (fields.size() >= 12) {
            nic.vlan = fields[7];
            nic.rate = fields[8];
            nic.burst = fields[9];
            nic.down_rate = fields[10];
            nic.down_burst = fields[11];
        }
        return hot_add_nic_cmd(nic);
    }
    if (what == "hotdelnic")
        return fields.size() == 2 ? hot_del_nic_cmd(fields[1]) : -1;
    if (what == "hotAddDisk") {
        MAVO::log.printf(PELOR_LOG_INFO, "hotAddDisk commond");
        if (fields.size() < 5) {
            MAVO::log.printf(PELOR_LOG_WARN, "Bad cmd: %s, len: %zu", command.c_str(), fields.size());
            return -1;
        }
        _DiskCfg disk;
        disk.id = fields[1];
        disk.size = atoi(fields[2].c_str());
        disk.bus = fields[3];
        disk.cachemode = fields[4];
        if (fields.size() >= 9) {
            // MB/s on the wire, bytes per second in the record.
            disk.readbps = strtoull(fields[5].c_str(), nullptr, 10) * 1048576ULL;
            disk.writebps = strtoull(fields[6].c_str(), nullptr, 10) * 1048576ULL;
            disk.readiops = static_cast<uint32_t>(strtoul(fields[7].c_str(), nullptr, 10));
            disk.writeiops = static_cast<uint32_t>(strtoul(fields[8].c_str(), nullptr, 10));
        }
        disk.virtio_busid = disk.bus == "virtio" ? cfg.next_disk_index++ : 31;
        disk.diskpath = cfg.dir.str() + "/disk-" + disk.id + ".img";
        MAVO::log.printf(PELOR_LOG_INFO,
                         "--------id: %s, diskpath: %s, bus: %s, cachemode: %s, read bps: %llu, write bps: %llu, "
                         "read iops: %u, write iops: %u, virtio_busid: %d, size: %d",
                         disk.id.c_str(), disk.diskpath.c_str(), disk.bus.c_str(), disk.cachemode.c_str(),
                         (unsigned long long)disk.readbps, (unsigned long long)disk.writebps, disk.readiops,
                         disk.writeiops, disk.virtio_busid, disk.size);
        if (provision_hot_disk_image_one(disk) != 0)
            return -1;
        hot_add_disk_cmd(disk);
        cfg.hot_disks.push_back(disk);
        return 0;
    }
    if (what == "savevm") {
        MAVO::log.printf(PELOR_LOG_INFO, "savevm commond");
        crash_watchdog_disarm();
        state.set_flag(State_flag::watchdog_rearm);
    } else if (what == "cpu-add") {
        state.report.vcpus += 1;
    } else if (what == "balloon" && fields.size() > 1) {
        state.report.memsize = atoi(fields[1].c_str()) * 1024;
        state.set_flag(State_flag::report_now);
    }
    state.monitor->send(command + "\n");
    return 0;
}

int qmp_cmd(const MAVO::Util::Map& request)
{
    const std::string& command = request["cmdstr"];
    MAVO::log.printf(PELOR_LOG_INFO, "recv qmpcmdstr: %s", command.c_str());
    if (command.find("drive-backup") != std::string::npos) {
        state.qmp_io->close_qmp();
        if (state.qmp_io->connect_qmp() < 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "consult qmp failed");
            return -1;
        }
    }
    if (state.qmp_io->is_valid_fd())
        state.qmp_io->send_qmpcmd(command, request["username"], request["desktop"]);
    return 0;
}

void do_timezone_updates()
{
    if (state.client_timezone_pending.empty() || cfg.flag(Cfg_flag::timezone_updates_disabled) || is_gold() ||
        state.client_timezone_pending == state.client_timezone)
        return;
    state.client_timezone = state.client_timezone_pending;
    state.client_timezone_pending.clear();
    // A Linux guest takes an Olson name, any other a Windows one; a name without translation is
    // not passed on.
    const bool olson = state.flag(State_flag::client_tz_is_olson);
    std::string zone = state.client_timezone;
    if (guest_is_linux() && !olson) {
        if (windows_to_olson(state.client_timezone, zone) != 0)
            return;
    } else if (!guest_is_linux() && olson) {
        if (olson_to_windows(state.client_timezone, zone) != 0)
            return;
    }
    state.guest_timezone = zone;
    MAVO::log.printf(PELOR_LOG_NOTE, "timezone: client has '%s', guest will get '%s'", state.client_timezone.c_str(),
                     state.guest_timezone.c_str());
    state.set_flag(State_flag::notify_timezone);
}

}  // namespace Runtime
