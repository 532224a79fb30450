// The branch synchronisers' channels: registration, requests routed to a branch, and the pings.
#include <cstdio>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

int Svc::branch_register(int sfd, const MAVO::Util::Map& request)
{
    // 1.
    const std::string& cluster = request["cluster"];
    if (cluster.empty()) {
        flog.ss << "can't register a branch without cluster uuid";
        flog.log(PELOR_LOG_ERR);
        Msg msg(*this);
        msg.send(sfd, -PELOR_ERR_SYSTEM);
        return -PELOR_ERR_SYSTEM;
    }
    auto b = branches_connected.find(cluster);
    // 2.
    if (b != branches_connected.end() && b->second != sfd) {
        Msg msg(*this);
        msg << "terminate_connection: true\n"
            << "server: " << request["server"] << "\n";
        msg.send(b->second, 0);
    }
    // 3.
    if (b == branches_connected.end() || b->second != sfd) {
        branches_connected[cluster] = sfd;
        flog.ss << "registered branch " << MAVO::Log::printable(cluster) << " with sfd " << sfd;
        flog.log(PELOR_LOG_INFO);
        MAVO::Cm::Msg msg;
        msg << request.str();
        if (cm_fd < 0 || msg.send(cm_fd) < 0) {
            flog.ss << "Failed to send message to CM";
            flog.log(PELOR_LOG_ERR);
        }
    }
    // 4.
    return 0;
}

int Svc::forward_to_branch(int sfd, const MAVO::Util::Map& request)
{
    const std::string& cluster = request["cluster"];
    auto b = branches_connected.find(cluster);
    // 1.
    if (b != branches_connected.end()) {
        Msg relay(*this);
        relay << request.str();
        relay.send(b->second, 0);
        Msg answer(*this);
        return answer.send(sfd, 0);
    }
    // 2.
    if (sfd == 0) {
        char text[1024];
        snprintf(text, sizeof(text), "op_id=%s|progress=100|error_code=%d|dbg.error='%s'|dbg.branch=%s|dbg.from=pelorprod",
                 request["op_id"].c_str(), PELOR_ERR_NOT_CONNECTED, pelor_err_to_str(-PELOR_ERR_NOT_CONNECTED),
                 cluster.c_str());
        events.put("Image Op Status", "info", std::string(text));
        flog.ss << "dropping request for unregistered branch " << MAVO::Log::printable(cluster);
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    // 3.
    flog.ss << "routing request for branch not registered here: " << MAVO::Log::printable(cluster);
    flog.log(PELOR_LOG_INFO);
    Msg answer(*this);
    if (cm_fd < 0) {
        flog.ss << "Cannot forward request to CM, not connected";
        flog.log(PELOR_LOG_NOTE);
        answer.send(sfd, -PELOR_ERR_NOT_CONNECTED);
        return -PELOR_ERR_NOT_CONNECTED;
    }
    MAVO::Cm::Msg msg;
    msg << request.str();
    int rc = msg.send(cm_fd);
    if (rc < 0) {
        flog.ss << "Failed to forward routing message to CM";
        flog.log(PELOR_LOG_ERR);
        answer.send(sfd, rc);
        return rc;
    }
    return answer.send(sfd, 0);
}

void Svc::ping_branches()
{
    for (auto& b : branches_connected) {
        Msg msg(*this);
        msg << "mavo_cmd: ping\n"
            << "dbg.log_level: dbg\n";
        msg.send(b.second, 0);
    }
}
