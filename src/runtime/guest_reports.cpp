// The guest's status, performance and log reports turned into the session report: a change that
// the node service must hear at once sets report_now, one that can wait for the next periodic
// report sets report_due.
#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "configuration_phases.h"
#include "guest_io.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/safe_open.h"
#include "mavo/session_list.h"
#include "runtime_core.h"

namespace Runtime {

namespace {

bool parse_json(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Nesting past the reader's depth limit throws rather than failing.
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const Json::Exception&) {
        return false;
    }
}

template <typename T>
void take(const Json::Value& object, const char* key, T& into)
{
    const Json::Value& v = object[key];
    if constexpr (std::is_same_v<T, std::string>) {
        if (v.isString())
            into = v.asString();
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        if (v.isUInt64())
            into = v.asUInt64();
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        if (v.isUInt())
            into = v.asUInt();
    } else {
        if (v.isInt())
            into = v.asInt();
    }
}

template <typename T>
void take(const Json::Value& object, const char* group, const char* key, T& into)
{
    if (object[group].isObject())
        take(object[group], key, into);
}

void set_now() { state.set_flag(State_flag::report_now); }

const std::string* text_of(const MAVO::Util::Map& report, const char* key)
{
    if (!report.has(key) || report[key].empty())
        return nullptr;
    return &report[key];
}

void queue_domain_join(const std::string& script)
{
    std::string message = "mavo_cmd: domain_join\n";
    message += "domain: " + cfg.ad_domain.str() + "\n";
    message += "admin: " + cfg.ad_admin_username.str() + "\n";
    message += "password: " + cfg.ad_admin_password.str() + "\n";
    message += "timeout: " + std::to_string(cfg.linux_script_timeout) + "\n";
    message += "__DATA__\n" + script;
    state.messages_to_guest.push_back(message);
    MAVO::log.printf(PELOR_LOG_NOTE, "queuing domain join script");
}

void status_ipaddr(const std::string& address)
{
    MAVO::log.printf(PELOR_LOG_NOTE, "guest reported ipaddr: %s", address.c_str());
    // The address reaches the node service, a file the display broker reads and the event log:
    // anything but a dotted IPv4 address stays out of all three.
    if (!is_dotted_ipv4(address)) {
        MAVO::log.printf(PELOR_LOG_WARN, "guest address is not a dotted IPv4 address, ignored");
        return;
    }
    std::string& stored = state.report.ipv4addr;
    if (!stored.empty() && stored != address) {
        MAVO::log.printf(PELOR_LOG_WARN, "session ip is changed");
        report_session_ip_change(stored + "/" + address);
    }
    stored = address;
    set_now();
    if (cfg.flag(Cfg_flag::client_direct_connection) && cfg.nic2_type.str() == "bridged" && cfg.session) {
        cfg.session->write_guest_ip_file(address);
        MAVO::log.printf(PELOR_LOG_NOTE, "write guest ip: %s to file %s", address.c_str(),
                         cfg.session->get_guest_ip_path().c_str());
    }
    if (!is_not_gold() || !guest_is_linux())
        return;
    std::string& script = cfg.linux_domain_join_script;
    if (script.empty() && cfg.linux_ad_agent.str() == "Centrify") {
        script = "/usr/sbin/adjoin -w " + shell_quote(cfg.ad_domain.str()) + " -u " +
                 shell_quote(cfg.ad_admin_username.str()) + " -p ";
        const std::string shown = script + "<hidden>";
        script += shell_quote(cfg.ad_admin_password.str());
        MAVO::log.printf(PELOR_LOG_DBG, "Script:%s", shown.c_str());
    }
    if (!script.empty() && !state.flag(State_flag::domain_join_acked))
        queue_domain_join(script);
}

void status_nic_info(const std::string& text)
{
    MAVO::log.printf(PELOR_LOG_NOTE, "guest reported nic info:%s", text.c_str());
    Json::Value in;
    Json::Value out(Json::arrayValue);
    if (parse_json(text, in) && in.isArray()) {
        for (const Json::Value& nic : in) {
            if (!nic.isObject())
                continue;
            std::string name, ip, mac, mask, gw;
            take(nic, "nic_name", name);
            take(nic, "ipaddr", ip);
            take(nic, "mac", mac);
            take(nic, "netmask", mask);
            take(nic, "gateway", gw);
            std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::tolower(c); });
            MAVO::log.printf(PELOR_LOG_INFO, "nicname: %s ipaddr: %s mac: %s netmask: %s", name.c_str(), ip.c_str(),
                             mac.c_str(), mask.c_str());
            std::string model;
            auto by_mac = [&](const _NetCardCfg& n) { return n.mac == mac; };
            const auto d = std::find_if(cfg.desktop_nics.begin(), cfg.desktop_nics.end(), by_mac);
            if (d != cfg.desktop_nics.end()) {
                model = d->type == "auto" ? cfg.nic1_default_model.str() : d->type;
            } else {
                const auto e = std::find_if(cfg.extra_nics.begin(), cfg.extra_nics.end(), by_mac);
                if (e != cfg.extra_nics.end())
                    model = e->type;
            }
            Json::Value row(Json::objectValue);
            row["nic_name"] = name;
            row["ipaddr"] = ip;
            row["mac"] = mac;
            row["netmask"] = mask;
            row["type"] = model;
            row["gateway"] = gw;
            out.append(row);
        }
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    state.report.nic_info = Json::writeString(writer, out);
    MAVO::log.printf(PELOR_LOG_INFO, "reprot_str: %s", state.report.nic_info.c_str());
    state.set_flag(State_flag::report_due);
}

void status_guest_state(const std::string& text)
{
    const int code = atoi(text.c_str());
    MAVO::log.printf(PELOR_LOG_NOTE, "guest reported state: %s ,state_i:%d", MAVO::mavo_state_to_str(code), code);
    switch (code) {
    case 320:
        state.set_flag(State_flag::ad_join_reported);
        break;
    case 312:
        MAVO::log.printf(PELOR_LOG_NOTE, "report_session_mssage, Session Hibernated.");
        report_session_mssage("Session Hibernated", "info", "");
        break;
    case 301:
        MAVO::log.printf(PELOR_LOG_INFO, "CG: (s) [watchdog]guest service report stopped!");
        crash_watchdog_disarm();
        break;
    case 310:
        if (!cfg.flag(Cfg_flag::needs_ad_join))
            break;
        if (!state.flag(State_flag::ad_joined)) {
            state.set_flag(State_flag::restart_on_exit);
            if (is_pool_instance())
                set_termination_timer();
        } else {
            MAVO::log.printf(PELOR_LOG_INFO, "will not restart on qemu exit, already joined to AD");
        }
        break;
    default:
        break;
    }
    // The text a migration source handed over stands in until the guest reports to this runtime.
    if (state.guest_states_carried) {
        state.report.guest_states.clear();
        state.guest_states_carried = false;
    }
    state.report.guest_states += std::to_string(code) + ", ";
    set_now();
}

void ubuntu_1204_machine_type()
{
    MAVO::log.printf(PELOR_LOG_NOTE, "distribution version is 12.04");
    ConfigurationFile settings(cfg.settings_local.str());
    if (!settings.read())
        return;
    MAVO::log.printf(PELOR_LOG_NOTE, "Changing PELOR_MACH_TYPE to 4");
    settings.setValue("PELOR_MACH_TYPE", "\"4\"");
    settings.write();
}

// A numeric performance figure: stored and due for the next report only when it changed.
void figure(const MAVO::Util::Map& report, const char* key, int& field, const char* text, const char* unit = "")
{
    if (!text_of(report, key))
        return;
    const int value = report.as_int(key);
    if (value == field)
        return;
    field = value;
    state.set_flag(State_flag::report_due);
    MAVO::log.printf(PELOR_LOG_VERBOSE, "%s%d%s", text, value, unit);
}

}  // namespace

bool is_dotted_ipv4(const std::string& text)
{
    int parts = 0;
    size_t at = 0;
    while (parts < 4) {
        size_t digits = 0;
        int value = 0;
        while (at < text.size() && isdigit(static_cast<unsigned char>(text[at])) && digits < 3) {
            value = value * 10 + (text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || value > 255)
            return false;
        ++parts;
        if (parts < 4) {
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
    }
    return at == text.size();
}

std::string shell_quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

int Guest_io::status(const MAVO::Util::Map& report)
{
    empty_text_answer();
    if (const std::string* v = text_of(report, "ipaddr"))
        status_ipaddr(*v);
    if (const std::string* v = text_of(report, "nic_info"))
        status_nic_info(*v);
    auto store = [&](const char* key, std::string& field, pelor_log_level_t level, const char* text) {
        if (const std::string* v = text_of(report, key)) {
            MAVO::log.printf(level, "%s%s", text, v->c_str());
            field = *v;
            set_now();
        }
    };
    store("computer_name", state.report.computer_name, PELOR_LOG_NOTE, "guest reported computer name: ");
    store("usb_state", state.report.usb_state, PELOR_LOG_NOTE, "guest reported usb state: ");
    if (const std::string* v = text_of(report, "termination_message")) {
        MAVO::log.printf(PELOR_LOG_NOTE, "guest reported message: '%s'", v->c_str());
        state.report.message = *v;
        set_now();
    }
    // The report has no field of its own for the QZD server's state; it travels as the VNC one.
    store("x11qzd_state", state.report.x11vnc_state, PELOR_LOG_DBG, "guest report qzd state:");
    store("3d_licence_status", state.report.spice_streaming_agent_state, PELOR_LOG_DBG,
          "guest report vgpu license state:");
    if (const std::string* v = text_of(report, "guest_state"))
        status_guest_state(*v);
    if (const std::string* v = text_of(report, "distribution_name")) {
        MAVO::log.printf(PELOR_LOG_NOTE, "guest reported distribution name: %s", v->c_str());
        save_distro(*v);
        set_now();
    }
    if (const std::string* v = text_of(report, "distribution_version")) {
        MAVO::log.printf(PELOR_LOG_NOTE, "guest reported distribution version: %s", v->c_str());
        set_now();
    }
    if (const std::string* v = text_of(report, "distribution_major_version")) {
        MAVO::log.printf(PELOR_LOG_NOTE, "guest reported distribution major version: %s", v->c_str());
        set_now();
    }
    if (guest_is_linux() && report["distribution_name"] == "ubuntu") {
        MAVO::log.printf(PELOR_LOG_NOTE, "distribution name is ubuntu");
        if (report["distribution_version"] == "12.04")
            ubuntu_1204_machine_type();
    }
    const int result = -report.as_int("mavo_status");
    if (result < 0) {
        state.guest_exit_code = result;
        state.report.message = pelor_err_to_str(result);
        set_now();
        MAVO::log.printf(PELOR_LOG_WARN, "guest reported error: %s", state.report.message.c_str());
        if (is_pool_instance())
            set_termination_timer();
    }
    return result;
}

int Guest_io::performance(const MAVO::Util::Map& report)
{
    auto& r = state.report;
    figure(report, "cpu_use", r.sess_cpu_use, "guest reported CPU use ", "%");
    figure(report, "mem_use", r.sess_mem_use, "guest reported RAM use ");
    if (const std::string* v = text_of(report, "gpu_states")) {
        MAVO::Session_records::Gpu_states list;
        if (JsonToGpuStates(*v, list) == 0) {
            r.gpu_states = list;
            MAVO::log.printf(PELOR_LOG_VERBOSE, "guest reported gpu states %s", v->c_str());
            state.set_flag(State_flag::report_due);
        }
    }
    figure(report, "swappiness", r.sess_swappiness, "guest reported swappiness ");
    figure(report, "sysdisk_use", r.sess_sysdisk_use, "guest reported system disk use ");
    figure(report, "userdisk_use", r.sess_userdisk_use, "guest reported user disk use ");
    figure(report, "diskwrite_speed", r.sess_diskwrite_speed, "guest reported disk write speed ");
    figure(report, "diskread_speed", r.sess_diskread_speed, "guest reported disk read speed ");
    figure(report, "diskwr_times", r.sess_diskwr_times, "guest reported disk read and write times ");
    if (const std::string* v = text_of(report, "disk_status")) {
        r.disk_status = *v;
        state.set_flag(State_flag::report_due);
    }
    empty_text_answer();
    return 0;
}

int Guest_io::log(const MAVO::Util::Map& record)
{
    const std::string message = record["message"];
    const int level = record.as_int("log_level");
    const std::string prefix = record["prefix"];
    empty_text_answer();
    const int bounded = std::clamp(level, 0, static_cast<int>(PELOR_LOG_VERBOSE));
    MAVO::log.printf(static_cast<pelor_log_level_t>(bounded), "%s: %s", prefix.c_str(), message.c_str());
    return 0;
}

int JsonToGpuStates(const std::string& json, MAVO::Session_records::Gpu_states& out)
{
    Json::Value root;
    // An unreadable report is a failure: the caller keeps the list it has.
    if (!parse_json(json, root) || !root.isObject())
        return -1;
    take(root, "driver_version", out.driver_version);
    take(root, "cuda_version", out.cuda_version);
    if (!root["gpus"].isArray())
        return 0;
    for (const Json::Value& g : root["gpus"]) {
        if (!g.isObject())
            continue;
        MAVO::Session_records::Gpu_state gpu;
        take(g, "devno", gpu.devno);
        take(g, "name", gpu.name);
        take(g, "busid", gpu.busid);
        take(g, "performance_state", gpu.performance_state);
        take(g, "grid_licensed_product", "license_status", gpu.license_status);
        take(g, "fb_mem_usage", "total", gpu.fb_mem_total);
        take(g, "fb_mem_usage", "used", gpu.fb_mem_used);
        take(g, "fb_mem_usage", "free", gpu.fb_mem_free);
        take(g, "bar1_mem_usage", "total", gpu.bar1_total);
        take(g, "bar1_mem_usage", "used", gpu.bar1_used);
        take(g, "bar1_mem_usage", "free", gpu.bar1_free);
        take(g, "utilization", "gpu_util", gpu.gpu_util);
        take(g, "utilization", "memory_util", gpu.memory_util);
        take(g, "utilization", "encoder_util", gpu.encoder_util);
        take(g, "utilization", "decoder_util", gpu.decoder_util);
        take(g, "encoder_stats", "session_count", gpu.encoder_session_count);
        take(g, "encoder_stats", "average_fps", gpu.encoder_average_fps);
        take(g, "encoder_stats", "average_latency", gpu.encoder_average_latency);
        take(g, "fbc_stats", "session_count", gpu.fbc_session_count);
        take(g, "fbc_stats", "average_fps", gpu.fbc_average_fps);
        take(g, "fbc_stats", "average_latency", gpu.fbc_average_latency);
        if (g["processes"].isArray()) {
            for (const Json::Value& p : g["processes"]) {
                if (!p.isObject())
                    continue;
                MAVO::Session_records::Process_info process;
                take(p, "pid", process.pid);
                take(p, "type", process.type);
                take(p, "pname", process.pname);
                take(p, "mem_use", process.mem_use);
                gpu.processes.push_back(process);
            }
        }
        if (gpu.busid.empty())
            continue;
        out.info()[gpu.busid] = gpu;
    }
    return 0;
}

int save_distro(std::string name)
{
    if (!is_gold())
        return 0;
    const std::string path = cfg.dir.str() + "/mavo.gold";
    // One line per key in the gold's metadata: a line break would smuggle in keys of its own.
    if (name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        MAVO::log.printf(PELOR_LOG_WARN, "distribution name holds a line break or NUL, not written to %s",
                         path.c_str());
        return 0;
    }
    // The gold's directory is the service account's: the metadata is appended to without
    // following a link planted at its name.
    const int fd = MAVO::open_no_follow(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "opening %s failed: %s", path.c_str(), strerror(errno));
        return -85;
    }
    MAVO::Env::File gold(path);
    const char* distro = gold.exists() ? gold.get("distro") : nullptr;
    const std::string line = "distro=" + name + "\n";
    const bool written = (distro && *distro) || MAVO::Sys::write_all(fd, line.data(), line.size());
    ::close(fd);
    if (!written)
        MAVO::log.printf(PELOR_LOG_ERR, "writing %s failed: %s", path.c_str(), strerror(errno));
    return 0;
}

void set_termination_timer()
{
    state.shutdown_deadline = time(nullptr) + cfg.guest_term_timeout * 60;
    MAVO::log.printf(PELOR_LOG_NOTE, "qemu should exit before %s",
                     MAVO::Sys::time_to_str_short(state.shutdown_deadline).c_str());
}

}  // namespace Runtime
