// Virtual-server operations from the management console: snapshots, disk backups, storage
// migration and online clones. The node that runs the server does the work and reports its
// progress as "Task Status" events; the answer here only says that the operation was handed on.
#include <charconv>
#include <cstring>

#include "cm.h"
#include "cmd_parse.h"
#include "mavo/org.h"

namespace {

constexpr const char* from_mc = "command from mc";
constexpr const char* handed_on = "{\"result\":\"success\"}";
constexpr int src_server_not_running = 1204;

// The source desktop as the nodes know it.
struct Server_words {
    std::string user;
    mavo_dt_t dt;
    Server_words(const char* user_word, const char* dt_word)
        : user(MAVO::Util::trimmed_org0_and_pool_mgr(user_word)),
          dt(MAVO::Util::trimmed_org0(dt_word))
    {
    }
    std::string key() const { return user + ":" + dt.str(); }
};

Slot_t running_node(Cm& cm, Server_words& s, const char* what, std::ostream& out)
{
    Slot_t slot = cm.get_node_by_user_dt(s.user, s.dt);
    if (slot < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "cannot %s, %s not found", what, s.key().c_str());
        out << "no such desktop " << s.key() << "\n";
    }
    return slot;
}

// A task id after "taskId:" with no blank, as the nodes have always received it. Command words
// never hold a line break (it separates words), so the line cannot be forged.
void task_id_line(Cm::Msg& msg, const std::string& task)
{
    msg << "taskId:" << task << "\n";
}

// A backup or a storage migration: the same words, one key of its own (the path or the storage).
void disk_operation(Cm& cm, const char* operation, const char* target_key, bool usage, int argc,
                    char** argv, std::ostream& out)
{
    if (usage || argc < 5) {
        out << "usage: " << operation << "  <username> <dt> "
            << (strcmp(target_key, "backuppath") == 0 ? "<backuppath>" : "<dest storage>")
            << " <taskid>\n";
        return;
    }
    log_cmdline(argc, argv);
    Server_words s(argv[1], argv[2]);
    const std::string target = argv[3];
    const std::string task = argv[4];
    Slot_t slot = running_node(cm, s, operation, out);
    if (slot < 0)
        return;
    Cm::Msg msg(cm);
    msg << std::string("mavo_cmd: ") + operation + "\n";
    msg.kv("username", s.user).kv("desktop", s.dt.str()).kv(target_key, target);
    task_id_line(msg, task);
    msg.kv("reason", from_mc);
    msg.send(slot, 0);
    MAVO::log.printf(PELOR_LOG_NOTE, "send: %s %s %s", operation, target.c_str(), s.key().c_str());
    out << handed_on;
}

}  // namespace

int Task_reporter::put_event(const std::string& event)
{
    return m_cm.put_event(event);
}

int Task_reporter::put_virtual_server_task(const std::string& task_id,
                                           const std::string& task_result,
                                           const std::string& task_detail,
                                           const std::string& domain_uuid, const int& error_code)
{
    std::string text =
        MAVO::Events::virtual_server_task_text(task_id, task_result, task_detail, domain_uuid);
    put("Task Status", "info", MAVO::Events::with_error_code(text, error_code));
    MAVO::log.printf(PELOR_LOG_NOTE, "%s", text.c_str());
    return 0;
}

void Cm::cmd_virtualserver_snapshot_operate(bool usage, int argc, char** argv, Command_messenger&,
                                            std::ostream& out)
{
    constexpr const char* usage_line =
        "virtualserver_snapshot (create|delete|revert) <snapshot-name>  <username> <dt> "
        "<timeout-seconds> <taskid> <memsnap>";
    if (usage || argc < 7) {
        usage_text(out, usage_line);
        return;
    }
    log_cmdline(argc, argv);
    Server_words s(argv[3], argv[4]);
    const std::string operation = argv[1];
    const std::string snapshot = argv[2];
    if (operation != "create" && operation != "delete" && operation != "revert") {
        out << "unkown virtualserver_snapshot command " << operation << "\n";
        usage_text(out, usage_line);
        return;
    }
    // A number at the start of the word is taken, as the console has always been answered.
    uint32_t timeout = 0;
    const char* word = argv[5];
    auto [end, ec] = std::from_chars(word, word + strlen(word), timeout);
    if (ec != std::errc() || end == word) {
        out << "syntax error: <timeout-seconds> must be 0-" << UINT32_MAX << "\n";
        return;
    }
    const std::string task = argv[6];
    const std::string memsnap = argc == 8 ? argv[7] : "1";
    Slot_t slot = running_node(*this, s, "virtualserver_snapshot operate", out);
    if (slot < 0)
        return;
    Msg msg(*this);
    msg << "mavo_cmd: virtualserver_snapshot_operate\n";
    msg.kv("username", s.user).kv("desktop", s.dt.str()).kv("operation", operation);
    msg << "snapshotname:" << snapshot << "\n";
    msg.kv("timeout", timeout)
        .kv("taskId", task)
        .kv("op_id", task)
        .kv("memsnap", memsnap)
        .kv("reason", from_mc);
    msg.send(slot, 0);
    MAVO::log.printf(PELOR_LOG_NOTE, "send: virtualserver_snapshot %s %s", operation.c_str(),
                     s.key().c_str());
    out << handed_on;
}

void Cm::cmd_virtualserver_backup_vm(bool usage, int argc, char** argv, Command_messenger&,
                                     std::ostream& out)
{
    disk_operation(*this, "virtualserver_backup_vm", "backuppath", usage, argc, argv, out);
}

void Cm::cmd_virtualserver_storage_migrate(bool usage, int argc, char** argv, Command_messenger&,
                                           std::ostream& out)
{
    disk_operation(*this, "virtualserver_storage_migrate", "dest_storage", usage, argc, argv, out);
}

void Cm::clone_online_server(bool usage, int argc, char** argv, Command_messenger&,
                             std::ostream& out)
{
    if (usage || argc < 8) {
        usage_text(out, "clone_online_server  <username> <dt> <dst username> <dst dt> <dst title> "
                        "<storage-location> "
                        "<taskid>");
        return;
    }
    log_cmdline(argc, argv);
    Server_words s(argv[1], argv[2]);
    const std::string dst_user = argv[3], dst_dt = argv[4], dst_title = argv[5],
                      dst_storage = argv[6];
    const std::string task = argv[7];
    Slot_t slot = running_node(*this, s, "clone_online_server", out);
    if (slot < 0) {
        m_task_reporter.put_virtual_server_task(task, "failed", "this src server is not running",
                                                s.dt.str(), src_server_not_running);
        return;
    }
    Msg msg(*this);
    msg << "mavo_cmd: clone_online_server\n";
    msg.kv("username", s.user).kv("desktop", s.dt.str());
    msg.kv("dst_username", dst_user)
        .kv("dst_desktop", dst_dt)
        .kv("dst_title", dst_title)
        .kv("dst_storage", dst_storage);
    task_id_line(msg, task);
    msg.kv("reason", from_mc);
    msg.send(slot, 0);
    MAVO::log.printf(PELOR_LOG_NOTE, "send: clone_online_server  %s %s:%s", s.key().c_str(),
                     dst_user.c_str(), dst_dt.c_str());
    out << handed_on;
}
