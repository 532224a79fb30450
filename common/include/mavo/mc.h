// The web management console client: where the console is, and the login and account calls.
// Each call is one HTTPS request (MAVO::Http::Client) whose outcome becomes a PELOR_ERR_ code;
// replies are handed back as text. Every value placed in a query is URL-encoded, and secrets
// in a query appear in log lines only as "<hidden>".
//
// The console's host is PELOR_MAVO_CMADDR of the service account's "/.mavo-local/dbaddress"
// (read afresh at every call); its port is the setting PELOR_TOMCAT_PORT (default "8443").
// The calls keep no state and may run on several threads at once.
#pragma once

#include <map>
#include <string>

namespace MAVO {
namespace Mc {

// Terminal-binding data of a login ("beforeLogin", "bindApply", "uuid", "host",
// "terminalName", "ip", "terminalType").
typedef std::map<std::string, std::string> Ext_params_t;

// The service account's home + "/.mavo-local/dbaddress".
std::string address_file();

// 0 with host and port, or -7 (no address file, or no PELOR_MAVO_CMADDR in it).
int get_addr(std::string& host, std::string& port);

// A console login. -23 without a request for an empty name or password; a refusal maps the
// console's reply code (-21 ... -226, -135 for a code it does not know); then, with
// ext_params, the terminal-binding check, whose reply replaces the login reply in `response`.
int authenticate(const std::string& name, const std::string& passwd, std::string& response, bool do_provision,
                 const std::string& client_addr, const std::string& device, const Ext_params_t& ext_params);
int authenticate_1(const std::string& name, const std::string& passwd, bool do_provision, const std::string& certsn,
                   const std::string& device, const std::string& clientVersion, std::string& response);
// As authenticate_1 with the shorter reply-code table (codes from 212 on give -135).
int cloud_disk_info(const std::string& name, const std::string& passwd, bool do_provision,
                    const std::string& certsn, std::string& response);
// Hardware-key logins: 109 -> -29, 110 -> -30, 111 -> -31, any other refusal -32.
int authenticate_ukey(const std::string& certsn, bool do_provision, const std::string& device);
// As authenticate_ukey; `name` becomes the user named in the reply. ext_params is not used.
int authenticate_ukey_return_name(const std::string& certsn, bool do_provision, std::string& name,
                                  const std::string& device, const Ext_params_t& ext_params);
// 0, -85 (empty argument, or the request failed), -201/-202/-203/-214/-215, -135.
int change_password(const std::string& name, const std::string& oldPassword, const std::string& newPassword,
                    const std::string& clientIp, std::string& response);
// A user's file-sharing information (sent with the cluster uuid as "Authorization").
int sambainfo(const std::string& name, std::string& response);
// A user's file-sharing credentials; the reply is never logged.
int sambaauth(const std::string& name, std::string& response);
// A comma-separated list of the user's groups; `groups` is left as it was on failure.
int get_groups(std::string& groups, const std::string& username);
// The terminal-binding check of a login: 0 (nothing sent) without ext_params.
int check_rud_login(const std::string& name, const std::string& passwd, std::string& response,
                    const Ext_params_t& ext_params);

// The result of a refused login's reply code (`cloud_disk`: the shorter table).
int auth_code_to_err(int code, bool cloud_disk);

}  // namespace Mc
}  // namespace MAVO
