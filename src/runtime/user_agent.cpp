// The user agent in the guest's desktop session: its 36-byte records on the classic connection
// (or texts routed through the guest-service agent), the locale and the session login and
// logout events it brings, display resolution changes and their acknowledges, the shared
// documents and cloud-disk queries, guest log lines and pings.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "configuration.h"
#include "file_trans_host.h"
#include "guest_io.h"
#include "h5_whitelist.h"
#include "mavo/alert.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/events.h"
#include "mavo/file.h"
#include "mavo/mc.h"
#include "mavo/org.h"
#include "mavo/unix.h"
#include "mavo/video.h"
#include "mavo/vuser.h"
#include "runtime_core.h"
#include "tevo_connection.h"

namespace Runtime {

namespace {

constexpr int record_timeout_ms = 300;
constexpr int guest_watchdog_rearm = 30;

enum Record_type : uint8_t {
    rec_resolution = 1,
    rec_alert = 5,
    rec_display_ack = 3,
    rec_exit = 4,
    rec_shutdown = 7,
    rec_docs_type_query = 8,
    rec_docs_answer = 9,
    rec_locale = 16,
    rec_cloud_disk = 17,
    rec_file_request = 19,
    rec_file_to_host = 21,
    rec_whitelist = 32,
    rec_log_line = 212,
    rec_ping = 255,
};

void put_u32(pelor_guestsvc_t& r, size_t offset, uint32_t value) { memcpy(r.payload + offset - 4, &value, 4); }
uint32_t get_u32(const pelor_guestsvc_t& r, size_t offset)
{
    uint32_t value;
    memcpy(&value, r.payload + offset - 4, 4);
    return value;
}

pelor_guestsvc_t record_of(uint8_t type)
{
    pelor_guestsvc_t r{};
    r.type = type;
    return r;
}

void file_session_event(const char* type, const std::string& user)
{
    if (!state.events)
        return;
    std::string name, org;
    MAVO::Util::separate_org(user, name, org);
    std::ostringstream text;
    text << "user=" << name << "|user_org=" << org << "|dbg.gold=" << cfg.desktop_base_name.str()
         << "|gold_uuid=" << state.report.uuid << "|host_uuid=" << cfg.host_uuid.str();
    if (is_pool_instance())
        text << "|pool=" << cfg.desktop_base_name.str() << "/" << cfg.pool_instance;
    state.events->put(type, "info", text.str());
}

struct Windows_language {
    int id;
    const char* locale;
};
constexpr Windows_language windows_languages[] = {
    {1028, "zh_TW"}, {1031, "de_DE"}, {1033, "en_US"}, {1034, "es_ES"},
    {1036, "fr_FR"}, {1040, "it_IT"}, {2052, "zh_CN"}, {2070, "pt_BR"},
};

}  // namespace

// --- Free helpers ---

void send_session_login_event(const std::string& user) { file_session_event("Session Login", user); }
void send_session_logout_event(const std::string& user) { file_session_event("Session Logout", user); }

void guest_user_log_message(const char* line)
{
    if (line[0] && line[1] == ' ') {
        const char* rest = line + 2;
        switch (line[0]) {
        case 'D':
            if (MAVO::log.level_dbg())
                MAVO::log.printf(PELOR_LOG_DBG, "U: %s", rest);
            return;
        case 'E':
            MAVO::log.printf(PELOR_LOG_ERR, "U: %s", rest);
            return;
        case 'I':
            MAVO::log.printf(PELOR_LOG_INFO, "U: %s", rest);
            return;
        case 'N':
            MAVO::log.printf(PELOR_LOG_NOTE, "U: %s", rest);
            return;
        case 'W':
            MAVO::log.printf(PELOR_LOG_WARN, "U: %s", rest);
            return;
        default:
            break;
        }
    }
    MAVO::log.printf(PELOR_LOG_INFO, "U: %s", line);
}

void get_resolution(Display_resolution& out)
{
    out.set(static_cast<uint32_t>(state.client_width), static_cast<uint32_t>(state.client_height),
            static_cast<uint32_t>(state.client_depth));
}

void choose_guest_base_mode(int table, int width, int height, int depth, Display_resolution* out)
{
    int w = 0, h = 0, d = 0;
    pelor_vidmode_guest(table, width, height, depth, &w, &h, &d);
    out->set(static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(d));
}

bool is_user_agent_routed() { return state.user_agent_port > 0; }

void push_to_user_agent(const std::string& cmd, const std::string& lines)
{
    state.messages_to_guest.push_back("mavo_route: " + std::to_string(state.user_agent_port) + "\nmavo_cmd: " + cmd +
                                      "\n" + lines);
}

// --- The connection ---

User_agent::User_agent(const std::string& home) : Unix_socket_connection(true), home_dir(home) {}

void User_agent::new_fd(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    reset();
}

void User_agent::reset()
{
    agent_active = false;
    resolution_ack_pending = false;
    updates_popup_triggered = false;
    resolution_change_queued = false;
    strcpy(locale, "C");
    last_resolution = Display_resolution();
    resolution_record = pelor_guestsvc_t{};
}

void User_agent::activate()
{
    reset();
    Unix_socket_connection::activate();
}

void User_agent::drop() { new_fd(-1); }

long User_agent::send_record(const pelor_guestsvc_t& record, const void* extra, size_t len)
{
    std::string bytes(reinterpret_cast<const char*>(&record), sizeof record);
    if (extra && len > 0)
        bytes.append(static_cast<const char*>(extra), len);
    return m_fd >= 0 ? pelor_unix_send(m_fd, bytes.data(), bytes.size()) : -1;
}

int User_agent::select_proc(fd_set& set)
{
    if (agent_active) {
        check_resolution_change();
        if (MAVO::log.level_dbg())
            MAVO::log.printf(PELOR_LOG_DBG, "User_Agent: Updates_Popup_triggered:%d", updates_popup_triggered ? 1 : 0);
        handle_pending_alerts();
    }
    return Connection::select_proc(set);
}

int User_agent::handle_io()
{
    pelor_guestsvc_t record{};
    size_t got = 0;
    pelor_unix_recv_nb(m_fd, &record, sizeof record, record_timeout_ms, &got);
    if (got == 0) {
        MAVO::log.printf(PELOR_LOG_NOTE, "user agent: disconnected");
        if (agent_active)
            disconnected();
        drop();
        return 0;
    }
    if (crash_watchdog_armed())
        state.crash_watchdog = guest_watchdog_rearm;
    if (got < sizeof record) {
        MAVO::log.printf(PELOR_LOG_ERR, "user agent: got %ld bytes instead of %ld", static_cast<long>(got),
                         static_cast<long>(sizeof record));
        if (agent_active)
            disconnected();
        drop();
        return 0;
    }
    agent_active = true;
    switch (record.type) {
    case rec_display_ack:
        guest_display_acknowledge();
        break;
    case rec_exit:
        // A debugging aid of the agent: in production it must not end the desktop.
        if (MAVO::env->get("MAVO_DBG_GUEST") != nullptr) {
            MAVO::log.printf(PELOR_LOG_WARN, "DEBUG CMD 1: exiting on instruction of the user agent");
            exit(0);
        }
        MAVO::log.printf(PELOR_LOG_WARN, "user agent asked the runtime to exit; ignored without MAVO_DBG_GUEST");
        break;
    case rec_shutdown:
        guest_is_requesting_shutdown();
        break;
    case rec_docs_type_query:
        guest_queries_for_docs_share_type();
        break;
    case rec_locale: {
        const char* text = reinterpret_cast<const char*>(record.payload);
        get_guest_locale(std::string(text, strnlen(text, sizeof record.payload)));
        break;
    }
    case rec_cloud_disk:
        guest_query_cloud_disk_info();
        break;
    case rec_file_request:
    case rec_file_to_host:
        guest_to_host_file_transmission(record);
        break;
    case rec_whitelist:
        guest_query_h5_whitelist4TQBrowser();
        break;
    case rec_log_line: {
        char line[user_agent_log_line_size] = {};
        size_t n = 0;
        pelor_unix_recv_nb(m_fd, line, sizeof line, record_timeout_ms, &n);
        if (n != sizeof line) {
            MAVO::log.printf(PELOR_LOG_ERR, "user agent: got %ld bytes instead of %ld", static_cast<long>(n),
                             static_cast<long>(sizeof line));
            drop();
            break;
        }
        line[sizeof line - 1] = '\0';
        guest_user_log_message(line);
        break;
    }
    case rec_ping:
        guest_ping();
        break;
    default:
        MAVO::log.printf(PELOR_LOG_ERR, "user agent: protocol error, type = 0x%x", record.type);
        disconnected();
        drop();
        break;
    }
    return 0;
}

void User_agent::disconnected()
{
    if (!state.user_name.empty())
        send_session_logout_event(state.user_name);
    if (!cfg.flag(Cfg_flag::immediate_spice_availability) && is_not_gold() && !is_long_provisioned()) {
        // A short-life desktop locks its display when its user goes: the next client needs a
        // new ticket. QEMU 2.6 and 2.10 lock it themselves.
        if (!cfg.flag(Cfg_flag::kvm_ver_26) && !cfg.flag(Cfg_flag::kvm_ver_210) && state.monitor) {
            state.monitor->send("set_password spice 0 disconnect\n");
            state.monitor->send("expire_password spice +0\n");
        }
        return;
    }
    state.set_flag(State_flag::notify_clock_resumed);
}

std::string User_agent::normalize_locale(const std::string& text)
{
    if ((text.size() == 5 || (text.size() > 5 && text[5] == '.')) && (text[2] == '_' || text[2] == '-')) {
        std::string out = text.substr(0, 5);
        out[2] = '_';
        MAVO::log.printf(PELOR_LOG_NOTE, "user agent: locale %s set to '%s'", text.c_str(), out.c_str());
        return out;
    }
    if (text.rfind("lang=", 0) == 0) {
        const std::string number = text.substr(5);
        char* end = nullptr;
        const long id = strtol(number.c_str(), &end, 10);
        if (!number.empty() && end && *end == '\0')
            for (const Windows_language& l : windows_languages)
                if (l.id == id) {
                    MAVO::log.printf(PELOR_LOG_NOTE, "user agent: locale %s set to '%s'", number.c_str(), l.locale);
                    return l.locale;
                }
    }
    MAVO::log.printf(PELOR_LOG_ERR, "Unrecognized locale [%s], defaulting to 'en'", text.c_str());
    return "en";
}

void User_agent::get_guest_locale(const std::string& text)
{
    agent_active = true;
    MAVO::log.printf(PELOR_LOG_INFO, "user agent (LOCALE) guest informing us of its locale");
    put_text(locale, sizeof locale, normalize_locale(text));
    if (!state.user_name.empty())
        send_session_login_event(state.user_name);
}

// --- Display resolution ---

void User_agent::send_resolution(const pelor_guestsvc_t& r)
{
    if (!is_user_agent_routed()) {
        send_record(r);
        return;
    }
    std::ostringstream lines;
    lines << "width: " << get_u32(r, 4) << "\nheight: " << get_u32(r, 8) << "\ndepth: " << get_u32(r, 12)
          << "\nbase_width: " << get_u32(r, 16) << "\nbase_height: " << get_u32(r, 20)
          << "\nbase_depth: " << get_u32(r, 24) << "\n";
    push_to_user_agent("set_display_resolution", lines.str());
}

void User_agent::check_resolution_change()
{
    Display_resolution client;
    get_resolution(client);
    if (client.equals(last_resolution))
        return;
    last_resolution = client;
    state.guest_resolution = client;
    Display_resolution base;
    choose_guest_base_mode(0, static_cast<int>(client.get_width()), static_cast<int>(client.get_height()),
                           static_cast<int>(client.get_depth()), &base);
    resolution_record = record_of(rec_resolution);
    put_u32(resolution_record, 4, client.get_width());
    put_u32(resolution_record, 8, client.get_height());
    put_u32(resolution_record, 12, client.get_depth());
    put_u32(resolution_record, 16, base.get_width());
    put_u32(resolution_record, 20, base.get_height());
    put_u32(resolution_record, 24, 32);
    if (resolution_ack_pending) {
        MAVO::log.printf(PELOR_LOG_INFO, "user agent: queuing resolution change due to pending ack");
        resolution_change_queued = true;
        return;
    }
    send_resolution(resolution_record);
    resolution_ack_pending = true;
    MAVO::log.printf(PELOR_LOG_NOTE, "user agent: sent resolution change: optimal=%dx%d, base=%dx%d",
                     static_cast<int>(client.get_width()), static_cast<int>(client.get_height()),
                     static_cast<int>(base.get_width()), static_cast<int>(base.get_height()));
}

void User_agent::guest_display_acknowledge()
{
    MAVO::log.printf(PELOR_LOG_INFO, "user agent (DISPACK) set display acknowledged");
    resolution_ack_pending = false;
    if (!resolution_change_queued)
        return;
    send_resolution(resolution_record);
    resolution_ack_pending = true;
    MAVO::log.printf(PELOR_LOG_NOTE, "user agent: sent queued resolution change: %dx%d",
                     static_cast<int>(get_u32(resolution_record, 4)), static_cast<int>(get_u32(resolution_record, 8)));
    resolution_change_queued = false;
}

// --- Requests of the agent ---

void User_agent::guest_is_requesting_shutdown()
{
    MAVO::log.printf(PELOR_LOG_INFO, "user agent (GSHUTDN) guest requesting to shut down");
    state.set_flag(State_flag::shutdown_requested);
}

void User_agent::guest_queries_for_docs_share_type()
{
    MAVO::log.printf(PELOR_LOG_DBG, "user agent (QDOCS) guest queries for docs shared type");
    pelor_guestsvc_t r = record_of(rec_docs_answer);
    put_u32(r, 4, state.flag(State_flag::docs_shared) ? 1 : 0);
    send_record(r);
}

void User_agent::guest_queries_for_shared_docs()
{
    MAVO::log.printf(PELOR_LOG_DBG, "user agent (QDOCS) guest queries for shared docs");
    if (!state.flag(State_flag::docs_shared))
        return;
    if (is_user_agent_routed())
        push_to_user_agent("shared_document_location",
                           std::string("legacy: ") +
                               (cfg.flag(Cfg_flag::uses_legacy_doc_location) ? "true" : "false") + "\n");
    else
        send_record(record_of(rec_docs_answer));
}

void User_agent::guest_query_cloud_disk_info()
{
    std::string answer;
    int rv = -1;
    if (is_tevo_mode())
        rv = Tevo_connection().sambainfo(state.user_name, answer);
    if (rv < 0) {
        MAVO::log.printf(PELOR_LOG_NOTE, "get samba info for Mc::sambainfo");
        answer.clear();
        rv = MAVO::Mc::sambainfo(state.user_name, answer);
    }
    if (rv < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to get samba password %s ret=%d", state.user_name.c_str(), rv);
        return;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "got the share information of %s", state.user_name.c_str());
    const Share_info info = parse_share_info(answer);
    std::string host, port;
    MAVO::Mc::get_addr(host, port);
    char block[cloud_disk_block_size];
    fill_share_block(block, info, host);
    send_record(record_of(rec_cloud_disk), block, sizeof block);
    MAVO::log.printf(PELOR_LOG_NOTE, "@ sending samba plaintext info: %s, pw hidden, len=%ld", info.user.c_str(),
                     static_cast<long>(info.password.size()));
}

int User_agent::guest_query_h5_whitelist4TQBrowser()
{
    H5Whitelist4TQBrowser* list = guest_whitelist();
    if (!list->initWhiteListOfTQBrowser()) {
        MAVO::log.printf(PELOR_LOG_ERR, "initiate h5whitelist of TQBrowser failed!");
        return -1;
    }
    const int32_t* buf = list->WhitelistBuf();
    if (!buf) {
        MAVO::log.printf(PELOR_LOG_ERR, "no h5whitelist of TQBrowser data!");
        return -1;
    }
    if (*buf < 1) {
        MAVO::log.printf(PELOR_LOG_WARN, "whitelist buff is invalid!");
        const int32_t zero = 0;
        send_record(record_of(rec_whitelist), &zero, sizeof zero);
        return 0;
    }
    send_record(record_of(rec_whitelist), buf, sizeof(int32_t) + static_cast<size_t>(*buf));
    return 0;
}

void User_agent::guest_to_host_file_transmission(const pelor_guestsvc_t& record)
{
    if (!FileTransHost::is_host_msg(record))
        return;
    FileTransHost host(m_fd);
    std::string dir = cfg.dir.str();
    if (dir.empty() || dir.back() != '/')
        dir += "/";
    if (record.type == file_trans_request) {
        const uint8_t file_type = record.payload[0];
        if (file_type == file_app_control || file_type == file_app_dispatch) {
            const std::string path = dir + (file_type == file_app_control ? "appctrl/remote.xml" : "appdisp/remote.csv");
            const int rv = host.host_sendfile_to_guest(MAVO::file_exists(path) ? path.c_str() : nullptr,
                                                       static_cast<char>(file_type));
            MAVO::log.printf(PELOR_LOG_NOTE,
                             file_type == file_app_control ? "Host send  The  App Control File,Return  Code : %d"
                                                           : "Host send  The  App Dispatch File,Return  Code : %d",
                             rv);
        } else if (file_type == file_virt_app_defs) {
            const int rv = host.host_repsponse_guest_request(record, nullptr);
            MAVO::log.printf(PELOR_LOG_NOTE, "Host send  The  Virt Apps User Definition File,Return  Code : %d", rv);
        }
        return;
    }
    char title[file_title_size] = {};
    const int rv = host.host_recv_file_from_guest(record, title, sizeof title, nullptr);
    MAVO::log.printf(PELOR_LOG_NOTE, "Host  recv  the App Dispatch record File ,Return Code :%d", rv);
    // What is left of a refused or broken file would be read as records.
    if (host.stream_broken()) {
        MAVO::log.printf(PELOR_LOG_WARN, "user agent: file transfer broken off, dropping the connection");
        if (agent_active)
            disconnected();
        drop();
    }
}

// --- Alerts and messages ---

namespace {

constexpr User_agent::Alert_lines image_change_lines = {"sent image change alert, caption=",
                                                        "user agent: image change alert, caption=[%s]"};
constexpr User_agent::Alert_lines message_push_lines = {"sent image message push, caption=",
                                                        "user agent: image message push, caption=[%s]"};
constexpr User_agent::Alert_lines welcome_lines = {"sent image welcome message, caption=",
                                                   "user agent: image welcome message, caption=[%s]"};

void log_agent_port() { MAVO::log.printf(PELOR_LOG_NOTE, "state.user_agent_port=%d", state.user_agent_port); }

// The name the alias table shows for `user`, or `user` itself.
std::string alias_of(const std::string& user)
{
    std::ifstream in(MAVO::Mc_user::get().home() + "/.mavo/aliastab");
    std::string line;
    std::vector<std::string> fields;
    while (std::getline(in, line)) {
        MAVO::Util::split(fields, line, ',');
        if (fields.size() >= 2 && fields[0] == user)
            return fields[1];
    }
    return user;
}

}  // namespace

void User_agent::handle_pending_alerts()
{
    if (!updates_popup_triggered) {
        if (state.flag(State_flag::guest_image_changed)) {
            state.clear_flag(State_flag::gold_updated);
            state.clear_flag(State_flag::notify_message);
            alert_guest_image_changes();
        } else if (state.flag(State_flag::gold_updated)) {
            state.clear_flag(State_flag::notify_message);
            alert_guest_image_changes_rollback();
        } else if (state.flag(State_flag::notify_message)) {
            alert_guest_image_message_push();
        }
    }
    // The pop-up that an image change raised holds back the welcome as well: it is meant to be
    // the last word until the agent starts afresh.
    if (!updates_popup_triggered && state.flag(State_flag::welcome_message_pending))
        alert_guest_image_welcome_message();
}

void User_agent::send_alert(const Alert_lines& lines, const std::string& caption, const std::string& text,
                            bool shutdown, int period)
{
    if (is_user_agent_routed()) {
        std::ostringstream body;
        body << "caption: " << caption << "\nshutdown: " << (shutdown ? "true" : "false") << "\nperiod: " << period
             << "\n__DATA__\n"
             << text;
        push_to_user_agent("shutdown_alert", body.str());
        MAVO::log.printf(PELOR_LOG_NOTE, "%s%s", lines.routed, caption.c_str());
        return;
    }
    pelor_guestsvc_t r = record_of(rec_alert);
    put_u32(r, 4, static_cast<uint32_t>(text.size() + 1));
    put_u32(r, 8, static_cast<uint32_t>(caption.size() + 1));
    put_u32(r, 12, shutdown ? 1 : 0);
    put_u32(r, 16, static_cast<uint32_t>(period));
    std::string extra = caption;
    extra.push_back('\0');
    extra += text;
    extra.push_back('\0');
    send_record(r, extra.data(), extra.size());
    MAVO::log.printf(PELOR_LOG_INFO, lines.classic, caption.c_str());
}

void User_agent::alert_guest_image_changes()
{
    std::string caption, text;
    if (MAVO::Alerts::load_alert(cfg.master_dir.c_str(), caption, text, 0) != 0) {
        // The flag stays: the next pass tries again.
        MAVO::log.printf(PELOR_LOG_DBG, "load_alert() failed");
        return;
    }
    log_agent_port();
    send_alert(image_change_lines, caption, text, true, cfg.update_interval);
    updates_popup_triggered = true;
}

void User_agent::alert_guest_image_changes_rollback()
{
    state.clear_flag(State_flag::gold_updated);
    std::string caption, text;
    if (MAVO::Alerts::load_alert(cfg.master_dir.c_str(), caption, text, 1) != 0) {
        MAVO::log.printf(PELOR_LOG_DBG, "load_alert() failed");
        return;
    }
    log_agent_port();
    send_alert(image_change_lines, caption, text, false, -1);
}

void User_agent::alert_guest_image_message_push()
{
    state.clear_flag(State_flag::notify_message);
    std::string caption, text;
    if (cfg.push_target_type == 1) {
        caption = cfg.push_caption;
        text = cfg.push_message;
        MAVO::log.printf(PELOR_LOG_DBG, "push message for IDV :%s: %s", caption.c_str(), text.c_str());
    } else if (MAVO::Alerts::load_alert(cfg.dir.c_str(), caption, text, 2) != 0) {
        MAVO::log.printf(PELOR_LOG_DBG, "load_alert() failed");
        return;
    }
    log_agent_port();
    send_alert(message_push_lines, caption, text, cfg.flag(Cfg_flag2::push_shutdown), cfg.push_interval);
}

void User_agent::alert_guest_image_welcome_message()
{
    std::string user = state.report.username;
    state.clear_flag(State_flag::welcome_message_pending);
    if (!cfg.welcome_message) {
        MAVO::log.printf(PELOR_LOG_NOTE, "no welcomeMessage");
        return;
    }
    const std::string setting = cfg.welcome_message.str();
    std::vector<std::string> parts;
    MAVO::Util::split(parts, setting, '#');
    std::string caption, text = setting;
    if (parts.size() == 2) {
        caption = parts[0];
        text = parts[1];
    }
    user = alias_of(user);
    replace_all_distinct(text, "&USERNAME&", user);
    replace_all_distinct(text, "&DESKTOP&", state.report.desktop);
    replace_all_distinct(text, "&IP&", state.report.ipv4addr);
    send_alert(welcome_lines, caption, text, cfg.flag(Cfg_flag2::push_shutdown), cfg.push_interval);
}

void User_agent::replace_all_distinct(std::string& text, const std::string& needle, const std::string& replacement)
{
    if (needle.empty())
        return;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
        text.replace(at, needle.size(), replacement);
        at += replacement.size();
        if (MAVO::log.level_dbg())
            MAVO::log.printf(PELOR_LOG_DBG, "User_agent::replace_all_distinct str=%s", text.c_str());
    }
}

void User_agent::guest_ping()
{
    MAVO::log.printf(PELOR_LOG_DBG, "user agent (PING) ");
    if (is_user_agent_routed())
        push_to_user_agent("ping");
    else
        send_record(record_of(rec_ping));
}

}  // namespace Runtime
