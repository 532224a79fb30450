// The client-device daemon: one Mavotevod object on one event loop (the one-second tick and the
// local HTTP(S) API on 127.0.0.1:48602 and :48603), holding the device's server session and the
// user logged in on the device. A supervising parent process restarts it.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <deque>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mavo/download_observer.h"
#include "mavo/host.h"
#include "mavo/http_server.h"
#include "mavo/netcfg.h"
#include "mavo/smart_client.h"
#include "mavo/smart_udsync.h"
#include "client_desktop.h"
#include "progress_batch.h"
#include "mavo/containers.h"
#include "remote_user.h"
#include "tevo_downloader.h"

int pelorvded_main(int argc, char** argv);
void run(const char* program);

// The supervisor's rule: the fourth exit within 119 seconds of the first of four ends it.
class Restart_limiter {
public:
    // True when the supervisor must give up at this exit.
    bool give_up(time_t now);

private:
    std::deque<time_t> m_restarts;
};

// What the command line asks for; exit_status >= 0 means: print nothing more, exit with it.
struct Tevod_options {
    bool daemonize = true;
    int exit_status = -1;
};
Tevod_options parse_tevod_options(int argc, char** argv);

// The local desktop operations of the API; those below are carried out by tevo_operation.
enum tevo_ops_t {
    TEVO_OP_LAUNCH_WS = 1,
    TEVO_OP_LAUNCH_DRIVE = 2,
    TEVO_OP_SHUTDOWN = 4,
    TEVO_OP_ABORT = 5,
    TEVO_OP_DELETE = 6,
    TEVO_OP_DOWNLOAD = 7,
    TEVO_OP_UPLOAD = 8,
    TEVO_OP_INFO = 9,
    TEVO_OP_REVERT = 10,
    TEVO_OP_RESUME = 11,
    TEVO_OP_UPDATE = 12,
    TEVO_OP_DOWNLOAD_FINISHED = 13,
    TEVO_OP_DOWNLOAD_TERMINATED = 14,
};

// Query types of the peer-to-peer distributor's command socket.
enum p2p_query_t {
    P2P_QUERY_IMG_INFO = 0,
    P2P_QUERY_DOWNLOAD_IMG = 2,
    P2P_QUERY_DELETE_IMG = 3,
    P2P_QUERY_UPDATE_IMG = 4,
    P2P_SET_GOLD_LIST = 8,
    P2P_PAUSE_TORRENT = 9,
    P2P_RESUME_TORRENT = 10,
};

// Judging a distributor's reply by its words alone; a reply that is neither counts as not failed.
bool p2p_reply_succeeded(const std::string& reply);
bool p2p_reply_failed(const std::string& reply);

// Asks a desktop's runtime to shut down (graceful: SIGUSR2), or stops it (SIGTERM, SIGKILL
// after about one second). A pid that is not a desktop runtime is left alone. 0 or -1.
int signal_runtime(bool graceful, int pid);
// Where signal_runtime looks for the runtime program's name; tests point it at a stand-in.
extern std::string g_runtime_program;

// A VOI desktop's network as the node service answers "netcfg_query" (mask and gateway crossed).
struct Voi_network {
    std::string ip, mask, gateway, dns1, dns2;
};

struct tevo_update_t {
    std::string url;      // at most 255 characters
    std::string version;  // at most 31 characters
};


class Mavotevod : public MAVO::Http_request_handler, public MAVO::Download_observer {
public:
    // Where the daemon reads its fixed programs and markers; tests point it at stand-ins.
    static constexpr const char* ovs_vsctl = "/usr/lib/mavo/bin/ovs-vsctl";
    static constexpr const char* tevo_drive_marker = "/.tevo-on-usb";
    // How long start-up waits for the node service's socket before it registers.
    static constexpr const char* svc_wait_key = "PELOR_TEVO_PELORPROD_WAIT";
    static constexpr int svc_wait_default = 60;

    Mavotevod();
    ~Mavotevod() override;
    Mavotevod(const Mavotevod&) = delete;
    Mavotevod& operator=(const Mavotevod&) = delete;

    int run();
    void reset_timer();
    int timer_action();
    size_t compute_user_data_size();

    // Local API (routing).
    int handle_http_request(const MAVO::Request& request, MAVO::Reply& reply) override;
    void handle_raw(MAVO::Raw_reply& raw_reply) override;
    int http_request(const MAVO::Request& request, MAVO::Reply& reply);
    static int http_params_parser(std::string& text, std::map<std::string, std::string>& params);
    static void make_text_reply(int status, int result, MAVO::Reply& reply, std::istream& in);
    static int make_file_reply(const std::string& path, MAVO::Reply& reply, bool no_cache);
    // A request from outside the device, or from a foreign page, is refused.
    bool request_allowed(const MAVO::Request& request) const;

    // Transfers report here; the worker that runs them comes with the download code.
    bool post_download_progress(MAVO::Dl_monitor_state_t kind, unsigned long value) override;

    // Server connection and configuration.
    int set_connected(MAVO::Smart::Msg& reply);
    int process_response(const MAVO::Util::Map& reply);
    int set_disconnected(const char* what);
    int check_connection();
    bool check_rud_network();
    int is_mc_admin_user(const std::string& user);
    int get_config_update();
    int update_mavo_settings();
    int unpack_updates(MAVO::Smart::Msg& reply, std::string& dir);
    // The "get_update" reply's files in place of the settings directory. 0 or -1.
    int apply_settings_update(MAVO::Smart::Msg& reply);
    // Puts `dir` in place of the settings directory, the old one back when that fails.
    int replace_settings_dir(const std::string& dir);
    void load_settings_tevo();
    void store_settings_tevo();
    int filter_netcfg();

    // Login.
    int handle_login(std::map<std::string, std::string>& params, std::ostream& out);
    int login(MAVO::Smart::Msg& reply, const std::string& host, Remote_user& new_user, const std::string& password,
              const std::string& typed, const std::string& new_password, const std::string& device,
              bool without_password, const MAVO::Smart::Client::Extra_t& extra);
    int pin_login(const std::string& host, const std::string& pin, MAVO::Smart::Msg& reply, int& kind,
                  const std::string& device, const MAVO::Smart::Client::Extra_t& extra);
    int login_using_cached_creds(Remote_user& new_user);
    int pin_login_using_cached_creds(const std::string& pin);
    int handle_change_password(std::map<std::string, std::string>& params, std::ostream& out);
    bool switching_users_permitted(int* err);

    // Calls into the node-service link, the desktop lists, the worker and the API handlers,
    // which come with their own code: until then they do nothing and answer 0.
    int notify_pelorprod(bool connected, bool lost, const tevo_update_t* update);
    int load_tevo_version();
    int get_session_info();
    int get_desktop_config();
    int set_auto_download();
    int set_auto_update();
    int get_gpu_info();
    int update_start();
    int check_worker();
    int watch_shutdowns();
    int count_running_desktops(int& running);
    int cancel_download();
    int ud_download();
    int get_desktop_info(std::ostream& out);
    int get_tevo_info(std::ostream& out);
    int get_user_data_info(std::ostream& out);
    int configure(const std::string& query, std::ostream& out);
    int sys_reset(std::ostream& out);
    int voi_set(std::map<std::string, std::string>& params, std::ostream& out);
    int get_screenshot_path(const std::string& desktop, std::string& path);
    int handle_sambainfo(const std::string& query, std::ostream& out);
    int handle_desktop_op(const std::string& query, std::ostream& out);
    int handle_img_op(const std::string& query, std::ostream& out);
    int get_is_mc_master_admin(std::ostream& out);

    // Node-service link and device operations.
    void tevo_debugging_setup(bool enable);
    void load_tevo_image_version(const char* path = "/etc/system-release-cpe");
    void monitor_shutdowns();
    int tevo_operation(MAVO::Session& session, tevo_ops_t op);

    // Desktop lists and session information.
    int refresh_desktop_lists();
    int refresh_remote_desktop_list();
    // The merge of a "get_desktop_list" reply into the map.
    int merge_remote_desktop_list(const MAVO::Util::Map& reply);
    int refresh_local_desktop_list(int* running);
    int refresh_local_info(MAVO::Session& session);
    int get_tevo_session_info();
    // One desktop's ".session-info" and policy file from its "get_tevo_session_info" reply.
    int apply_tevo_session_info(MAVO::Session& session, const MAVO::Util::Map& reply);
    int setting_voisettings(Desktop& desktop);
    void query_voi_network(const std::string& desktop, Voi_network& net);
    // ".voisettings" of the desktop directory dir, mode 0600. 0 or -1.
    int write_voisettings(const std::string& dir, Desktop& desktop, const Voi_network& net);
    // dir + "/USER.IMG" from the best matching base, when it does not exist yet.
    void make_user_image(const std::string& dir, int size_mb);

    // Launch and image links.
    int desktop_launch(const std::string& name, Desktop& desktop, std::ostream& out, bool no_full_screen);
    int should_launch_rud(Desktop& desktop);
    static void find_best_matching_user_image_base(int size_mb, std::string& base);
    int create_image_link(Desktop& desktop);
    int delete_image_link(MAVO::Session& session);

    // Peer-to-peer distributor.
    int init_p2p_socket(int& fd, uint32_t& key);
    int send_to_p2p(int fd, uint32_t key, const std::string& request);
    int recv_from_p2p(std::string& reply, int fd, uint32_t key);
    int p2p_delete_sysimg(const std::string& image, const std::string& user);
    int p2p_pause_torrent(const std::string& image, const std::string& user);
    int p2p_resume_torrent(const std::string& image, const std::string& user);

    // Accessors.
    MAVO::map<std::string, Desktop>& desktops() { return m_desktops; }
    const std::string& tevo_version() const { return m_tevo_version; }
    bool debugging() const { return m_debugging; }
    bool monitoring_shutdowns() const { return m_monitor_shutdowns; }
    void set_monitor_shutdowns(bool on) { m_monitor_shutdowns = on; }
    int64_t lost_connection_time() const { return m_lost_connection_time; }
    const std::string* voi_settings() const { return m_voi_settings; }
    MAVO::User& get_user() { return m_remote_user; }
    Remote_user& remote_user() { return m_remote_user; }
    MAVO::Smart::Client& get_smart() { return m_smart; }
    const std::string& get_uuid() const { return m_uuid; }
    const std::string& get_staging() const { return m_staging; }
    const std::string& get_docdir() const { return m_docdir; }
    const char* get_sync_filter() const { return m_sync_filter.c_str(); }
    MAVO::Smart::User_data::Sync& get_user_data_sync() { return m_user_data_sync; }
    unsigned get_backup_copies() const { return m_backup_copies; }
    unsigned get_detailed_logs() const { return m_detailed_logs; }
    int get_dl_round() const { return m_dl_round; }
    unsigned get_prov_type() const { return m_prov_type; }
    bool is_tevo_drive() const { return m_tevo_drive; }
    bool is_pin_login() const { return m_pin_login; }
    bool is_connected() const { return m_connection.is_connected(); }
    bool get_aborted() const { return m_aborted; }
    void set_aborted() { m_aborted = true; }
    // The running download failed by itself (a cut link, a server gone), not by a cancel.
    void note_download_failed()
    {
        if (!m_download_canceled)
            m_download_failed = true;
    }
    // The worker could not reach the server: the job ended before any transfer.
    void note_worker_unconnected() { m_worker_unconnected = true; }
    // Tries a download whose transfer failed by itself gets again, and the waits before the
    // tries: the first, doubling up to the last. A try that cannot reach the server is not
    // counted: it waits its turn and the tries go on until the server is back.
    static constexpr int download_retries = 5;
    static constexpr int download_retry_wait = 5;
    static constexpr int download_retry_wait_max = 80;
    int download_retry_wait_left() const { return m_download_retry_wait; }
    // The second of the tick that starts the jobs: the worker's end, a try due, an update round.
    void tick_jobs();
    void set_asynch_op_res(int r) { m_asynch_op_res = r; }
    boost::asio::io_context& io() { return m_io; }
    const MAVO::Smart::Connection_state& connection() const { return m_connection; }
    const std::map<std::string, Netcfg_info_t>& netcfg() const { return m_netcfg; }
    const std::string& settings_dir() const { return m_settings_dir; }
    const std::string& dbaddress_file() const { return m_dbaddress_file; }
    const tevo_update_t& update_info() const { return m_update_info; }
    int protocol_version() const { return m_protocol_version; }
    int failed_offline_logins() const { return m_failed_offline_logins; }
    bool account_expired() const { return m_account_expired; }
    bool no_event_forwarding() const { return m_no_event_forwarding; }
    bool gold_update() const { return m_gold_update; }
    bool user_data_sync_enabled() const { return m_user_data_sync_enabled; }
    bool user_controls() const { return m_user_controls; }
    const MAVO::Countdown& update_countdown() const { return m_update_countdown; }
    const std::string& sync_filter() const { return m_sync_filter; }
    // The desktops whose names the netcfg filter keeps (the desktop lists fill the map).
    void add_desktop(const std::string& name) { m_desktops[name]; }

    // ---- Transfers (the worker) and the local API's device handlers ----
    enum img_ops_t { IMG_OP_GOLD_LIST = 1, IMG_OP_GOLD_DELETE = 2, IMG_OP_USER_LIST = 3, IMG_OP_USER_DELETE = 4 };
    static constexpr const char* img_ctl_script = "/usr/lib/mavo/bin/mavo-vdeimg-ctl.py";
    static constexpr const char* sys_ctl_script = "/usr/lib/mavo/bin/mavo-vdesys-ctl.py";
    static constexpr const char* gpu_ctl_script = "/usr/lib/mavo/bin/mavo-gpu-ctl.py";
    static constexpr const char* python = "/usr/bin/env";

    int desktop_download(Desktop& desktop);
    int desktop_upload();
    int should_upload_rud(const std::string& name);
    int desktop_abort_download(const std::string& name, Desktop& desktop, std::ostream& out);
    int desktop_resume_download(const std::string& name, Desktop& desktop, std::ostream& out);
    int desktop_finish_download(const std::string& name, Desktop& desktop, std::ostream& out);
    // One lock over the desktop records: the download job changes its record on the worker
    // thread while the main thread refreshes the lists.
    std::recursive_mutex& desktops_lock() { return m_desktops_lock; }
    // The stop request of the worker thread itself (the flag alone: the record is the main thread's).
    void request_cancel() { m_download_canceled = true; }
    // Empties the desktop map, keeping a running job's record until the job has ended.
    void forget_desktops();
    // True for the record a running job works on.
    bool job_record(const Desktop& desktop) const { return m_worker && m_downloader.get_desktop() == &desktop; }
    int desktop_download_next();
    int should_download_rud(const std::string& name);
    // The main thread's half of a progress event the worker posted.
    void download_progress(MAVO::Dl_monitor_state_t kind, unsigned long value);
    int image_operation(img_ops_t op, std::string target, std::ostream& out);
    static std::string mavoLogLevel2pyLogLevel(const std::string& level);
    // Called by the worker thread as the last thing it does.
    void worker_finished() { m_worker_done = true; }
    // Hands on the block reports still held back; the worker calls it as its job ends.
    void flush_download_progress();
    bool worker_running() const { return m_worker != nullptr; }
    // The thread has finished its body; the next tick ends the job.
    bool worker_ended() const { return m_worker_done; }
    const Tevo_downloader& downloader() const { return m_downloader; }
    const MAVO::Download_monitor* dl_monitor() const { return m_dl_monitor; }
    const std::string& screenshot_path() const { return m_screenshot_path; }
    int gpu_total() const { return m_gpu_total; }
    int gpu_used() const { return m_gpu_used; }
    const std::vector<std::string>& gpu_models() const { return m_gpu_models; }
    int asynch_op_res() const { return m_asynch_op_res; }
    bool download_canceled() const { return m_download_canceled; }
    const std::string& webroot() const { return m_webroot; }

private:
    boost::asio::io_context m_io;
    std::string m_webroot;
    bool m_accept_from_any = false;
    bool m_no_full_screen = false;
    std::unique_ptr<MAVO::Https_async_server> m_https;
    std::unique_ptr<MAVO::Http_async_server> m_http;
    std::string m_uuid;
    std::string m_tevo_version;
    tevo_update_t m_update_info;
    bool m_tevo_drive = false;
    unsigned m_prov_type = MAVO::Smart::TYPE_TEVO_WS;
    int m_gpu_total = 0;
    int m_gpu_used = 0;
    std::vector<std::string> m_gpu_models;
    int m_protocol_version = 0;
    unsigned m_backup_copies = 1;
    unsigned m_detailed_logs = 0;
    MAVO::Countdown m_update_countdown{300};
    MAVO::Countdown m_status_countdown{300};
    boost::asio::steady_timer m_timer;
    std::string m_settings_tevo_file;
    std::string m_settings_dir;
    std::string m_staging;
    std::string m_udsync_stamp;
    std::string m_docdir;
    std::string m_screenshot_path;
    std::string m_ad_domains;
    std::string m_sync_filter;
    std::string m_upload_desktop;
    std::string m_netcfg_file;
    std::string m_dbaddress_file;
    std::string m_cm_addr;
    std::string m_voi_settings[7];
    MAVO::Smart::Connection_state m_connection;
    std::string m_p2p_socket_path = "/var/lib/mavo/p2pclient-socket";
    Remote_user m_remote_user;
    int m_failed_offline_logins = 0;
    int64_t m_lost_connection_time = 0;
    int64_t m_last_user_data_sync = 0;
    std::unique_ptr<std::thread> m_worker;
    MAVO::Smart::Client m_smart;
    MAVO::Smart::User_data::Sync m_user_data_sync;
    MAVO::Download_monitor* m_dl_monitor = nullptr;
    std::map<std::string, Netcfg_info_t> m_netcfg;
    std::atomic<bool> m_download_canceled{false};
    std::atomic<bool> m_download_failed{false};
    std::atomic<bool> m_worker_unconnected{false};
    int m_download_retry = 0;       // tries of the failed download whose transfer failed
    int m_download_retry_waits = 0; // waits so far, whatever ended the tries
    int m_download_retry_wait = 0;  // seconds until the next one, 0 when none is due
    std::string m_download_retry_name; // the desktop the next try is for
    // The worker's progress events as they go to the main loop; the lock keeps the posts in the
    // order of the events.
    std::mutex m_progress_lock;
    Progress_batch m_progress_batch{50};
    std::atomic<bool> m_aborted{false};
    std::atomic<int> m_dl_round{0};
    std::atomic<int> m_asynch_op_res{0};
    bool m_monitor_shutdowns = false;
    bool m_debugging = false;
    bool m_server_log_level = false;
    bool m_mt_support = false;
    bool m_no_event_forwarding = true;
    bool m_network_ok = false;
    bool m_legacy_doc_location = false;
    bool m_user_controls = false;
    bool m_gold_update = true;
    bool m_user_data_sync_enabled = true;
    bool m_resend_events = false;
    bool m_account_expired = false;
    bool m_remote_list_fresh = false;
    int m_p2p_downloads = 0;
    bool m_pin_login = false;
    bool m_authwithoutpassword = false;
    MAVO::map<std::string, Desktop> m_desktops;
    int m_exception_rc = 0;

    int server_request(MAVO::Smart::Msg& m);
    int p2p_exchange(p2p_query_t type, const char* what, const std::string& image, const std::string& user);
    void wait_for_node_service();
    void after_login_refresh(bool pin_local);

    // ---- Transfers (the worker) ----
    Tevo_downloader m_downloader{*this};
    std::recursive_mutex m_desktops_lock;
    std::atomic<bool> m_worker_done{false};
    // Fills the job and starts the thread; `monitor` is the job's progress record.
    void start_worker(Tevo_downloader::mode_t mode, Desktop* desktop, MAVO::Download_monitor* monitor);
    // The end of a desktop job, on the tick that found the thread ended.
    void finish_desktop_job();
    void schedule_download_retry(const std::string& name, const char* why, bool counted);
    void forget_download_retry();
    void retry_download();
    // The finished event's effect on the job's desktop.
    void job_finished_progress();
    // The first desktop due in this round, in name order, handed to the download; false when none.
    bool start_due_download();
    // The login check of the handlers that need a user: false after writing the refusal.
    bool require_login(std::ostream& out);
    // A transfer request while disconnected: the text logged and written, -93.
    int disconnected_refusal(const char* text, std::ostream& out);
    // Asks the running transfer to stop when it is this desktop's; `what` is logged first.
    void cancel_job_of(Desktop& desktop, const char* what);
    bool desktop_running(Desktop& desktop);
    // The user of the device is being deleted: its running desktop is told to shut down.
    void stop_desktop_of_deleted_user(const std::string& name, Desktop& desktop);
    int rud_answer(const MAVO::Util::Map& reply, const std::string& name, const char* key, const char* what);
};
