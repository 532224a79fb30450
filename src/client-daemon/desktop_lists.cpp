// The device's desktop map kept in step with the server's list and the user's local desktops,
// and the per-desktop files refreshed after a login (".session-info", the policy file, and on
// VOI clients ".voisettings" with the user disk).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/safe_open.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "mavotevod.h"

int Mavotevod::server_request(MAVO::Smart::Msg& m)
{
    if (!m_smart.get_sock())
        return -1;
    return m.send_recv(*m_smart.get_sock());
}

int Mavotevod::refresh_desktop_lists()
{
    check_connection();
    int rc;
    if (is_connected()) {
        m_remote_list_fresh = false;
        rc = refresh_remote_desktop_list();
        if (rc >= 0)
            rc = refresh_local_desktop_list(nullptr);
    } else {
        rc = refresh_local_desktop_list(nullptr);
    }
    m_remote_list_fresh = false;
    return rc;
}

int Mavotevod::refresh_remote_desktop_list()
{
    MAVO::Smart::Msg m;
    const char* admin = m_remote_user.is_mc_master_admin() ? "true" : "false";
    if (MAVO::Env::is_voi_client()) {
        MAVO::log.printf(PELOR_LOG_INFO, "VOI client get remote desktop list (%s)",
                         m_authwithoutpassword ? "auth without password" : "auth with password");
        m << "mavo_cmd: get_voi_desktop_list\nuser_admin: " << admin
          << "\nauthwithoutpassword: " << (m_authwithoutpassword ? "true" : "false") << "\n";
    } else {
        MAVO::log.printf(PELOR_LOG_INFO, "RUD client get remote desktop list");
        m << "mavo_cmd: get_desktop_list\nuser_admin: " << admin << "\n";
    }
    if (server_request(m) != 0) {
        // The local list is still refreshed: a failed request is no failure of the refresh.
        MAVO::log.printf(PELOR_LOG_ERR, "failed to get desktops");
        return 0;
    }
    return merge_remote_desktop_list(m);
}

int Mavotevod::merge_remote_desktop_list(const MAVO::Util::Map& reply)
{
    const std::vector<MAVO::Util::Map>& records = reply.inner();
    MAVO::log.printf(PELOR_LOG_INFO, "Server reported %zu desktop(s)", records.size());
    m_remote_list_fresh = true;
    for (auto& [name, desktop] : m_desktops) {
        desktop.set_flag(true);
        MAVO::log.printf(PELOR_LOG_DBG, "desktop:%s", name.c_str());
    }
    MAVO::set<std::string> listed;
    for (const MAVO::Util::Map& r : records)
        listed.insert(r["name"]);
    for (auto it = m_desktops.begin(); it != m_desktops.end();) {
        // A running job's record stays until the job has ended.
        if (listed.contains(it->first) || job_record(it->second)) {
            ++it;
            continue;
        }
        it->second.delete_local_config();
        MAVO::log.printf(PELOR_LOG_INFO, "Desktop %swill delete", it->first.c_str());
        it = m_desktops.erase(it);
    }
    const bool connected = is_connected();
    const bool admin = m_remote_user.is_mc_master_admin();
    for (const MAVO::Util::Map& r : records) {
        const std::string& name = r["name"];
        if (name.empty()) {
            MAVO::log.printf(PELOR_LOG_ERR, "empty name in spec");
            return -1;
        }
        // The name becomes a directory below the user's home.
        if (MAVO::Session::check_name(name, "listed desktop") != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "skipping listed desktop %s", MAVO::Log::printable(name).c_str());
            continue;
        }
        auto found = m_desktops.find(name);
        const bool is_new = found == m_desktops.end();
        // A new entry comes into the map only once its image description has been read: a
        // failed one leaves no record without its init behind.
        Desktop fresh;
        Desktop& desktop = is_new ? fresh : found->second;
        int rc = desktop.get_remote_img().deserialize(r);
        if (rc < 0)
            return rc;
        MAVO::log.printf(PELOR_LOG_INFO, "Desktop: %s %s", name.c_str(), desktop.get_remote_img().details().c_str());
        if (is_new) {
            MAVO::log.printf(PELOR_LOG_VERBOSE, "Remote desktop not in map, adding it");
            desktop.init(name, m_remote_user.home());
            desktop.set_ostype(r.as_int("ostype"));
            desktop.set_update_state(SYNC_NEEDED);
        } else {
            MAVO::log.printf(PELOR_LOG_VERBOSE, "Remote desktop found in map");
        }
        Desktop& rec = is_new ? m_desktops.emplace(name, std::move(fresh)).first->second : desktop;
        rec.set_title(r["title"]);
        rec.set_flag(false);
        rec.set_app_layers(r["app_layers"]);
        rec.set_provisioned_version(r.as_int("provisioned_version"));
        rec.check_needed_app_layers(m_remote_user);
        if (admin) {
            MAVO::log.printf(PELOR_LOG_VERBOSE, "[DOWNLOAD] %s update state by mc_master_admin", name.c_str());
            rec.compute_update_state(connected, r["settings_hash"]);
        } else {
            rec.compute_update_state(connected, "");
        }
    }
    return 0;
}

int Mavotevod::refresh_local_desktop_list(int* running)
{
    MAVO::Session_list list(m_remote_user, true);
    if (!MAVO::Svc::current_client().connected() || list.load_runtime() < 0) {
        if (running)
            *running = 0;
        return 0;
    }
    int count = 0;
    bool debugging = false;
    for (MAVO::Session* s : list.items) {
        count += refresh_local_info(*s);
        if (!debugging && !s->is_smart_downloading())
            debugging = s->tevo_debugging_enabled();
    }
    tevo_debugging_setup(debugging);
    const bool connected = is_connected();
    for (auto& [name, desktop] : m_desktops) {
        desktop.compute_update_state(connected, "");
        desktop.has_local_config();
        if (desktop.get_update_state() == UNDEPLOYED && m_dl_monitor == &desktop.get_dl_monitor()) {
            MAVO::log.printf(PELOR_LOG_NOTE, "Canceling download of %s since it has been UNDEPLOYED", name.c_str());
            cancel_download();
        }
    }
    if (running)
        *running = count;
    return 0;
}

int Mavotevod::refresh_local_info(MAVO::Session& session)
{
    const std::string name = session.get_dt().str();
    MAVO::log.printf(PELOR_LOG_VERBOSE, "Got local desktop: %s", name.c_str());
    auto found = m_desktops.find(name);
    if (found == m_desktops.end()) {
        MAVO::log.printf(PELOR_LOG_VERBOSE, "Local desktop %s not in map, adding it", name.c_str());
        Desktop fresh;
        fresh.init(name, m_remote_user.home());
        if (is_connected() && m_remote_list_fresh) {
            fresh.delete_local_config();
            MAVO::log.printf(PELOR_LOG_INFO, "Desktop %swill be delete for Local desktop not in map", name.c_str());
            return 0;
        }
        fresh.has_local_config();
        if (!fresh.get_local_config())
            return 0;
        fresh.set_title(session.title());
        fresh.set_ostype((int)session.ostype());
        fresh.set_flag(true);
        if (!session.is_smart_downloading()) {
            MAVO::Env::File settings(session.settings_local());
            fresh.set_app_layers(settings.get_str("MAVO_APP_LAYERS"));
            fresh.check_needed_app_layers(m_remote_user);
        }
        found = m_desktops.emplace(name, std::move(fresh)).first;
    } else {
        MAVO::log.printf(PELOR_LOG_VERBOSE, "Local desktop is in map");
    }
    Desktop& desktop = found->second;
    const std::string& dir = m_remote_user.is_mc_master_admin() ? session.dir() : session.master_dir();
    if (desktop.get_local_img().from_disk(dir, dir) == 0)
        return desktop.set_from_local(session);
    return 0;
}

int Mavotevod::count_running_desktops(int& running) { return refresh_local_desktop_list(&running); }

int Mavotevod::get_session_info() { return get_tevo_session_info(); }

int Mavotevod::get_tevo_session_info()
{
    for (auto& [name, desktop] : m_desktops) {
        MAVO::Session_rt session(m_remote_user, name, true);
        if (!session.name_ok() || session.load() < 0 || !session.exists()) {
            MAVO::log.printf(PELOR_LOG_INFO, "session is not exists");
            continue;
        }
        MAVO::Smart::Msg m;
        m << "mavo_cmd: get_tevo_session_info\ndesktop: " << name << "\n";
        if (server_request(m) != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "failed to get policy config");
            return -1;
        }
        apply_tevo_session_info(session, m);
    }
    return 0;
}

int Mavotevod::apply_tevo_session_info(MAVO::Session& session, const MAVO::Util::Map& reply)
{
    const std::string name = session.get_dt().str();
    const bool admin = m_remote_user.is_mc_master_admin();
    const std::string& policy = reply["pelor_policy"];
    MAVO::log.printf(PELOR_LOG_INFO, "get %s, pelor_policy:%s", name.c_str(), policy.c_str());
    if (!policy.empty()) {
        std::string path = session.dir() + "/settings.local.policy";
        MAVO::log.printf(PELOR_LOG_INFO, "policy path:%s", path.c_str());
        std::ofstream out(path, std::ios::trunc);
        if (out)
            out << "PELOR_POLICY=" << policy << "\n";
    }
    const unsigned type = (unsigned)reply.as_int("PELOR_SI_TYPE");
    if (type == 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "get tevo session info from smartd failed");
        return 0;
    }
    const std::string info_path = session.dir() + "/.session-info";
    unsigned file_type = 0;
    std::string file_org;
    if (MAVO::file_exists(info_path)) {
        MAVO::Env::File info(info_path);
        file_type = (unsigned)strtoul(info.get_str("PELOR_SI_TYPE").c_str(), nullptr, 16);
        file_org = info.get_str("ORG");
    }
    if (file_type == type && reply["ORG"] == file_org)
        return 0;
    const std::string& master = admin ? session.dir() : session.master_dir();
    MAVO::Session::create_session_info(info_path, type, "", reply.as_int("VERSION"), master, reply["ORG"],
                                       reply["ADDR_FILTER"], "-", "0", "0");
    return 0;
}

int Mavotevod::get_desktop_config()
{
    for (auto& [name, desktop] : m_desktops) {
        MAVO::Smart::Msg m;
        m << "mavo_cmd: get_desktop_config\ndesktop: " << name << "\n";
        if (server_request(m) != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "failed to get auto_download_update info");
            return -1;
        }
        desktop.set_auto_download(m.as_bool("auto_download"));
        desktop.set_auto_update(m.as_bool("auto_update"));
        desktop.set_delete_sysimg(m.as_bool("delete_sysimg"));
        setting_voisettings(desktop);
    }
    return 0;
}

void Mavotevod::query_voi_network(const std::string& desktop, Voi_network& net)
{
    net = Voi_network();
    MAVO::Svc::Request r;
    r << "mavo_cmd: netcfg_query\nusername: " << m_remote_user.name() << "\ndesktop: " << desktop << "\n";
    int rv = MAVO::Svc::current_client().connected() ? r.send_recv() : -107;
    if (rv != 0) {
        MAVO::log.printf(PELOR_LOG_INFO, "rv=%d", rv);
        return;
    }
    if (!r["ipaddr"].empty() && !r["netmask"].empty() && !r["gateway"].empty()) {
        net.ip = r["ipaddr"];
        // Crossed on purpose: the device software that reads the file expects them so.
        net.mask = r["gateway"];
        net.gateway = r["netmask"];
    }
    net.dns1 = r["dns1"];
    net.dns2 = r["dns2"];
}

int Mavotevod::write_voisettings(const std::string& dir, Desktop& desktop, const Voi_network& net)
{
    std::string mode;
    if (MAVO::file_exists(dir + "/.session-info")) {
        MAVO::Env::File info(dir + "/.session-info");
        mode = info.get_str("PELOR_SI_TYPE");
    }
    const bool admin_mark = MAVO::file_exists(m_remote_user.home() + "/is_mc_admin");
    std::ostringstream text;
    auto kv = [&text](const char* key, const std::string& value) { text << key << "=\"" << value << "\"\n"; };
    text << "[main]\n";
    kv("Uuid", m_voi_settings[1]);
    kv("Server_ip", m_voi_settings[0]);
    kv("Ip", m_voi_settings[3]);
    kv("mask", m_voi_settings[4]);
    kv("Gateway", m_voi_settings[2]);
    kv("Mac", m_voi_settings[5]);
    kv("Dns", m_voi_settings[6]);
    kv("Userimgsize", std::to_string(desktop.get_userimg_set_size()));
    kv("Deploymode", mode);
    kv("User", m_remote_user.name());
    kv("Password", m_remote_user.aes_passwd());
    kv("Desktop", desktop.get_name());
    kv("isMcadmin", admin_mark ? "1" : "0");
    kv("Voiip", net.ip);
    kv("Voimask", net.mask);
    kv("Voigateway", net.gateway);
    kv("Voidns1", net.dns1);
    kv("Voidns2", net.dns2);
    kv("userimgnonpersist", desktop.get_userimg_nopersist() ? "1" : "0");
    // It carries the password form: the user's alone, and never through a planted link.
    const std::string path = dir + "/.voisettings";
    int fd = MAVO::open_no_follow(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string s = text.str();
    bool ok = fd >= 0 && ::write(fd, s.data(), s.size()) == (ssize_t)s.size();
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    if (!ok) {
        MAVO::log.printf(PELOR_LOG_ERR, "ofstream %s failed", path.c_str());
        return -1;
    }
    m_remote_user.will_own(path);
    return 0;
}

void Mavotevod::make_user_image(const std::string& dir, int size_mb)
{
    const std::string target = dir + "/USER.IMG";
    if (MAVO::file_exists(target))
        return;
    std::string base;
    find_best_matching_user_image_base(size_mb, base);
    if (MAVO::Sys::copy_file(std::string(ETCPATH) + "/" + base, target, nullptr) < 0)
        return;
    MAVO::Disk_image::resize(target, size_mb / 1024);
}

int Mavotevod::setting_voisettings(Desktop& desktop)
{
    const std::string dir = m_remote_user.home() + "/" + desktop.get_name();
    if (!MAVO::is_directory(dir))
        return 0;
    Voi_network net;
    query_voi_network(desktop.get_name(), net);
    if (write_voisettings(dir, desktop, net) < 0)
        return -1;
    make_user_image(dir, desktop.get_userimg_set_size());
    return 0;
}

int Mavotevod::voi_set(std::map<std::string, std::string>& params, std::ostream&)
{
    static const char* const keys[7] = {"server_ip", "uuid", "gateway", "ip", "mask", "mac", "dns"};
    for (const char* k : keys) {
        if (!params.count(k)) {
            MAVO::log.printf(PELOR_LOG_ERR, "voiset: parameter %s missing", k);
            return -85;
        }
    }
    for (int i = 0; i < 7; ++i)
        m_voi_settings[i] = params[keys[i]];
    return 0;
}
