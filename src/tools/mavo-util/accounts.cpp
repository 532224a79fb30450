// Console account commands: logins, account look-ups, password changes and the small
// informational requests, each one question to the web management console whose answer is
// handed back on standard output. Secrets come from standard input, one per line, and are
// passed only to the console client, which keeps them out of its log lines.
#include <cstdio>
#include <iostream>
#include <string>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/http_client.h"
#include "mavo/mc.h"
#include "mavo/mc_notify.h"
#include "console_request.h"
#include "mavo/org.h"
#include "util_options.h"

static MAVO::Log_func flog("", "");

namespace Util_console {

std::string read_line()
{
    std::string line;
    if (!std::getline(std::cin, line))
        line.clear();
    return line;
}

std::string read_user()
{
    std::string name = read_line();
    MAVO::Util::trim_org0(name);
    return name;
}

void prompt(const char* text) { fputs(text, stderr); }

void print(const std::string& body, bool line_end)
{
    fwrite(body.data(), 1, body.size(), stdout);
    if (line_end)
        fputc('\n', stdout);
}

int cluster_uuid(std::string& uuid)
{
    const char* value = MAVO::env->get_empty("MAVO_CLUSTER_UUID");
    if (!value) {
        flog.ss << "failed to look up cluster uuid";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    uuid = value;
    return 0;
}

int get(MAVO::Http::Client& client, const char* scheme, const std::string& host, const std::string& port,
        const std::string& path, std::string& body)
{
    int r = client.get(path, body);
    if (r < 0) {
        flog.ss << scheme << host << ":" << port << path << " failed";
        flog.log(PELOR_LOG_ERR);
    }
    return r;
}

}  // namespace Util_console

using namespace Util_console;

namespace {

const char* const user_and_password = "enter username and password (on separate lines)\n";

int authenticated(int r, const std::string& name, const std::string& response)
{
    if (r == 0) {
        flog.ss << "Authenticated " << name;
        flog.log(PELOR_LOG_INFO);
    }
    print(response, true);
    return r;
}

}  // namespace

int Util_options::authenticate()
{
    prompt(user_and_password);
    const std::string name = read_user();
    const std::string password = read_line(), certsn = read_line(), device = read_line(), client_version = read_line();
    std::string response;
    int r = MAVO::Mc::authenticate_1(name, password, provision, certsn, device, client_version, response);
    return authenticated(r, name, response);
}

int Util_options::cloud_disk_info()
{
    prompt(user_and_password);
    const std::string name = read_user();
    const std::string password = read_line(), certsn = read_line();
    std::string response;
    int r = MAVO::Mc::cloud_disk_info(name, password, provision, certsn, response);
    return authenticated(r, name, response);
}

int Util_options::authenticate_ukey()
{
    prompt("enter certSN\n");
    const std::string certsn = read_line();
    int r = MAVO::Mc::authenticate_ukey(certsn, provision, "");
    if (r == 0)
        print("", true);
    return r;
}

int Util_options::sambainfo()
{
    prompt("enter username\n");
    const std::string name = read_user();
    std::string response;
    return authenticated(MAVO::Mc::sambainfo(name, response), name, response);
}

int Util_options::sambaauth()
{
    prompt("enter username\n");
    const std::string name = read_user();
    std::string response;
    return authenticated(MAVO::Mc::sambaauth(name, response), name, response);
}

int Util_options::change_password()
{
    prompt("enter username, old and new passwords (on separate lines)\n");
    const std::string name = read_user();
    const std::string old_password = read_line(), new_password = read_line(), client_addr = read_line();
    std::string response;
    int r = MAVO::Mc::change_password(name, old_password, new_password, client_addr, response);
    if (r == 0) {
        flog.ss << "change password success: " << name;
        flog.log(PELOR_LOG_INFO);
    }
    print(response, true);
    return r;
}

int Util_options::vnc_permission()
{
    if (username.empty())
        return print_error("operation requires --username");
    if (desktop.empty())
        return print_error("operation requires --desktopName");
    if (op.empty())
        return print_error("operation requires --op");
    int r = MAVO::Mc::vnc_permission(username, desktop, op);
    if (r == 0) {
        flog.ss << op << "vnc permission of " << username << "permmited by " << desktop << " sucessfully!";
        flog.log(PELOR_LOG_INFO);
    }
    return r;
}

int Util_options::server_list()
{
    std::string list;
    int r = MAVO::Mc::server_list(list);
    print(list, true);
    return r;
}

int Util_options::redirect_list()
{
    std::string list;
    int r = MAVO::Mc::redirect_list(list, page, rows);
    print(list, false);
    return r;
}

int Util_options::approve() { return MAVO::Mc::send_approval_request(approvalData); }

int Util_options::report_usb() { return MAVO::Mc::report_usb_info(usbInfo); }

int Util_options::mc_info(const char* path, const char* warning)
{
    std::string host, mc_port;
    int r = get_mc_endpoint(host, mc_port);
    if (r < 0) {
        if (warning) {
            flog.ss << warning;
            flog.log(PELOR_LOG_WARN);
        }
        return r;
    }
    MAVO::Http::Client client(host, mc_port, PELOR_LOG_INFO);
    client.set_ssl();
    std::string body;
    r = get(client, "https://", host, mc_port, path, body);
    print(body, false);
    return r;
}

int Util_options::message_phvt()
{
    return mc_info("/mc/unauth/getMsgPhvt", "Cannot connect to the MC to get message about phvt");
}

int Util_options::get_upn_suffixes() { return mc_info("/mc/unauth/getUPNSuffixes", nullptr); }

int Util_options::get_general_client_data()
{
    std::string host, mc_port;
    int r = get_mc_endpoint(host, mc_port);
    if (r < 0) {
        flog.ss << "Cannot connect to the MC to get general client data";
        flog.log(PELOR_LOG_WARN);
        return r;
    }
    MAVO::Http::Client client(host, mc_port, PELOR_LOG_INFO);
    client.set_ssl();
    prompt(user_and_password);
    const std::string name = read_user();
    read_line();  // the password: the cluster uuid is the credential here
    std::string uuid;
    if ((r = cluster_uuid(uuid)) < 0)
        return r;
    client.add_property("Authorization", MAVO::Http::basic_auth(name, uuid));
    std::string body;
    r = get(client, "https://", host, mc_port, "/mc/unauth/getGeneralClientData", body);
    print(body, false);
    return r;
}

// The legacy user database is never in use.
int Util_options::use_legacy_user_db() { return -1; }
