// Client-device configuration and status requests.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/session.h"
#include "smart_server.h"

static MAVO::Log_func flog("", "");

std::string Smart_server::get_tevo_iso_server()
{
    const char* base = MAVO::env->get_empty("PELOR_TEVO_UPDATES_BASEURL");
    if (base)
        return base;
    return m_iso_server.empty() ? "" : "http://" + m_iso_server;
}

int Smart_server::tevo_config()
{
    MAVO::Util::Map org;
    const std::string name = m_user ? m_user->name() : "";
    if (get_org_info(name, org) != 0) {
        flog.ss << "failed to get org information for " << name << "/" << m_webname;
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    MAVO::Smart::Msg reply;
    reply << "backup_copies: " << MAVO::env->get_int("PELOR_TEVO_BACKUP_COPIES", 2) << "\n"
          << "status_interval: " << MAVO::env->get_int("PELOR_TEVO_STATUS_INTERVAL", 5) * 60 << "\n"
          << "sync_interval: " << MAVO::env->get_int("PELOR_TEVO_SYNC_INTERVAL", 20) * 60 << "\n"
          << "sync_filter: " << MAVO::env->get_str("PELOR_TEVO_SYNC_FILTER") << "\n"
          << "ad_domains: " << org["domains"] << "\n"
          << "dbg_mod_tevo: " << MAVO::env->get_str("PELOR_DBG_MOD_TEVO") << "\n"
          << "use_legacy_doc_location: " << (m_legacy_doc_location ? "true" : "false") << "\n";
    return reply.send(m_socket);
}

int Smart_server::tevo_status()
{
    // The report is composed as a status line would be, but nothing keeps it.
    (void)m_request.as_int("n_running");
    return 0;
}

namespace {

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A desktop name from a request names a directory in the user's home: one component only.
bool is_one_component(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

int Smart_server::desktop_policy(const std::string& cmd, std::string& dir, std::string& policy_uuid)
{
    if (!m_user || !m_user->is_valid()) {
        flog.ss << "User is not valied ";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    const std::string& desktop = m_request["desktop"];
    if (!is_one_component(desktop)) {
        flog.ss << "[" << cmd << "] refusing desktop name '" << MAVO::Log::printable(desktop) << "'";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    dir = m_user->home() + "/" + desktop;
    std::string path = dir + "/settings.local.policy";
    if (!file_exists(path)) {
        flog.ss << "file not exists: " << path;
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    MAVO::Env::File policy(path);
    policy_uuid = policy.get_str("PELOR_POLICY");
    return 0;
}

int Smart_server::get_session_info()
{
    const std::string& name = m_request["desktop"];
    std::string line;
    if (m_user) {
        // A query must not write: the client-device form of a desktop would create missing flags.
        MAVO::Session desktop(*m_user, name, false);
        if (!desktop.exists()) {
            flog.ss << "Failed to get session " << MAVO::Log::printable(*desktop);
            flog.log(PELOR_LOG_ERR);
        } else {
            std::string path = desktop.dir() + "/.session-info";
            if (FILE* f = fopen(path.c_str(), "r")) {
                char buf[2048];
                while (fgets(buf, sizeof buf, f))
                    if (strstr(buf, "PELOR_SI_TYPE")) {
                        line = buf;
                        break;
                    }
                fclose(f);
            } else {
                flog.ss << "fopen " << path << " failed: " << strerror(errno);
                flog.log(PELOR_LOG_ERR);
            }
        }
    }
    MAVO::Smart::Msg reply;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    reply << "desktop:" << name << "\n"
          << "session_info: " << line;
    return reply.send(m_socket);
}

int Smart_server::concatenate_settings(MAVO::Session& desktop, std::string& out)
{
    std::ostringstream text;
    desktop.get_env().show(text);
    if (const char* bridge = MAVO::env->get_empty("PELOR_BRIDGE_DEV"))
        text << "PELOR_BRIDGE_DEV=\"" << bridge << "\"\n";
    if (m_mode.is_tevo())
        text << "PELOR_SFLG_OTHER=\"" << std::hex << desktop.flags() << std::dec << "\"\n";
    int rv = desktop.obtain_macaddr();
    if (rv < 0)
        return rv;
    text << "macaddr=\"" << desktop.macaddr() << "\"\n"
         << "seqnum=\"" << desktop.seqnum() << "\"\n";
    out = text.str();
    return 0;
}

int Smart_server::get_tevo_session_info()
{
    MAVO::Smart::Msg reply;
    std::string dir, policy;
    if (desktop_policy("get_tevo_session_info", dir, policy) != 0) {
        reply << "\n";
        return reply.send(m_socket);
    }
    reply << "pelor_policy:" << policy << "\n";
    std::string path = dir + "/.session-info";
    if (!file_exists(path)) {
        flog.ss << "file not exists: " << path;
        flog.log(PELOR_LOG_WARN);
        reply << "\n";
        return reply.send(m_socket);
    }
    MAVO::Env::File si(path);
    reply << "PELOR_SI_TYPE:" << si.get_hex("PELOR_SI_TYPE", 0) << "\n"
          << "ORG:" << si.get_def("ORG", "org-0") << "\n"
          << "VERSION:" << si.get_int("VERSION", 0) << "\n"
          << "ADDR_FILTER:" << si.get_str("ADDR_FILTER") << "\n";
    return reply.send(m_socket);
}

int Smart_server::get_driver_config()
{
    MAVO::Smart::Msg reply;
    std::string dir, policy;
    if (desktop_policy("get_driver_config", dir, policy) != 0) {
        reply << "\n";
        return reply.send(m_socket);
    }
    std::string path = MAVO::mc_user.get_this().home() + "/.mavo/settings." + policy;
    flog.ss << "[get_driver_config] policy file is " << path;
    flog.log(PELOR_LOG_DBG);
    MAVO::Env::File settings(path);
    std::string flag = settings.get_str("PELOR_DRIVER_FLAG");
    reply << "driver_open_flag:" << flag << "\n";
    flog.ss << "[get_driver_config] driver_open_flag is " << flag;
    flog.log(PELOR_LOG_DBG);
    for (const auto& [key, line] : {std::pair<const char*, const char*>{"PELOR_UNIVERSAL_DRIVER", "universal_driver"},
                                    {"PELOR_SPECIAL_DRIVER", "special_driver"}}) {
        if (const char* v = settings.get(key)) {
            reply << line << ":" << v << "\n";
            flog.ss << "[get_driver_config]  " << line << " is " << v;
            flog.log(PELOR_LOG_DBG);
        }
    }
    return reply.send(m_socket);
}

int Smart_server::get_desktop_config()
{
    MAVO::Smart::Msg reply;
    std::string dir, policy;
    if (desktop_policy("get_desktop_config", dir, policy) != 0) {
        reply << "\n";
        return reply.send(m_socket);
    }
    std::string path = MAVO::mc_user.get_this().home() + "/.mavo/settings." + policy;
    flog.ss << "[get_desktop_config] settings file is " << path;
    flog.log(PELOR_LOG_DBG);
    MAVO::Env::File settings(path);
    reply << "auto_download:" << (settings.get_yn("PELOR_RUD_AUTO_DOWNLOAD", false) ? "true" : "false") << "\n"
          << "auto_update:" << (settings.get_yn("PELOR_RUD_AUTO_UPDATE", false) ? "true" : "false") << "\n"
          << "delete_sysimg:" << (settings.get_yn("PELOR_RUD_DELETE_SYSIMG", false) ? "true" : "false") << "\n";
    return reply.send(m_socket);
}

int Smart_server::load_gen_smbconf(const std::string& directory, MAVO::Smart::Msg& reply)
{
    std::string path = directory + "/mavo-gen-smbconf.sh";
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        reply << "has_mavo_gen_smbconf: false\n";
        return 0;
    }
    std::string script;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    if (size >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        script.resize(size);
        if (fread(script.data(), 1, size, f) != size_t(size))
            size = -1;
    }
    fclose(f);
    if (size < 0) {
        flog.ss << "fread from " << path << " failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    reply << "__SPLIT__0\npath: mavo-gen-smbconf.sh\nmode: " << 0755 << "\n__DATA__\n" << script << "\n";
    flog.ss << "sending " << path;
    flog.log(PELOR_LOG_INFO);
    return 0;
}
