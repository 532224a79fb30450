// Branch commands: requests routed through the node service to a branch cluster's synchroniser
// (sync_now, diagnose, sync_torrent, delete_app_layer). They print nothing; the exit status says
// whether the request was passed on.
#include <string>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "util_options.h"

static MAVO::Log_func flog("", "");

namespace {

// The type of the service account's gold `desktop` ("raz3", "qcow2"), or -85 after the error line.
int gold_type(const std::string& desktop, std::string& type)
{
    MAVO::Session session(MAVO::mc_user, desktop, false, 0);
    if (!session.exists()) {
        flog.ss << "desktop " << MAVO::mc_user.name() << ":" << desktop << " does not exist";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    MAVO::Disk_image image(session.imgdir(), session.dir());
    if (!image.valid()) {
        flog.ss << "bad desktop directory " << session.dir();
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    type = image.type();
    return 0;
}

int forward_to_branch(const std::string& text)
{
    MAVO::Svc::Request request;
    request << text;
    int r = request.send_recv();
    if (r < 0) {
        flog.ss << "failed to forward request to branch";
        flog.log(PELOR_LOG_ERR);
        return r;
    }
    return 0;
}

}  // namespace

int Util_options::sync_now()
{
    MAVO::Svc::client.connect("mavo-util", test_instance);
    if (branch_uuid.empty())
        return print_error("operation requires --branch-uuid");
    std::string type;
    if (!desktop.empty())
        if (int r = gold_type(desktop, type); r < 0)
            return r;
    return forward_to_branch("mavo_route: branch\ncluster: " + branch_uuid + "\nmavo_cmd: sync_now\ndesktop: " + desktop +
                             "\ntype: " + type + "\n");
}

int Util_options::diagnose_branch()
{
    MAVO::Svc::client.connect("mavo-util", test_instance);
    if (branch_uuid.empty())
        return print_error("operation requires --branch-uuid");
    return forward_to_branch("mavo_route: branch\ncluster: " + branch_uuid + "\nmavo_cmd: diagnose\n");
}

int Util_options::sync_torrent()
{
    MAVO::Svc::client.connect("mavo-util", test_instance);
    if (branch_uuid.empty())
        return print_error("operation requires --branch-uuid");
    std::string type;
    if (!desktop.empty())
        if (int r = gold_type(desktop, type); r < 0)
            return r;
    return forward_to_branch("mavo_route: branch\ncluster: " + branch_uuid + "\nmavo_cmd: sync_torrent\ndesktop: " +
                             desktop + "\n");
}

int Util_options::delete_app_layer()
{
    MAVO::Svc::client.connect("mavo-util", test_instance);
    if (branch_uuid.empty())
        return print_error("operation requires --branch-uuid");
    if (app_layer.empty())
        return print_error("operation requires --app-layer");
    if (op_id.empty())
        return print_error("operation requires --op-id");
    return forward_to_branch("mavo_route: branch\ncluster: " + branch_uuid + "\nop_id: " + op_id +
                             "\nmavo_cmd: delete_app_layer\napp_layer: " + app_layer + "\n");
}
