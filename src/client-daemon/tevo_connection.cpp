// The server session after a login: its reply, losing and regaining the connection, the
// administrator query, client configuration and settings files, and the files kept from them.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/net.h"
#include "mavo/safe_dir.h"
#include "mavo/safe_open.h"
#include "mavo/sys.h"
#include "mavotevod.h"
#include "tevo_scripts.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

// The whole regular file at `path`, opened without following a link (the device daemon's files
// lie in the service account's home); false with errno set (ELOOP for a link, EINVAL for no
// regular file).
bool read_regular_no_follow(const std::string& path, std::string& text)
{
    const int fd = MAVO::open_no_follow(path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        ok = false;
    }
    ok = ok && MAVO::Sys::read_all(fd, text);
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

// Whether a regular file stands at `path` itself: what replace_file_no_follow would replace (a
// link there counts as none).
bool regular_file_no_follow(const std::string& path)
{
    const auto [dir, name] = MAVO::split_dir_name(path);
    const int dfd = MAVO::open_dir_no_follow(dir);
    if (dfd < 0)
        return false;
    struct stat st;
    const bool ok = ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    ::close(dfd);
    return ok;
}

}  // namespace

bool program_output(const std::string& path, const std::vector<std::string>& args, size_t max, std::string& out)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[3] = {-1, p[1], -1};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, path.c_str(), argv.data(), fds, 3, nullptr);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return false;
    }
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0 && out.size() < max)
            out.append(buf, std::min(size_t(n), max - out.size()));
    }
    close(p[0]);
    int status = MAVO::Sys::waitpid(pid);
    return status != 79;
}

int Mavotevod::set_connected(MAVO::Smart::Msg& reply)
{
    m_connection.set_connected();
    m_failed_offline_logins = 0;
    std::string url = reply["update_url"];
    if (url.empty())
        url = "http://" + m_smart.host();
    m_update_info.url = url.substr(0, 255);
    m_update_info.version = reply["update_version"].substr(0, 31);
    notify_pelorprod(true, false, &m_update_info);
    int interval = reply.as_int("sync_interval");
    int copies = reply.as_int("backup_copies");
    int server_version = reply.as_int("protocol_version");
    if (interval > 0) {
        m_update_countdown.reset(unsigned(interval));
        flog.ss << "will update every " << interval;
        flog.log(PELOR_LOG_NOTE);
    }
    if (copies > 0) {
        m_backup_copies = unsigned(copies);
        flog.ss << "Backup copies: " << copies;
        flog.log(PELOR_LOG_NOTE);
    }
    m_detailed_logs = unsigned(std::max(0, reply.as_int("detailed_logs")));
    flog.ss << "Detailed logs: " << m_detailed_logs;
    flog.log(PELOR_LOG_NOTE);
    m_update_countdown.expire_on_next_decrement();
    m_protocol_version = std::min(server_version, 100);
    MAVO::log.printf(PELOR_LOG_NOTE, "protocol version: server=%d, tevo=%d, will use %d", server_version, 100,
                     m_protocol_version);
    m_smart.set_protocol_version(m_protocol_version);

    std::string cm = reply["cm_addr"];
    if (cm.empty()) {
        flog.ss << "failed to get cm address";
        flog.log(PELOR_LOG_ERR);
    } else {
        if (m_dbaddress_file.empty())
            m_dbaddress_file = MAVO::Mc_user::get().home() + "/.mavo-local/dbaddress";
        MAVO::mkdir_p_no_follow(MAVO::Mc_user::get().home() + "/.mavo-local", 0755);
        {
            std::ostringstream f;
            const std::string host = m_smart.host();
            flog.ss << "cm_addr head:'" << cm.substr(0, 3) << "',hostname head:'" << host.substr(0, 3) << "'";
            flog.log(PELOR_LOG_DBG);
            // Other first characters: the device reaches the server under an address other than
            // the cluster master's own (a LAN address seen from the WAN).
            if (cm.substr(0, 3) != host.substr(0, 3)) {
                f << "PELOR_MAVO_CMADDR=\"" << host << "\"\n";
                flog.ss << "The suspected cm addr:" << cm << "is the LAN ip and the server addr:" << host
                        << " is the WAN ip, save the server addr to dbaddress PELOR_MAVO_CMADDR.";
            } else {
                f << "PELOR_MAVO_CMADDR=\"" << cm << "\"\n";
                flog.ss << "The cm addr:" << cm << " save to dbaddress PELOR_MAVO_CMADDR.";
            }
            flog.log(PELOR_LOG_NOTE);
            // The service account's home: a link planted at the name is replaced, never
            // written through by root.
            if (MAVO::replace_file_no_follow(m_dbaddress_file, f.str(), 0644) != 0) {
                flog.ss << "failed to open " << m_dbaddress_file;
                flog.log(PELOR_LOG_ERR);
            }
            m_cm_addr = cm;
        }
    }
    const std::string user = m_remote_user.name();
    if (is_mc_admin_user(user) < 1) {
        m_remote_user.set_mc_master_admin(false);
        flog.ss << "m_remote_user " << user << " set isMcMasterAdmin to false ";
        flog.log(PELOR_LOG_DBG);
    } else {
        m_remote_user.set_mc_master_admin(true);
        flog.ss << "m_remote_user " << user << " set isMcMasterAdmin to true ";
        flog.log(PELOR_LOG_DBG);
        MAVO::Sys::touch(m_remote_user.home() + "/is_mc_admin");
    }
    return 0;
}

int Mavotevod::process_response(const MAVO::Util::Map& reply)
{
    m_ad_domains = reply["ad_domains"];
    m_sync_filter = reply["sync_filter"];
    if (reply.as_bool("use_legacy_doc_location")) {
        flog.ss << "Using legacy doc location";
        flog.log(PELOR_LOG_NOTE);
        m_legacy_doc_location = true;
        MAVO::create_legacy_document_location_indicator(m_settings_dir);
    }
    const std::string level = reply["dbg_mod_tevo"];
    if (!level.empty()) {
        m_server_log_level = true;
        MAVO::log.set_level(level.c_str());
    } else {
        m_server_log_level = false;
    }
    int status = reply.as_int("status_interval");
    if (status != 0 && unsigned(status) != m_status_countdown.get_period()) {
        MAVO::log.printf(PELOR_LOG_NOTE, "setting status interval to %d seconds", status);
        m_status_countdown.reset(unsigned(status));
    }
    if (reply.as_bool("enable_user_controls") && !regular_file_no_follow(m_settings_tevo_file)) {
        m_user_controls = true;
        m_gold_update = reply["gold_update"] == "enable";
        m_user_data_sync_enabled = reply["user_data_sync"] == "enable";
        store_settings_tevo();
    }
    return 0;
}

int Mavotevod::set_disconnected(const char* what)
{
    MAVO::log.printf(PELOR_LOG_WARN, "detected %s connectivity loss", what);
    notify_pelorprod(false, true, nullptr);
    m_connection.set_disconnected();
    m_smart.disconnect();
    // The link broke, not the user: a download it stops is tried again.
    if (m_dl_monitor && m_downloader.get_desktop())
        m_download_failed = true;
    return cancel_download();
}

bool Mavotevod::check_rud_network()
{
    std::string out;
    if (!program_output(ovs_vsctl, {"list-ifaces", "Vize"}, 16, out) || out.empty())
        return false;
    // One interface name and its newline fit; a second name leaves a newline inside.
    std::string ifname = out.substr(0, out.size() - 1);
    return MAVO::Net::get_netlink_status(ifname.c_str()) != -1;
}

int Mavotevod::check_connection()
{
    bool was_ok = m_network_ok;
    flog.ss << "Mavotevod::check_connection check network";
    flog.log(PELOR_LOG_DBG);
    m_network_ok = check_rud_network();
    flog.ss << "Mavotevod::check_connection check network end:" << m_network_ok;
    flog.log(PELOR_LOG_DBG);
    if (m_connection.is_connected()) {
        if (!m_network_ok)
            return set_disconnected("network");
        if (m_smart.check_connection())
            return 0;
        return set_disconnected("server");
    }
    if (m_network_ok && !was_ok && m_remote_user.logged_in()) {
        MAVO::Smart::Msg reply;
        return login(reply, "", m_remote_user, "", "", "", "", false, {});
    }
    return 0;
}

int Mavotevod::is_mc_admin_user(const std::string& user)
{
    if (!m_smart.get_sock())
        return -1;
    MAVO::Smart::Msg m;
    m << "mavo_cmd: mc_admin_users\nusername:" << user << "\ntevo_uuid:" << m_uuid << "\n";
    int rc = m.send_recv(*m_smart.get_sock());
    if (rc == 0) {
        int admin = m.as_int("mc_master_admin");
        int err = m.as_int("error_code");
        flog.ss << "Server reported " << user << (admin > 0 ? " is " : " not is ") << "mc_master_admin";
        flog.log(PELOR_LOG_INFO);
        if (admin >= 0)
            return admin;
        return err > 0 ? -err : err;
    }
    if (rc == -82) {
        std::string out;
        const std::string util = "/usr/lib/mavo/bin/mavo-util";
        if (!program_output(util, {"--mc-admin-users"}, 2047 + 1, out)) {
            flog.ss << "faild to popen " << util << " --mc-admin-users";
            flog.log(PELOR_LOG_ERR);
            return -99;
        }
        std::string line = out.substr(0, out.find('\n'));
        std::vector<std::string> names;
        MAVO::Util::split(names, line, '|');
        flog.ss << "admin users:" << names.size();
        flog.log(PELOR_LOG_INFO);
        int result = 0;
        for (auto n : names) {
            n.erase(0, n.find_first_not_of(" \t\r"));
            n.erase(n.find_last_not_of(" \t\r") + 1);
            flog.ss << "name:" << n << " login name:" << user;
            flog.log(PELOR_LOG_DBG);
            if (n == user)
                result = 1;
        }
        flog.ss << "mavo-util --mc-admin-users:" << line << " ," << user << " is_mc_admin:" << result;
        flog.log(PELOR_LOG_INFO);
        return result;
    }
    flog.ss << "faield to get rud mc_admin_users";
    flog.log(PELOR_LOG_ERR);
    return rc;
}

int Mavotevod::get_config_update()
{
    MAVO::Smart::Msg m;
    m << "mavo_cmd: tevo_config\n";
    if (!m_smart.get_sock() || m.send_recv(*m_smart.get_sock()) != 0) {
        flog.ss << "failed to get tevo config";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    int interval = m.as_int("sync_interval");
    int copies = m.as_int("backup_copies");
    if (copies > 10 || interval > 43200) {
        MAVO::log.printf(PELOR_LOG_ERR, "suspicious tevo config values ignored (%d, %d)", copies, interval);
        return 0;
    }
    m_backup_copies = unsigned(std::max(0, copies));
    flog.ss << "will keep backup copies = " << m_backup_copies;
    flog.log(PELOR_LOG_NOTE);
    if (interval >= 0 && unsigned(interval) != m_update_countdown.get_period()) {
        m_update_countdown.reset(interval > 0 ? unsigned(interval) : m_update_countdown.get_period());
        flog.ss << "will update every " << interval << " seconds";
        flog.log(PELOR_LOG_NOTE);
    }
    if (!m["dbg_mod_tevo"].empty())
        MAVO::log.set_level(m["dbg_mod_tevo"].c_str());
    int status = m.as_int("status_interval");
    if (status != 0 && unsigned(status) != m_status_countdown.get_period()) {
        MAVO::log.printf(PELOR_LOG_NOTE, "setting status interval to %d seconds", status);
        m_status_countdown.reset(unsigned(status));
    }
    if (!m["sync_filter"].empty())
        m_sync_filter = m["sync_filter"];
    return 0;
}

int Mavotevod::unpack_updates(MAVO::Smart::Msg& reply, std::string& dir)
{
    int n = reply.as_int("settings_files");
    flog.ss << "Mavo update starting, n settings = " << n;
    flog.log(PELOR_LOG_NOTE);
    // In the service account's home: a link planted at the name would have root make the scratch
    // directory wherever it points.
    if (MAVO::mkdir_p_no_follow(m_staging, 0755) != 0) {
        flog.ss << "mkdir " << m_staging << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::string tmpl = m_staging + "/mavo-dir.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        flog.ss << "mkdtemp(" << tmpl << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    dir = tmpl;
    // The staging directory is the service account's: the fresh directory, swapped for a link
    // before the files are unpacked into it, would have root write them wherever it points.
    const int dfd = MAVO::open_dir_no_follow(dir);
    if (dfd < 0 || ::fchmod(dfd, 0755) != 0 || ::fchdir(dfd) != 0) {
        flog.ss << "chdir " << dir << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        if (dfd >= 0)
            ::close(dfd);
        return -1;
    }
    ::close(dfd);
    flog.ss << "Unpacking " << n << " settings files in " << dir;
    flog.log(PELOR_LOG_NOTE);
    if (reply.inner().empty()) {
        flog.ss << "response does not contain at least one nested section";
        flog.log(PELOR_LOG_NOTE);
        return -1;
    }
    return MAVO::Smart::Client::unpack_files(reply.inner()[0].inner());
}

int Mavotevod::replace_settings_dir(const std::string& dir)
{
    // The old directory goes aside first and is removed only once the new one is in: the
    // device always has a settings directory. Both lie in the service account's home: a link
    // swapped in at either name is removed itself, its target left alone.
    const std::string aside = dir + ".old";
    // The rename is the check: a stat by name would follow the links the renames refuse.
    bool had_old = true;
    if (MAVO::rename_no_follow(m_settings_dir, aside) != 0) {
        if (errno != ENOENT) {
            flog.ss << "rename " << m_settings_dir << ", " << aside << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            MAVO::Sys::rmdir_no_follow(dir);
            return -1;
        }
        had_old = false;
    }
    if (MAVO::rename_no_follow(dir, m_settings_dir) != 0) {
        int err = errno;
        flog.ss << "rename " << dir << ", " << m_settings_dir << " failed: " << strerror(err);
        flog.log(PELOR_LOG_ERR);
        if (had_old && MAVO::rename_no_follow(aside, m_settings_dir) != 0) {
            flog.ss << "rename " << aside << ", " << m_settings_dir << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
        }
        MAVO::Sys::rmdir_no_follow(dir);
        return -1;
    }
    if (had_old)
        MAVO::Sys::rmdir_no_follow(aside);
    return 0;
}

int Mavotevod::update_mavo_settings()
{
    MAVO::Smart::Msg m;
    m << "mavo_cmd: get_update\nts:  0\n";
    if (!m_smart.get_sock() || m.send_recv(*m_smart.get_sock()) != 0)
        return -1;
    return apply_settings_update(m);
}

int Mavotevod::apply_settings_update(MAVO::Smart::Msg& m)
{
    std::string dir;
    int rc = unpack_updates(m, dir);
    if (rc != 0) {
        if (!dir.empty()) {
            if (chdir(m_staging.c_str()) != 0) {
                flog.ss << "chdir " << m_staging << " failed: " << strerror(errno);
                flog.log(PELOR_LOG_ERR);
            }
            MAVO::Sys::rmdir_no_follow(dir);
        }
        return -1;
    }
    rc = replace_settings_dir(dir);
    // The working directory followed the scratch directory: it is the settings directory now.
    if (rc == 0 && chdir(m_settings_dir.c_str()) != 0) {
        flog.ss << "chdir " << m_settings_dir << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    }
    return rc;
}

void Mavotevod::load_settings_tevo()
{
    if (!regular_file_no_follow(m_settings_tevo_file))
        return;
    MAVO::Env::File f(m_settings_tevo_file);
    auto value = [&](const char* key) {
        const char* v = f.get(key);
        return std::string(v ? v : "");
    };
    m_user_controls = value("user_controls") == "enable";
    m_gold_update = value("gold_update") == "enable";
    m_user_data_sync_enabled = value("user_data_sync") == "enable";
    flog.ss << "user controls: " << value("user_controls");
    flog.log(PELOR_LOG_NOTE);
    flog.ss << "gold image updates: " << value("gold_update");
    flog.log(PELOR_LOG_NOTE);
    flog.ss << "user data sync: " << value("user_data_sync");
    flog.log(PELOR_LOG_NOTE);
}

void Mavotevod::store_settings_tevo()
{
    auto word = [](bool on) { return on ? "enable" : "disable"; };
    std::ostringstream f;
    f << "user_controls=" << word(m_user_controls) << "\n"
      << "gold_update=" << word(m_gold_update) << "\n"
      << "user_data_sync=" << word(m_user_data_sync_enabled) << "\n";
    // In the service account's home: never written through a link planted there.
    if (MAVO::replace_file_no_follow(m_settings_tevo_file, f.str(), 0644) != 0) {
        flog.ss << "ofstream " << m_settings_tevo_file << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    }
}

int Mavotevod::filter_netcfg()
{
    flog.ss << "Mavotevod::filter_netcfg start filter netcfg";
    flog.log(PELOR_LOG_INFO);
    // In the service account's home: a link planted at the name is not read through.
    std::string text;
    if (!read_regular_no_follow(m_netcfg_file, text)) {
        flog.ss << "failed to open " << m_netcfg_file << ": " << strerror(errno);
        flog.log(PELOR_LOG_INFO);
        return -1;
    }
    std::istringstream in(text);
    m_netcfg.clear();
    std::string line;
    while (std::getline(in, line)) {
        std::string key;
        Netcfg_info_t n;
        if (!netcfg_parse_line(line, key, n))
            continue;
        // The user name is lowered on the file's side only.
        const std::string desktop = key.substr(key.find(',') + 1);
        if (!m_desktops.count(desktop) || key.substr(0, key.find(',')) != m_remote_user.name())
            continue;
        m_netcfg[key] = n;
    }
    for (const auto& [key, n] : m_netcfg) {
        flog.ss << "netcfg entry for " << key << ": ipaddr=" << n.ipaddr << ", netmask=" << n.netmask
                << ", gateway=" << n.gateway << ", compname=" << n.compname << ", domain=" << n.domain
                << ", admin_username=" << n.admin_username
                << ", admin_password=" << (n.admin_password.empty() ? "" : "<hidden>") << ", dns1=" << n.dns1
                << ", dns2=" << n.dns2;
        flog.log(PELOR_LOG_INFO);
    }
    std::ostringstream out;
    for (const auto& [key, n] : m_netcfg)
        out << key << "," << n.ipaddr << "," << n.netmask << "," << n.gateway << "," << n.compname << ","
            << n.domain << "," << n.admin_username << "," << (n.admin_password.empty() ? "" : "<hidden>") << ","
            << n.dns1 << "," << n.dns2 << "\n";
    // The settings directory lies in the service account's home: never written through a link.
    if (MAVO::replace_file_no_follow(m_netcfg_file, out.str(), 0644) != 0) {
        flog.ss << "ofstream " << m_netcfg_file << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}
