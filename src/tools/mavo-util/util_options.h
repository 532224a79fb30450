// The administration utility's one object: every option of the command line, and every
// command as a member function without arguments that returns 0 or a negative PELOR_ERR_ code
// (a few commands give -1 or a negated child status). One run performs one command, chosen by
// its switch and found by name in the command table `util_cmds`.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace MAVO {
class User;
class Session;
}  // namespace MAVO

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
    // ---- branch commands (branch_cmds.cpp)
    int sync_now();
    int diagnose_branch();
    int sync_torrent();
    int delete_app_layer();
    int send_event();
    int send_op_status();
    int restart();
    int update_ticket();
    int get_ugid();

    // ---- console accounts (accounts.cpp)
    int authenticate();
    int cloud_disk_info();
    int authenticate_ukey();
    int sambainfo();
    int sambaauth();
    int change_password();
    int vnc_permission();
    int server_list();
    int redirect_list();
    int approve();
    int report_usb();
    int message_phvt();
    int get_upn_suffixes();
    int get_general_client_data();
    int use_legacy_user_db();
    // GET path on the console, the body printed as it came; warning (if any) when no endpoint.
    int mc_info(const char* path, const char* warning);

    // ---- desktop operations through the console (desktop_ops.cpp)
    int dt_list();
    int dt_status();
    int app_list();
    int logout_user_app();
    int dt_shutdown();
    int dt_abort();
    int dt_reboot();
    int dt_hibernate();
    int dt_forcereboot();
    int dt_revert();
    int dt_getsnapshotstr();
    int dt_applysnapshot();
    int dt_deletesnapshot();
    int dt_createsnapshot();
    int create_snapshot();
    int delete_snapshot();
    int apply_snapshot();
    int list_snapshot();
    int dt_passwordrewrite();
    int request_launch_iperf();
    int request_shutdown_iperf();
    int branch_session();
    int dt_deleteguest();
    int dt_createhint();
    // One console request: GET path (POST of *post_body when set) on the master's console, or
    // on --hostIp for a branch request; scheme is what a failure line shows.
    struct Mc_request {
        std::string path;
        const std::string* post_body = nullptr;
        const char* scheme = "http://";
        bool branch = false;
        bool credentials = false;  // user name from standard input, with the cluster uuid as Basic
        bool need_uuid = false;    // the cluster uuid must be set, nothing of it is sent
        bool debug_trace = false;  // the URL at DBG after the request
    };
    int mc_request(const Mc_request& request);
    int mc_desktop_operation(const std::string& op);
    int mc_snapshot_request(const std::string& op);
    int mc_session_request(const std::string& op);
    int mc_iperf_request(const std::string& name);

    // ---- cluster and organisation administration (org_admin.cpp)
    int default_windows_desktop();
    int get_info();
    int delete_org();
    int log_to_html();
    int mc_admin_users();
    int update_mavo_custom();
    int config_ntp();
    // ---- gold image identity (gold_identity.cpp)
    int obtain_virtual_size();
    int obtain_torrent_name();
    int qcow2_head_uuid();
    int analysis_qcow2_head_uuid();
    int fill_qcow2_head_uuid();
    int enumerate_gold();
    int enumerate_gold_uuid_chain();

    // ---- image and desktop test commands (image_test.cpp)
    int raz3_modify();
    int simulate_install();
    int delete_session_baseon_storage();

    // ---- virtual-server backups (vm_backup.cpp)
    int virtualserver_backup_vm();
    int virtualserver_copy_vmbackup();
    void put_task_status(const std::string& task_result, const std::string& detail, int code);
    bool clean_virtualserver_backup_dir(const std::string& dir);
    bool backup_virtualserver_vmdir(const std::string& src, const std::string& dst, bool images,
                                    const std::vector<std::string>& image_set);
    bool virtualserver_copy_allfile(const std::string& src, const std::string& dst);
    bool get_storage_size(const std::string& dir, long& free_kib, long& used_kib);
    bool get_vmdir_size(const std::string& dir, long& size);
    int vm_backup_start(std::unique_ptr<MAVO::User>& user, std::unique_ptr<MAVO::Session>& session);
    // A --destpath with ".." or outside the backup stores: reported "failed", true.
    bool vm_backup_destpath_refused();
    // A desktop that does not exist: reported "failed" with 1204, true.
    bool vm_backup_desktop_missing(MAVO::User& user, MAVO::Session& session);
    int run_qemu_img(const std::vector<std::string>& argv);

    // ---- deletion and restore of virtual-server backups (vm_backup_restore.cpp)
    int virtualserver_delete_vmbackup();
    int commit_img_all(const std::string& base, const std::string& top, std::vector<std::string>& bases,
                       std::vector<std::string>& tops, const std::string& prefix);
    void collect_next_backups(std::string dir, std::vector<std::string>& list);
    // Empties the directory and removes it with what is left; false when it cannot be emptied.
    bool remove_backup_dir(const std::string& dir);
    int virtualserver_revert_vmbackup();
    // Image key -> layer paths along a chain, newest first, ending with the full image.
    typedef std::map<std::string, std::vector<std::string>> Layer_map;
    bool temp_backup_vmdir(const std::string& dir, const std::string& uuid, bool images);
    bool delete_backup_vmdir(const std::string& dir, const std::string& uuid, bool discard, bool images);
    bool revert_virtualserver_vmdir(const std::string& backup, const std::string& dest, bool images);
    void collect_backup_images(std::string dir, Layer_map& map);
    bool copy_commit_revert(const std::string& backup, const std::string& imgdir, const std::string& dtdir,
                            const Layer_map& map);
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
// prints after the switch ("-" for no example line), and the handler.
struct Util_command {
    const char* name;
    const char* help;
    const char* usage;
    Util_options::handler_t handler;
};

// The 95 commands in table order; the selection rule depends on this order.
const std::vector<Util_command>& util_command_rows();
// Internal name -> handler.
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
