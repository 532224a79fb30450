// Management-console notifications, lists and provisioning: branch synchronisations, deleted
// images, remote-view permissions, approval requests and USB devices reported to the console;
// its server and video-redirection lists; provisioning of a user's desktops, which goes
// through the node service and the cluster master. Address and call conventions as in
// "mavo/mc.h"; the calls keep no state.
#pragma once

#include <string>

namespace MAVO {
namespace Mc {

// GET "/mc/mavo/doPreSync" (is_pre_sync, with the branch account as basic authorisation) or
// "/mc/mavo/doPostSync" (with the cluster uuid), "Source: branch" and "Addr: " client_addr.
int notify_branch_sync(bool is_pre_sync, const std::string& username, const std::string& password,
                       const std::string& client_addr);
int notify_branch_pre_sync(const std::string& username, const std::string& password, const std::string& client_addr);
int notify_branch_post_sync();
// GET "/mc/mavo/notifyDelImg?" + text (a query the caller built and encoded); -1 when empty.
int notify_del_img(const std::string& text);
// -125 when an argument is empty.
int vnc_permission(const std::string& username, const std::string& desktopName, const std::string& op);
int server_list(std::string& ip_list);
int redirect_list(std::string& redirect_list, const std::string& page, const std::string& rows);
int send_approval_request(const std::string& data);
int report_usb_info(const std::string& data);

// Asks the console, through the node service and the cluster master, to provision `name`'s
// desktops: 0, the node service's negative result, or the console's negative result
// ("mc_response_code" of the answer). An empty name ends the process with status 85.
int provision(const std::string& name);

// True when MAVO_DBG_NO_SSL_TO_MC is set: the cluster master then calls the console over plain
// HTTP on 127.0.0.1:8080.
bool no_ssl_to_mc();
// Logs a WARN line when MAVO_DBG_NO_SSL_TO_MC is set; programs that call the console from the
// cluster master run it once at start.
void warn_if_no_ssl_to_mc();

}  // namespace Mc
}  // namespace MAVO
