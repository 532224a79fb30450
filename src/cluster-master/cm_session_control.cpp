// Operator commands on one user's desktop wherever it runs: the session operations, monitor
// and QMP commands, message push, the session test and reservation clearing. The node does
// not answer them; the answer only confirms what was sent.
#include <charconv>
#include <cstdint>
#include <cstring>

#include "cm.h"
#include "cmd_args.h"
#include "cmd_parse.h"
#include "mavo/org.h"

namespace {

// Turns an operator's command line into a "mavo_cmd" message for the node that runs the named
// desktop. The handlers share a path: print the usage and stop if asked, log the command line,
// find the node's slot, then build the message, send it and echo it to the operator. A negative
// slot means that no node was found. Some commands end here without a message: the session test,
// reservation clearing, QMP polls answered from stored results, and stops for a desktop listed on
// a lost node. No handler waits for a node's reply.
constexpr const char* from_mc = "command from mc";

// The command name goes to the log alone, so the operator reads the same answer whichever command
// missed. Callers return right after it, since a negative slot must not reach get_node or send.
void no_such_desktop(std::ostream& out, const char* what, const User_dt& u)
{
    MAVO::log.printf(PELOR_LOG_WARN, "cannot %s %s: not found", what, u.key().c_str());
    out << "no such desktop " << u.key() << "\n";
}

}  // namespace

// Shared body of the session commands below. The operation word does three jobs: it completes the
// usage line ("abort" gives "abortsession"), it is compared with "reboot" for the lost-node case,
// and it travels as the "operation" value, so changing a wrapper's word changes what the node
// receives.
void Cm::session_terminate(const char* operation, bool usage, int argc, char** argv, Command_messenger&,
                           std::ostream& out)
{
    if (usage) {
        out << "usage: " << operation << "session <username> <dt> [<timeout-seconds>]\n";
        return;
    }
    log_cmdline(argc, argv);
    uint32_t timeout = 0;
    std::string task;
    // A bad timeout ends the command before the lookup, so nothing is changed or sent. When none
    // is given, the message still carries "timeout" with 0.
    if (argc == 4 && !read_decimal(argv[3], timeout)) {
        out << "syntax error: <timeout-seconds> must be 0-" << UINT32_MAX << "\n";
        return;
    }
    if (argc == 5)
        task = argv[4];
    User_dt u(argv);
    Slot_t slot = get_node_by_user_dt(u.user, u.dt);
    if (slot < 0) {
        no_such_desktop(out, "terminate", u);
        return;
    }
    // No link reaches a lost node: the operator's stop ends its listing here; a node that still
    // runs the desktop lists it again when it registers.
    if (Node& on = *get_node(slot); on.lost && std::string(operation) != "reboot" && on.desktops.count(u.key())) {
        // Listing and mark go together: locked_here holds keys that are listed on a lost node and
        // were refused elsewhere, so a mark left behind would speak of a desktop no longer listed.
        // Both must go before the save below, which writes out what the nodes still list.
        on.desktops.erase(u.key());
        on.locked_here.erase(u.key());
        MAVO::log.printf(PELOR_LOG_WARN, "%s %s: its node %d#%s is lost, no longer listed there", operation,
                         u.key().c_str(), int(on.id), *on);
        save_session_status();
        out << "(ACK) " << operation << " of " << u.key() << ": node " << on.management_address
            << " is lost, the desktop is no longer listed\n";
        return;
    }
    // Also reached on a lost node when the operation is "reboot" or the desktop is not in its
    // list; the listing then stays as it is.
    Msg msg(*this);
    msg << "mavo_cmd: session_terminate\n";
    msg.kv("username", u.user).kv("desktop", u.dt.str()).kv("operation", operation).kv("timeout", timeout);
    // One id is sent under two names. Without a fifth word on the command line both keys are left
    // out, not sent empty.
    if (argc == 5)
        msg.kv("taskId", task).kv("op_id", task);
    msg.kv("reason", from_mc);
    msg.send(slot, 0);
    MAVO::log.printf(PELOR_LOG_NOTE, "op_id:  taskId%s", task.c_str());
    MAVO::log.printf(PELOR_LOG_NOTE, "sent: %s %s", operation, u.key().c_str());
    out << "(ACK) sent " << operation << " request for " << u.key() << "\n";
}

void Cm::cmd_abort_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    session_terminate("abort", usage, argc, argv, conn, out);
}
void Cm::cmd_shutdown_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    session_terminate("shutdown", usage, argc, argv, conn, out);
}
void Cm::cmd_reboot_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    session_terminate("reboot", usage, argc, argv, conn, out);
}
// "forcereboot" is not equal to "reboot" in the lost-node test, so on a lost node this command
// drops the listing as the stops do.
void Cm::cmd_force_reboot_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    session_terminate("forcereboot", usage, argc, argv, conn, out);
}
// The word sent, and shown in the usage line, is "vderevert", which differs from the method's
// name.
void Cm::cmd_rud_revert_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    session_terminate("vderevert", usage, argc, argv, conn, out);
}
void Cm::cmd_release_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    session_terminate("release", usage, argc, argv, conn, out);
}
void Cm::cmd_hibernate_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    session_terminate("hibernate", usage, argc, argv, conn, out);
}
void Cm::cmd_suspend_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    session_terminate("suspend", usage, argc, argv, conn, out);
}
void Cm::cmd_resume_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    session_terminate("resume", usage, argc, argv, conn, out);
}
void Cm::cmd_logoff_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    session_terminate("logoff", usage, argc, argv, conn, out);
}

// Drops reservations from memory without telling the nodes. A single argument must be "all"; with
// a user and desktop the loop goes through all nodes and does not stop at the first hit, and a key
// that no node holds produces no output. Desktop listings are untouched, so there is nothing to
// save.
void Cm::cmd_reservation_clear(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage || (argc == 2 && strcmp(argv[1], "all") != 0)) {
        usage_text(out, "reservationclear all|<username> <dt>");
        return;
    }
    log_cmdline(argc, argv);
    if (argc == 2) {
        for (auto& [slot, node] : m_nodes)
            node.reservations.clear();
        MAVO::log.printf(PELOR_LOG_NOTE, "clear all node reservation");
        out << "clear all node reservation\n";
        return;
    }
    User_dt u(argv);
    const std::string key = u.key();
    for (auto& [slot, node] : m_nodes) {
        if (node.reservations.erase(key) == 0)
            continue;
        MAVO::log.printf(PELOR_LOG_NOTE, "%s reservation:cmd_reservation_clear:erase : %s", *node, key.c_str());
        out << key << " already clear reservation at " << node.management_address << "\n";
    }
}

void Cm::cmd_session_exist(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "sessionexist <username> <dt>");
        return;
    }
    log_cmdline(argc, argv);
    User_dt u(argv);
    // Slot 0 counts as found, hence the comparison with 0 and not a plain truth test. The word is
    // written without a line end.
    out << (get_node_by_user_dt(u.user, u.dt) >= 0 ? "true" : "false");
}

// argv[3] is read without a count check, so the caller must have set usage for a shorter command
// line.
void Cm::cmd_monitor_cmd(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "monitorcmd <username> <dt> <cmdstr>");
        return;
    }
    log_cmdline(argc, argv);
    User_dt u(argv);
    Slot_t slot = get_node_by_user_dt(u.user, u.dt);
    if (slot < 0) {
        no_such_desktop(out, "monitorcmd", u);
        return;
    }
    // The monitor command travels as one word, its blanks turned into "#".
    const std::string cmd = argv[3];
    Msg msg(*this);
    msg << "mavo_cmd: monitor_cmd\n";
    msg.kv("username", u.user).kv("desktop", u.dt.str()).kv("cmdstr", cmd).kv("reason", from_mc);
    msg.send(slot, 0);
    // A copy for the log and the answer; the message has already gone out with its "#" signs. For
    // example "info#block" is sent unchanged and shown as "info block".
    std::string readable = cmd;
    for (char& c : readable)
        if (c == '#')
            c = ' ';
    MAVO::log.printf(PELOR_LOG_NOTE, "sent: monitor_cmd %s  cmdstr:%s", u.key().c_str(), readable.c_str());
    out << "(ACK) sent monitor_cmd request for " << u.key() << "  cmdstr:" << readable << "\n";
}

// Either forwards a QMP command or answers a poll from results held in the Desktop. Those results
// arrive later through save_qmpcmd_result, so a console first sends a command and then asks with
// one of the query words; a poll sends nothing to the node.
void Cm::cmd_qmp_cmd(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "qmpcmd <username> <dt> <cmdstr>");
        return;
    }
    log_cmdline(argc, argv);
    User_dt u(argv);
    const std::string cmd = argv[3];
    const std::string key = u.key();
    MAVO::log.printf(PELOR_LOG_INFO, "recv qmpcmdstr: %s %s", cmd.c_str(), key.c_str());
    Slot_t slot = get_node_by_user_dt(u.user, u.dt);
    if (slot < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "cannot qmpcmd, %s not found", key.c_str());
        out << "no such desktop " << key << "\n";
        return;
    }
    Node& node = *get_node(slot);
    // The stored results belong to the Desktop entry, so a slot alone is not enough: the key must
    // be in this node's own list.
    auto at = node.desktops.find(key);
    if (at == node.desktops.end()) {
        MAVO::log.printf(PELOR_LOG_WARN, "node addr:%s does not contains desktop:%s\n", *node, key.c_str());
        return;
    }
    Desktop& d = at->second;
    // A new backup forgets the event of the job before it, so that a later poll does not take the
    // old event for the new outcome. "query-drive-backup" does not match here, having "-" and not
    // "@" before "drive-backup".
    if (cmd.find("@drive-backup") != std::string::npos)
        d.set_job_event("");
    // A console polls the results the node's "save_qmpcmd_result" stored; the one-shot ones
    // are cleared once read.
    std::string result;
    // Stays null unless a query word is found, and so decides between answering here and sending.
    // The words are searched anywhere in the command, and the first match in this order wins.
    const char* rule = nullptr;
    if (cmd.find("query-drive-backup") != std::string::npos) {
        rule = "query-drive-backup";
        // Copied out before the stored value is emptied; a second poll gets an empty result until
        // the node reports again.
        result = d.get_drive_backup();
        d.set_drive_backup("");
    } else if (cmd.find("query-job-event") != std::string::npos) {
        rule = "query-job-event";
        // A stored status hides the event; save_qmpcmd_result empties the status when another kind
        // of event arrives. Both values stay in place after the read, so repeated polls can return
        // the same text.
        result = d.get_job_status().empty() ? d.get_job_event() : d.get_job_status();
    } else if (cmd.find("query-block-jobs-value") != std::string::npos) {
        rule = "query-block-jobs-value";
        result = d.get_query_block_jobs();
        d.set_query_block_jobs("");
    }
    if (rule) {
        const char* sep = strcmp(rule, "query-job-event") == 0 ? "\t" : "  ";
        MAVO::log.printf(PELOR_LOG_DBG, "%s %s%sresult:%s", rule, key.c_str(), sep, result.c_str());
        out << "(ACK) sent qmp_cmd request for " << key << "  cmdstr:" << cmd << "  result:" << result << "\n";
        return;
    }
    Msg msg(*this);
    msg << "mavo_cmd: qmp_cmd\n";
    msg.kv("username", u.user).kv("desktop", u.dt.str()).kv("cmdstr", cmd).kv("reason", from_mc);
    msg.send(slot, 0);
    MAVO::log.printf(PELOR_LOG_NOTE, "sent: qmp_cmd %s  cmdstr:%s", key.c_str(), cmd.c_str());
    out << "(ACK) sent qmp_cmd request for " << key << "  cmdstr:" << cmd << "\n";
}

// Checks the numbers before looking for the desktop, so a syntax error is reported even for one
// that does not run. Target type and content are read from seven words up, the caption with
// exactly eight; otherwise they go out as 0 and empty strings, which keeps the message's keys the
// same.
void Cm::cmd_message_push(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out,
                   "messagepush <username> <dt> <shutdownFlag> <intervalTime> <targetType> <messageContent>  "
                   "<captionStr>");
        return;
    }
    log_cmdline(argc, argv);
    long long flag = 0, interval = 0, target = 0;
    if (!read_decimal(argv[3], flag) || (flag != 0 && flag != 1)) {
        out << "syntax error: shutdownFlag must be 0 or 1 \n";
        return;
    }
    if (!read_decimal(argv[4], interval) || interval < 0) {
        out << "syntax error: intervalTime must be 0-" << UINT32_MAX << "\n";
        return;
    }
    std::string content, caption;
    MAVO::log.printf(PELOR_LOG_DBG, "messagepush argc:%d", argc);
    if (argc >= 7) {
        if (!read_decimal(argv[5], target)) {
            out << "syntax error: targetType must be 0-" << UINT32_MAX << "\n";
            return;
        }
        content = argv[6];
        if (argc == 8)
            caption = argv[7];
    }
    User_dt u(argv);
    Slot_t slot = get_node_by_user_dt(u.user, u.dt);
    if (slot < 0) {
        no_such_desktop(out, "messagepush", u);
        return;
    }
    Msg msg(*this);
    msg << "mavo_cmd: message_push\n";
    msg.kv("username", u.user).kv("desktop", u.dt.str()).kv("shutdownFlag", flag).kv("intervalTime", interval);
    msg.kv("targetType", target).kv("messageContent", content).kv("captionStr", caption).kv("reason", from_mc);
    msg.send(slot, 0);
    std::string fields = "  shutdownFlag:" + std::to_string(flag) + "  intervalTime:" + std::to_string(interval) +
                         "  targetType:" + std::to_string(target) + "  messageContent:" + content +
                         "  captionStr: " + caption;
    MAVO::log.printf(PELOR_LOG_NOTE, "sent: messagepush %s%s", u.key().c_str(), fields.c_str());
    out << "(ACK) sent messagepush request for " << u.key() << fields << "\n";
}
