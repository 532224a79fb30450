// The branch synchroniser: one Branchd object holds all state; its handlers run on the main
// thread's io_context (a one-second tick), one transfer at a time runs on the worker thread
// (Branch_sync), and the control channel (Branch_controller) posts its requests to the main
// thread.
//
// The worker thread has a node-service connection of its own (MAVO::Svc::Thread_client): the
// main thread may wait hours on is_cm_enabled, and answers on a shared socket would cross.
#pragma once

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "mavo/app_layer.h"
#include "mavo/download_observer.h"
#include "mavo/events.h"
#include "mavo/host.h"
#include "mavo/pelorprod.h"
#include "mavo/smart.h"
#include "mavo/smart_client.h"

namespace MAVO {
namespace Util {
class Map;
}
}  // namespace MAVO

namespace Branch {

class Branchd;

// An operation the console asked for, run as a child process (launched by the control channel).
class Operation {
public:
    Operation(const std::string& op_id, const std::string& request) : m_op_id(op_id), m_request(request) {}
    const std::string& op_id() const { return m_op_id; }
    const std::string& request() const { return m_request; }
    std::string command;

    // Starts mavo-mc-runas for the request's user and arguments: 0 with pid set, or -1 (event
    // -79 filed).
    int launch(int& pid);
    // Files the operation's "Image Op Status" event for code (0 success, negative error); true
    // when there is no op_id and nothing was filed.
    bool gen_event(int code) const;
    // That event's text.
    std::string event_text(int code) const;

private:
    std::string m_op_id;
    std::string m_request;
};

// The control channel to the data centre: a thread that keeps one "branch_register" waiting at
// the data centre and hands every answer (a control request) to the main thread.
class Branch_controller {
public:
    Branch_controller(Branchd& owner, boost::asio::io_context& io) : m_owner(owner), m_io(io) {}
    ~Branch_controller();
    // Copies the uuid and the credentials of `from` (never its socket).
    void set(const std::string& cluster, const MAVO::Smart::Client& from);
    const std::string& cluster() const { return m_cluster; }
    // The control thread's body; returns only once stop() was called.
    void operator()();
    // Its own node-service connection (made by the main thread: connecting arms the alarm).
    void use_service(std::shared_ptr<MAVO::Svc::Client> svc) { m_svc = std::move(svc); }
    // Ends the thread's waits (role question, login pause, the held registration).
    void stop();
    // Seconds between role questions that were not answered yes, and after a failed login.
    int role_retry_seconds = 5;
    int login_retry_seconds = 30;

private:
    // Waits up to seconds, or less once stop() was called; false when stopping.
    bool pause(int seconds);
    bool stopping() const { return m_stop; }
    // The socket in use, which stop() shuts down (-1 when none).
    void set_active_fd(int fd);
    void registration_loop();

    Branchd& m_owner;
    boost::asio::io_context& m_io;
    std::string m_cluster;
    MAVO::Smart::Client m_client;
    std::shared_ptr<MAVO::Svc::Client> m_svc;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_active_fd = -1;
};

// One transfer on the worker thread: 0 gold image download, 1 desktop upload, 2 layer download.
class Branch_sync {
public:
    explicit Branch_sync(Branchd& owner) : m_owner(owner) {}
    void set(int mode, const std::string& name, const std::string& type, const MAVO::Smart::Client& client);
    void operator()();

    int mode = 0;
    MAVO::Smart::Client client;
    std::string name;
    std::string type;

private:
    Branchd& m_owner;
};

// ---- user-document synchronisation (the document child of start_udsync_process)

// The wall-clock minutes the document child compares: it waits to just past the start of the
// next minute, so each minute is looked at once and none is skipped when a pass takes long.
class Sync_minutes {
public:
    // Milliseconds from now to just past the next minute boundary.
    static int ms_to_next_minute(const timespec& now);
    // Waits (sleep(ms) != 0: the node service went away, false) until a minute later than the
    // last one taken has begun; its start is in `minute`.
    bool wait(const std::function<timespec()>& clock, const std::function<int(int)>& sleep, time_t& minute);

private:
    time_t m_last = -1;
};

// "H:M" with hour 0-23 and minute 0-59; false for anything else ("NEVER" included).
bool parse_sync_time(const std::string& text, int& hour, int& minute);

// One day's document synchronisation of the users who logged in on the branch, run in the
// document child; each user is synchronised by a grandchild of its own.
class Branch_user_data_sync : public MAVO::Download_observer {
public:
    Branch_user_data_sync(Branchd& owner, const std::string& cluster, MAVO::Smart::Client& from,
                          std::string& sync_time, bool legacy);
    void run();
    void reload();
    int get_users(std::vector<std::string>& users);
    void sync_one(std::string& user);
    int load_response(MAVO::Smart::Msg& reply);
    bool post_download_progress(MAVO::Dl_monitor_state_t state, unsigned long bytes) override;

    Branchd& owner;
    int sync_hour = -1;
    int sync_minute = -1;
    MAVO::Smart::Client client;
    const std::string& cluster;
    std::string& sync_time;
    std::string sync_filter;
    bool legacy_doc_location;
    int detailed_logs = 0;
    // Where the login records are (tests point it elsewhere).
    std::string login_dir = "/var/lib/mavo/login.log";

private:
    bool m_loaded = false;
};

// Sends SIGTERM to the daemon's process group when the daemon's run ends, however it ends.
class Children_notifier {
public:
    Children_notifier() = default;
    ~Children_notifier();
    Children_notifier(const Children_notifier&) = delete;
    Children_notifier& operator=(const Children_notifier&) = delete;
};

// Logs one line per key ("title: a, b, "); nothing for an empty map.
template <typename T>
void print_gold_list(const std::string& title, const std::map<std::string, T>& list);

// True when either map is empty or they share no key.
bool golds_disjoint(const std::map<std::string, std::string>& a, const std::map<std::string, int>& b);

// Waits for the cluster master's reply (ended by the byte 3): 0, or -1 when the peer closed or
// the read or the wait failed. Interrupted waits and reads are repeated.
int wait_cm_reply(int fd);

// "[thread <id>] ": the log prefix of lines written off the main thread.
std::string thread_prefix();

// Report bodies and urls, as sent.
std::string connection_report_body(bool available, const std::map<int, Operation>& operations);
std::string modify_report_body(bool available);
std::string report_url(const std::string& path, const std::string& uuid, const std::string& storage_location);
std::string mc_request_text(const std::string& url, const std::string& content_type, const std::string& body);
struct Civ {
    std::string name, org, image_uuid, version;
};
std::string civlist_body(const std::string& uuid, const std::vector<Civ>& golds);
// The query of the deletion notice, or "" when there is nothing to send.
std::string del_img_body(const std::string& notice);
// ISO files below dir (relative to the current directory), one "path|" line each; symbolic
// links are never followed and names holding "|", CR or LF are skipped.
int report_in_dir(const std::string& dir, std::ostream& out);

// What the console's answer to the image existence question says: 0 with gone set when the
// console reports the image unknown (error code "IMAGE_NOT_FOUND" in its error list), 0 when
// it knows it, -1 for any other failure.
constexpr const char* image_unknown_code = "IMAGE_NOT_FOUND";
int image_existence_answer(int rc, const MAVO::Util::Map& reply, bool& gone);

class Branchd : public MAVO::Download_observer {
public:
    Branchd();
    ~Branchd();
    Branchd(const Branchd&) = delete;
    Branchd& operator=(const Branchd&) = delete;

    // ---- process and main loop
    int run();
    void timer_action();
    void reset_timer();
    int periodical_actions();
    void reap_background_children();
    // Fills home and the paths below it from the service account (run does it after runas).
    void set_home(const std::string& home);
    int set_locations();
    void notify_fork(boost::asio::io_context::fork_event event) { io.notify_fork(event); }
    void post_on_connect();
    bool post_download_progress(MAVO::Dl_monitor_state_t state, unsigned long bytes) override;
    void download_progress(MAVO::Dl_monitor_state_t state, unsigned long bytes);
    MAVO::Smart::Client& get_main_conn() { return main_conn; }
    MAVO::Smart::Mode get_mavosmart_mode() const { return mavosmart_mode; }
    const std::string& get_uuid() const { return uuid; }
    void set_aborted() { aborted = true; }
    void add_completion_pending(const std::string& name, const std::string& type) { completion_pending[name] = type; }
    // A gold whose transfer failed in this cycle (the worker records it; the tick reads it after
    // joining the worker).
    void add_transfer_failed(const std::string& name) { transfers_failed.insert(name); }

    // A gold that was (or is being) downloaded but not completed yet: the marker beside its
    // staging directory outlives the cycle and the process, and makes the gold needed again.
    std::string completion_marker(const std::string& name) { return staging_dir(name, true) + ".completion-pending"; }
    int mark_completion_pending(const std::string& name, const std::string& type);
    bool completion_is_pending(const std::string& name);
    void clear_completion_pending(const std::string& name);

    // ---- data-centre connection
    int load_smart_connection_info(bool quiet);
    int smart_connect();
    void set_connected(MAVO::Smart::Msg& reply);
    bool check_connection();
    int on_connect();

    // ---- update feed and plan
    int unpack_updates(MAVO::Smart::Msg& reply);

    // ---- update cycle
    void update_start();
    int check_golds();
    void update_finish();
    int complete_gold_update(const std::string& name, const std::string& type);
    int gold_image_exists_in_data_center(const std::string& name, const std::string& session_uuid, bool& gone);
    std::string gold_base(const std::string& name, bool staged);
    std::string gold_dir(const std::string& name, bool staged, bool staging);
    std::string staging_dir(const std::string& name, bool staged) { return gold_dir(name, staged, true); }
    void report_next_update();

    // ---- console reports
    int report_connection();
    int report_modify();
    int report_installation_media();
    int report_gold(bool staged);
    int report_del_img(const std::string& notice);
    int put_event(int code);

    // ---- transfers
    bool more_to_sync() const;
    void launch_one_download();
    void upload_one();
    int download_one(const std::string& name, const std::string& type);
    int download_desktop_files(const std::string& name);
    void desktop_upload(const std::string& request, MAVO::Smart::Client& client);

    // ---- application layers
    int add_app(const std::string& layer, const std::string& gold);
    int add_app_from_provtab_rule(const std::string& rule);
    void launch_one_app_download();
    void download_one_app(const std::string& layer, MAVO::Smart::Client& client);

    // ---- user-document synchronisation
    int start_udsync_process();
    int periodical_user_data_sync(const std::string& cluster);
    std::string get_sync_time() const { return user_data_sync_time; }
    bool is_settings_modified() const { return settings_modified; }
    // ---- control channel and operations
    typedef void (Branchd::*control_handler_t)(MAVO::Util::Map&);
    static const std::map<std::string, control_handler_t> g_cmds;
    // Sets the controller with uuid and main_conn and starts its thread: 0, or negative when the
    // thread's own node-service connection cannot be made.
    int start_controller();
    // Ends and joins the control thread, if any.
    void stop_controller();
    // A copy of main_conn's credentials, whole: the settings reload replaces them under the same
    // lock.
    MAVO::Smart::Client main_conn_credentials();
    void post_control_request(const std::string& text);
    void post_login_result(int code);
    void control_request(std::string text);
    void ping(MAVO::Util::Map& request);
    void diagnose(MAVO::Util::Map& request);
    void send_info(MAVO::Util::Map& request);
    void sync_now(MAVO::Util::Map& request);
    void sync_torrent(MAVO::Util::Map& request);
    void delete_app_layer(MAVO::Util::Map& request);
    void cancel_op(MAVO::Util::Map& request);
    void run_on_branch(MAVO::Util::Map& request);
    // Collects the request's arguments; takes over a "checkin" (-1) by queueing an upload,
    // else 0: the command is to be run.
    int special_handling(MAVO::Util::Map& request, std::vector<std::string>& args);
    std::mutex main_conn_mutex;

    // Members, in the order of the design; public for the control channel and the tests.
    boost::asio::io_context io;
    int protocol_version = 0;
    MAVO::Countdown update_countdown{300};
    boost::asio::steady_timer timer{io};
    bool same_as_center = true;
    std::string storage_location;
    bool available = false;
    std::string cloud_username;
    std::string cloud_password;
    std::string home;
    std::string gold_store;
    std::string torrent_dir;
    std::string mavo_dir;
    std::string local_dir;
    std::string custom_zip;
    std::string provtab_path;
    std::string staging_location;
    std::string update_dir;
    std::string cloud_addr;
    std::string uuid;
    std::string current_upload;
    std::map<std::string, std::string> golds_needed;
    std::map<std::string, std::string> to_download;
    std::map<std::string, std::string> completion_pending;
    std::set<std::string> transfers_failed;
    MAVO::Smart::Connection_state connection;
    int64_t last_update = 0;
    int64_t pending_update_ts = 0;
    int64_t settings_mtime = 0;
    long settings_mtime_nsec = 0;
    std::unique_ptr<std::thread> worker;
    std::shared_ptr<std::atomic<bool>> worker_done;
    MAVO::Smart::Mode mavosmart_mode{MAVO::Smart::Mode::BRANCH};
    MAVO::Smart::Client main_conn;
    Branch_sync sync{*this};
    MAVO::Download_monitor download_monitor;
    bool updating = false;
    std::atomic<bool> cancel_upload{false};
    bool legacy_doc_location = false;
    std::atomic<bool> aborted{false};
    bool resend_events = false;
    std::string user_data_sync_time;
    std::string apps_dir;
    int udsync_peer_fd = -1;
    bool user_data_sync_enabled = true;
    bool settings_modified = true;
    std::map<std::string, std::string> to_upload;
    AppLayer_map_t apps_to_sync;
    Branch_controller controller{*this, io};
    std::unique_ptr<std::thread> controller_thread;
    std::map<int, Operation> operations;
    // The children this thread starts and leaves running (operations, cancelled or untracked
    // ones too, and the document child); only these are reaped here: a wait for any child would
    // take the ones a transfer worker waits for itself (its qemu-img), which then fails.
    std::set<pid_t> background_children;
    MAVO::Events::File event_file{"/dev/null"};

    // Where the cluster master's text command socket is (tests point it elsewhere).
    std::string mavocmd_socket = "/var/run/mavo/mavocmd-socket";

private:
    // 0 once the worker runs; below 0 when it could not get its node-service connection.
    int start_transfer(int mode, const std::string& name, const std::string& type);
};

// The last code filed by put_event (0 at start).
extern int last_auth_event_code;
// Set by SIGUSR2, read and cleared by the tick.
extern volatile sig_atomic_t sigusr2_received;

// Sets the log prefix of a forked child and restores the default SIGTERM action.
void init_forked_child();

// The daemon's main (logic of main.cpp).
int branchd_main(int argc, char** argv);
// 0 (noredirect set when asked) or 20 for an argument that is not accepted.
int parse_arguments(int argc, char** argv, bool& noredirect);

}  // namespace Branch
