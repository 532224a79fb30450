// Cm, the cluster master object: one instance per role period, reached through Cm::get().
//
// Structure (for the code that fills it in):
//   - Construction (cm.cpp) reads the settings it keeps and starts nothing; the program entry
//     installs the servers, makes the start-up calls and arms the timer (Cm::reset_timer).
//   - Threads: every member that reads or changes cluster state runs on the main io context
//     (Cm::get_ios()), and only there; work from other threads is posted to it. The timer
//     thread runs only the role check (query_is_cm_enable / reset_timer). No lock guards the
//     cluster state.
//   - Connections (server.h): Cm is the Messenger_factory of both servers and learns of closed
//     connections through command_messenger_disconnects / node_messenger_disconnects.
//   - Timer (cm_timer.cpp): a one-second role check on the timer thread posts timer_action to
//     the main thread while the node service reports the role, else disable_cm_status, which
//     ends the role period. timer_action's steps call the members listed under "Periodic work".
//   - Text commands (cm_commands.cpp): g_parsetab, the parser and the dispatcher; handlers are
//     members with the Cmd_handler_t signature, each in the file of its concern. The node
//     table and its indexes are here (cm_nodes.cpp); users, pools, organisations and the other
//     model members are private members beside the code that uses them.
//   - Node-service requests: this process has one connection to its node service
//     (MAVO::Svc::client); the timer thread's role check and the main thread's own requests
//     take Cm::svc_mutex() around each request.
//   - Node links: Node_messenger (messengers.h) reassembles frames and serves the link's own
//     requests; the others come to handle_message (cm_node_link.cpp) on the main thread and
//     through g_cmds to their handlers: membership (cm_membership.cpp), sessions
//     (cm_sessions.cpp) and the files of the other concerns. Messages to a node are Cm::Msg,
//     sent by slot through get_node_server()->send().
#pragma once

#include <atomic>
#include <utility>  // Boost 1.74's asio uses std::exchange without including it

#include <boost/asio.hpp>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <deque>
#include <map>

#include "mavo/amqp.h"
#include "mavo/events.h"
#include "mavo/file_track.h"
#include "mavo/host.h"
#include "mavo/http_client.h"
#include "mavo/mpc.h"
#include "mavo/net.h"
#include "cm_orgs.h"
#include "cm_status.h"
#include "mavo/session.h"
#include "memory_giveback.h"
#include "messengers.h"
#include "peer_identity.h"
#include "placement_look.h"
#include "node.h"
#include "node_link_gate.h"
#include "pool.h"
#include "server.h"
#include "usb_filter.h"
#include "usb_redir.h"
#include "worker_pool.h"

class Cm;
class CompareList;
class FilterList;
struct _FilterNode;
struct User_dt;
namespace MAVO {
class Disk_image;
class Session;
}

// The cluster master's event sink: every event it files ends in Cm::put_event.
class Event_reporter : public MAVO::Events::Sink {
public:
    explicit Event_reporter(Cm& cm) : m_cm(cm) {}
    int put_event(const std::string& event) override;

private:
    Cm& m_cm;
};

// Files the cluster master's own "Task Status" events: the virtual-server operations it refuses
// itself (cm_virtual_servers.cpp).
class Task_reporter : public MAVO::Events::Sink {
public:
    explicit Task_reporter(Cm& cm) : m_cm(cm) {}
    int put_event(const std::string& event) override;
    // The event, then the same text without the error code logged at note level; 0.
    int put_virtual_server_task(const std::string& task_id, const std::string& task_result,
                                const std::string& task_detail, const std::string& domain_uuid, const int& error_code);

private:
    Cm& m_cm;
};

// A request from a registered node, as its handler gets it.
struct Node_request {
    Slot_t slot;
    Node& node;
    Session_id_t id;
};

class Cm : public Messenger_factory {
public:
    // A text-command handler: usage flag, argument count (the command word included), the
    // words (argv[argc] is null), the connection and the answer stream.
    typedef void (Cm::*Cmd_handler_t)(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    struct Parse_row {
        const char* name;
        int min_args;  // both counts include the command word
        int max_args;
        Cmd_handler_t handler;
    };
    // The command table in its order (prefix lookup takes the first row); ends with a null name.
    static const Parse_row g_parsetab[];

    // A node request served on the main thread.
    typedef void (Cm::*Node_handler_t)(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    static const std::map<std::string, Node_handler_t> g_cmds;

    // A message to the node in a slot.
    class Msg : public Node_msg_text {
    public:
        explicit Msg(Cm& cm) : m_cm(cm) {}
        // Frames the text (with mavo_error when error is negative) and hands it to the node's link.
        void send(Slot_t slot, int error);

    private:
        Cm& m_cm;
    };

    // Pending events wait for the local node at most this many (the node ring's size).
    static constexpr size_t max_pending_events = 8192;

    // What one timer_action call ran (a bit per step, in step order).
    enum Tick_step : unsigned {
        Tick_log_levels = 1u << 0,
        Tick_organizations = 1u << 2,
        Tick_health_check = 1u << 3,
        Tick_pools = 1u << 4,
        Tick_custom = 1u << 5,
        Tick_rud_sweep = 1u << 6,
        Tick_session_report = 1u << 7,
        Tick_reservations = 1u << 8,
        Tick_gold_cleanup = 1u << 9,
    };
    // Due times (seconds since the epoch) of the time-driven steps; process-wide, so they
    // survive role periods; 0 at start-up, so the first tick runs all three.
    struct Due_times {
        time_t rud_sweep = 0;
        time_t session_report = 0;
        time_t reservations = 0;
    };
    static Due_times& due_times();

    // The counts that "hello" prints.
    struct Cluster_counts {
        int servers = 0, online = 0, sessions = 0, reservations = 0, users = 0, pools = 0, instances = 0;
    };

    Cm(const std::string& management_addr, boost::asio::io_context& main_ios, boost::asio::io_context& tcp_ios,
       boost::asio::io_context& unix_ios, boost::asio::io_context& mc_ios, boost::asio::io_context& timer_ios);
    ~Cm() override;
    Cm(const Cm&) = delete;
    Cm& operator=(const Cm&) = delete;

    // The live instance; without one the process ends (status 109).
    static Cm& get();
    // Read by the I/O threads' session ends while the main thread builds or tears down Cm.
    static std::atomic<Cm*> g_singleton;

    // Serialises the requests this process makes on its one node-service connection (the role
    // check on the timer thread, the main thread's own requests).
    static std::mutex& svc_mutex();

    // --- Connections. ---
    Unix_socket_ptr_t new_unix_socket_messenger(Unix_socket_server& server, Session_id_t id,
                                                boost::asio::io_context& ios) override;
    Tcp_session_shared_ptr_t new_tcp_messenger(Tcp_server& server, Session_id_t id,
                                               boost::asio::io_context& ios) override;
    // The node link's check at accept (any thread).
    Connection_gate* tcp_gate() override { return &m_link_gate; }
    Node_link_gate& link_gate() { return m_link_gate; }
    void command_messenger_disconnects(Session_id_t id);
    void node_messenger_disconnects(Session_id_t id);
    // MAVOCMD_REGISTER_TIMEOUT: seconds a node link may stay unregistered after its first byte.
    int register_timeout() const { return m_register_timeout; }

    void set_node_server(Tcp_server* server) { m_node_server = server; }
    void set_cmd_server(Unix_socket_server* server) { m_cmd_server = server; }
    Tcp_server* get_node_server() { return m_node_server; }
    boost::asio::io_context& get_ios() { return m_main_ios; }
    boost::asio::io_context& mc_worker_ios() { return m_mc_ios; }
    const std::string& get_cluster_uuid() const { return m_cluster_uuid; }
    const std::string& management_addr() const { return m_management_addr; }
    bool is_disabled() const { return m_disabled; }

    // Where "exec", "log_request" and the switched-off test run (two threads of their own).
    boost::asio::io_context& exec_pool() { return m_exec_ios; }

    // --- Console (cm_console.cpp, mc_relays.cpp). ---
    // One console call on the calling thread: 0 for status 200, -23 for 401 and 422, -32 for
    // other statuses, the HTTP client's code otherwise. deadline_ms > 0 bounds the whole call.
    static int send_request(const std::string& authorization, const std::string& port,
                            const MAVO::Util::Map& request, std::string& reply,
                            MAVO::Http::Headers_t* headers = nullptr, long deadline_ms = 0);
    // Placement's console call, on the calling thread; reply is empty when the console did
    // not answer within MAVO_CM_EXTRA_SESSIONINFO_TIMEOUT seconds (default 10).
    void get_extra_sessioninfo(std::string& reply, const std::string& user, const char* image,
                               const std::string& policy);
    // The same on any thread, with the cluster's uuid passed in.
    static void extra_sessioninfo(const std::string& cluster_uuid, std::string& reply, const std::string& user,
                                  const char* image, const std::string& policy);
    // Where nodes' console requests and the cluster master's own notices are performed.
    boost::asio::io_context& relay_pool() { return m_relay_pool.ios(); }
    static int relay_pool_size();

    // --- Organisations and accounts (cm_orgs.cpp, cm_accounts.cpp). ---
    // 0, or -35 when the file cannot be opened.
    int reload_organization_info(const std::string& path);
    // The UPN suffix of a user's domain in its organisation; empty when none.
    std::string upn_suffix(const std::string& user);
    const MAVO::map<std::string, Organization>& organizations() const { return m_orgs; }
    const MAVO::map<std::string, User>& users() const { return m_users; }

    // --- Status publishing (cm_status_report.cpp). ---
    // One status event line: kind|microseconds|subject|text, at most 12798 characters.
    static void format_session_statu(std::string& result, const char* kind, const char* subject, const char* format,
                                     ...) __attribute__((format(printf, 4, 5)));
    void get_session_events(std::ostream& out, const Desktop& desktop);
    void get_server_session_events(std::ostream& out, const Desktop& desktop);
    // Publishes the two lists (either may be empty); runs off the main thread.
    void mc_event_report_thread(const std::string& server_list, const std::string& desktop_list);
    const _Mavo_Message_Queue_Info& status_mq_info() const { return m_status_mq_info; }

    // --- Node link (cm_node_link.cpp). ---
    // A node's request, parsed on the link's thread (the main thread has enough to do).
    void handle_message(const mavocm_cmd_t& header, const std::shared_ptr<const MAVO::Util::Map>& request,
                        const Tcp_session_shared_ptr_t& conn);
    void mavo_route(const MAVO::Util::Map& request);

    // --- Node table (cm_nodes.cpp). ---
    Node* get_node(Slot_t slot) { return &m_nodes.at(slot); }
    bool node_exists(Slot_t slot) const { return m_nodes.count(slot) != 0; }
    Node* get_node_by_id(Session_id_t id, Slot_t& slot);
    Node* get_node_by_ipaddr(const std::string& address);
    Node* get_node_by_uuid(const std::string& uuid);
    Slot_t find_node(const std::string& name);
    Node* assign_node(const std::string& address, const std::string& uuid, Session_id_t id, Slot_t& slot);
    void clear_node(Node& node);
    void erase_node(Node& node);
    Slot_t get_node_by_user_dt(const std::string& user, mavo_dt_t& dt);
    const MAVO::map<int, Node>& nodes() const { return m_nodes; }
    const MAVO::map<std::string, int>& branches() const { return m_branches; }
    Slot_t local_node_slot() const { return m_local_node_slot; }

    // --- Membership and health (cm_membership.cpp). ---
    int new_server(Session_id_t id, const mavocm_cmd_t& frame, const char* body, Node_messenger& conn);
    void server_update(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void storage_info_update(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void server_terminating(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void impicheck_status(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void get_cm_nodes_ads(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void branch_register(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    // The health check as of monotonic time now and wall-clock time wall.
    void check_unresponsive_servers_at(int64_t now, time_t wall);
    // True when neither the management nor the storage network of the node answers; runs
    // programs, so it is called off the main thread (address by value).
    static bool check_node_network_off(const std::string& address);
    int send_start_ha_cmd(Node& node);
    void disconnect_server(Node& node, const char* level, bool erase);
    void report_node_offline(Node& node, const char* level);
    void report_branch_disconnect(const std::string& branch);
    void rsvp_to_server(const std::string& reply);
    // A relay answer, on the link the request came in on (mc_relays.cpp).
    void rsvp_to_server(const std::string& reply, Session_id_t id);
    // Switched-off tests under way (by slot), so a slow test is not started twice.
    const MAVO::set<int>& network_checks() const { return m_network_checks; }

    // --- Sessions (cm_sessions.cpp). ---
    void desktop_status(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void session_exit(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    // A desktop runtime refused to start because another copy of the desktop still writes its
    // disks (one on a node that is lost to the cluster but not switched off).
    void session_refused(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void queue_event(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void save_qmpcmd_result(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void revert_desktop(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    int put_event(const std::string& event);
    Event_reporter& events() { return m_event_reporter; }
    Task_reporter& tasks() { return m_task_reporter; }
    void record_user_login(const std::string& user);
    // Hands the session list to its writer (off the main thread: the file is on the service
    // account's home); a list handed over while one is written replaces any not written yet.
    void save_session_status();
    // Whether every list handed over has been written.
    bool session_status_saved();
    // Writes a list not written yet on the calling thread (when the master's role ends).
    void flush_session_status();
    void check_all_node_reservations_at(time_t now);
    const std::deque<std::string>& pending_events() const { return m_pending_events; }

    // --- Gold images and client-device images (cm_images.cpp). ---
    // One client device's transfer of one image.
    struct RUD_Image_Status_t {
        int32_t status = 0;         // the state that created the entry: 0 download, 3 upload
        std::string desktop;
        int32_t dl_or_ul_flag = 0;  // progress since the last sweep: 1 download, 2 upload, 0 none
    };
    void cached_gold(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void should_download_rud(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void should_upload_rud(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void should_launch_rud(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void report_img_state(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void check_vdi_should_launch(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void should_checkin(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void can_merge(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void compute_gold_versions();
    // For every gold image the highest version cached on any node.
    const MAVO::Gold_list& cached_gold_versions() const { return m_cached_gold; }
    const MAVO::map<std::string, RUD_Image_Status_t>& rud_dt_status() const { return m_rud_dt_status; }

    // --- Referrals and placement (cm_referral.cpp, cm_search.cpp). ---
    void get_referral(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void answer_referral(Slot_t slot, const MAVO::Util::Map& request, int rc, Node* node, unsigned instance);
    // 0 with the node (and the pool instance, 0 for other desktops), or a negative code.
    int get_referral_helper_new(const MAVO::Util::Map& request, Node*& node, unsigned& instance);
    // Who asks and since when (monotonic seconds): a start that can wait is a referral whose
    // answer may come later, when the lost node its desktop is listed on settles it.
    // after_read: the pass once the desktop's files are read, which repeats no line of the
    // pass that sent it to be read.
    struct Start_wait {
        bool can_wait, first_look;
        Slot_t from;
        int64_t asked_at, now;
        bool after_read;
    };
    // The referral as get_referral_helper_new gives it, or Referral_waits. A new session's
    // placement reads the desktop's files (look_referral): without a look, a start that can wait
    // gets Referral_looks and is placed once a look thread has read them.
    static constexpr int Referral_waits = 1;
    static constexpr int Referral_looks = 3;
    int referral(const MAVO::Util::Map& request, Node*& node, unsigned& instance, const Start_wait& wait,
                 Referral_look* look = nullptr);
    // A node request's file work on the service account's home: read (which touches no Cm
    // state) runs on a look thread, then done with its result on the main thread, or with -98
    // once MAVO_CM_REQUEST_TIMEOUT has passed, whichever comes first. Neither runs when the
    // asking node has gone meanwhile.
    void after_reads(const Node_request& req, std::function<int()> read, std::function<void(int)> done);
    // The same for work that no node waits for: done runs unless wanted() says by then that
    // nobody needs it.
    void after_reads(std::function<bool()> wanted, std::function<int()> read, std::function<void(int)> done);
    // A text command's answer after file work: the connection reads no next command until done
    // has written the answer (with -98 past MAVO_CM_REQUEST_TIMEOUT).
    void answer_after_reads(Command_messenger& conn, std::function<int()> read,
                            std::function<void(int, std::ostream&)> done);
    // Referrals whose files are being read (neither answered nor timed out yet).
    size_t referral_looks() const { return m_referral_looks; }
    // MAVO_CM_REQUEST_TIMEOUT (seconds, default 60): the longest a request's file work on the
    // service account's home (or its call to another host) may take before the request is
    // answered with -98. The environment's value at once, the settings files' as of the last
    // refresh_request_timeout (the five ticks' look at the settings files).
    static int request_timeout();
    static void refresh_request_timeout();
    // The start as high availability's restart of a lost node's desktop makes it.
    static bool is_ha_restart(const MAVO::Util::Map& request);
    // High availability was asked to restart the lost node's desktops: until its restart is
    // due at the latest, users' starts of them wait for it.
    void expect_ha_restart(Node& node);
    // Answers the starts that waited and are now settled (monotonic seconds); the one-second
    // timer and the reports that settle them call it.
    void settle_waiting_starts(int64_t now);
    size_t waiting_starts() const { return m_waiting_starts.size(); }
    // A node that registered less than longest_report_wait s ago (monotonic `now`) and has not
    // yet reported its storages (or reported one not online) or its desktops; nullptr when every
    // node has. A placement that fails while there is one waits for its reports.
    static constexpr int64_t longest_report_wait = 60;
    const Node* node_without_reports(int64_t now) const;
    // 0 admits a new session of the desktop (name: the user, or the pool); -105 or -106 refuse.
    int admit_session(bool pool_launch, const std::string& name, MAVO::Session& desktop);
    int find_best_server(int& node_id, MAVO::Session& session, const std::string& desktop, const std::string& storage,
                         const std::string& schedule_weight, bool report);
    // The search with what look_placement read of the desktop: no file is read.
    int find_best_server(int& node_id, MAVO::Session& session, const std::string& desktop, const std::string& storage,
                         const std::string& schedule_weight, bool report, const Placement_look& look);
    // The copies of Cm state that a look on another thread needs.
    Look_context look_context() const;
    // False when no node passes; else node_id is the best of those that do.
    bool find_best_server_help(int& node_id, FilterList& filters, CompareList& compares);
    // The requirement builders of a placement.
    int add_resource_tags_filter(FilterList& filters, MAVO::Session& session);
    int add_server_resource_tags_filter(FilterList& filters, MAVO::Session& session);
    // The nodes a desktop could move to (copies by id), and every server node's filter result.
    // Both with what look_listing read of the desktop (its rc when that failed).
    int get_filter_nodes(Listing_look& look, const std::string& desktop, MAVO::map<int, Node>& out);
    int filter_all_nodes(Listing_look& look, const std::string& desktop, MAVO::map<int, _FilterNode>& out);
    void listing_filters(Listing_look& look, const std::string& desktop, FilterList& filters);
    // Running desktops and reservations of users of the organisation.
    int count_org_sessions(const std::string& org);
    bool some_servers_can_taken_on_desktops();
    const std::string& avgload_strategy() const { return m_avgload_strategy; }
    // The session limit of a known organisation (-1: none); nullopt for an unknown one.
    std::optional<int> org_session_limit(const std::string& org);
    void report_session_error(const std::string& user, const std::string& desktop, const std::string& message,
                              bool is_pool);
    void report_session_error_message(const std::string& user, const std::string& desktop,
                                      const std::string& instance, const std::string& log_text,
                                      const std::string& event_text, bool report);

    // --- Node requests of accounts and devices. ---
    void set_user_password(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void get_upn_suffix(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void get_user_password(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void get_organization_info(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void gpu_resource_update(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void vgpu_update(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void mxgpu_update(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void prepare_migrate2(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void start_migrate2(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void migrate_progress2(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void start_migrate(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void migrate_progress(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void dst_migrate_progress(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void usb_info(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void pre_start_redir(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void add_usb(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void del_usb(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void usb_redirect_status(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void do_start_redir(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void do_stop_redir(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void update_pci_devices(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void update_session_pci_device(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    // Calls of later work made by the membership and session code.
    // The settings push to one node (with the customisation notice after it) or, with nullptr,
    // to every gateway and arbiter; sent once a look thread has read the scripts.
    void send_settings_to_servers(Node* only);
    void send_settings_to_one_server(Node& node, const std::string& text);
    void notify_mavo_custom_changed(Node* only);
    // On a look thread: rebuilds "mavo-custom.zip" when it is missing or the directory changed;
    // true when it did.
    bool rebuild_custom_archive();
    // Before a desktop's record goes: 0 when it reported the migration under way as failed, 1
    // when none was (cm_migration.cpp).
    int send_migrate_msg_to_mc(Node& node, Desktop& desktop);

    // --- USB redirection and PCI devices (cm_usb.cpp, cm_pci.cpp). ---
    enum USB_REDIRECT_EVENT_TYPE { DEV_PLUG_IN = 0, DEV_PULL_OUT = 1, VM_START = 2, VM_SHUTDOWN = 3, FILTER_CHANGED = 4 };
    static const char* usb_redirect_event_type_to_string(int type);
    // One event on the USB event channel: the body is built here, and publish_usb_event runs
    // for it on the relay pool, one event after another in the order they were pushed.
    void push_event_to_queue(const std::string& kind, const std::string& subject, const std::string& text);
    // Connects, logs in, declares the exchange, queue and binding once, and publishes body.
    void publish_usb_event(const std::string& body);
    // The exchange, queue and binding of the USB event channel have been declared.
    bool usb_channel_declared();
    static void format_event_info(std::ostream& out, const std::string& kind, const std::string& subject,
                                  const std::string& text);
    // Searches of the desktop tables for the virtual server named vm_uuid.
    bool is_virtualserver_on(const std::string& vm_uuid);
    bool get_vm_host_uuid(const std::string& vm_uuid, std::string& out);
    bool get_username(const std::string& vm_uuid, std::string& out);
    // Merges a report into the device table (takes the table's mutex).
    void update_usb_info(const Usb_device_map& reported);
    void usb_device_changed_event(const usb_device& device, int type);
    void filter_changed_event();
    void vm_changed_event(const std::string& vm_uuid, int type);
    void update_redir(const Usb_device_map& devices, const Usb_rule_map& rules, int type);
    void redir(const usb_device* device, const usb_filter_rule* rule, int type);
    void start_redir(const std::string& vid, const std::string& pid, const std::string& host_ip,
                     const std::string& host_uuid, const std::string& vm_uuid, const std::string& usb_version);
    void stop_redir(const std::string& vid, const std::string& pid, const std::string& host_ip, const std::string& port,
                    const std::string& host_uuid, const std::string& vm_uuid, bool update, bool need_response);
    void clear_usb_redirect_status(const std::string& vid, const std::string& pid, const std::string& host_uuid);
    void update_usb_redirect_status(const std::string& vid, const std::string& pid, const std::string& host_uuid,
                                    bool redirected, uint16_t port, const std::string& vm_uuid);
    void reset_usb_redirect_status(const std::string& host_uuid, const std::string& vid, const std::string& pid);
    // A copy of the device table, under its mutex.
    Usb_device_map usb_devices();
    UsbFilterManager& usb_filters() { return m_usb_filters; }
    const _Mavo_Message_Queue_Info& usb_mq_info() const { return m_usb_mq_info; }
    static constexpr const char* usb_queue_name = "mavo.vm_server_usb.queue";

    // --- Desktop pools (cm_pools.cpp). ---
    const MAVO::map<std::string, Pool>& pools() const { return m_pools; }
    MAVO::map<std::string, Pool>& pools() { return m_pools; }
    // One pass of pool maintenance as of monotonic time now (pool_updates: the current time).
    void pool_updates_at(int64_t now);
    // What a pass finds of the pool tables and the pools' settings files, on a look thread.
    struct Pool_tables_look {
        MAVO::Util::File_tracker pooltab{"", true}, provtab{"", true};  // as taken before the read
        std::vector<std::pair<std::string, Settings_tracker>> policies;  // the pools' own, copied
        bool skip = false;  // a branch without provtab
        bool pooltab_exists = false;
        bool pooltab_missing = false;  // known gone, not merely unexaminable
        bool read = false;  // they changed and were read
        int rc = 0;
        MAVO::Provision::pool_map_t specs;
        // Once read: the pools whose settings file changed, and the state of every settings
        // file a pool follows afterwards (by file name).
        MAVO::set<std::string> policy_changed;
        MAVO::map<std::string, Settings_tracker> policy_states;
    };
    static void look_at_pool_tables(Pool_tables_look& look, bool retrying);
    void pool_tables_looked(Pool_tables_look& look, bool retrying, int64_t now);
    // Ends the pools that specs (none: null) does not hold, and the instances of outdated
    // policies: switched, or among the pools whose settings file changed.
    void terminate_pools_not_in(const MAVO::Provision::pool_map_t* specs,
                                const MAVO::set<std::string>* changed = nullptr);
    void terminate(Pool& pool, const std::string& why);
    void pool_resize(const std::string& name, const MAVO::Provision::pool_spec_t& spec);
    void pool_resize(Pool& pool);
    // Aborts up to count instances that are not Assigned (0: all of them).
    void pool_terminate_unassigned(Pool& pool, const std::string& why, size_t count);
    void pool_replenish(int64_t now);
    // Launches one instance with the pool's desktop as read.
    void pool_replenish(int64_t now, Pool& pool, const Pool_look* look);
    bool pool_launch_due(int64_t now, const Pool& pool) const;
    // Whether the pools' desktops are being read for a pass's launches.
    // Whether the pool tables are being looked at, or the pools' desktops read for a pass's launches.
    bool pools_looking() const { return m_pool_tables_looking || m_pools_looking; }
    // Whether a look thread checks (and rebuilds) the customisation archive.
    bool custom_looking() const { return m_custom_looking; }
    // No launch within the replenish delay, without room, or before every node said what it runs.
    bool pool_launches_allowed(int64_t now);
    // Reads the desktops of the pools due for a launch on a look thread, then launches, in the
    // pools' order.
    void look_at_pools(int64_t now);
    void pool_clear_terminated(Pool& pool, int64_t now);
    void pool_release_untaken(Pool& pool, int64_t now);
    void pool_instance_update(Node& node, const mavo_dt_t& dt, int state, int id, const std::string& user);
    void pool_node_disconnect(Node& node);
    void pool_terminate_aborting(Node& node);
    void pool_handle_logged_off_rds_sessions(Rds_users_full& old_list, Desktop& desktop);
    // 0 with the node and the number of the instance given to the request's user, or a negative code.
    int pool_referral(const MAVO::Util::Map& request, Node*& node, unsigned& n);
    // The user's broker could not reach the node of instance n, handed to the user: the node is
    // in doubt and the instance, not taken up, goes back to the pool.
    void pool_handout_failed(Pool& pool, const std::string& user, unsigned n, int64_t now);
    // 0 with the instance of pool desktop assigned to user, else -1.
    int get_pool_instance_by_user_dt(const std::string& user, const std::string& desktop, Pool_instance*& out);
    void set_pool_instance_state(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    void pool_instance_lookup(Node_request& req, const MAVO::Util::Map& request, Node_messenger& conn);
    int64_t pool_replenish_due() const { return m_pool_replenish_due; }

    // --- Affinity groups (cm_affinegroup.cpp). ---
    // True when the groups in memory match "~svc/.mavo/settings.affinegroup" (read again when
    // its mtime changed, or always with force); a missing file keeps the groups loaded last.
    bool load_affinegroup(bool force);
    // Takes up the groups of a read that loaded the file.
    void install_affinegroups(const Affinegroup_read& read);
    // The line of the first group (in id order) whose member field names the desktop, or "".
    std::string get_affinegroup_by_vmuuid(const std::string& desktop);
    // Appends, once each, the addresses of the nodes that run a virtual server of the group.
    void get_addrlist_by_affinegroupid(const std::string& id, std::vector<std::string>& addresses);
    // The group's filter (modes "0", "2") or comparator ("1", "3"), when a member runs somewhere.
    void add_server_affinegroup_filter_compare(FilterList& filters, CompareList& compares, MAVO::Session& session,
                                               const std::string& desktop, std::vector<std::string>& fields);
    const MAVO::map<std::string, std::string>& affinegroups() const { return m_affinegroups; }
    // True when name stands in the group line's member field as a whole name.
    static bool affinegroup_names(const std::string& line, const std::string& name);

    // --- Timer and role check. ---
    void reset_timer();
    void query_is_cm_enable(const boost::system::error_code& ec);
    // One tick on the main thread; returns the steps it ran (Tick_step bits).
    unsigned timer_action();
    unsigned timer_action_at(time_t now);
    void disable_cm_status();
    // Ticks run so far in this role period.
    unsigned long tick_count() const { return m_tick_count; }

    // --- Text commands. ---
    void handle_message(const std::string& text, const Unix_socket_ptr_t& conn);
    void cmd_parser(const std::string& line, Command_messenger& conn, std::ostream& out);
    void do_command(int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_send_response(Session_id_t id, const std::string& text);
    bool new_sessions_suspended() const { return m_new_sessions_suspended; }
    Session_id_t suspending_connection() const { return m_suspending_connection; }

    void cmd_hello(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_show(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_verbose(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_server(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_servers(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_sessions(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_sessions_storage(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_storages(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_server_sessions(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_desktop_sessions(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_ssessions(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_sstorages(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_server_ssessions(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_offline_server(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_online_server(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    // The ten session operations: sends "session_terminate" with operation to the desktop's node.
    void session_terminate(const char* operation, bool usage, int argc, char** argv, Command_messenger& conn,
                           std::ostream& out);
    void cmd_abort_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_shutdown_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_reboot_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_force_reboot_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_rud_revert_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_reservation_clear(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_release_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_hibernate_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_suspend_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_resume_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_password_rewrite(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_message_push(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_monitor_cmd(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_qmp_cmd(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_logoff_session(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_branch_update(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_pools(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_ipmi_check(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_ipmi_message(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_gpu(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_gpus(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_vgpus(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_mxgpus(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_session_gpu_states(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_session_exist(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_avgload_strategy(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void get_migrate_server(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void do_migrate(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void get_migrate_progress(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void do_migrate2(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void get_migrate_server2(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void filter_migrate_server(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void get_migrate_progress2(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    // The checks the migration candidate listings share: the runner's slot, or -1 when they
    // answered the command already.
    Slot_t migrate_listing_runner(User_dt& u, const char* source_word, std::ostream& out);
    // Both listings' answer: the desktop's files read off the main thread (with its affinity
    // groups for the placement's listing), then the runner checked again and the nodes shown
    // from the tables as they are by then.
    using Listing_show = std::function<void(Listing_look&, const User_dt&, Slot_t runner, bool verbose, std::ostream&)>;
    void answer_migration_listing(Command_messenger& conn, User_dt u, const std::string& source, bool affinity,
                                  Listing_show show);
    void cmd_virtualserver_snapshot_operate(bool usage, int argc, char** argv, Command_messenger& conn,
                                            std::ostream& out);
    void cmd_virtualserver_backup_vm(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);
    void cmd_virtualserver_usb_filter_change(bool usage, int argc, char** argv, Command_messenger& conn,
                                             std::ostream& out);
    void cmd_virtualserver_reset_usb_redirect_status(bool usage, int argc, char** argv, Command_messenger& conn,
                                                     std::ostream& out);
    void cmd_virtualserver_storage_migrate(bool usage, int argc, char** argv, Command_messenger& conn,
                                           std::ostream& out);
    void clone_online_server(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out);

    // --- Start-up calls and periodic work. ---
    // Reads the changed organisation files and installs them, on the main thread (start-up).
    void reload_all_organization_info(bool first);
    // The timer's reload: the files are read on a look thread, one reload at a time.
    void reload_organizations_later();
    void install_organizations(const std::vector<Org_file_read>& reads);
    void load_avgload_strategy();
    void pool_updates();
    void mavo_custom_update();
    void send_settings_to_servers();
    // The five ticks' look at the settings files (the log levels read through them), then the
    // push to gateways and arbiters when they changed.
    void refresh_settings_later();
    bool settings_looking() const { return m_settings_looking; }
    uint64_t settings_push_seq() const { return m_settings_push_seq; }
    void check_unresponsive_servers();
    void rud_status_sweep();
    void report_sessions_to_mc();
    void check_all_node_reservations();
    // Node membership: every node link is closed when the role is lost.
    void disconnect_all_servers();
    // True when a registered node is linked through session id.
    bool has_id(Session_id_t id);
    // The registered node of a link that has gone: forgets it, logging "abrupt disconnect"
    // unless the node was known to be going.
    void node_link_gone(Session_id_t id);
    void keep_lost_node(Node& node);
    // Lists the desktops of the previous master's sessions file (its text) on the nodes that
    // have not registered here, as last known with their link lost; the number of such nodes.
    size_t adopt_last_known(const std::string& sessions_file, int64_t now);
    // Past the time-out: offline, its desktops listed as last reported.
    void count_node_lost(Node& node, bool close_link);
    // A desktop that runs on runner is no longer listed on a lost node.
    void drop_lost_copy(const std::string& key, const Node& runner);
    // Whether n's report of key is of the copy another node's start replaced while n was lost
    // (the other still runs it): not listed on n. Forgets the replacement once the other no
    // longer runs it. say: log it (once a registration, at the full report).
    bool replaced_elsewhere(Node& n, const std::string& key, bool say);
    Cluster_counts cluster_counts();

private:
    // For a desktop listed on a node: 0 with the node that serves the start, a negative code,
    // Referral_waits, or Referral_place when it is to be placed as a new session.
    static constexpr int Referral_place = 2;
    int listed_copy_referral(const MAVO::Util::Map& request, const std::string& key, Node& listed, Node*& node,
                             const Start_wait& wait);
    void apply_network_check(Slot_t slot, Session_id_t id, int64_t last_report, bool off, bool valid);
    // Whether the health check watches the node: a ready one, or one that registered over a link
    // that is still open and has not become ready (no desktop status yet) nor been counted lost.
    bool health_watched(const Node& node);
    void flush_pending_events();

    // Writes "usage: " + text + "\n".
    static void usage_text(std::ostream& out, const char* text);
    // Whether a registration may go on: a claim of this host's own address only from the local
    // node service's own socket, any other only from an address the cluster's settings admit.
    // False with the reason for the refusal line.
    bool admits_registration(const Node_messenger& conn, const std::string& address, std::string& why);
    // The local node service's own link: the peer's socket on this host, made by root and held
    // by the root process that serves the node service's socket (where the master may see that
    // process's descriptors). False with the reason.
    bool is_local_service_link(const Node_messenger& conn, std::string& why);
    // Whether a list setting names the address (Node_link_gate::listed).
    // Answered from the lists as the gate last read them (at the connection's accept at the
    // latest); a read of the settings files follows on a look thread for the next registration.
    bool setting_lists(const char* key, const std::string& addr);

    const std::string& m_management_addr;
    boost::asio::io_context& m_main_ios;
    boost::asio::io_context& m_tcp_ios;
    boost::asio::io_context& m_unix_ios;
    boost::asio::io_context& m_mc_ios;
    boost::asio::io_context& m_timer_ios;
    boost::asio::steady_timer m_role_timer;
    Tcp_server* m_node_server = nullptr;
    Unix_socket_server* m_cmd_server = nullptr;
    std::string m_cluster_uuid;
    MAVO::Countdown m_five_ticks{5};
    int m_server_timeout = 90;
    // MAVOCMD_PUBADDR_EXEMPT_SUBNETS: peers in these networks (behind an address translation,
    // say) may register a "pubaddr" that is not their own address.
    std::vector<MAVO::Net::Subnet> m_pubaddr_exempt;
    int m_register_timeout = 30;
    Memory_giveback m_link_memory;
    Node_link_gate m_link_gate;
    bool m_new_sessions_suspended = false;
    Session_id_t m_suspending_connection = 0;
    MAVO::Util::File_tracker m_pooltab;
    MAVO::Util::File_tracker m_provtab;
    MAVO::Util::File_tracker m_custom_scripts;
    std::string m_custom_archive;
    time_t m_settings_stamp = 0;
    uint64_t m_settings_push_seq = 0;
    int64_t m_pool_replenish_due = 0;
    MAVO::Countdown m_sixty_ticks{60};
    int m_local_node_slot = -1;
    int m_pool_launch_number = 600;
    MAVO::map<std::string, Pool> m_pools;
    // Passes left before a failed read of the pool tables is tried again (0: none pending).
    int m_pool_read_retry = 0;
    bool m_pools_looking = false;  // until the launches of the read or its time-out
    bool m_pool_tables_looking = false;  // until the main thread has what the look found
    bool m_custom_looking = false;       // until the main thread has the rebuild's outcome
    bool m_settings_looking = false;     // until the main thread has the settings as looked at
    std::shared_ptr<std::atomic<bool>> m_pools_reading = std::make_shared<std::atomic<bool>>(false);  // until it ends
    bool m_disabled = false;
    unsigned long m_tick_count = 0;
    std::string m_avgload_strategy = "avgload_optimal";
    // The local broker: status lists and USB events share its account.
    std::string m_mq_password;
    MAVO::MessageQueue m_status_mq;
    MAVO::MessageQueue m_usb_mq;
    _Mavo_Message_Queue_Info m_status_mq_info, m_usb_mq_info;
    // One report's connect-publish-close at a time on m_status_mq.
    std::mutex m_status_mutex;
    std::mutex m_usb_mutex;  // the USB device table
    std::mutex m_pci_mutex;  // every node's PCI table
    // The USB event channel's connection and its declared flag.
    std::mutex m_usb_mq_mutex;
    Usb_device_map m_usb_devices;
    // For each device key, the uuid of the node the last "add_usb" or "del_usb" went to: that
    // node may report the outcome.
    MAVO::map<std::string, std::string> m_usb_forwarded;
    UsbFilterManager m_usb_filters;
    // The node table (ascending slots) and its indexes.
    MAVO::map<int, Node> m_nodes;
    // Referrals not answered yet: starts of desktops listed on a lost node (cm_lost_starts.cpp).
    struct Waiting_start {
        Slot_t slot;
        Session_id_t id;
        MAVO::Util::Map request;
        int64_t asked_at;
        // What was read of its desktop, when it waits after the read (for the nodes' reports):
        // its later passes are placed on it, not on another read.
        std::shared_ptr<Referral_look> look;
    };
    std::vector<Waiting_start> m_waiting_starts;
    // A referral whose desktop's files a look thread reads; answered once, by the look's end or
    // by its time-out, whichever comes first.
    struct Referral_job {
        Slot_t slot;
        Session_id_t id;
        MAVO::Util::Map request;
        int64_t asked_at;
        int64_t looked_at;  // the time of the pass that sent it to be read
        bool done = false;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };
    void look_for_referral(Slot_t slot, Session_id_t id, const MAVO::Util::Map& request, int64_t asked_at,
                           int64_t now);
    void looked_for_referral(const std::shared_ptr<Referral_job>& job, const std::shared_ptr<Referral_look>& look);
    void referral_look_timed_out(Referral_job& job);
    size_t m_referral_looks = 0;
    // Session errors whose event is being made, in the order they were reported.
    struct Session_error {
        bool read = false;
        std::string text;
    };
    std::deque<std::shared_ptr<Session_error>> m_session_errors;
    struct Status_writer {
        std::mutex file;   // held from taking a list to its rename: lists land in the order taken
        std::mutex mutex;  // the fields below
        std::optional<std::string> pending;
        std::string path;
        bool writing = false;
        // Writes the pending list, if any; false when there was none.
        bool write_next(bool last);
    };
    std::shared_ptr<Status_writer> m_status_writer = std::make_shared<Status_writer>();
    // Work posted back to the main thread by look threads checks this is still alive.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
    MAVO::map<std::string, int> m_addr_index;
    MAVO::map<Session_id_t, int> m_session_index;
    MAVO::map<std::string, int> m_uuid_index;
    MAVO::map<std::string, int> m_branches;
    MAVO::set<int> m_network_checks;
    time_t m_last_health_wall = 0;
    std::deque<std::string> m_pending_events;
    MAVO::Gold_list m_cached_gold;
    MAVO::map<std::string, RUD_Image_Status_t> m_rud_dt_status;
    MAVO::map<std::string, std::string> m_affinegroups;  // group id to its whole line
    time_t m_affinegroup_mtime = 0;
    unsigned long m_dropped_events = 0;
    Event_reporter m_event_reporter{*this};
    Task_reporter m_task_reporter{*this};
    // "exec", "log_request" and the switched-off test; its threads are joined by ~Cm.
    boost::asio::io_context m_exec_ios;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_exec_guard{m_exec_ios.get_executor()};
    std::vector<std::thread> m_exec_threads;
    MAVO::map<std::string, Organization> m_orgs;  // by organisation id
    // Set while the timer's reload reads the files (cleared by the look thread when it ends).
    std::shared_ptr<std::atomic<bool>> m_org_reload_busy = std::make_shared<std::atomic<bool>>(false);
    // Set while a look thread sweeps the unused gold versions.
    std::shared_ptr<std::atomic<bool>> m_gold_cleanup_busy = std::make_shared<std::atomic<bool>>(false);
    // The node link gate's read of its lists on a look thread: one at a time.
    std::shared_ptr<std::atomic<bool>> m_link_lists_busy = std::make_shared<std::atomic<bool>>(false);
    MAVO::map<std::string, User> m_users;          // by user name
    // Last, so that it is joined first: its work reaches the members above.
    Worker_pool m_relay_pool{relay_pool_size()};
    // The USB event channel's publishing, in order, on the relay pool.
    boost::asio::strand<boost::asio::io_context::executor_type> m_usb_events{m_relay_pool.ios().get_executor()};
    // The file reads of requests (the placement looks): a slow volume holds up these threads and
    // the requests they serve, never the main thread. Joined before anything else goes.
    Worker_pool m_look_pool{look_threads};
    static constexpr int look_threads = 8;
};
