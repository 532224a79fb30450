// A branch cluster's control channel (a chain of long polls through the node service) and the
// check-in of an image a branch uploaded into its staging area.
#include <unistd.h>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "smart_server.h"

static MAVO::Log_func flog("", "");

namespace {

// Only a branch speaks for its cluster, and only for its own: the login's uuid, checked then
// to be one plain identifier, must be the request's cluster.
bool branch_speaks_for(const MAVO::Smart::Mode& mode, const std::string& peer_uuid, const std::string& cluster,
                       const char* cmd)
{
    if (mode.is_branch() && !peer_uuid.empty() && cluster == peer_uuid)
        return true;
    flog.ss << "refusing " << cmd << " for cluster '" << MAVO::Log::printable(cluster) << "' from a "
            << mode.to_str() << " session of '" << MAVO::Log::printable(peer_uuid) << "'";
    flog.log(PELOR_LOG_ERR);
    return false;
}

}  // namespace

int Smart_server::branch_register()
{
    const std::string cluster = m_request["cluster"];
    flog.ss << "Branch control from cluster " << cluster;
    flog.log(PELOR_LOG_VERBOSE);
    if (!branch_speaks_for(m_mode, m_peer_uuid, cluster, "branch_register"))
        return failed(-PELOR_ERR_REFUSED, "", "");
    MAVO::Svc::Request request;
    request << m_request.str();
    int rv = request.send_recv();
    if (rv != 0) {
        flog.ss << "Failed to register branch with service";
        flog.log(PELOR_LOG_WARN);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    if (request.as_bool("terminate_connection")) {
        std::string server = request["server"];
        if (server.empty())
            server = "another host from same cluster";
        flog.ss << "Control connection preempted by " << server;
        flog.log(PELOR_LOG_NOTE);
        return -PELOR_ERR_NOT_CONNECTED;
    }
    MAVO::Smart::Msg reply;
    reply << request.str();
    return reply.send(m_socket);
}

int Smart_server::branch_checkin()
{
    const std::string cluster = m_request["cluster"];
    const std::string username = m_request["username"];
    const std::string desktop = m_request["desktop"];
    const std::string op_id = m_request["op_id"];
    if (!branch_speaks_for(m_mode, m_peer_uuid, cluster, "branch_checkin"))
        return failed(-PELOR_ERR_REFUSED, "", "");
    if (MAVO::Session::check_name(desktop) != 0)
        return failed(-PELOR_ERR_SYSTEM, "", "");
    if (MAVO::chdir(MAVO::mc_user.home()) != 0)
        return failed(-PELOR_ERR_SYSTEM, "", "");
    MAVO::Branch_upload_user owner(cluster);
    int rv;
    {
        MAVO::Session uploaded(owner, desktop, false);
        if (owner.is_valid() && uploaded.exists()) {
            MAVO::Session target(MAVO::mc_user, desktop, false);
            rv = uploaded.checkin(target);
            // Only an emptied directory goes: what the check-in left behind stays to be looked at.
            ::rmdir(uploaded.dir().c_str());
        } else {
            flog.ss << "desktop " << owner.User::name() << ":" << desktop << " does not exist";
            flog.log(PELOR_LOG_ERR);
            rv = -PELOR_ERR_SESS_READ;
        }
    }
    m_reporter.put("Image Op Status", "info",
                   "op_id=" + op_id + "|progress=100|error_code=" + std::to_string(-rv) + "|dbg.error='" +
                       pelor_err_to_str(rv) + "'|dbg.cmd='checkin " + desktop + ":" + username +
                       "'|dbg.from=mavosmartd");
    if (rv < 0)
        return failed(rv, "", "");
    return send_success();
}
