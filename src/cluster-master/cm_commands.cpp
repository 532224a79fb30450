// The text-command interface: the command table, the dispatcher (the line splitter is in
// cmd_parse.cpp), the answer path and the commands hello, verbose and branch-update.
//
// Protocol: one read from a connection is one command line; the answer is the command's
// output followed by the byte 0x03; the connection reads its next command only after the
// answer has been queued.
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "cm.h"
#include "cmd_parse.h"

#ifndef PELOR_RELEASE_TAG
#define PELOR_RELEASE_TAG "dev"
#endif

namespace {
constexpr char answer_end = '\x03';
constexpr const char* cm_version = "V1.0";
}  // namespace

// Order matters: the first row whose name begins with the typed word is taken.
const Cm::Parse_row Cm::g_parsetab[] = {
    {"hello", 1, 1, &Cm::cmd_hello},
    {"show", 1, 1, &Cm::cmd_show},
    {"verbose", 1, 2, &Cm::cmd_verbose},
    {"server", 2, 2, &Cm::cmd_server},
    {"servers", 1, 1, &Cm::cmd_servers},
    {"sessions", 1, 2, &Cm::cmd_sessions},
    {"sessionsbystorage", 2, 2, &Cm::cmd_sessions_storage},
    {"storages", 1, 1, &Cm::cmd_storages},
    {"serversessions", 1, 2, &Cm::cmd_server_sessions},
    {"desktopsessions", 1, 2, &Cm::cmd_desktop_sessions},
    {"ssessions", 2, 2, &Cm::cmd_ssessions},
    {"sstorages", 2, 2, &Cm::cmd_sstorages},
    {"serverssessions", 2, 2, &Cm::cmd_server_ssessions},
    {"offlineserver", 2, 2, &Cm::cmd_offline_server},
    {"onlineserver", 2, 2, &Cm::cmd_online_server},
    {"abortsession", 3, 5, &Cm::cmd_abort_session},
    {"shutdownsession", 3, 5, &Cm::cmd_shutdown_session},
    {"rebootsession", 3, 5, &Cm::cmd_reboot_session},
    {"forcerebootsession", 3, 5, &Cm::cmd_force_reboot_session},
    {"vderevertsession", 3, 5, &Cm::cmd_rud_revert_session},
    {"reservationclear", 2, 3, &Cm::cmd_reservation_clear},
    {"releasesession", 3, 4, &Cm::cmd_release_session},
    {"hibernatesession", 3, 5, &Cm::cmd_hibernate_session},
    {"suspendsession", 3, 5, &Cm::cmd_suspend_session},
    {"resumesession", 3, 5, &Cm::cmd_resume_session},
    {"passwdrewrite", 3, 4, &Cm::cmd_password_rewrite},
    {"messagepush", 5, 8, &Cm::cmd_message_push},
    {"monitorcmd", 4, 4, &Cm::cmd_monitor_cmd},
    {"qmpcmd", 4, 4, &Cm::cmd_qmp_cmd},
    {"logoffsession", 3, 4, &Cm::cmd_logoff_session},
    {"branch-update", 1, 2, &Cm::cmd_branch_update},
    {"pools", 1, 1, &Cm::cmd_pools},
    {"ipmicheck", 2, 2, &Cm::cmd_ipmi_check},
    {"ipmimessage", 2, 2, &Cm::cmd_ipmi_message},
    {"gpu", 2, 2, &Cm::cmd_gpu},
    {"gpus", 1, 1, &Cm::cmd_gpus},
    {"vgpus", 1, 2, &Cm::cmd_vgpus},
    {"mxgpus", 1, 2, &Cm::cmd_mxgpus},
    {"session_gpu_states", 1, 3, &Cm::cmd_session_gpu_states},
    {"sessionexist", 3, 3, &Cm::cmd_session_exist},
    {"pci", 1, 4, &Cm::cmd_gpus},
    {"avgload_strategy", 1, 2, &Cm::cmd_avgload_strategy},
    {"get_migrate_server", 4, 4, &Cm::get_migrate_server},
    {"do_migrate", 5, 5, &Cm::do_migrate},
    {"get_migrate_progress", 3, 3, &Cm::get_migrate_progress},
    {"do_migrate2", 5, 6, &Cm::do_migrate2},
    {"get_migrate_server2", 4, 4, &Cm::get_migrate_server2},
    {"filter_migrate_server", 4, 4, &Cm::filter_migrate_server},
    {"get_migrate_progress2", 3, 3, &Cm::get_migrate_progress2},
    {"virtualserver_snapshot", 5, 8, &Cm::cmd_virtualserver_snapshot_operate},
    {"virtualserver_backup_vm", 5, 5, &Cm::cmd_virtualserver_backup_vm},
    {"virtualserver_usb_filter_change", 1, 1, &Cm::cmd_virtualserver_usb_filter_change},
    {"virtualserver_reset_usb_redirect_status", 4, 4, &Cm::cmd_virtualserver_reset_usb_redirect_status},
    {"virtualserver_storage_migrate", 5, 5, &Cm::cmd_virtualserver_storage_migrate},
    {"clone_online_server", 8, 8, &Cm::clone_online_server},
    {nullptr, 0, 0, nullptr},
};

void Cm::handle_message(const std::string& text, const Unix_socket_ptr_t& conn)
{
    std::ostringstream out;
    cmd_parser(text, *conn, out);
    if (!conn->take_answer_later())
        cmd_send_response(conn->get_id(), out.str());
}

void Cm::cmd_parser(const std::string& line, Command_messenger& conn, std::ostream& out)
{
    // The splitter works on a NUL-terminated copy; a NUL byte in the line ends it there.
    char* copy = strndup(line.c_str(), line.size());
    if (!copy) {
        out << "failed to copy buffer: " << strerror(errno) << "\n";
        return;
    }
    char* words[cmdline_word_limit + 1];
    int n = parse_cmdline(copy, words, cmdline_word_limit, out);
    if (n > 0)
        do_command(n, words, conn, out);
    free(copy);
}

void Cm::do_command(int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    bool usage = false;
    const char* word = argv[0];
    if (strcmp(word, "help") == 0) {
        if (argc == 1) {
            out << "available commands:\n";
            for (const Parse_row* row = g_parsetab; row->name; ++row)
                out << "  " << row->name << "\n";
            return;
        }
        usage = true;
        word = argv[1];
    }
    size_t len = strlen(word);
    const Parse_row* row = g_parsetab;
    while (row->name && strncmp(row->name, word, len) != 0)
        ++row;
    if (!row->name) {
        out << "unknown command \"" << word << "\".use \"help\" for list of available commands\n";
        return;
    }
    if (argc < row->min_args || argc > row->max_args)
        usage = true;
    (this->*row->handler)(usage, argc, argv, conn, out);
}

void Cm::cmd_send_response(Session_id_t id, const std::string& text)
{
    if (MAVO::log.level_verbose())
        MAVO::log.printf(PELOR_LOG_VERBOSE, "will send %zu bytes to cmd %d", text.size(), int(id));
    if (!m_cmd_server)
        return;
    if (m_cmd_server->send(id, Session_output::copy_of(text + answer_end)) >= 0)
        m_cmd_server->receive(id);
}

void Cm::cmd_hello(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "hello");
        return;
    }
    log_cmdline(argc, argv);
    Cluster_counts c = cluster_counts();
    struct utsname u {};
    uname(&u);
    out << "\n  MAVO Cluster Master rev " << cm_version << "-" << PELOR_RELEASE_TAG << "\n"
        << "  cluster master of the virtual-desktop service\n\n"
        << "  " << u.sysname << " (" << u.nodename << ") " << u.release << "-" << u.version << " " << u.machine
        << "\n\n"
        << "  servers: " << c.servers << " (" << c.online << " online)"
        << "  sessions: " << c.sessions << "  reservations: " << c.reservations << "  users: " << c.users;
    if (c.pools > 0)
        out << "  pools:" << c.pools << "  instances: " << c.instances;
    out << "\n";
    conn.set_verbose(true);
}

void Cm::cmd_verbose(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "verbose [<on|off>]");
        return;
    }
    log_cmdline(argc, argv);
    if (argc == 1) {
        out << (conn.is_verbose() ? "verbose mode is on\n" : "0\n");
        return;
    }
    if (strcmp(argv[1], "on") == 0)
        conn.set_verbose(true);
    else if (strcmp(argv[1], "off") == 0 || strcmp(argv[1], "batchoff") == 0)
        conn.set_verbose(false);
    else
        usage_text(out, "verbose [<on|off>]");
}

void Cm::cmd_branch_update(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "branch-update");
        return;
    }
    log_cmdline(argc, argv);
    if (argc == 2 && argv[1][0] == '1') {
        MAVO::log.printf(PELOR_LOG_NOTE, "disabling launching of new sessions");
        m_new_sessions_suspended = true;
        m_suspending_connection = conn.get_id();
    } else {
        MAVO::log.printf(PELOR_LOG_NOTE, "enabling launching of new sessions");
        m_new_sessions_suspended = false;
        m_suspending_connection = 0;
    }
}
