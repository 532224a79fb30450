// Desktop operations through the console: session, snapshot, application, branch-image and
// bandwidth-test requests, each one HTTPS request to the console whose body is printed as it
// came. Every query value is percent-encoded (port and version numbers included: digits are
// unchanged), so no value can add a parameter or change the path.
#include <string>

#include "console_request.h"
#include "mavo/containers.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/http_client.h"
#include "util_options.h"

static MAVO::Log_func flog("", "");

using namespace Util_console;

namespace {

std::string enc(const std::string& value)
{
    std::string out;
    MAVO::Http::url_encode(value, out);
    return out;
}

struct Required {
    const std::string& value;
    const char* name;
};

// The first empty option in the order given, reported as the command's usage error.
int require(std::initializer_list<Required> options)
{
    for (const auto& o : options)
        if (o.value.empty())
            return print_error(std::string("operation requires --") + o.name);
    return 0;
}

bool is_one_of(const std::string& op, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (op == w)
            return true;
    return false;
}

}  // namespace

// Sends one request to the console; credentials (user name read, cluster uuid as Basic) when
// asked, the cluster uuid's presence alone when need_uuid. The body is printed as it came.
int Util_options::mc_request(const Mc_request& request)
{
    std::string host, mc_port;
    int r = get_mc_endpoint(host, mc_port);
    if (r < 0)
        return r;
    if (request.branch)
        host = hostIp;
    MAVO::Http::Client client(host, mc_port, PELOR_LOG_INFO);
    client.set_ssl();
    std::string uuid;
    if (request.credentials) {
        prompt("enter username and password (on separate lines)\n");
        const std::string name = read_user();
        read_line();  // the password is not sent: the cluster uuid stands for it
        if ((r = cluster_uuid(uuid)) < 0)
            return r;
        client.add_property("Authorization", MAVO::Http::basic_auth(name, uuid));
    } else if (request.need_uuid && (r = cluster_uuid(uuid)) < 0) {
        return r;
    }
    std::string body;
    if (request.post_body) {
        r = client.post(request.path, *request.post_body, body);
    } else {
        r = client.get(request.path, body);
    }
    const std::string url = std::string(request.scheme) + host + ":" + mc_port + request.path;
    if (r < 0) {
        flog.ss << url << " failed";
        flog.log(PELOR_LOG_ERR);
    }
    if (request.debug_trace && MAVO::log.level_dbg()) {
        flog.ss << url << " suceess";
        flog.log(PELOR_LOG_DBG);
    }
    print(body, false);
    return r;
}

int Util_options::mc_desktop_operation(const std::string& op)
{
    const bool session = !is_one_of(op, {"list", "status", "apps", "logout-app"});
    const bool client = !is_one_of(op, {"list", "status", "apps"});
    int r = require({{username, "username"}});
    if (r == 0 && session)
        r = require({{desktop, "desktop"}});
    if (r == 0 && client)
        r = require({{clientIp, "clientIp"}});
    if (r == 0 && is_one_of(op, {"applySnapshot", "deleteSnapshot"}))
        r = require({{snapId, "snapId"}});
    if (r == 0 && op == "createSnapshot")
        r = require({{snapshotname, "snapshotname"}});
    if (r < 0)
        return r;

    Mc_request request;
    request.credentials = !is_one_of(op, {"status", "apps"});
    if (op == "list") {
        request.path = "/mc/unauth/listSessions?username=" + enc(username);
    } else if (op == "status") {
        request.path = "/mc/unauth/getSessionStatus?username=" + enc(username);
    } else if (op == "apps") {
        request.path = "/mc/unauth/getAssignedApps?username=" + enc(username);
    } else if (op == "logout-app") {
        request.path = "/mc/unauth/logoutUserApp?username=" + enc(username);
    } else {
        request.path = "/mc/unauth/" + op + "Session?username=" + enc(username) + "&sessionName=" + enc(desktop) +
                       "&clientIp=" + enc(clientIp);
        if (is_one_of(op, {"applySnapshot", "deleteSnapshot"}))
            request.path += "&snapshotId=" + enc(snapId);
        if (op == "createSnapshot") {
            request.path += "&snapshotName=" + enc(snapshotname);
            if (!snapshotdes.empty())
                request.path += "&snapshotDes=" + enc(snapshotdes);
        }
    }
    return mc_request(request);
}

int Util_options::mc_snapshot_request(const std::string& op)
{
    if (int r = require({{username, "username"}, {desktop, "desktop"}, {snapshotname, "snapshotname"}}); r < 0)
        return r;
    Mc_request request;
    request.path = "/mc/unauth/" + op + "Snapshot?userName=" + enc(username) + "&imageName=" + enc(desktop) +
                   "&snapshotName=" + enc(snapshotname);
    request.debug_trace = true;
    return mc_request(request);
}

int Util_options::mc_session_request(const std::string& op)
{
    if (int r = require({{username, "username"}, {desktop, "desktop"}}); r < 0)
        return r;
    Mc_request request;
    request.path = "/mc/unauth/" + op + "?username=" + enc(username) + "&sessionName=" + enc(desktop);
    return mc_request(request);
}

int Util_options::mc_iperf_request(const std::string& name)
{
    Mc_request request;
    request.need_uuid = true;
    if (name == "request_shutdown_iperf") {
        if (int r = require({{test_port, "test-port"}}); r < 0)
            return r;
        request.path = "/mc/unauth/shutdown_iperf?test_port=" + enc(test_port);
    } else {
        request.path = "/mc/unauth/launch_iperf";
    }
    return mc_request(request);
}

int Util_options::dt_list() { return mc_desktop_operation("list"); }
int Util_options::dt_status() { return mc_desktop_operation("status"); }
int Util_options::app_list() { return mc_desktop_operation("apps"); }
int Util_options::logout_user_app() { return mc_desktop_operation("logout-app"); }
int Util_options::dt_shutdown() { return mc_desktop_operation("shutdown"); }
int Util_options::dt_abort() { return mc_desktop_operation("abort"); }
int Util_options::dt_reboot() { return mc_desktop_operation("reboot"); }
int Util_options::dt_hibernate() { return mc_desktop_operation("hibernate"); }
int Util_options::dt_forcereboot() { return mc_desktop_operation("forceReboot"); }
int Util_options::dt_revert() { return mc_desktop_operation("revert"); }
int Util_options::dt_getsnapshotstr() { return mc_desktop_operation("getSnapshotStr"); }
int Util_options::dt_applysnapshot() { return mc_desktop_operation("applySnapshot"); }
int Util_options::dt_deletesnapshot() { return mc_desktop_operation("deleteSnapshot"); }
int Util_options::dt_createsnapshot() { return mc_desktop_operation("createSnapshot"); }
int Util_options::create_snapshot() { return mc_snapshot_request("create"); }
int Util_options::delete_snapshot() { return mc_snapshot_request("delete"); }
int Util_options::apply_snapshot() { return mc_snapshot_request("apply"); }
int Util_options::dt_passwordrewrite() { return mc_session_request("passwdrewrite"); }
int Util_options::request_launch_iperf() { return mc_iperf_request("request_launch_iperf"); }
int Util_options::request_shutdown_iperf() { return mc_iperf_request("request_shutdown_iperf"); }

int Util_options::list_snapshot()
{
    if (int r = require({{username, "username"}, {desktop, "desktop"}}); r < 0)
        return r;
    Mc_request request;
    request.path = "/mc/unauth/listSnapshot?userName=" + enc(username) + "&imageName=" + enc(desktop);
    request.debug_trace = true;
    return mc_request(request);
}

int Util_options::branch_session()
{
    if (int r = require({{imagename, "imagename"}, {hostIp, "hostIp"}}); r < 0)
        return r;
    Mc_request request;
    request.branch = true;
    request.scheme = "https://";
    request.path = "/mc/unauth/existSessBranch?imagename=" + enc(imagename);
    return mc_request(request);
}

int Util_options::dt_deleteguest()
{
    if (int r = require({{username, "username"}, {imagename, "imagename"}, {version, "version"}, {hostIp, "hostIp"}});
        r < 0)
        return r;
    Mc_request request;
    request.branch = true;
    request.scheme = "https://";
    request.path = "/mc/unauth/deleteGuestBranch?username=" + enc(username) + "&imagename=" + enc(imagename) +
                   "&version=" + enc(version);
    return mc_request(request);
}

int Util_options::dt_createhint()
{
    if (int r = require({{username, "username"},
                         {imagename, "imagename"},
                         {captionHint, "captionHint"},
                         {textHint, "textHint"},
                         {hostIp, "hostIp"}});
        r < 0)
        return r;
    using MAVO::Util::xml_encode;
    const std::string document = "<list>\n  <username>" + xml_encode(username) + "</username>\n  <imagename>" +
                                 xml_encode(imagename) + "</imagename>\n  <caption>" + xml_encode(captionHint) +
                                 "</caption>\n  <text>" + xml_encode(textHint) + "</text>\n  <flag>" +
                                 (flagBool ? "1" : "0") + "</flag>\n</list>\n";
    Mc_request request;
    request.branch = true;
    request.path = "/mc/unauth/hintTextBranch";
    request.post_body = &document;
    return mc_request(request);
}
