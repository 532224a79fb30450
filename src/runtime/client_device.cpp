// What a client device adds to the runtime: the broker record naming the device, the local
// display client on the device's X display (optionally behind the USB-redirection server), the
// attachment to a desktop that still runs, and the hand-off file that sends the device's user
// interface back to its desktop list.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "configuration_phases.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/net.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/video.h"
#include "mavo/vuser.h"
#include "runtime_core.h"

namespace Runtime {

namespace {

const char* const vize = "Vize";
const char* const handoff_path = "/tmp/rud-runtime2ondrel.tmp";

std::string account_name() { return cfg.user ? cfg.user->name() : "<unknown>"; }

}  // namespace

void rud_set_broker()
{
    MAVO::log.printf(PELOR_LOG_NOTE, "Ethernet device: %s", vize);
    char addr[64] = "", netmask[64] = "", broadcast[64] = "";
    if (pelor_eth_get_params(vize, addr, netmask, broadcast) < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "Failed to get network params for %s", vize);
        addr[0] = '\0';
    } else {
        MAVO::log.printf(PELOR_LOG_INFO, "IPv4 address:    %s", addr);
        MAVO::log.printf(PELOR_LOG_INFO, "IPv4 netmask:    %s", netmask);
        MAVO::log.printf(PELOR_LOG_INFO, "IPv4 broadcast:  %s", broadcast);
    }
    unsigned char mac[6];
    char mac_text[32] = "";
    if (pelor_eth_get_hwaddr(vize, mac) < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "Failed to get network hwaddr for %s", vize);
    } else {
        snprintf(mac_text, sizeof mac_text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                 mac[5]);
        MAVO::log.printf(PELOR_LOG_INFO, "client_mac:    %s", mac_text);
    }
    MAVO::Svc::Request request;
    request << "mavo_cmd: set_broker\n"
            << "sid: " << std::to_string(state.sid) << "\n"
            << "username: " << account_name() << "\n"
            << "client_ipv4: " << addr << "\n"
            << "client_mac: " << mac_text << "\n";
    state.report.serialize(request);
    if (request.send() < 0)
        MAVO::log.printf(PELOR_LOG_WARN, "Failed to put event set_broker");
    MAVO::log.printf(PELOR_LOG_INFO, "set broker, sid=%d, client ipaddr=%s", state.sid, addr);
}

bool load_valgrind_arg(std::string& options, std::string& log_file)
{
    const char* home = getenv("HOME");
    if (access("/usr/bin/valgrind", X_OK) != 0 || !home)
        return false;
    log_file = std::string(home) + "/valgrind-usb-server-" + account_name() + "-" + cfg.desktop_base_name.str() + ".txt";
    const std::string path = std::string(home) + "/settings.valgrind";
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char buf[256];
    const bool read = fgets(buf, sizeof buf, f) && strchr(buf, '\n');
    fclose(f);
    if (!read) {
        MAVO::log.printf(PELOR_LOG_WARN, "Failed to read valgrind options from %s", path.c_str());
        return false;
    }
    std::string line(buf, strcspn(buf, "\n"));
    options = line.substr(0, line.find(' '));
    return true;
}

std::vector<std::string> spicec_args(const MAVO::Session_records::Monitor_state& report, const std::string& password,
                                     bool usb)
{
    std::vector<std::string> a;
    if (usb) {
        std::string options, log_file;
        if (load_valgrind_arg(options, log_file)) {
            a = {"/usr/bin/valgrind", "--log-file=" + log_file, options, cfg.usb_server.str()};
        } else {
            a = {cfg.usb_server.str()};
        }
        for (const std::string& s : {std::string("-l"), std::string("-h"), std::string("localhost"),
                                     std::string("-u"), account_name(), std::string("-c"),
                                     cfg.desktop_base_name.str(), std::string("-p"),
                                     std::to_string(report.usb_port), std::string("-f"), cfg.usb_filter_path.str()})
            a.push_back(s);
        if (cfg.usb_filter_overrides) {
            a.push_back("-e");
            a.push_back(cfg.usb_filter_overrides.str());
        }
    }
    a.push_back(cfg.spicec.str());
    a.insert(a.end(), {"-h", "localhost", "-p", std::to_string(report.spice_port)});
    const char* suffix = is_tevo_mode()                                   ? " [TEVO]"
                         : is_installing()                                ? " [Install]"
                         : (report.flags & DESKTOP_PROVISIONED)           ? " [Provisioned]"
                         : cfg.flag(Cfg_flag::user_requested_snapshot) ? " [Snapshot]"
                                                                          : "";
    a.insert(a.end(), {"-t", std::string("ZOLT-server V1.0") + suffix + " - " + cfg.title.str(), "-w", password});
    if (cfg.flag(Cfg_flag::full_screen))
        a.push_back(has_vdagent_flag() ? "--full-screen=auto-conf" : "-f");
    else if (has_vdagent_flag())
        a.push_back("--windowed-auto");
    return a;
}

void launch_spicec(const MAVO::Session_records::Monitor_state& report, const std::string& password)
{
    if (cfg.flag(Cfg_flag::fake_guest) || cfg.flag(Cfg_flag2::intel_gvt_d) || cfg.flag(Cfg_flag2::graphics_passthrough))
        return;
    const bool usb = report.usb_port > 0 && cfg.usb_filter_path && access(cfg.usb_filter_path.c_str(), R_OK) == 0;
    const std::vector<std::string> argv = spicec_args(report, password, usb);

    Display* display = XOpenDisplay(nullptr);
    if (!display)
        MAVO::log.fatal("void launch_spicec(const Monitor_state&, const std::string&)",
                        "Access to X11 server was denied");
    int width = DisplayWidth(display, DefaultScreen(display));
    int height = DisplayHeight(display, DefaultScreen(display));
    XCloseDisplay(display);
    const bool agent = has_vdagent_flag();
    if (agent) {
        MAVO::log.printf(PELOR_LOG_INFO, cfg.flag(Cfg_flag::full_screen) ? "requesting full screen auto-configuration"
                                                                        : "requesting windowed auto-configuration");
        width = height = 0;
    } else if (!cfg.flag(Cfg_flag::full_screen)) {
        height -= 80;
    }
    if (width > 0 && height > 0) {
        int w = 0, h = 0, d = 0;
        pelor_vidmode_guest(1, width, height, 32, &w, &h, &d);
        MAVO::log.printf(PELOR_LOG_INFO, "setting guest resolution: %dx%d@%d", w, h, d);
        state.client_width = w;
        state.client_height = h;
        state.client_depth = d;
    }
    std::string zone;
    if (MAVO::Sys::timezone(zone) == 0 && !zone.empty()) {
        MAVO::log.printf(PELOR_LOG_INFO, "setting timezone: %s", zone.c_str());
        state.client_timezone_pending = zone;
        state.set_flag(State_flag::client_tz_is_olson);
    }
    if (is_tevo_mode())
        setsid();
    Launcher launcher(argv[0]);
    for (size_t i = 1; i < argv.size(); ++i)
        launcher.push(argv[i]);
    const int map[3] = {0, 1, 2};
    if (launcher.launch(map, 3) < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "Failed to execute %s", argv[0].c_str());
        exit(PELOR_ERR_EXEC);
    }
}

// The desktop's QEMU belongs to the runtime that started it; only that runtime holds its
// monitor. The node service routes the request to it and hands back its answer, so the
// display client below is started only after QEMU took the ticket.
static int give_ticket_to_running_qemu()
{
    MAVO::Svc::Request request;
    request << "mavo_route: desktop\n"
            << "rsvp: true\n"
            << "mavo_cmd: monitor_cmd\n"
            << "username: " << state.report.username << "\n"
            << "desktop: " << state.report.desktop << "\n"
            << "cmdstr: set_password#spice\n";
    const int rv = request.send_recv();
    if (rv < 0)
        return rv;
    return request.has("mavo_error") ? request.as_int("mavo_error") : 0;
}

int connect_to_running_session()
{
    static const char* signature = "int connect_to_running_session()";
    MAVO::Svc::Request request;
    request << "mavo_cmd: query_sessions\n"
            << "sid: " << std::to_string(state.sid) << "\n"
            << "username: " << state.report.username << "\n"
            << "desktop: " << state.report.desktop << "\n";
    const int rv = request.send_recv();
    if (rv < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "Query sessions failed: %s", pelor_err_to_str(rv));
        exit(-rv);
    }
    if (request.inner().empty())
        MAVO::log.fatal(signature, "unexpected empty session list");
    const MAVO::Session_records::State session(request.inner().front());
    const MAVO::Session_records::Monitor_state& run = session.run();
    if (run.spice_port == 0)
        MAVO::log.fatal(signature, "Cannot launch spicec, spice port not set");
    std::string ticket;
    if (!cfg.session || cfg.session->set_ticket(ticket) < 0)
        MAVO::log.fatal(signature, "Failed to set ticket");
    if (const int rc = give_ticket_to_running_qemu(); rc < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "The running desktop did not take the new ticket: %s", pelor_err_to_str(rc));
        MAVO::log.fatal(signature, "Failed to set ticket");
    }
    sleep(3);
    launch_spicec(run, ticket);
    return 0;
}

void set_stand_on_vmlist_for_rud(bool stand)
{
    ConfigurationFile file(handoff_path);
    // Only a regular file is read: a planted link is never followed.
    struct stat st;
    if (::lstat(handoff_path, &st) == 0 && S_ISREG(st.st_mode))
        file.read();
    const char* value = stand ? "1" : "0";
    if (file.hasValue("RUD_STAND_ON_VM_LIST")) {
        MAVO::log.printf(PELOR_LOG_NOTE, "set RUD_STAND_ON_VM_LIST to %s", value);
        file.setValue("RUD_STAND_ON_VM_LIST", value);
    } else {
        MAVO::log.printf(PELOR_LOG_NOTE, "add RUD_STAND_ON_VM_LIST to %s", value);
        file.setConfigItem("RUD_STAND_ON_VM_LIST", value);
    }
    if (!write_handoff_file(file))
        MAVO::log.printf(PELOR_LOG_WARN, "ConfigurationFile %s write fail !", handoff_path);
}

bool write_handoff_file(const ConfigurationFile& file)
{
    // /tmp is shared with every account: a scratch file of our own, made without following
    // links, readable by the user interface, then renamed over the name.
    std::string scratch = file.path + ".XXXXXX";
    const int fd = ::mkostemp(scratch.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    std::string text = "# DO NOT EDIT THIS FILE\n";
    for (const auto& e : file.items)
        text += e.key + "=" + e.value + "\n";
    bool ok = ::fchmod(fd, 0666) == 0;
    size_t at = 0;
    while (ok && at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        at += n > 0 ? n : 0;
    }
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(scratch.c_str(), file.path.c_str()) == 0)
        return true;
    ::unlink(scratch.c_str());
    return false;
}

}  // namespace Runtime
