// Logging the device's user in: online with the server, or from the cached record while the
// server cannot be reached; PIN logins; password changes; the rule against switching users.
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <set>

#include "mavo/aes.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/smart_udsync.h"
#include "mavotevod.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

// The server or its console cannot be used: the cached record decides.
bool unreachable(int rc)
{
    static const std::set<int> codes = {-7, -32, -85, -93, -95, -96, -97, -98, -99};
    return codes.count(rc) != 0;
}

bool refused(int rc)
{
    static const std::set<int> codes = {-21,  -23,  -25,  -26,  -28,  -31,  -126, -127, -128, -133, -134, -201,
                                        -202, -203, -204, -212, -214, -215, -216, -231, -232, -233, -234, -235};
    return codes.count(rc) != 0;
}

std::string param(const std::map<std::string, std::string>& p, const char* key)
{
    auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
}

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)toupper(c); });
    return s;
}

}  // namespace

void Mavotevod::after_login_refresh(bool)
{
    refresh_desktop_lists();
    if (filter_netcfg() != 0) {
        flog.ss << "Failed to filter_netcfg";
        flog.log(PELOR_LOG_ERR);
    }
    if (get_gpu_info() != 0) {
        flog.ss << "failed to get gpu info";
        flog.log(PELOR_LOG_ERR);
    }
}

int Mavotevod::handle_login(std::map<std::string, std::string>& params, std::ostream& out)
{
    std::string host = param(params, "host_addr");
    std::string user = param(params, "user");
    std::string password = param(params, "password");
    std::string pin = param(params, "pin");
    std::string device = param(params, "device");
    bool without_password = param(params, "loginwithoutpass") == "true";
    MAVO::Smart::Client::Extra_t extra;
    extra["host"] = host;
    for (const char* k : {"terminalName", "ip", "terminalType", "bindApply"})
        if (params.count(k))
            extra[k] = params[k];
    flog.ss << "Mavotevod::handle_login hostname:" << host << ",username:" << user << ",device:" << device;
    flog.log(PELOR_LOG_DBG);

    MAVO::Smart::Msg reply;
    if (!pin.empty()) {
        int kind = 0;
        int rc = pin_login(host, pin, reply, kind, device, extra);
        if (rc != 0)
            return rc;
        m_pin_login = true;
        if (kind == 1) {
            if (is_connected())
                update_mavo_settings();
            after_login_refresh(true);
            if (is_connected())
                get_session_info();
            flog.ss << m_remote_user.name() << ": Pin local login success!";
            flog.log(PELOR_LOG_INFO);
            return 0;
        }
        user = reply["username"];
        flog.ss << user << ": Pin login success!";
        flog.log(PELOR_LOG_INFO);
    } else {
        m_pin_login = false;
        if (user.empty() || host.empty() || (password.empty() && !without_password)) {
            flog.ss << "Missing hostname or credentials";
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
    }
    if (user.find('@') == std::string::npos && !param(params, "domain").empty())
        user += "@" + param(params, "domain");
    check_connection();
    std::string typed;
    size_t bs = user.find('\\');
    if (bs != std::string::npos) {
        typed = user.substr(bs + 1);
        std::string nt4 = upper(user.substr(0, bs));
        if (nt4 == m_remote_user.nt4_domain_name()) {
            user = typed + "@" + m_remote_user.domain();
        } else if (!is_connected()) {
            flog.ss << "can't map " << nt4 << " to UPN suffix";
            flog.log(PELOR_LOG_WARN);
        }
    }
    Remote_user new_user;
    new_user.reset(user, host, "");
    flog.ss << "comparing " << new_user.name() << " and " << m_remote_user.name();
    flog.log(PELOR_LOG_INFO);
    int err = 0;
    if (new_user != m_remote_user && !switching_users_permitted(&err))
        return err;

    if (!pin.empty()) {
        if (!reply["normalized_name"].empty())
            new_user.reset(reply["normalized_name"], host, "");
        process_response(reply);
        bool changed = false;
        int rc = m_remote_user.login(host, new_user, "", typed, reply, changed, pin);
        if (rc < 0)
            return rc;
        if (changed)
            forget_desktops();
        rc = set_connected(reply);
        if (rc < 0)
            return rc;
    } else {
        int rc = login(reply, host, new_user, password, typed, "", device, without_password, extra);
        out << "response_str:       " << reply["response_str"] << "\n";
        flog.ss << "response_str:        " << reply["response_str"];
        flog.log(PELOR_LOG_INFO);
        if (rc < 0 && rc != -213)
            return rc;
    }
    if (is_connected())
        update_mavo_settings();
    if (MAVO::Smart::User_data::Client::chdir_docdir(m_remote_user, m_docdir, m_legacy_doc_location, nullptr) != 0) {
        m_remote_user.logout("");
        return -1;
    }
    after_login_refresh(false);
    if (is_connected()) {
        get_session_info();
        get_desktop_config();
        set_auto_download();
        set_auto_update();
    }
    return 0;
}

int Mavotevod::login(MAVO::Smart::Msg& reply, const std::string& host, Remote_user& new_user,
                     const std::string& password, const std::string& typed, const std::string& new_password,
                     const std::string& device, bool without_password, const MAVO::Smart::Client::Extra_t& extra)
{
    flog.ss << "Mavotevod::login host:" << host;
    flog.log(PELOR_LOG_DBG);
    if (without_password) {
        m_authwithoutpassword = true;
        flog.ss << "set m_authwithoutpassword true";
        flog.log(PELOR_LOG_INFO);
    } else if (!password.empty()) {
        m_authwithoutpassword = false;
        flog.ss << "set m_authwithoutpassword false";
        flog.log(PELOR_LOG_INFO);
    }
    if (!host.empty()) {
        m_smart.set(host, new_user, password, new_password);
    } else if (m_connection.auth_failed()) {
        return -1;
    } else if (m_connection.is_connected()) {
        if (get_config_update() == 0)
            return 0;
        check_connection();
        return -1;
    }
    m_remote_user.logout("");
    int rc = -93;
    check_connection();
    if (m_network_ok)
        rc = m_smart.connect(MAVO::Smart::deployment_type_t(m_prov_type), MAVO::Smart::Mode::TEVO, m_uuid, &reply,
                             true, device, without_password, extra);
    if (rc == 0 || rc == -213) {
        m_account_expired = false;
        if (!new_password.empty()) {
            m_remote_user.logout("");
            return 0;
        }
        if (!host.empty()) {
            if (!reply["normalized_name"].empty())
                new_user.reset(reply["normalized_name"], host, "");
            process_response(reply);
            bool changed = false;
            int r = m_remote_user.login(host, new_user, password, typed, reply, changed, "");
            if (r < 0)
                return r;
            if (changed)
                forget_desktops();
        } else {
            m_remote_user.login();
        }
        int r = set_connected(reply);
        if (r != 0)
            return r;
        return rc;
    }
    if (refused(rc)) {
        m_connection.set_auth_failed();
        return rc;
    }
    if (rc == -24 || rc == -27) {
        m_account_expired = true;
        m_remote_user.logout(new_user.name());
        m_connection.set_auth_failed();
        return rc;
    }
    if (!unreachable(rc)) {
        MAVO::log.printf(PELOR_LOG_WARN, "Need to handle error %d in %s", rc, "login");
    }
    if (host.empty()) {
        m_remote_user.login();
        return 0;
    }
    bool mt = false;
    new_user.load(mt);
    if (new_user.host() != host) {
        flog.ss << "mismatched host: " << m_remote_user.host() << ", " << host;
        flog.log(PELOR_LOG_ERR);
        return rc;
    }
    return login_using_cached_creds(new_user);
}

int Mavotevod::pin_login(const std::string& host, const std::string& pin, MAVO::Smart::Msg& reply, int& kind,
                         const std::string& device, const MAVO::Smart::Client::Extra_t& extra)
{
    if (!host.empty()) {
        m_smart.set_pin(host, pin);
    } else if (m_connection.auth_failed()) {
        return -1;
    } else if (m_connection.is_connected()) {
        if (get_config_update() == 0)
            return 0;
        check_connection();
        return -1;
    }
    int rc = -93;
    check_connection();
    if (m_network_ok)
        rc = m_smart.pin_connect(MAVO::Smart::deployment_type_t(m_prov_type), MAVO::Smart::Mode::TEVO_NI, m_uuid,
                                 &reply, true, device, extra);
    if (rc == 0) {
        m_account_expired = false;
        return 0;
    }
    if (rc == -7 || rc == -32 || rc == -85 || rc == -93 || (rc <= -95 && rc >= -99)) {
        kind = 1;
        return pin_login_using_cached_creds(pin);
    }
    m_connection.set_auth_failed();
    return rc;
}


int Mavotevod::login_using_cached_creds(Remote_user& new_user)
{
    if (m_failed_offline_logins >= 12) {
        flog.ss << "Refusing further disconnected logins";
        flog.log(PELOR_LOG_ERR);
        m_connection.set_auth_failed();
        return -23;
    }
    m_remote_user.set_user_state(LOGGED_OUT);
    int rc = new_user.validate_cached_credentials(m_smart);
    if (rc != 0) {
        m_connection.set_auth_failed();
        ++m_failed_offline_logins;
        return rc == -1 ? -23 : rc;
    }
    flog.ss << "User authorized using cached credentials";
    flog.log(PELOR_LOG_NOTE);
    if (MAVO::Smart::User_data::Client::chdir_docdir(new_user, m_docdir, m_legacy_doc_location, nullptr) != 0) {
        m_remote_user.logout("");
        return -85;
    }
    if (!m_connection.is_disconnected()) {
        m_connection.set_disconnected();
        m_lost_connection_time = time(nullptr);
        m_failed_offline_logins = 0;
    }
    notify_pelorprod(false, false, nullptr);
    bool admin = MAVO::file_exists(new_user.home() + "/is_mc_admin");
    flog.ss << "new_user " << new_user.name() << (admin ? " set isMcMasterAdmin to true " : " set isMcMasterAdmin to false ");
    flog.log(PELOR_LOG_DBG);
    m_remote_user.set_mc_master_admin(admin);
    m_remote_user.set_user_state(LOGGED_IN);
    m_remote_user.set_password(new_user.password());
    m_remote_user.set_salt(new_user.salt());
    std::string plain = new_user.name().substr(0, new_user.name().find('#'));
    m_remote_user.reset(plain, new_user.host(), "");
    m_remote_user.encrypt(new_user.password());
    bool mt = false;
    m_remote_user.load(mt);
    forget_desktops();
    return 0;
}

int Mavotevod::pin_login_using_cached_creds(const std::string& pin)
{
    if (m_failed_offline_logins > 11) {
        flog.ss << "Refusing further disconnected logins";
        flog.log(PELOR_LOG_ERR);
        m_connection.set_auth_failed();
        return -23;
    }
    m_remote_user.set_user_state(LOGGED_OUT);
    std::string user, server;
    const std::string host = m_smart.host();
    if (Remote_user::walk_records("pin_login_using_cached_creds ", true, [&](const std::string& dir) {
            MAVO::Env::File f(dir + "/" + Remote_user::record_name);
            const char* h = f.get("R_HOST");
            const char* p = f.get("pin");
            const char* u = f.get("R_USER");
            if (h && p && u && host == h && pin == p) {
                user = u;
                server = h;
                return false;
            }
            return true;
        }) != 0)
        return -1;
    if (user.empty()) {
        m_connection.set_auth_failed();
        ++m_failed_offline_logins;
        return -23;
    }
    flog.ss << "User authorized using cached credentials";
    flog.log(PELOR_LOG_NOTE);
    Remote_user found;
    found.reset(user, server, "");
    if (MAVO::Smart::User_data::Client::chdir_docdir(found, m_docdir, m_legacy_doc_location, nullptr) != 0) {
        m_remote_user.logout("");
        return -85;
    }
    if (!m_connection.is_disconnected()) {
        m_connection.set_disconnected();
        m_lost_connection_time = time(nullptr);
        m_failed_offline_logins = 0;
    }
    notify_pelorprod(false, false, nullptr);
    bool admin = MAVO::file_exists(found.home() + "/is_mc_admin");
    m_remote_user.set_mc_master_admin(admin);
    m_remote_user.set_user_state(LOGGED_IN);
    m_remote_user.reset(user, server, "");
    bool mt = false;
    m_remote_user.load(mt);
    forget_desktops();
    return 0;
}

int Mavotevod::handle_change_password(std::map<std::string, std::string>& params, std::ostream&)
{
    check_connection();
    if (!m_network_ok) {
        flog.ss << "cannot change password when disconnected";
        flog.log(PELOR_LOG_ERR);
        return -96;
    }
    const std::string user = param(params, "user");
    if (is_connected() && m_smart.get_sock()) {
        std::string old_enc, new_enc;
        MAVO::Util::encrypt(param(params, "password"), old_enc);
        MAVO::Util::encrypt(param(params, "new_password"), new_enc);
        MAVO::Smart::Msg m;
        m << "mavo_cmd: client_change_password\nuser: " << user << "\npassword: " << old_enc
          << "\nnew_password: " << new_enc << "\n";
        int rc = m.send_recv(*m_smart.get_sock());
        return rc != 0 ? rc : m.as_int("errcode");
    }
    if (m_smart.host().empty()) {
        flog.ss << "cannot change password without a host name";
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
    Remote_user u;
    u.reset(user, "", "");
    MAVO::Smart::Msg reply;
    std::string server = m_smart.host() + (m_smart.webname().empty() ? "" : "/" + m_smart.webname());
    return login(reply, server, u, param(params, "password"), "", param(params, "new_password"), "", false, {});
}

bool Mavotevod::switching_users_permitted(int* err)
{
    if (m_worker) {
        if (!err)
            return false;
        switch (m_downloader.get_mode()) {
        case Tevo_downloader::DOWNLOAD:
            flog.ss << "Cannot switch users, a download is in progress";
            *err = -PELOR_ERR_SESS_UPDATE;
            break;
        case Tevo_downloader::USER_DATA:
            flog.ss << "Cannot switch users, a user data download is in progress";
            *err = -PELOR_ERR_USER_SYNC_DATA;
            break;
        default:
            flog.ss << "Cannot switch users, an upload is in progress";
            *err = -PELOR_ERR_SESS_UPDATE;
            break;
        }
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    int running = 0;
    count_running_desktops(running);
    if (running == 0)
        return true;
    if (!err)
        return false;
    flog.ss << "Cannot switch users while desktops are running";
    flog.log(PELOR_LOG_ERR);
    *err = -43;
    return false;
}
