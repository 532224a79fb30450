#include "mavo/mc_notify.h"

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/http_client.h"
#include "mavo/mc.h"
#include "mc_call.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Mc {

using detail::enc;

namespace {

void warn(const std::string& text)
{
    flog.ss << text;
    flog.log(PELOR_LOG_WARN);
}

// A list or report call: reply handed back on success, failures logged with their message.
int simple_call(const std::string& target, const MAVO::Http::Properties_t& props, const std::string* post_body,
                std::string& reply)
{
    std::string host, port;
    int rc = get_addr(host, port);
    if (rc < 0) {
        warn("Cannot connect to the MC");
        return rc;
    }
    rc = detail::send(host, port, target, target, props, reply, post_body);
    if (rc != 0)
        detail::log_failure(host, port, target, rc);
    return rc;
}

}  // namespace

int notify_branch_sync(bool is_pre_sync, const std::string& username, const std::string& password,
                       const std::string& client_addr)
{
    const std::string path = is_pre_sync ? "/mc/mavo/doPreSync" : "/mc/mavo/doPostSync";
    std::string host, port;
    int rc = get_addr(host, port);
    if (rc < 0) {
        warn("Not sending to MC: " + path);
        return rc;
    }
    std::string authorization;
    if (is_pre_sync)
        authorization = MAVO::Http::basic_auth(username, password);
    else if (!detail::cluster_uuid(authorization))
        return -1;
    MAVO::Http::Properties_t props = {{"Authorization", authorization}, {"Source", "branch"}, {"Addr", client_addr}};
    std::string reply;
    rc = detail::send(host, port, path, "", props, reply);
    if (rc < 0) {
        flog.ss << "failed to notify MC of branch sync, https://" << host << ":" << port << path << " failed";
        flog.log(PELOR_LOG_WARN);
        MAVO::log.dump_multi_line("MC response", reply, 0, PELOR_LOG_INFO);
    }
    return rc;
}

int notify_branch_pre_sync(const std::string& username, const std::string& password, const std::string& client_addr)
{
    return notify_branch_sync(true, username, password, client_addr);
}

int notify_branch_post_sync() { return notify_branch_sync(false, "", "", ""); }

int notify_del_img(const std::string& text)
{
    if (text.empty()) {
        warn("the input text is empty!");
        return -1;
    }
    const std::string target = "/mc/mavo/notifyDelImg?" + text;
    std::string host, port;
    int rc = get_addr(host, port);
    if (rc < 0) {
        warn("Not sending to MC: " + target);
        return rc;
    }
    std::string uuid;
    if (!detail::cluster_uuid(uuid))
        return -1;
    std::string reply;
    rc = detail::send(host, port, target, "", {{"Authorization", uuid}}, reply);
    if (rc < 0) {
        flog.ss << "failed to notify MC of branch sync, https://" << host << ":" << port << target << " failed"
                << "resp:" << reply << "data:" << text;
        flog.log(PELOR_LOG_WARN);
        MAVO::log.dump_multi_line("MC response", reply, 0, PELOR_LOG_INFO);
    }
    return rc;
}

int vnc_permission(const std::string& username, const std::string& desktopName, const std::string& op)
{
    if (username.empty() || desktopName.empty() || op.empty()) {
        warn("empty vnc permission information?!");
        return -PELOR_ERR_VNC_PERM_EMPTY;
    }
    std::string host, port;
    int rc = get_addr(host, port);
    if (rc < 0) {
        warn("Cannot connect to the MC to add_VNC_Permission " + username);
        return rc;
    }
    std::string target =
        "/mc/unauth/setVNCPerm?username=" + enc(username) + "&desktopName=" + enc(desktopName) + "&op=" + enc(op);
    std::string reply;
    rc = detail::send(host, port, target, target, {}, reply);
    if (rc != 0) {
        flog.ss << "http[s]://" << host << ":" << port << target << " failed! ";
        flog.log(PELOR_LOG_ERR);
        flog.ss << op << "vnc permission of " << desktopName << " permitted by " << username << " failed: " << reply;
        flog.log(PELOR_LOG_WARN);
    }
    return rc;
}

int server_list(std::string& ip_list)
{
    const std::string target = "/mc/rest/app/serverList";
    std::string host, port;
    int rc = get_addr(host, port);
    if (rc < 0) {
        warn("Cannot connect to the MC to serverList");
        return rc;
    }
    std::string uuid;
    if (!detail::cluster_uuid(uuid))
        return -1;
    std::string reply;
    rc = detail::send(host, port, target, target, {{"Authorization", uuid}}, reply);
    if (rc != 0) {
        detail::log_failure(host, port, target, rc);
        return rc;
    }
    ip_list = reply;
    return 0;
}

int redirect_list(std::string& redirect_list, const std::string& page, const std::string& rows)
{
    std::string reply;
    int rc = simple_call("/mc/unauth/getVideoRedirectList?page=" + enc(page) + "&rows=" + enc(rows), {}, nullptr, reply);
    if (rc == 0)
        redirect_list = reply;
    return rc;
}

int send_approval_request(const std::string& data)
{
    std::string reply;
    return simple_call("/mc/unauth/requestApproval", {}, &data, reply);
}

int report_usb_info(const std::string& data)
{
    std::string reply;
    return simple_call("/mc/unauth/reportUsbInfo", {}, &data, reply);
}

bool no_ssl_to_mc() { return MAVO::env->get("MAVO_DBG_NO_SSL_TO_MC") != nullptr; }

void warn_if_no_ssl_to_mc()
{
    if (!no_ssl_to_mc())
        return;
    flog.ss << "MAVO_DBG_NO_SSL_TO_MC is set: console requests go over plain HTTP to 127.0.0.1:8080, unencrypted "
               "and unauthenticated";
    flog.log(PELOR_LOG_WARN);
}

}  // namespace Mc
}  // namespace MAVO
