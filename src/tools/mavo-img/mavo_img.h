// The image tool's one object: the parsed command line, the users and desktops it resolved,
// the status reporter, and every operation handler as a member function. One run performs one
// operation, found by name in the operation table `img_ops`.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "img_op_status.h"
#include "mavo/debug.h"

namespace MAVO {
class User;
class Session;
class Session_rt;
}  // namespace MAVO

// Bits of the precondition checks that handlers run on a desktop before touching it.
enum Img_check_mask : unsigned {
    CHECK_NOT_RUNNING = 1,
    CHECK_GOLD = 2,
    CHECK_INSTALLED = 4,
    CHECK_NOT_PUBLISHED = 8,
};

class Mavo_img {
public:
    typedef int (Mavo_img::*handler_t)();

    Mavo_img();
    // Frees the desktops and the users that the run created (never the process-wide accounts).
    ~Mavo_img();
    Mavo_img(const Mavo_img&) = delete;
    Mavo_img& operator=(const Mavo_img&) = delete;

    // Parses the command line, resolves users and desktops and runs the operation's handler;
    // 0 or a negative PELOR_ERR_ code.
    int parse_and_run(int argc, char** argv);

    // ---- handlers (checkout.cpp)
    int checkout();
    int checkin();
    // ---- handlers (removal.cpp)
    int delete_desktop();
    int abort();
    int delete_gold();
    int delete_server();
    int delete_policy_file();
    int delete_user_file();
    // ---- handlers (disk_usage.cpp)
    int disk_usage();
    int disk_usage_many();
    int recycle_bin();
    // ---- handlers (policy_log.cpp)
    int apply_policy();
    int log_to_html();
    // ---- handlers (desktop_ops.cpp)
    int property();
    int rename();
    int resize();
    int list();
    int cleanup();
    int get_storage_location();
    // ---- handlers (import.cpp)
    int import();
    // ---- handlers (publish.cpp)
    int publish();
    int revert();
    int commit_merge();
    int properties();
    int screenshot();
    // ---- handlers (prepare.cpp)
    int prepare();
    // ---- handlers (migrate.cpp)
    int migrate();
    // ---- handlers (user_image.cpp)
    int prod_userimg();
    // ---- handlers (snapshots.cpp)
    int list_user_snap();
    int list_snap();
    int snap_exists();
    int op_user_snap();
    int op_servervm_snap();
    // ---- handlers (clone.cpp)
    int clone();
    // ---- handlers (server_vm.cpp)
    int clone_server();
    int servervm_exists_disk_create();

    // 0 when `desktop` passes the checks that `mask` asks for, else the first refusal.
    int check_desktop(MAVO::Session& desktop, unsigned mask);
    // Asks the cluster master whether m_desktop may be checked in now.
    bool should_checkin();

    // The removal of a server virtual machine that delete_server reports on.
    int remove_server_vm();

    const std::string& oper() const { return m_oper; }
    Img_op_status& status() { return m_status; }

    std::string m_oper;
    MAVO::User* m_user = nullptr;
    MAVO::User* m_new_user = nullptr;
    MAVO::Session_rt* m_session = nullptr;
    MAVO::Session_rt* m_new_session = nullptr;
    std::string m_username;
    std::string m_desktop;
    std::string m_file;
    std::string m_policy;
    std::string m_output;
    std::string m_property;
    std::string m_value;
    std::string m_snap;
    std::string m_snap_op;
    std::string m_title;
    std::string m_css_path;
    std::string m_level;
    std::string m_op_id;
    std::string m_new_desktop;
    std::string m_new_username;
    std::string m_storage_location;
    std::string m_image;
    std::string m_delete_user;
    std::string m_org;
    std::string m_clone_type;
    std::string m_disk_list;
    std::string m_disk_path;
    std::string m_disk_index;
    std::string m_delete_flag;
    std::string m_op_file_type;
    int m_instance = 0;
    bool m_user_shared = false;
    Img_op_status m_status;
    MAVO::Session* m_plain_session = nullptr;

private:
    bool m_owns_user = false;
    bool m_owns_new_user = false;

    int resolve_and_run(const std::string& operation, handler_t handler);
    int call(handler_t handler);
    int check_option_names();
    int missing_desktop(const std::string& operation);
    // The failed and install markers of the desktop in the owner's home and, when its images
    // lie apart, in the owner's data home under the storage-location prefix.
    void remove_desktop_markers(MAVO::Session& desktop, bool both_homes);
    void report_gold_images();
    // The user and desktop of one line of a list file, made anew for every line and freed after.
    void set_line_desktop(const std::string& user, const std::string& desktop);
    void free_line_desktop();
};

// One row of the operation table.
struct Img_op {
    const char* name;
    Mavo_img::handler_t handler;
};

extern const std::map<std::string, Mavo_img::handler_t> img_ops;
extern const std::map<std::string, bool> img_property_keys;
extern const std::map<std::string, bool> img_gold_keys;

// "error: " + text on standard error; -20.
// A log line at `level`; debug lines are dropped unless debugging is on.
void img_say(pelor_log_level_t level, const std::string& text);

int print_error(const std::string& text);
// The examples text on standard error; -20.
int print_usage();
// The user names of --delete-user, split at "|" (a trailing empty piece is no name).
std::vector<std::string> img_delete_user_names(const std::string& list);
// True for a uuid in its 36-character text form.
bool img_is_uuid(const std::string& s);
// True for an absolute path without "." or ".." parts or control characters.
bool img_clean_absolute_path(const std::string& s);
// The settings lines of the guest image's size and, when the image directory holds
// "USER.IMG", of the user image's size, appended to `out`; 0 or the size query's code.
int img_size_lines(MAVO::Session& desktop, std::string& out);
// A settings dump with the values of password and secret keys replaced by "<hidden>".
std::string hide_secrets(const std::string& dump);
// The examples text of the help.
const std::string& img_examples_text();

// The tool's main: the run, its status event, the orderly disconnect; the exit status.
int mavo_img_main(int argc, char** argv);
