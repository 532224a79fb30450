// Operations that the loop, the timers and the request server call at their fixed places but
// whose work belongs to features not part of this build yet (desktops, networking, devices,
// high availability, event forwarding).
// Until those arrive they do nothing; the few whose callers would otherwise wait answer with
// an error.
#include "mavo/debug.h"
#include "mavo/err.h"
#include "svc.h"

static MAVO::Log_func flog("", "");

void Svc::cm_addr_change_ha() {}

int Svc::forward_to_branch(int sfd, const MAVO::Util::Map& request)
{
    flog.ss << "cannot relay " << request["mavo_cmd"] << " for " << peer(sfd) << " to a branch";
    flog.log(PELOR_LOG_ERR);
    if (request.as_bool("rsvp")) {
        Msg msg(*this);
        msg.send(sfd, -PELOR_ERR_NOT_FOUND);
    }
    return -PELOR_ERR_NOT_FOUND;
}

void Svc::forward_log_to_mc() {}
void Svc::forward_events_to_branch_mc() {}
void Svc::ping_branches() {}
void Svc::reload_ha_conf() {}
void Svc::save_ha_vm_list() {}
int Svc::ha_conf_refresh_interval() { return 60; }
void Svc::delete_unused_cached_gold() {}
void Svc::report_gold() {}
void Svc::report_cached_gold() {}
void Svc::prepare_user_disk_templates() {}
void* Svc::rabbitmq_report_thread(void*) { return nullptr; }
