#include "mavo/mc.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/http_client.h"
#include "mavo/vuser.h"
#include "mc_call.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Mc {

namespace detail {

int send(const std::string& host, const std::string& port, const std::string& target, const std::string& display,
         const MAVO::Http::Properties_t& props, std::string& reply, const std::string* post_body)
{
    MAVO::Http::Client client(host, port, PELOR_LOG_INFO);
    client.set_ssl();
    if (!display.empty())
        client.set_display_url(display);
    for (const auto& p : props)
        client.add_property(p.first, p.second);
    if (post_body)
        return client.post(target, *post_body, reply);
    return client.get(target, reply, false);
}

void log_failure(const std::string& host, const std::string& port, const std::string& shown, int rc)
{
    flog.ss << "http[s]://" << host << ":" << port << shown << " failed: " << pelor_err_to_str(rc);
    flog.log(PELOR_LOG_ERR);
}

std::string enc(const std::string& value)
{
    std::string out;
    MAVO::Http::url_encode(value, out);
    return out;
}

bool cluster_uuid(std::string& uuid)
{
    const char* value = MAVO::env->get("MAVO_CLUSTER_UUID");
    if (!value) {
        flog.ss << "failed to look up uuid";
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    uuid = value;
    return true;
}

}  // namespace detail

using detail::enc;

namespace {

void warn(const std::string& text)
{
    flog.ss << text;
    flog.log(PELOR_LOG_WARN);
}

const char* provision_arg(bool do_provision) { return do_provision ? "&provision=true" : "&provision=false"; }

// A decimal reply code at the start of the reply; false when there is none.
bool read_code(const std::string& reply, int& code)
{
    const char* p = reply.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    if (end == p)
        return false;
    code = int(v);
    return true;
}

int unexpected(const std::string& reply, int rc)
{
    flog.ss << "unexpected auth code in " << reply;
    flog.log(PELOR_LOG_ERR);
    return rc;
}

// The login reply-code mapping shared by authenticate, authenticate_1 and cloud_disk_info.
int refused_login(const std::string& who, const std::string& reply, bool cloud_disk)
{
    flog.ss << "authentication of " << who << " failed: " << reply;
    flog.log(PELOR_LOG_WARN);
    int code = 0;
    int rc = read_code(reply, code) ? auth_code_to_err(code, cloud_disk) : -PELOR_ERR_UNRESOLVED_MC_AUTH_RETURN_VALUE;
    if (rc == -PELOR_ERR_UNRESOLVED_MC_AUTH_RETURN_VALUE)
        unexpected(reply, rc);
    return rc;
}

// A login GET: refusals mapped through the table, other failures logged and returned.
int login_request(const std::string& who, const std::string& target, const std::string& display,
                  std::string& response, bool cloud_disk)
{
    std::string host, port;
    int rc = get_addr(host, port);
    if (rc < 0) {
        warn("Cannot connect to the MC to authenticate " + who);
        return rc;
    }
    rc = detail::send(host, port, target, display, {}, response);
    if (rc == -PELOR_ERR_USER_UNAUTHORIZED)
        return refused_login(who, response, cloud_disk);
    if (rc < 0) {
        detail::log_failure(host, port, display.empty() ? target : display, rc);
        return rc;
    }
    return 0;
}

}  // namespace

int auth_code_to_err(int code, bool cloud_disk)
{
    switch (code) {
    case 100: return -PELOR_ERR_INVALID_USER;
    case 101: return -PELOR_ERR_USER_UNAUTHORIZED;
    case 102: return -PELOR_ERR_PASSWORD_EXPIRED;
    case 103: return -PELOR_ERR_NEW_AUTH_REQUIRED;
    case 104: return -PELOR_ERR_ACCOUNT_DISABLED;
    case 105: return -PELOR_ERR_ACCOUNT_EXPIRED;
    case 106: return -PELOR_ERR_ACCOUNT_LOCKED;
    case 107: return -PELOR_ERR_MC;
    case 108: return -PELOR_ERR_LDAP_LOGIN_DISALLOWED;
    case 109: return -PELOR_ERR_UKEY_INCORRECT;
    case 110: return -PELOR_ERR_USER_UNBOUND;
    case 111: return -PELOR_ERR_AUTH_TYPE_UNKNOWN;
    case 112: return -PELOR_ERR_INVALID_LDAP_SERVER;
    case 113: return -PELOR_ERR_USER_LOCKED;
    case 114: return -PELOR_ERR_INVALID_PSWD;
    case 200: return -PELOR_ERR_UNRESOLVED_LDAP_PAM_RESULT;
    case 204: return -PELOR_ERR_UKEY_USER;
    default: break;
    }
    if (!cloud_disk) {
        switch (code) {
        case 212: return -PELOR_ERR_EXPIRE_PSWD;
        case 213: return -PELOR_ERR_ABOUT_TO_EXPIRE_PSWD;
        case 216: return -PELOR_ERR_FIRST_LOGIN;
        case 222: return -PELOR_ERR_NO_FORBID_LOGIN;
        case 226: return -PELOR_ERR_OLD_CLIENT;
        default: break;
        }
    }
    return -PELOR_ERR_UNRESOLVED_MC_AUTH_RETURN_VALUE;
}

std::string address_file() { return MAVO::Mc_user::get().home() + "/.mavo-local/dbaddress"; }

int get_addr(std::string& host, std::string& port)
{
    std::string path = address_file();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        warn(path + " not found");
        return -PELOR_ERR_NOT_FOUND;
    }
    MAVO::Env::File file(path);
    const char* addr = file.get("PELOR_MAVO_CMADDR");
    if (!addr || !*addr) {
        warn("No MC url in " + path);
        return -PELOR_ERR_NOT_FOUND;
    }
    host = addr;
    port = MAVO::env->get_def("PELOR_TOMCAT_PORT", "8443");
    return 0;
}

int authenticate(const std::string& name, const std::string& passwd, std::string& response, bool do_provision,
                 const std::string& client_addr, const std::string& device, const Ext_params_t& ext_params)
{
    if (name.empty() || passwd.empty()) {
        warn("empty credentials?!");
        return -PELOR_ERR_USER_UNAUTHORIZED;
    }
    std::string target = "/mc/unauth/authenticate?username=" + enc(name) + provision_arg(do_provision);
    if (!do_provision)
        target += "&source=branch&addr=";
    target += enc(client_addr) + "&device=" + enc(device) + "&password=";
    std::string display = target + "<hidden>";
    target += enc(passwd);
    int rc = login_request(name, target, display, response, false);
    if (rc < 0)
        return rc;
    return check_rud_login(name, passwd, response, ext_params);
}

int authenticate_1(const std::string& name, const std::string& passwd, bool do_provision, const std::string& certsn,
                   const std::string& device, const std::string& clientVersion, std::string& response)
{
    if (certsn.empty() && (name.empty() || passwd.empty())) {
        warn("empty credentials?!");
        return -PELOR_ERR_USER_UNAUTHORIZED;
    }
    std::string target = "/mc/unauth/authenticate?username=" + enc(name) + provision_arg(do_provision) +
                         "&device=" + enc(device) + "&clientVersion=" + enc(clientVersion) + "&certsn=" + enc(certsn) +
                         "&password=";
    std::string display = target + "<hidden>";
    target += enc(passwd);
    return login_request(name.empty() ? certsn : name, target, display, response, false);
}

int cloud_disk_info(const std::string& name, const std::string& passwd, bool do_provision,
                    const std::string& certsn, std::string& response)
{
    if (certsn.empty() && (name.empty() || passwd.empty())) {
        warn("empty credentials?!");
        return -PELOR_ERR_USER_UNAUTHORIZED;
    }
    std::string target = "/mc/unauth/cloudDiskInfo?username=" + enc(name) + provision_arg(do_provision) +
                         "&certsn=" + enc(certsn) + "&password=";
    std::string display = target + "<hidden>";
    target += enc(passwd);
    return login_request(name.empty() ? certsn : name, target, display, response, true);
}

namespace {

int ukey_request(const std::string& certsn, bool do_provision, const std::string& device, std::string& reply)
{
    if (certsn.empty()) {
        warn("empty certsn?!");
        return -PELOR_ERR_USER_UNAUTHORIZED;
    }
    std::string host, port;
    int rc = get_addr(host, port);
    if (rc < 0) {
        warn("Cannot connect to the MC to authenticate <hidden>");
        return rc;
    }
    // A hardware key's identifier logs the user in like a password, so it is never shown.
    std::string rest = std::string(provision_arg(do_provision)) + "&device=" + enc(device);
    std::string target = "/mc/unauth/authenticateUkey?certsn=" + enc(certsn) + rest;
    rc = detail::send(host, port, target, "/mc/unauth/authenticateUkey?certsn=<hidden>" + rest, {}, reply);
    if (rc == -PELOR_ERR_USER_UNAUTHORIZED) {
        flog.ss << "authentication of <hidden> failed: " << reply;
        flog.log(PELOR_LOG_WARN);
        int code = 0;
        read_code(reply, code);
        switch (code) {
        case 109: return -PELOR_ERR_UKEY_INCORRECT;
        case 110: return -PELOR_ERR_USER_UNBOUND;
        case 111: return -PELOR_ERR_AUTH_TYPE_UNKNOWN;
        default: return unexpected(reply, -PELOR_ERR_MC);
        }
    }
    if (rc < 0) {
        detail::log_failure(host, port, "", rc);
        return rc;
    }
    return 0;
}

}  // namespace

int authenticate_ukey(const std::string& certsn, bool do_provision, const std::string& device)
{
    std::string reply;
    int rc = ukey_request(certsn, do_provision, device, reply);
    if (rc == 0)
        fprintf(stderr, "authentication of <hidden> success: %s", reply.c_str());
    return rc;
}

int authenticate_ukey_return_name(const std::string& certsn, bool do_provision, std::string& name,
                                  const std::string& device, const Ext_params_t&)
{
    std::string reply;
    int rc = ukey_request(certsn, do_provision, device, reply);
    if (rc < 0)
        return rc;
    // The name starts 9 characters after "SUCCESS" and is the reply's length less 13 long.
    size_t marker = reply.find("SUCCESS");
    size_t start = marker == std::string::npos ? std::string::npos : marker + 9;
    if (start == std::string::npos || start >= reply.size() || reply.size() <= 13) {
        flog.ss << "no user name in the answer for <hidden>: " << reply;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_MC;
    }
    name = reply.substr(start, reply.size() - 13);
    size_t colon = name.find(':');
    if (colon != std::string::npos)
        name.erase(colon);
    fprintf(stderr, "authentication of <hidden> success: %s", reply.c_str());
    fprintf(stderr, "username:%s", name.c_str());
    return 0;
}

int change_password(const std::string& name, const std::string& oldPassword, const std::string& newPassword,
                    const std::string& clientIp, std::string& response)
{
    if (name.empty() || oldPassword.empty() || newPassword.empty()) {
        warn("empty params!");
        return -PELOR_ERR_SYSTEM;
    }
    std::string host, port;
    int rc = get_addr(host, port);
    if (rc < 0) {
        warn("Cannot connect to the MC to change password of " + name);
        return rc;
    }
    std::string head = "/mc/unauth/changePassword?username=" + enc(name);
    std::string target =
        head + "&oldPassword=" + enc(oldPassword) + "&newPassword=" + enc(newPassword) + "&clientIp=" + enc(clientIp);
    std::string display = head + "&oldPassword=<hidden>&newPassword=<hidden>&clientIp=<hidden>";
    rc = detail::send(host, port, target, display, {}, response);
    if (rc < 0) {
        flog.ss << "http://" << host << ":" << port << display << "failed";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    int code = -1;
    if (!read_code(response, code))
        code = -1;
    switch (code) {
    case 0: return 0;
    case 201: return -PELOR_ERR_NEED_WEAK_PSWD;
    case 202: return -PELOR_ERR_NEED_MIDDLE_PSWD;
    case 203: return -PELOR_ERR_NEED_STRONG_PSWD;
    case 214: return -PELOR_ERR_INTERVAL_TOO_SHORT_PSWD;
    case 215: return -PELOR_ERR_USED_PSWD;
    default: return unexpected(response, -PELOR_ERR_UNRESOLVED_MC_AUTH_RETURN_VALUE);
    }
}

namespace {

int samba_request(const std::string& name, const std::string& target, bool with_uuid, const char* what,
                  std::string& response)
{
    if (name.empty()) {
        warn("empty username?!");
        return -PELOR_ERR_USER_UNAUTHORIZED;
    }
    std::string host, port;
    int rc = get_addr(host, port);
    if (rc < 0) {
        warn("Cannot connect to the MC to authenticate " + name);
        return rc;
    }
    MAVO::Http::Properties_t props;
    if (with_uuid) {
        std::string uuid;
        if (!detail::cluster_uuid(uuid))
            return -1;
        props.emplace_back("Authorization", uuid);
    }
    std::string reply;
    rc = detail::send(host, port, target, "", props, reply);
    if (rc == -PELOR_ERR_USER_UNAUTHORIZED) {
        flog.ss << what << name << " failed: " << reply;
        flog.log(PELOR_LOG_WARN);
        return -PELOR_ERR_UNRESOLVED_MC_AUTH_RETURN_VALUE;
    }
    if (rc < 0) {
        detail::log_failure(host, port, target, rc);
        return rc;
    }
    response = reply;
    return 0;
}

}  // namespace

int sambainfo(const std::string& name, std::string& response)
{
    return samba_request(name, "/mc/rest/app/sambainfo?username=" + enc(name), true, "get samba info of ", response);
}

int sambaauth(const std::string& name, std::string& response)
{
    return samba_request(name, "/mc/unauth/sambaauth?username=" + enc(name), false, "get samba auth of ", response);
}

int get_groups(std::string& groups, const std::string& username)
{
    std::string host, port;
    int rc = get_addr(host, port);
    if (rc < 0) {
        warn("Cannot connect to the MC");
        return rc;
    }
    std::string target = "/mc/unauth/getGroups?username=" + enc(username);
    std::string reply;
    rc = detail::send(host, port, target, target, {}, reply);
    if (rc < 0) {
        detail::log_failure(host, port, target, rc);
        return rc;
    }
    groups = reply;
    return 0;
}

int check_rud_login(const std::string& name, const std::string&, std::string& response,
                    const Ext_params_t& ext_params)
{
    std::string host, port;
    int rc = get_addr(host, port);
    if (rc < 0) {
        warn("Cannot connect to the MC to authenticate " + name);
        return rc;
    }
    if (ext_params.empty())
        return 0;
    auto param = [&](const char* key) {
        auto it = ext_params.find(key);
        return it == ext_params.end() ? std::string() : it->second;
    };
    if (MAVO::log.level_dbg()) {
        flog.ss << "authenticate beforeLogin:" << param("beforeLogin") << ",bindApply:" << param("bindApply");
        flog.log(PELOR_LOG_DBG);
    }
    std::string uuid;
    if (!detail::cluster_uuid(uuid))
        return -1;
    std::string target = "/mc/unauth/beforeLogin?actionName=";
    target += param("bindApply") == "1" ? "bindApply&force=1" : "check";
    target += "&username=" + enc(name) + "&uuid=" + enc(param("uuid")) + "&host=" + enc(param("host")) +
              "&terminalName=" + enc(param("terminalName")) + "&terminalType=" + enc(param("terminalType")) +
              "&ip=" + enc(param("ip"));
    rc = detail::send(host, port, target, "", {}, response);
    if (rc < 0) {
        if (response.empty()) {
            flog.ss << "failed to bind beforeLogin, https://" << host << ":" << port << target << " failed";
            flog.log(PELOR_LOG_WARN);
            MAVO::log.dump_multi_line("MC response", response, 0, PELOR_LOG_INFO);
            return -PELOR_ERR_MC_EXCEPTION;
        }
        std::string first = response.substr(0, response.find(','));
        char* end = nullptr;
        long v = strtol(first.c_str(), &end, 10);
        if (end != first.c_str() && v < 0)
            rc = int(v);
        flog.ss << "check_rud_login" << ", failed to check terminal info, err code: " << rc << ", err str: " << response;
        flog.log(PELOR_LOG_WARN);
        return rc;
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "get https://" << host << ":" << port << target << "  resp:" << response;
        flog.log(PELOR_LOG_DBG);
    }
    if (response.empty()) {
        flog.ss << "Error: _beforeLogin response empty!";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_MC_EXCEPTION;
    }
    struct Row {
        const char* key;
        const char* value;
        int rc;
        const char* message;
    };
    static const Row rows[] = {
        {"bindCheckStatus", "\"1\"", -PELOR_ERR_TERMINAL_BIND_ANOTHER, " 已被其它终端申请!"},
        {"bindCheckStatus", "\"2\"", -PELOR_ERR_TERMINAL_BIND_SUBMITTED, " 申请中!"},
        {"bindCheckStatus", "\"3\"", -PELOR_ERR_NOT_YET_APPLIED, " 尚未申请!"},
        {"bindCheckStatus", "\"1001\"", -PELOR_ERR_INVALID_PARAMETER, " 参数非法!"},
        {"bindApplyStatus", "\"0\"", 0, "申请绑定消息发送成功!"},
        {"bindCheckStatus", "\"0\"", 0, "绑定成功，允许登录!"},
    };
    const Row* match = nullptr;
    for (const Row& r : rows) {
        if (response.find(r.key) != std::string::npos && response.find(r.value) != std::string::npos) {
            match = &r;
            break;
        }
    }
    rc = match ? match->rc : -PELOR_ERR_MC_EXCEPTION;
    flog.ss << "get https://" << host << ":" << port << target << (match ? match->message : " unknow status!")
            << "\nresp:" << response;
    flog.log(PELOR_LOG_NOTE);
    return rc;
}

}  // namespace Mc
}  // namespace MAVO
