// The local API's handlers for device information, images, the device's configuration, the
// system reset and the GPU inventory. The product's scripts run from argument vectors: a
// desktop or user name stays one argument whatever it holds.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/org.h"
#include "mavo/smart_socket.h"
#include "api_queries.h"
#include "mavotevod.h"
#include "tevo_scripts.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

std::string joined(const std::string& path, const std::vector<std::string>& args)
{
    std::string s = path;
    for (const auto& a : args)
        s += " " + a;
    return s;
}

// True when `path` resolves to a regular file below the directory `root`.
bool regular_file_below(const std::string& path, const std::string& root)
{
    char real[PATH_MAX], real_root[PATH_MAX];
    if (!realpath(path.c_str(), real) || !realpath(root.c_str(), real_root))
        return false;
    std::string r = real, base = std::string(real_root) + "/";
    struct stat st;
    return r.compare(0, base.size(), base) == 0 && stat(real, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool Mavotevod::require_login(std::ostream& out)
{
    if (m_remote_user.logged_in())
        return true;
    out << "Must be logged in to invoke this operation\n";
    flog.ss << "Must be logged in to invoke this operation, rv:" << -PELOR_ERR_INVALID_USER;
    flog.log(PELOR_LOG_NOTE);
    return false;
}

int Mavotevod::get_tevo_info(std::ostream& out)
{
    check_connection();
    out << "MAVO version:       V1.0\n"
        << "MAVO build:         9.tq6\n"
        << "UUID:                " << m_uuid << "\n"
        << "type:                " << (m_tevo_drive ? "drive" : "workstation") << "\n"
        << "TEVO version:        " << m_tevo_version << "\n"
        << "TEVO update version: " << m_update_info.version << "\n"
        << "connection state:    " << m_connection.to_str() << "\n"
        << m_remote_user;
    if (m_remote_user.logged_in())
        out << "user data size:      " << compute_user_data_size() << "\n";
    else
        out << "user data size:      unknown\n";
    if (m_last_user_data_sync != 0)
        out << "last user data sync: " << MAVO::Sys::time_to_str_full((time_t)m_last_user_data_sync) << "\n";
    else
        out << "last user data sync: unknown\n";
    m_user_data_sync.show(out, false);
    out << "switch users:        " << (switching_users_permitted(nullptr) ? "permitted" : "prohibited") << "\n";
    if (m_failed_offline_logins <= 11)
        out << "failed disconnected login attempts: " << m_failed_offline_logins << "\n";
    else
        out << "failed disconnected login attempts: maximum (" << 12 << ") reached\n";
    out << "user_controls:       " << (m_user_controls ? "enabled" : "disabled") << "\n"
        << "gold downloads:      " << (m_gold_update ? "enabled" : "disabled") << "\n"
        << "user-data sync:      " << (m_user_data_sync_enabled ? "enabled" : "disabled") << "\n"
        << "user-account-status: " << (m_account_expired ? "expired" : "valid") << "\n"
        << "network-available:   " << (m_network_ok ? "true" : "") << "\n"
        << "DBG: log level:                  " << (int)MAVO::log.level() << "\n"
        << "DBG: connection lost at:         " << m_lost_connection_time << "\n";
    if (m_lost_connection_time > 0) {
        int64_t now = time(nullptr);
        out << "DBG: time now is:                " << now << "\n"
            << "DBG: seconds elapsed since loss: " << now - m_lost_connection_time << " seconds\n";
    }
    out << "DBG: sync update period:         " << m_update_countdown.get_period() << " seconds \n"
        << "DBG: will perform sync in        " << m_update_countdown.get_counter() << " seconds \n"
        << "DBG: status update period:       " << m_status_countdown.get_period() << " seconds \n"
        << "DBG: will update status in       " << m_status_countdown.get_counter() << " seconds \n"
        << "DBG: protocol version:           " << m_protocol_version << "\n"
        << "DBG: User data sync filter:      '" << m_sync_filter << "'\n"
        << "DBG: Document location:          " << (m_legacy_doc_location ? "Documents" : "Shares") << "\n"
        << "DBG: MT support on server:       " << (m_mt_support ? "true" : "") << "\n";
    return 0;
}

int Mavotevod::get_user_data_info(std::ostream& out)
{
    if (!require_login(out))
        return -PELOR_ERR_INVALID_USER;
    m_user_data_sync.show(out, true);
    return 0;
}

int Mavotevod::get_is_mc_master_admin(std::ostream& out)
{
    if (!require_login(out))
        return -PELOR_ERR_INVALID_USER;
    bool admin = m_remote_user.is_mc_master_admin();
    flog.ss << "m_remote_user " << m_remote_user.name() << " isMcMasterAdmin: " << (admin ? 1 : 0);
    flog.log(PELOR_LOG_DBG);
    out << "isMcMasterAdmin: " << (admin ? "true" : "false") << "\n";
    return 0;
}

int Mavotevod::handle_img_op(const std::string& query, std::ostream& out)
{
    flog.ss << "handle_img_op: " << query;
    flog.log(PELOR_LOG_INFO);
    std::string text = !query.empty() && query[0] == '?' ? query.substr(1) : query;
    std::string target;
    const img_ops_t op = img_ops_t(parse_img_op(query, target));
    if (op == 0) {
        out << "Invalid request " << text << "\n";
        flog.ss << "handle_img_op Invalid request " << text;
        flog.log(PELOR_LOG_WARN);
        return -PELOR_ERR_NOT_SUPPORTED;
    }
    if (op == IMG_OP_GOLD_DELETE) {
        auto it = m_desktops.find(target);
        if (it != m_desktops.end()) {
            cancel_job_of(it->second, nullptr);
            if (desktop_running(it->second)) {
                flog.ss << "refusing to delete a running session";
                flog.log(PELOR_LOG_ERR);
                return -PELOR_ERR_SESS_RUNNING;
            }
        }
    } else if (op == IMG_OP_USER_DELETE) {
        flog.ss << "img-op delete user:" << target;
        flog.log(PELOR_LOG_DBG);
        if (m_remote_user.logged_in() && target == m_remote_user.name()) {
            flog.ss << "IMG_OP_USER_DELETE is current user, Stop desktop ,clear desktops buffer, and logout.";
            flog.log(PELOR_LOG_DBG);
            for (auto& [name, desktop] : m_desktops) {
                cancel_job_of(desktop, nullptr);
                stop_desktop_of_deleted_user(name, desktop);
            }
            forget_desktops();
            m_remote_user.logout("");
        }
    }
    int rc = image_operation(op, target, out);
    if (op == IMG_OP_GOLD_DELETE)
        refresh_desktop_lists();
    return rc;
}

int Mavotevod::image_operation(img_ops_t op, std::string target, std::ostream& out)
{
    static const char* const objects[] = {"", "gold", "gold", "user", "user"};
    static const char* const actions[] = {"", "list", "delete", "list", "delete"};
    if (op < IMG_OP_GOLD_LIST || op > IMG_OP_USER_DELETE) {
        flog.ss << "failed to excut image op," << (int)op << " not exist";
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    if (!MAVO::file_exists(img_ctl_script)) {
        flog.ss << "failed to excut image operation," << img_ctl_script << " not exist";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::vector<std::string> args{"python", img_ctl_script, "-o", objects[op], "-a", actions[op]};
    if (op == IMG_OP_GOLD_DELETE || op == IMG_OP_USER_DELETE) {
        args.push_back("-t");
        args.push_back(target);
    }
    std::string command = joined(python, args);
    flog.ss << "image_operation :" << command;
    flog.log(PELOR_LOG_INFO);
    std::string text;
    if (!program_output(python, args, SIZE_MAX, text)) {
        flog.ss << "failed to excut image operation, to popen " << command;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    out << text;
    return 0;
}

int Mavotevod::handle_sambainfo(const std::string& query, std::ostream& out)
{
    if (!require_login(out))
        return -PELOR_ERR_INVALID_USER;
    if (query.empty() || query[0] != '?') {
        out << "Invalid request " << query << "\n";
        return -PELOR_ERR_NOT_SUPPORTED;
    }
    std::string user;
    // Without a user name there is nothing to ask.
    if (!parse_sambainfo_user(query, user))
        return -PELOR_ERR_NOT_SUPPORTED;
    MAVO::Smart::Msg m;
    m << "mavo_cmd: sambainfo\nusername: " << user << "\n";
    if (!m_smart.get_sock() || m.send_recv(*m_smart.get_sock()) != 0) {
        flog.ss << "failed to get sambainfo " << user;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SERVER;
    }
    std::string response = m["response"];
    if (!response.empty())
        out << response << "\n";
    return m.as_int("error_code");
}

std::string Mavotevod::mavoLogLevel2pyLogLevel(const std::string& level)
{
    if (level == "ERR")
        return "error";
    if (level == "WARN")
        return "waning";
    if (level == "DEBUG" || level == "IO" || level == "VERBOSE")
        return "debug";
    return "info";
}

int Mavotevod::sys_reset(std::ostream& out)
{
    std::string level = mavoLogLevel2pyLogLevel(MAVO::log.level_as_str());
    std::vector<std::string> args{"python", sys_ctl_script, "-op", "reset", "-f", "-log", level};
    std::string command = joined(python, args);
    flog.ss << "sys_reset :" << command;
    flog.log(PELOR_LOG_INFO);
    if (!MAVO::file_exists(sys_ctl_script)) {
        flog.ss << "failed to excut sys_reset," << sys_ctl_script << " not exist";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::string text;
    if (!program_output(python, args, SIZE_MAX, text)) {
        flog.ss << "failed to excut sys_reset, to popen " << command;
        flog.log(PELOR_LOG_ERR);
        return -2;
    }
    out << text;
    return 0;
}

int Mavotevod::configure(const std::string& query, std::ostream&)
{
    bool stored_key = false;
    size_t bad;
    for (const Configure_pair& p : parse_configure(query, bad)) {
        const std::string &key = p.key, &value = p.value;
        bool known = true;
        if (key == "default-screenshot") {
            // The screenshot route serves this file to any local page: only images of the web root.
            known = regular_file_below(value, m_webroot);
            if (known)
                m_screenshot_path = value;
        } else if (key == "gold_update") {
            m_gold_update = value == "enable";
            stored_key = true;
        } else if (key == "user_data_sync") {
            m_user_data_sync_enabled = value == "enable";
            stored_key = true;
        } else {
            known = false;
        }
        flog.ss << (known ? "Configuration: " : "Unsupported configuration: ") << key << " set to " << value;
        flog.log(known ? PELOR_LOG_NOTE : PELOR_LOG_WARN);
    }
    if (bad != std::string::npos) {
        flog.ss << "Missing equals sign in [" << query.substr(bad) << "]";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (stored_key) {
        store_settings_tevo();
        if (m_worker) {
            bool sync_job = m_dl_monitor == &m_user_data_sync.get_monitor();
            if ((sync_job && !m_user_data_sync_enabled) || (!sync_job && !m_gold_update))
                cancel_download();
        } else if (m_gold_update) {
            desktop_download_next();
        }
    }
    return 0;
}

int Mavotevod::get_gpu_info()
{
    m_gpu_models.clear();
    if (!MAVO::file_exists(gpu_ctl_script)) {
        flog.ss << gpu_ctl_script << "not exist";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::string text;
    if (!program_output(gpu_ctl_script, {}, SIZE_MAX, text)) {
        flog.ss << "faild to popen " << gpu_ctl_script;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    m_gpu_total = 0;
    // Lines are read in pieces of at most 2047 characters, as a line buffer of 2048 would.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t len = std::min((nl == std::string::npos ? text.size() : nl + 1) - pos, size_t(2047));
        std::string line = text.substr(pos, len);
        pos += len;
        size_t at;
        if ((at = line.find("total:")) != std::string::npos)
            m_gpu_total = atoi(line.c_str() + std::min(at + 7, line.size()));
        if ((at = line.find("used:")) != std::string::npos)
            m_gpu_used = atoi(line.c_str() + std::min(at + 6, line.size()));
        if ((at = line.find("model:")) != std::string::npos)
            m_gpu_models.push_back(line.substr(std::min(at + 7, line.size())));
    }
    flog.ss << "gpu total:" << m_gpu_total << " gpu used:" << m_gpu_used << " gpu0 model:"
            << (m_gpu_models.empty() ? "" : m_gpu_models[0]);
    flog.log(PELOR_LOG_INFO);
    return 0;
}
