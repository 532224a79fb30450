// Operations on virtual servers (snapshots, backups, online clones, disk information): the
// node hands each to the desktop's runtime, which does the work and reports its task itself.
// Only a clone of a server that is not running here is answered by the node, as a failed task.
#include "mavo/debug.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

std::string key_of(const MAVO::Util::Map& request) { return request["username"] + ":" + request["desktop"]; }

}  // namespace

int Svc::put_virtual_server_task(const std::string& task_id, const std::string& task_result,
                                 const std::string& task_detail, const std::string& domain_uuid, int error_code)
{
    std::string text = MAVO::Events::virtual_server_task_text(task_id, task_result, task_detail, domain_uuid);
    flog.ss << text;
    flog.log(PELOR_LOG_NOTE);
    events.put("Task Status", "info", MAVO::Events::with_error_code(text, error_code));
    return 0;
}

int Svc::virtualserver_snapshot_operate(int, const MAVO::Util::Map& request)
{
    flog.ss << "virtualserver_snapshot_operate " << request["snapshotname"] << " from CM";
    flog.log(PELOR_LOG_NOTE);
    std::string key = key_of(request);
    return relay_migration(
        request, "send virtualserver_snapshot operate to " + key + " that is not up?",
        [&](std::ostream& os, int, pid_t pid) {
            os << "virtualserver_snapshot_operate send SIGUSR1 to pid:" << pid << " desktop:" << key;
        },
        PELOR_LOG_NOTE);
}

int Svc::virtualserver_backup_vm(int, const MAVO::Util::Map& request)
{
    std::string key = key_of(request);
    return relay_migration(
        request, "send virtualserver_backup_vm cmd to " + key + "failed, that is not active?",
        [&](std::ostream& os, int, pid_t pid) {
            os << "virtualserver_backup_vm send SIGUSR1 to pid:" << pid << " desktop:" << key;
        },
        PELOR_LOG_NOTE);
}

int Svc::clone_online_server(int, const MAVO::Util::Map& request)
{
    std::string key = key_of(request);
    int rc = relay_migration(
        request, "send clone_online_server cmd to " + key + "failed, that is not active?",
        [&](std::ostream& os, int, pid_t pid) {
            os << "clone_online_server send SIGUSR1 to pid:" << pid << " src " << key << " dst "
               << request["dst_username"] << request["dst_desktop"] << " dst_storage " << request["dst_storage"];
        },
        PELOR_LOG_NOTE);
    // The desktop name stands for the domain: the node does not know the server's uuid.
    if (rc < 0)
        put_virtual_server_task(request["taskId"], "failed", "this src server is not running", request["desktop"], 1204);
    return rc;
}

int Svc::query_disks_info(int, const MAVO::Util::Map& request)
{
    std::string key = key_of(request);
    return relay_migration(
        request, "send query_disks_info cmd to " + key + "failed, that is not active?",
        [&](std::ostream& os, int, pid_t pid) { os << "quer_disks_info send SIGUSR1 to pid:" << pid << " desktop:" << key; },
        PELOR_LOG_NOTE);
}
