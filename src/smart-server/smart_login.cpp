// "login" and "pin_login": version, console authentication, organisation, session user, and the
// login reply. Nothing of a refused login stays in the session.
#include <openssl/crypto.h>
#include <unistd.h>

#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/mc.h"
#include "mavo/org.h"
#include "mavo/pelorprod.h"
#include "mavo/provision.h"
#include "smart_server.h"

// Both logins run the same steps: request fields go into members, credentials are checked, an
// organisation lookup builds the full login name, finish_login turns that name into the session
// user, and send_login_response answers. login takes the name from the request and looks up the
// organisation before authenticating; pin_login learns the name from the key and looks it up
// afterwards. m_user is a plain pointer, to the shared MC user in bulk and isolated gateway modes
// and otherwise to the object m_own_user holds. A refusal after m_user is set must put it back to
// null, and m_logged_in turns true only when no check is left.
static MAVO::Log_func flog("", "");

using MAVO::Smart::Mode;

namespace {

constexpr int server_version = 100;

}  // namespace

// Accepts letters, digits, dot, underscore and hyphen, so a uuid that passes holds no slash and
// stays one path component. The empty string passes too: a caller that needs a directory name has
// to rule it out itself, as is_client_uuid does.
bool is_safe_uuid(const std::string& uuid)
{
    if (uuid.empty())
        return true;
    // Both would pass the character test below, yet they name the current and the parent
    // directory.
    if (uuid == "." || uuid == "..")
        return false;
    // isalnum is defined for unsigned char values and EOF alone; without the cast a byte above 127
    // could reach it as a negative number.
    for (char c : uuid)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

namespace {

// Compares whole words separated by commas, spaces or tabs, so "ann" is not found in "joanna,
// bob". Runs of separators yield empty words, which are skipped, and an empty name therefore never
// matches.
bool names_list_has(const std::string& list, const std::string& name)
{
    std::string word;
    // The loop runs one step past the end and reads a comma there, so the last word is compared
    // like the others: in "ann,bob" the word "bob" is tested at i = 7.
    for (size_t i = 0; i <= list.size(); ++i) {
        char c = i < list.size() ? list[i] : ',';
        if (c == ',' || c == ' ' || c == '\t') {
            if (!word.empty() && word == name)
                return true;
            word.clear();
        } else {
            word += c;
        }
    }
    return false;
}

// Copies just the fields the request really has, so the console can tell an absent field from an
// empty one. Both login and pin_login pass the result to their authentication call.
MAVO::Mc::Ext_params_t terminal_fields(const MAVO::Smart::Msg& request)
{
    MAVO::Mc::Ext_params_t ext;
    for (const char* key : {"host", "beforeLogin", "terminalName", "ip", "terminalType", "bindApply", "uuid"})
        if (request.has(key))
            ext[key] = request[key];
    // Without any terminal description the console's binding check is not asked for.
    if (ext.size() == 1 && ext.count("uuid"))
        ext.clear();
    return ext;
}

}  // namespace

// The numbers matter to type_provisioning_flag, which reads bits 1 and 2 of them; a new type needs
// a value that differs in those bits. An unknown type gives 0 and so no flag.
int from_str(const std::string& type)
{
    if (type == "TYPE_TEVO_WS")
        return 2;
    if (type == "TYPE_TEVO_DRIVE")
        return 4;
    return 0;
}

// Moves bits 1 and 2 of the type to bits 13 and 14: type 2 gives 1 * 8192 = 8192, type 4 gives 2 *
// 8192 = 16384, and type 0 gives 0.
unsigned type_provisioning_flag(int type) { return ((unsigned(type) >> 1) & 3) * 8192; }

// Has to run first in either login: the later steps branch on m_mode, and get_org_info sends
// m_webname. It also sets the log prefix, so the lines that follow carry the process id, mode and
// peer address.
void Smart_server::read_login_fields()
{
    m_webname = m_request["webname"];
    m_version = m_request.as_int("protocol_version");
    m_client_type_flag = type_provisioning_flag(from_str(m_request["type"]));
    m_mode = Mode::from_str(m_request["mode"]);
    MAVO::log.set_prefix_severe("[%-8d %s from %s]", (int)getpid(), m_mode.to_str().c_str(), m_peer_address.c_str());
}

// Returns the result of the exchange and fills answer in either case. Callers treat
// -PELOR_ERR_NOT_FOUND as a user without organisation data and other failures as a refusal.
int Smart_server::get_org_info(const std::string& name, MAVO::Util::Map& answer)
{
    MAVO::Svc::Request request;
    request << "mavo_route: cm\nmavo_cmd: get_organization_info\nrsvp: true\nusername: " << name
            << "\nwebname: " << m_webname << "\n";
    int rv = request.send_recv();
    answer = request;
    return rv;
}

// Three results: 1 for an administrator, 0 for another user, and -1 when the utility could not be
// run and the question stays open. Test for 1, since -1 counts as true in a plain condition.
int Smart_server::is_master_admin(const std::string& name)
{
    std::string line;
    if (run_utility("--mc-admin-users", nullptr, line) != 0)
        return -1;
    return admin_list_has(line, name) ? 1 : 0;
}

// The configured list is asked first, which spares starting the utility for a name found there. A
// failed utility run yields -1, not 1, and so grants nothing.
bool Smart_server::may_act_in_bulk(const std::string& name)
{
    if (names_list_has(MAVO::env->get_str("PELOR_MAVOSMART_BULK_USERS"), name))
        return true;
    return is_master_admin(name) == 1;
}

// Returns what the reply or refusal returned, except after a password change, which ends with -1.
// The order counts: the uuid is checked before it is stored, credentials before the bulk
// permission, and finish_login comes last because it creates the user and opens the session.
int Smart_server::login()
{
    read_login_fields();
    std::string name = m_request["user"];
    MAVO::Util::trim_org0(name);
    const std::string& device = m_request["device"];
    const std::string& uuid = m_request["uuid"];

    flog.ss << "LOGIN " << m_mode.to_str() << " user=" << name << " addr=" << m_peer_address << " device=" << device
            << " uuid=" << uuid << " host=" << m_request["host"] << " beforeLogin= " << m_request["beforeLogin"]
            << " terminalName=" << m_request["terminalName"] << " ip=" << m_request["ip"]
            << " terminalType=" << m_request["terminalType"] << " bindApply=" << m_request["bindApply"]
            << " version=" << m_version << " type=" << m_request["type"] << " build=" << m_request["build"]
            << " webname=" << m_webname;
    flog.log(PELOR_LOG_NOTE);

    // A newer peer is not refused but served at this server's level: a peer sending 120 goes on
    // with m_version 100, while one sending 90 keeps 90.
    if (m_version > server_version) {
        flog.ss << "peer version " << m_version << " is newer than server version " << server_version << ", using "
                << server_version;
        flog.log(PELOR_LOG_NOTE);
        m_version = server_version;
    }
    if (m_logged_in) {
        flog.ss << "already logged in as " << (m_user ? m_user->name() : "");
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    if (!is_safe_uuid(uuid)) {
        flog.ss << "refusing login with uuid '" << MAVO::Log::printable(uuid) << "'";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    m_peer_uuid = uuid;
    // These modes work as the shared MC user, which this class does not own. The pointer is set
    // before the credentials are checked, which is why the refusals below reset it.
    if (m_mode.is_bulk() || m_mode.is_isolated_gw())
        m_user = &MAVO::mc_user.get_this();

    // This mode is settled here, against a configured password, without asking the console or
    // looking up an organisation. A password that fails to decrypt becomes empty and is refused by
    // the comparison.
    if (m_mode.is_isolated_gw()) {
        std::string password;
        if (!m_request["password"].empty() && MAVO::Util::decrypt(m_request["password"], password) != 0)
            password.clear();
        std::string expected = MAVO::env->get_str("PELOR_MAVOSMART_GATEWAY_PASSWORD");
        // An unset configured password refuses everybody, since an empty expected value never
        // matches. CRYPTO_memcmp reads the same number of bytes from both buffers, so the sizes
        // must be equal before it runs; its time does not depend on where the bytes differ.
        bool ok = MAVO::mc_user.is_same_as(name) && !expected.empty() && expected.size() == password.size() &&
                  CRYPTO_memcmp(expected.data(), password.data(), expected.size()) == 0;
        if (!ok) {
            m_user = nullptr;
            return failed(-PELOR_ERR_USER_UNAUTHORIZED, "", "");
        }
        m_logged_in = true;
        return send_login_response(MAVO::Util::Map(), "", "");
    }

    std::string password;
    if (!m_request["password"].empty() && MAVO::Util::decrypt(m_request["password"], password) != 0) {
        flog.ss << "decrypt password failed";
        flog.log(PELOR_LOG_ERR);
        m_user = nullptr;
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    // A request with new_password changes the password and does nothing else: no session user is
    // left whatever the outcome. Even success returns -1 after its reply, so the client has to log
    // in again with the new password.
    if (!m_request["new_password"].empty()) {
        m_user = nullptr;
        std::string new_password;
        if (MAVO::Util::decrypt(m_request["new_password"], new_password) != 0) {
            flog.ss << "decrypt new password failed";
            flog.log(PELOR_LOG_ERR);
            return failed(-PELOR_ERR_SYSTEM, "", "");
        }
        std::string answer;
        int rv = MAVO::Mc::change_password(name, password, new_password, "", answer);
        if (rv == 0) {
            flog.ss << "password changed for " << name;
            flog.log(PELOR_LOG_NOTE);
            send_success();
            return -1;
        }
        return failed(rv, answer, "");
    }

    MAVO::Util::Map org_answer;
    std::string login_name = name;
    int rv = get_org_info(name, org_answer);
    if (rv == 0) {
        // The console's spelling of the name wins over the typed one, and an organisation other
        // than org-0 is appended: normalized name "ann" with org_id "org-7" becomes "ann#org-7",
        // while in org-0 it stays "ann".
        if (!org_answer["normalized_name"].empty())
            login_name = org_answer["normalized_name"];
        m_org_id = org_answer["org_id"];
        if (!m_org_id.empty() && m_org_id != "org-0")
            login_name += "#" + m_org_id;
    } else if (rv == -PELOR_ERR_NOT_FOUND) {
        // The lookup worked but knows no such user. The login goes on with the name as sent and
        // with no organisation data, and the authentication below decides.
        org_answer = MAVO::Util::Map();
    } else {
        flog.ss << "failed to get org information for " << name << "/" << m_webname;
        flog.log(PELOR_LOG_ERR);
        m_user = nullptr;
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }

    std::string response_str;
    if (m_request["loginwithoutpass"] == "true") {
        // Needs both a tevo mode and the setting, which is off by default; either one missing
        // refuses the login before a user object is made.
        if (!m_mode.is_tevo() || !MAVO::env->get_yn("PELOR_MAVOSMART_ALLOW_LOGIN_WITHOUT_PASSWORD", false)) {
            flog.ss << "login without password refused for " << name;
            flog.log(PELOR_LOG_ERR);
            m_user = nullptr;
            return failed(-PELOR_ERR_USER_UNAUTHORIZED, "", "");
        }
        std::string groups;
        int grv = MAVO::Mc::get_groups(groups, name);
        flog.ss << "groups =" << groups << " User=" << name;
        flog.log(PELOR_LOG_INFO);
        std::unique_ptr<MAVO::User> user(MAVO::User::create(name, false));
        if (user && user->is_valid()) {
            if (grv == 0) {
                std::vector<std::string> list;
                size_t at = 0;
                // Splits the list at commas and drops empty parts, so "a,,b" gives a and b. The
                // comparison is <= because a trailing comma leaves the position equal to the size,
                // where substr still returns an empty string; beyond the size it would throw.
                while (at <= groups.size()) {
                    size_t comma = groups.find(',', at);
                    std::string g = groups.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                    if (!g.empty())
                        list.push_back(g);
                    if (comma == std::string::npos)
                        break;
                    at = comma + 1;
                }
                user->set_groups(list);
            }
            MAVO::Provision::desktops(*user, "", false);
        }
    } else {
        MAVO::Mc::Ext_params_t ext = terminal_fields(m_request);
        rv = MAVO::Mc::authenticate(login_name, password, response_str, m_mode == Mode::TEVO, m_peer_address, device,
                                    ext);
        // A password about to expire is reported as a negative code but still logs in. Its text
        // stays in response_str and reaches a tevo client with the login reply.
        if (rv < 0 && rv != -PELOR_ERR_ABOUT_TO_EXPIRE_PSWD) {
            m_user = nullptr;
            return failed(rv, response_str, "");
        }
        flog.ss << "authenticated " << login_name << ", client uuid " << m_peer_uuid;
        flog.log(PELOR_LOG_INFO);
    }
    // A valid password proves who the user is, not that they may act for others. The check must
    // precede finish_login, which in branch user data sync mode takes the user to run as from the
    // request.
    if ((m_mode.is_bulk() || m_mode.is_branch_user_data_sync()) && !may_act_in_bulk(name)) {
        flog.ss << name << " may not log in as " << m_mode.to_str();
        flog.log(PELOR_LOG_ERR);
        m_user = nullptr;
        return failed(-PELOR_ERR_USER_UNAUTHORIZED, "", "");
    }
    rv = finish_login(name, login_name, true, password);
    if (rv != 0)
        return rv;
    return send_login_response(org_answer, response_str, "");
}

// Creates the user the session runs as and opens the session. Returns 0, or the result of the
// refusal it has already sent, so callers must not reply again. It does not test the right to bulk
// or impersonated logins; callers do that first.
int Smart_server::finish_login(const std::string& name, const std::string& org_name, bool keep_password,
                               const std::string& password)
{
    std::string login_name = org_name;
    if (m_mode.is_branch_user_data_sync())
        login_name = m_request["impersonated_user"];
    // In bulk mode m_user already points to the MC user, set by the caller, and no password is
    // kept. Other modes get an object of their own, held by m_own_user; m_user just points into
    // it, so both are dropped together.
    if (!m_mode.is_bulk()) {
        m_own_user.reset(MAVO::User::create(login_name, false));
        if (!m_own_user || !m_own_user->is_valid()) {
            flog.ss << "User name " << login_name << " is not valid";
            flog.log(PELOR_LOG_ERR);
            m_own_user.reset();
            m_user = nullptr;
            return failed(-PELOR_ERR_SYSTEM, "", "");
        }
        m_user = m_own_user.get();
        m_user->ensure_home_exists();
        if (keep_password)
            m_password = password;
    }
    if (m_user->name() != name) {
        flog.ss << "logged in with " << name << " credentials, running as " << m_user->name();
        flog.log(PELOR_LOG_INFO);
    }
    // Bulk is the one mode here that may run as the MC user. Reaching this under another mode
    // undoes what was set above, the kept password included, before the refusal goes out.
    if (!m_mode.is_bulk() && MAVO::mc_user.is_same_as(*m_user)) {
        flog.ss << "Must not log in as MC user for " << m_mode.to_str();
        flog.log(PELOR_LOG_ERR);
        m_own_user.reset();
        m_user = nullptr;
        m_password.clear();
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    m_logged_in = true;
    if (m_mode == Mode::TEVO) {
        std::string user, org;
        MAVO::Util::separate_org(m_user->name(), user, org);
        m_reporter.put("User Authentication", "info", "user=" + user + "|user_org=" + org + "|peer_uuid=" + m_peer_uuid);
        m_reauth_due = true;
    }
    return 0;
}

// Follows login, with the name supplied by the authentication call. That is why the organisation
// lookup comes after it, why no password is kept, and why the name goes back to the client in the
// reply.
int Smart_server::pin_login()
{
    read_login_fields();
    if (m_version > server_version) {
        flog.ss << "peer version " << m_version << " is newer than server version " << server_version << ", using "
                << server_version;
        flog.log(PELOR_LOG_NOTE);
        m_version = server_version;
    }
    if (m_logged_in) {
        flog.ss << "already logged in as " << (m_user ? m_user->name() : "");
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    const std::string& uuid = m_request["uuid"];
    if (!is_safe_uuid(uuid)) {
        flog.ss << "refusing login with uuid '" << MAVO::Log::printable(uuid) << "'";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    m_peer_uuid = uuid;
    // The isolated gateway mode is checked against a configured password in login, so a pin cannot
    // open it. m_user is not set yet and needs no reset.
    if (m_mode.is_isolated_gw())
        return failed(-PELOR_ERR_USER_UNAUTHORIZED, "", "");
    if (m_mode.is_bulk())
        m_user = &MAVO::mc_user.get_this();

    std::string name;
    int rv = MAVO::Mc::authenticate_ukey_return_name(m_request["pin"], m_mode == Mode::TEVO, name, m_request["device"],
                                                     terminal_fields(m_request));
    // Any negative result refuses here; login's exception for an expiring password has no
    // counterpart for a pin.
    if (rv < 0) {
        m_user = nullptr;
        return failed(rv, "", "");
    }
    MAVO::Util::Map org_answer;
    std::string login_name = name;
    rv = get_org_info(name, org_answer);
    if (rv == 0) {
        if (!org_answer["normalized_name"].empty())
            login_name = org_answer["normalized_name"];
        m_org_id = org_answer["org_id"];
        if (!m_org_id.empty() && m_org_id != "org-0")
            login_name += "#" + m_org_id;
    } else if (rv == -PELOR_ERR_NOT_FOUND) {
        org_answer = MAVO::Util::Map();
    } else {
        flog.ss << "failed to get org information for " << name << "/" << m_webname;
        flog.log(PELOR_LOG_ERR);
        m_user = nullptr;
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    // The key's identifier is not a secret like a password, but it stays out of the log all the same.
    flog.ss << "authenticated <hidden>, client uuid " << m_peer_uuid;
    flog.log(PELOR_LOG_INFO);
    if ((m_mode.is_bulk() || m_mode.is_branch_user_data_sync()) && !may_act_in_bulk(name)) {
        flog.ss << name << " may not log in as " << m_mode.to_str();
        flog.log(PELOR_LOG_ERR);
        m_user = nullptr;
        return failed(-PELOR_ERR_USER_UNAUTHORIZED, "", "");
    }
    rv = finish_login(name, login_name, false, "");
    if (rv != 0)
        return rv;
    return send_login_response(org_answer, "", name);
}

// Needs m_user set when the mode is tevo, as provisioning works on it. response_str comes from
// login and username from pin_login; each is left out when empty.
int Smart_server::send_login_response(const MAVO::Util::Map& org_answer, const std::string& response_str,
                                      const std::string& username)
{
    MAVO::Smart::Msg reply;
    reply << "protocol_version: " << server_version << "\n";
    // This peer learns the protocol version and nothing about the server's settings.
    if (m_mode.is_isolated_gw())
        return reply.send(m_socket);
    reply << "sync_filter: " << MAVO::env->get_str("PELOR_TEVO_SYNC_FILTER") << "\n"
          << "detailed_logs: " << m_detailed_logs << "\n"
          << "use_legacy_doc_location: " << (m_legacy_doc_location ? "true" : "false") << "\n"
          << "multi_tenant_separation: " << (MAVO::Env::multi_tenant_separation() ? "true" : "false") << "\n";
    if (m_mode.is_tevo()) {
        std::string version = "unknown";
        // Failed provisioning does not fail the login: the client is told "unknown" in place of
        // whatever the call left in version.
        if (MAVO::Provision::tevo(*m_user, m_peer_uuid, version, "") != 0)
            version = "unknown";
        reply << "update_url: " << get_tevo_iso_server() << "\n"
              << "update_version: " << version << "\n"
              << "backup_copies: " << MAVO::env->get_int("PELOR_TEVO_BACKUP_COPIES", 2) << "\n"
              << "status_interval: " << MAVO::env->get_int("PELOR_TEVO_STATUS_INTERVAL", 5) * 60 << "\n"
              << "sync_interval: " << MAVO::env->get_int("PELOR_TEVO_SYNC_INTERVAL", 20) * 60 << "\n"
              << "ad_domains: " << org_answer["domains"] << "\n"
              << "dbg_mod_tevo: " << MAVO::env->get_str("PELOR_DBG_MOD_TEVO") << "\n"
              << "org_id: " << org_answer["org_id"] << "\n"
              << "upn_suffix: " << org_answer["upn_suffix"] << "\n"
              << "nt4_domain_name: " << org_answer["nt4_domain_name"] << "\n";
        std::string host, port;
        if (MAVO::Mc::get_addr(host, port) == 0) {
            reply << "cm_addr: " << host << "\n";
        } else {
            flog.ss << "Cannot get mc addr";
            flog.log(PELOR_LOG_WARN);
        }
        if (!org_answer["normalized_name"].empty())
            reply << "normalized_name: " << org_answer["normalized_name"] << "\n";
        if (MAVO::env->get("MAVO_TEVO_ENABLE_USER_CONTROLS")) {
            reply << "enable_user_controls: true\n"
                  << "gold_update: " << (MAVO::env->get("MAVO_TEVO_DISABLE_GOLD_UPDATES") ? "disable" : "enable") << "\n"
                  << "user_data_sync: " << (MAVO::env->get("MAVO_TEVO_DISABLE_USER_DATA_SYNC") ? "disable" : "enable")
                  << "\n";
        }
        if (!username.empty())
            reply << "username: " << username << "\n";
        if (!response_str.empty()) {
            reply << "response_str: " << response_str << "\n";
            flog.ss << "response_str: " << response_str;
            flog.log(PELOR_LOG_INFO);
        }
    } else {
        // Branches get their interval in seconds, by default 5 * 60 = 300; the remaining modes get
        // a fixed 1.
        int interval = m_mode.is_branch() ? MAVO::env->get_int("MAVO_BRANCH_SYNC_INTERVAL", 5) * 60 : 1;
        reply << "sync_interval: " << interval << "\n";
    }
    return reply.send(m_socket);
}
