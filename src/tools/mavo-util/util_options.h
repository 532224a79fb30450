// The administration utility's one object: every option of the command line, and every
// command as a member function without arguments that returns 0 or a negative PELOR_ERR_ code
// (a few commands give -1 or a negated child status). One run performs one command, chosen by
// its switch and found by name in the command table `util_cmds`.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class Util_options {
public:
    typedef int (Util_options::*handler_t)();

    // Parses the command line, chooses the command and runs it; the command's result.
    int util_parse_and_dispatch(int argc, char** argv);

    // ---- service role and health (role.cpp)
    int hc();
    int am_i_branch();
    int am_i_it();
    int promote();
    int demote();
    int mavo_stop();
    int restart_mavousersyncd();
    int start_heketi();
    int util_health_check();
    int kill_novnc();
    int kill_heketi();
    int start_mavousersyncd();
    int kill_mavousersyncd();

    // ---- inspection (inspect.cpp)
    int svc_dump();
    int desktop_dump();
    int log_files();
    int events();
    int disk_info();
    int checksum();
    int subnet();
    int xml_parse();
    int func_test();

    // ---- operations and events (operations.cpp)
    int cancel_op();
    int send_event();
    int send_op_status();
    int restart();
    int update_ticket();
    int get_ugid();

    // ---- desktop directory backup (backup.cpp)
    int backup_vm_directory();

    // ---- passwords and connection tests (connection_test.cpp)
    int encrypt_password();
    int decrypt_password();
    int check_ud_filter();
    int http_test();
    int ssl_server();
    int ssl_client();

    // ---- disk speed test (iospeed.cpp)
    int test_iospeed();

    // The console's host (the cluster master's address) and port; 0 or negative.
    int get_mc_endpoint(std::string& host, std::string& port);

    // Fields, filled only by the option of the same name.
    int test_instance = 0;
    int blocks = 10;
    int value = 0;
    bool force = false;
    bool ssl = false;
    bool provision = false;
    bool runtime = false;
    std::string branch_uuid;
    std::string app_layer;
    std::string op_id;
    std::string username;
    std::string hostname;
    std::string desktop;
    std::string filter;
    std::string result;
    std::string progress;
    std::vector<std::string> path;
    std::string org;
    std::string port;
    std::string test_port;
    std::string daemon;
    std::string op;
    std::string type;
    std::string data;
    std::string ntp_server;
    std::string ntp_method;
    std::string ntp_period;
    std::string clientIp;
    std::string snapId;
    std::string storageLocation;
    bool flagBool = false;
    std::string imagename;
    std::string captionHint;
    std::string textHint;
    std::string hostIp;
    std::string version;
    std::string page;
    std::string rows;
    std::string snapshotname;
    std::string snapshotdes;
    std::string sourcepath;
    std::string destinationpath;
    std::string needdelta;
    std::string excludeFiles;
    std::string needcombine;
    std::string needclean;
    std::string approvalData;
    std::string usbInfo;
    std::string destpath;
    std::string readpath;
    std::string writepath;
    std::string option;
    std::string testsize;
    std::string timeout;

    // The command chosen by the last parse (empty when none).
    std::string command;
};

// One row of the command table: internal name, help text, the example that the usage text
// prints after the switch ("-" for no example line), and the handler (null: not built yet).
struct Util_command {
    const char* name;
    const char* help;
    const char* usage;
    Util_options::handler_t handler;
};

// The 95 commands in table order; the selection rule depends on this order.
const std::vector<Util_command>& util_command_rows();
// Internal name -> handler (null for commands that are not built yet).
extern const std::map<std::string, Util_options::handler_t> util_cmds;
// The daemons that `restart --daemon` accepts, used as a set.
extern const std::map<std::string, bool> util_daemons;

// "error: " + message at ERR; -20.
int print_error(const std::string& message);
// The examples on standard error; -20.
int print_usage();
// The usage text itself.
const std::string& util_usage_text();

// The program: parses, dispatches and gives the exit status (the negated result).
int util_main(int argc, char** argv);

namespace Util_proc {
// A pid read from `path` that names a live process which started no later than the file was
// last written; otherwise 0, and a pid file that names a dead or younger process is removed.
// -1 when the file cannot be opened (errno set).
pid_t live_pid_from_file(const std::string& path);
// The pids of the children of `parent`, found through /proc.
std::vector<pid_t> children_of(pid_t parent);
}  // namespace Util_proc
