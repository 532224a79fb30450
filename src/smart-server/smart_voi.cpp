// Requests of VOI and ZOR clients that the console answers: each is relayed to one console path
// and the console's body comes back unchanged. The network configuration comes from the node
// service instead.
#include <sstream>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/http_client.h"
#include "mavo/mc.h"
#include "mavo/pelorprod.h"
#include "smart_server.h"

static MAVO::Log_func flog("", "");

namespace {

std::string encoded(const std::string& value)
{
    std::string out;
    MAVO::Http::url_encode(value, out);
    return out;
}

}  // namespace

std::string Smart_server::own_or_requested_user()
{
    // A client device asks only about its own user; bulk sessions may name anyone.
    if (m_mode.is_tevo() && m_user)
        return m_user->name();
    return m_request["username"];
}

int Smart_server::console_relay(const Console_relay& r)
{
    const std::string& cmd = r.reply_cmd;
    std::string host, port;
    if (MAVO::Mc::get_addr(host, port) < 0) {
        flog.ss << r.addr_failure;
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, r.addr_failure, cmd);
    }
    MAVO::Http::Client client(host, port, PELOR_LOG_INFO);
    client.set_ssl();
    client.set_display_url(r.path);
    if (!r.header.empty())
        client.add_property(r.header, r.header_value);
    std::string body;
    int rv = r.post ? client.post(r.path, r.body, body) : client.get(r.path, body);
    if (rv != 0) {
        flog.ss << "http[s]://" << host << ":" << port << r.path << " failed: " << pelor_err_to_str(rv);
        flog.log(PELOR_LOG_ERR);
        return failed(rv, "post data failed", cmd);
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "response data is " << body;
        flog.log(PELOR_LOG_DBG);
    }
    return success(body, cmd) == 0 ? 0 : -1;
}

int Smart_server::missing_fields(const std::string& log_text, const std::string& reply_text, const std::string& cmd)
{
    flog.ss << log_text;
    flog.log(PELOR_LOG_ERR);
    return failed(-PELOR_ERR_SYSTEM, reply_text, cmd);
}

int Smart_server::mpc_voi_desktops()
{
    const std::string cmd = "mpc_voi_desktops";
    const std::string auth = m_request["authorization"];
    if (MAVO::log.level_dbg()) {
        flog.ss << "authorization is <hidden>";
        flog.log(PELOR_LOG_DBG);
    }
    if (auth.empty())
        return missing_fields("authorization get failed", "authorization get failed", cmd);
    return console_relay({"/ROLK/_mpcvoidesktops", false, "", "Authorization", auth, "get host addr or port failed", cmd});
}

int Smart_server::policy_assignment(const std::string& cmd)
{
    const std::string user = own_or_requested_user();
    const std::string desktop = m_request["desktop"];
    if (user.empty() || desktop.empty())
        return missing_fields("username or desktop data get failed", "desktop or desktop data get failed", cmd);
    return console_relay({"/ROLK/_policyAssignmentSetting?username=" + encoded(user) + "&desktop=" + encoded(desktop),
                          false, "", "", "", "get host or port failed", cmd});
}

int Smart_server::get_zor_policy_config() { return policy_assignment("get_zor_policy_config"); }

int Smart_server::voi_get_sys_recover_rule() { return policy_assignment("voi_get_sys_recover_rule"); }

int Smart_server::voi_get_share_disk()
{
    const std::string uuid = m_request["uuid"];
    if (uuid.empty())
        return missing_fields("uuid get failed", "uuid get failed", "");
    return console_relay({"/ROLK/_clientApi?method=getSharedDiskInfo&uuid=" + encoded(uuid), false, "", "", "",
                          "get host or port failed", ""});
}

int Smart_server::voi_update_client_status()
{
    const std::string cmd = "voi_update_client_status";
    const std::string status = m_request["client_status"];
    if (MAVO::log.level_dbg()) {
        flog.ss << "client status data is " << status;
        flog.log(PELOR_LOG_DBG);
    }
    if (status.empty())
        return missing_fields("client status data get failed", "client status data get failed", cmd);
    return console_relay({"/ROLK/_clientApi?method=updateClientStatus", true, status, "", "",
                          "get host addr or port failed", cmd});
}

int Smart_server::voi_get_client_task()
{
    const std::string cmd = "voi_get_client_task";
    const std::string mac = m_request["mac_addr"];
    if (MAVO::log.level_dbg()) {
        flog.ss << "mac addr is " << mac;
        flog.log(PELOR_LOG_DBG);
    }
    if (mac.empty())
        return missing_fields("mac addr data get failed", "mac addr data get failed", cmd);
    return console_relay({"/ROLK/_clientApi?method=getClientTask&mac=" + encoded(mac), false, "", "", "",
                          "get host addr or port failed", cmd});
}

int Smart_server::voi_update_task_status()
{
    const std::string cmd = "voi_update_task_status";
    const std::string task = m_request["task_status"];
    const std::string mac = m_request["mac_addr"];
    if (MAVO::log.level_dbg()) {
        flog.ss << "task status data is " << task << ", and mac add is " << mac;
        flog.log(PELOR_LOG_DBG);
    }
    if (task.empty() || mac.empty())
        return missing_fields("task status data or mac addr get failed", "task status data or mac addr get failed",
                              cmd);
    return console_relay({"/ROLK/_clientApi?method=updateTaskStatus&mac=" + encoded(mac), true, task, "", "",
                          "get host addr or port failed", cmd});
}

int Smart_server::get_default_desktop()
{
    const std::string cmd = "get_default_desktop";
    const std::string user = own_or_requested_user();
    flog.ss << "get_default_desktop username =" << user;
    flog.log(PELOR_LOG_INFO);
    const std::string path = "/mc/mavoVoi/getDefaultDesktop?username=" + encoded(user);
    std::string host, port;
    if (int rv = MAVO::Mc::get_addr(host, port); rv < 0) {
        flog.ss << "Not sending to MC: " << path;
        flog.log(PELOR_LOG_WARN);
        return rv;
    }
    MAVO::Http::Client client(host, port, PELOR_LOG_INFO);
    client.set_ssl();
    std::string body;
    int rv = client.get(path, body);
    flog.ss << "response is " << body;
    flog.log(PELOR_LOG_INFO);
    if (rv < 0) {
        flog.ss << "failed to get_default_desktop, https://" << host << ":" << port << path << " failed"
                << "resp:" << body;
        flog.log(PELOR_LOG_WARN);
        return failed(rv, "get_default_desktop failed", cmd);
    }
    flog.ss << "response data is " << body;
    flog.log(PELOR_LOG_INFO);
    return success(body, cmd) == 0 ? 0 : -1;
}

int Smart_server::get_zor_network_config()
{
    const std::string user = own_or_requested_user();
    const std::string desktop = m_request["desktop"];
    MAVO::Svc::Request request;
    request << "mavo_cmd: netcfg_query\nusername: " << user << "\ndesktop: " << desktop << "\n";
    std::string text;
    if (request.send_recv() != 0) {
        flog.ss << "failed obtain username:[" << user << "], desktop:[" << desktop << "] network info from svc";
        flog.log(PELOR_LOG_ERR);
        text = "has_set: false\n";
    } else {
        text = "has_set: true\n";
        auto line = [&](const char* name, const std::string& value) {
            text += std::string(name) + "=\"" + value + "\"\n";
        };
        if (!request["ipaddr"].empty() && !request["netmask"].empty() && !request["gateway"].empty()) {
            line("ip", request["ipaddr"]);
            line("netmask", request["netmask"]);
            line("gateway", request["gateway"]);
        }
        if (!request["dns1"].empty())
            line("dns1", request["dns1"]);
        if (!request["dns2"].empty())
            line("dns2", request["dns2"]);
    }
    return success(text, "get_zor_network_config") == 0 ? 0 : -1;
}
