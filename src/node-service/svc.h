// The node service object: one per worker process. Its fields hold the state of the whole
// service; every request handler and periodic job is a member. The request server feeds it
// from one poll loop on the main thread.
#pragma once

#include <poll.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "mavo/amqp.h"
#include "mavo/debug.h"
#include "mavo/events.h"
#include "mavo/gold_list.h"
#include "mavo/map.h"
#include "mavo/netcfg.h"
#include "mavo/pci.h"
#include "mavo/pelorprod.h"
#include "mavo/session_state.h"
#include "desktops.h"
#include "cm_retry.h"
#include "ha.h"
#include "usb_dev_manager.h"
#include "stats.h"

class Svc;
namespace Json {
class Value;
}

// Process-wide flags set by the worker's signal handlers (and by the reaper on a critical
// child failure); the loop acts on them.
extern volatile bool g_received_sigterm;
extern volatile int g_sig;
extern volatile bool g_received_sigalrm;
// Process id of the current worker as the supervisor last forked it (0 in the worker).
extern volatile pid_t worker_pid;
extern bool g_gpu_resource, g_vgpu_resource, g_mxgpu_resource;

// Sets the g_*_resource flags from the host's devices.
void detect_gpu_resources();
// Runs a product script from its argument vector and waits for it within the script time
// limit; its standard output goes to `out` (null: to standard error). The exit status, -1 when
// it could not be started, -2 when it was killed at the limit (its output is then dropped).
int run_device_script(const std::vector<std::string>& args, std::string* out);
// The records of an SR-IOV report (a JSON array); a later record of a bus id replaces one before.
void parse_sriov_ifaces(const Json::Value& list, std::map<std::string, Sriov_Iface_Info>& out);

// The node's storage description, shared by the storage report thread and the main thread.
void set_storage_info(const std::string& text);
void get_storage_info(std::string& out);
// The cluster master's address on the first line of an address file's text ("" when none).
std::string cm_address_from_line(const std::string& text);
// The first page of the cluster master's address file, read past the page cache (another node
// writes it); -1 when it cannot be read.
int read_cm_address_page(const std::string& path, std::string& out);

// A local client as it announced itself.
struct Peer {
    std::string name;
    bool disconnecting = false;
    void set(const std::string& n)
    {
        name = n;
        disconnecting = false;
    }
};

// Credentials of a local client, taken from the socket when it was accepted.
struct Peer_cred {
    bool known = false;
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A display broker's viewer attached to a desktop.
struct Broker {
    int sid = 0;
    std::string username;
    std::string client_ipv4;
    std::string client_mac;
};

// A request relayed for a local client whose answer is awaited.
class Pending {
public:
    enum waiting_for_t { CM = 0, DESKTOP = 1 };

    Pending() = default;
    Pending(time_t since, int peer, const std::string& body, const std::string& description, waiting_for_t w,
            int relayed_to)
        : m_since(since), m_peer(peer), m_body(body), m_description(description), m_waiting_for(w),
          m_relayed_to(relayed_to)
    {
    }
    time_t since() const { return m_since; }
    int peer() const { return m_peer; }
    const std::string& body() const { return m_body; }
    const std::string& description() const { return m_description; }
    waiting_for_t waiting_for() const { return m_waiting_for; }
    // Socket the request went out on (0: the cluster master): only that side may answer it.
    int relayed_to() const { return m_relayed_to; }
    void show(std::ostream& out) const;

private:
    time_t m_since = 0;
    int m_peer = -1;
    std::string m_body;
    std::string m_description;
    waiting_for_t m_waiting_for = CM;
    int m_relayed_to = 0;
};

class Pending_map : public std::map<int, Pending> {
public:
    explicit Pending_map(Svc& svc) : m_svc(svc) {}
    int next_reqid() { return m_next_id++; }
    void push(int id, int peer, const std::string& body, const std::string& description,
              Pending::waiting_for_t waiting_for, int relayed_to = 0);

private:
    Svc& m_svc;
    int m_next_id = 50;
};

// A sequential request waiting its turn for the cluster master.
struct Mc_request {
    int sfd;
    std::string text;
};

// Connection, user and password of the AMQP broker on the cluster master's host.
struct _Mavo_Message_Queue_Info {
    bool use_tls = false;
    std::string host;
    int port = 0;
    std::string vhost;
    std::string user;
    std::string password;
    std::string events_exchange;
    std::string events_key;
    std::string events_dl_exchange;  // not used by the node
    std::string logalarm_exchange;
    std::string logalarm_key;
    std::string status_exchange;
    std::string status_key;
    // The first six fields, and the seven names derived from the three base names.
    void init(bool tls, const std::string& host, int port, const std::string& vhost, const std::string& user,
              const std::string& password, const std::string& events_base, const std::string& logalarm_base,
              const std::string& status_base);
};

// A tap whose Open vSwitch attachment command is still running: the runtime's connection, the
// NIC it was asked for (empty: the primary NIC) and a copy of the NIC record.
struct Ovs_tap {
    int sfd = -1;
    std::string nic_name;
    MAVO::Session_records::Net_state net_state;
};

// Writes "1\n" to the kernel's IPv4 forwarding switch; 0 or -1 (errno set).
int enable_ipv4_routing();

class Svc {
public:
    typedef int (Svc::*handler_t)(int sfd, const MAVO::Util::Map& request);
    typedef std::map<std::string, handler_t> cmd_table_t;

    // A reply under construction.
    class Msg {
    public:
        explicit Msg(Svc& svc) : m_svc(svc) {}
        std::ostream& operator<<(const std::string& text)
        {
            m_os << text;
            return m_os;
        }
        operator std::ostream&() { return m_os; }
        // Sends the text (with "mavo_error" when error < 0); 0, or -1 when the header did not go.
        int send(int sfd, int error);

    private:
        Svc& m_svc;
        std::ostringstream m_os;
    };

    Svc(int iteration, int test_instance, bool restart_daemons);
    ~Svc();
    Svc(const Svc&) = delete;
    Svc& operator=(const Svc&) = delete;

    // The request table: request name -> handler, built when the program loads.
    static const cmd_table_t g_cmds;
    // Event type -> route of its AMQP publication (a type not listed has route 3).
    static const std::map<std::string, int> g_event_routes;

    // --- Process, main loop, shut-down. ---
    int init();
    [[noreturn]] void run();
    void do_periodical_ops(time_t now);
    void teardown(int status);
    [[noreturn]] void terminate();
    // One round of the loop (what run() repeats); exposed for tests.
    void run_once();
    // The poll, dispatch and reaping part of a round (no periodic jobs).
    void poll_and_dispatch(int timeout_ms);

    int ping(int sfd, const MAVO::Util::Map& request);
    pelorprod_key_t key() const { return m_key; }
    bool is_vdi_server() const;
    std::string host_uuid() const;
    void store_persistent_state();
    void load_persistent_state();
    // Runtimes that outlive a worker (runtime_wakeup.cpp).
    std::string runtimes_dir() const;
    void note_runtime(pid_t pid);
    void forget_runtime(pid_t pid);
    void wake_runtimes();
    bool hold_desktop_status();
    void release_desktop_status(const char* why);
    void check_held_desktop_status();

    // --- Local request server. ---
    void accept_client();
    int proc_sfd(int sfd);
    int handle_text(int sfd, const char* text, size_t length);
    int mavo_route(int sfd, const MAVO::Util::Map& request);
    void release_sfd(int sfd, bool notify);
    std::string peer(int sfd) const;
    int send_fd(int sfd, int fd);
    // Whether the client on sfd may send this request (root and the service account may send
    // everything, others a fixed harmless set); logs and answers -97 when not.
    bool request_allowed(int sfd, const MAVO::Util::Map& request);
    // Uid of the client on sfd; -1 when unknown.
    long peer_uid(int sfd) const;
    // Adds an accepted (or, in tests, a prepared) client socket.
    void add_client(int sfd);
    // Logs sequential cluster-master requests that have waited too long.
    void check_stale_sequential(time_t now);

    // --- Child daemons and roles. ---
    void set_role();
    void launch_daemons();
    void await_previous_daemons(const std::vector<std::vector<std::string>>& list);
    void launch_one_daemon(const std::vector<std::string>& args);
    void reap_child_processes();
    int daemon_restart(int sfd, const MAVO::Util::Map& request);
    void valgrind_init();
    void valgrind_prepare_args(std::vector<std::string>& args, const std::string& name);
    // The argument lists launch_daemons starts for the current role, in launch order.
    std::vector<std::vector<std::string>> daemons_for_role();

    // --- Peers, brokers and client devices. ---
    int set_peer_status(int sfd, const MAVO::Util::Map& request);
    int set_broker(int sfd, const MAVO::Util::Map& request);
    void update_broker(Broker& broker, bool connected);
    int set_tevo_debugging(int sfd, const MAVO::Util::Map& request);
    int set_tevo_info(int sfd, const MAVO::Util::Map& request);
    int get_tevo_password(int sfd, const MAVO::Util::Map& request);
    int check_tevo_connection_state(int sfd, const MAVO::Util::Map& request);
    MAVO::Session_records::State* session_lookup_by_sid(int sid);

    // --- Cluster-master link. ---
    bool cm_connected() const;
    int load_cm_address_from_file();
    bool check_cm_address_change();
    bool update_cm_address();
    int cm_connect(const std::string& address);
    int connect_to_cluster_master(const std::string& address, int port);
    void isolated_gateway_to_cluster_master_connect();
    // The registration message of a new link.
    std::string new_server_text();
    void cm_disconnect(bool notify);
    int handle_cm_message();
    bool tevo_cm_reconnect();
    void update_cm_nodes_ads();
    void complete_cm_activation();
    void notify_cm_listeners(int error);
    void forget_cm_waiter(int sfd);
    int get_cm_addr(int sfd, const MAVO::Util::Map& request);
    int get_cm_nodes_ads(int sfd, const MAVO::Util::Map& request);
    int enable_cm(int sfd, const MAVO::Util::Map& request);
    int is_cm_enabled(int sfd, const MAVO::Util::Map& request);

    // --- Status reports to the cluster master. ---
    void periodical_update_to_cm();
    void send_desktop_cpu_updates();
    int send_desktop_status(int sfd, const MAVO::Util::Map& request);
    void report_session_to_cm(MAVO::Session_records::State& state);
    void report_session_exit_to_cm(const std::string& username, const std::string& desktop, const std::string& id);
    int set_server_state(int sfd, const MAVO::Util::Map& request);
    // Sends "desktop_status" frames: head, then the records (one after the other in records,
    // record i ending at ends[i]), each frame under the cluster master's body limit. False when
    // a send failed (the link is then dropped).
    bool send_desktop_records(const std::string& head, std::string_view records, const std::vector<size_t>& ends,
                              const char* failure);

    // --- Storage, KVM, file watches, CPU frequency. ---
    void node_storage_info();
    int send_storage_info();
    // On the 10-s pass: the storage file read again once it changed (its job wrote a new
    // sample), and the description reported once it differs from what the master last got.
    void report_storage_change();
    // A master's ask for the storages (one that registered this node without them): read
    // afresh and sent.
    int send_storage_report(int sfd, const MAVO::Util::Map& request);
    int check_kvm_version();
    int check_kvm_supprt();
    bool kvm_usable();
    int init_inotify();
    int handle_inotify();
    void cpu_frequency_set(const char* governor);
    void restore_cpufreq();

    // --- Operations of features built elsewhere; they do nothing yet. ---
    int forward_to_desktop(int sfd, const MAVO::Util::Map& request);
    void restart_dhcpd_if_needed();
    void update_sriov_iface();
    void update_all_gpu_resources();
    void update_pci_devices();
    void reload_resource_tags();
    void terminate_expired_session();
    void update_tapdev_stats();
    bool check_bridge_network(const std::string& name);
    void shutdown_idle_sessions();
    void send_usb_info(bool full);
    void monitor_terminating_sessions();
    void clean_session(int sfd);
    void release_dt_observers(pid_t pid, const std::string& username, const std::string& desktop);
    void release_dt_observer_for_sfd(int sfd);
    // True when pid was a tap set-up child (its bridge set-up is then finished).
    bool complete_bridge_setup(pid_t pid, bool ok);
    // --- Desktop networking. ---
    int set_up_bridge(int sfd, const MAVO::Util::Map& request);
    int destroy_bridge(int sfd, const MAVO::Util::Map& request);
    int netcfg_query(int sfd, const MAVO::Util::Map& request);
    int tun_create(MAVO::Session_records::Net_state& ns);
    int tun_destroy(MAVO::Session_records::Net_state& ns);
    int bridge(MAVO::Session_records::Net_state& ns, pid_t& pid);
    int unbridge(MAVO::Session_records::Net_state& ns);
    // Unbridges every NIC of a desktop whose session ends and clears its extra NICs.
    void unbridge_session(MAVO::Session_records::State& state);
    // Forgets the waiting attachments of a connection that goes away (or only those of one
    // NIC of it: null names all).
    void drop_ovs_taps(int sfd);
    void drop_ovs_taps(int sfd, const std::string* nic_name);
    int nat_forward();
    void load_netcfg();
    int get_netcfginfo(const std::string& user, const std::string& desktop, Netcfg_info_t& out);
    static uint64_t get_netdev_stat(const std::string& device, const std::string& counter);
    static void* other_report_thread(void* svc);

    // --- Events: the rings and their delivery. ---
    int queue_event(int sfd, const MAVO::Util::Map& request);
    int get_events(int sfd, const MAVO::Util::Map& request);
    int ack_events(int sfd, const MAVO::Util::Map& request);
    int ack_events_branch(int sfd, const MAVO::Util::Map& request);
    void ack_ring(MAVO::Events::File& ring, const MAVO::Util::Map& request);
    static void* rabbitmq_report_thread(void* svc);
    void forward_events_to_mc();
    int forward_event_to_mc();
    void forward_log_to_mc();
    void forward_events_to_branch_mc();

    // --- Gold-image reports and user-disk templates. ---
    int report_gold_images(int sfd, const MAVO::Util::Map& request);
    // Starts the walk of the gold tree for the version report on a thread of its own: the walk
    // reads the whole tree off the volume, tens of seconds on a slow one, and the loop must go on
    // answering the master meanwhile (it watches the node from its first desktop status on).
    // A report asked while a walk runs is walked again once that one ends.
    void report_gold();
    // Sends the report of a walk that has ended, and starts the walk asked for meanwhile.
    void deliver_gold_report();
    void report_cached_gold();
    void delete_unused_cached_gold();
    void prepare_user_disk_templates();
    static int create_if_needed(const std::string& source, const std::string& target);

    // --- Branch control channels. ---
    int branch_register(int sfd, const MAVO::Util::Map& request);
    int forward_to_branch(int sfd, const MAVO::Util::Map& request);
    void ping_branches();

    // --- The status report. ---
    int show(int sfd, const MAVO::Util::Map& request);
    void show(std::ostream& out);

    // --- Desktop sessions: registry, launch and protocol waits, relays, priorities. ---
    int register_new_session(int sfd, const MAVO::Util::Map& request);
    int register_session_info(int sfd, const MAVO::Util::Map& request);
    int update_session(int sfd, const MAVO::Util::Map& request);
    int query_sessions(int sfd, const MAVO::Util::Map& request);
    // The session id of the running desktop (its connection through `sfd`), or -1.
    int session_lookup(const std::string& username, const std::string& desktop, int& sfd) const;
    void set_session(int sfd, const MAVO::Session_records::Monitor_state& report);
    // The VNC display index for a new session; negative when none can be had.
    int choose_vnc_index(int sfd, bool use_fake_guest);
    int running_vnc_index(int sfd, const MAVO::Util::Map& request, const MAVO::Session_records::Monitor_state& report);
    void adopt_runtime(int sfd, const MAVO::Session_records::Monitor_state& report);
    void remove_left_files(const MAVO::Session_records::State& ended);
    int launch_desktop(int sfd, const MAVO::Util::Map& request);
    int wait_for_protocol_availability(int sfd, const MAVO::Util::Map& request);
    int get_protocol(int sfd, const MAVO::Util::Map& request);
    void ack_dt_observer(pid_t pid, unsigned pmask, MAVO::Session_records::State& entry);
    int get_message(int sfd, const MAVO::Util::Map& request);
    int session_terminate(int sfd, const MAVO::Util::Map& request);
    int password_rewrite(int sfd, const MAVO::Util::Map& request);
    int message_push(int sfd, const MAVO::Util::Map& request);
    int monitor_cmd(int sfd, const MAVO::Util::Map& request);
    int qmp_cmd(int sfd, const MAVO::Util::Map& request);
    int global_settings(int sfd, const MAVO::Util::Map& request);
    int update_mavo_custom(int sfd, const MAVO::Util::Map& request);
    // Appends a message to the runtime's queue on sfd and tells it with SIGUSR1.
    void queue_desktop_message(int sfd, const std::string& text);
    int renice_pid(int sfd, const MAVO::Util::Map& request);
    int renice_process_group(int sfd, const MAVO::Util::Map& request);
    int set_disp_kbps(int sfd, const MAVO::Util::Map& request);
    int set_tap_rkbps(int sfd, const MAVO::Util::Map& request);
    int set_tap_xkbps(int sfd, const MAVO::Util::Map& request);
    int set_ntp_task(int sfd, const MAVO::Util::Map& request);
    int update_session_device(int sfd, const MAVO::Util::Map& request);
    int update_session_pci_device(int sfd, const MAVO::Util::Map& request);
    int check_ipmitool(int sfd, const MAVO::Util::Map& request);

    // --- Devices: GPU, PCI and SR-IOV resources, USB redirection and inventory. ---
    void gpu_inventory(const char* script, const char* command, size_t piece, int echo);
    void gpu_resource_update();
    void vgpu_update();
    void mxgpu_update();
    void gpu_resource_free();
    int allocate_one_sriov(int sfd, const MAVO::Util::Map& request);
    int free_sriov(int sfd, const MAVO::Util::Map& request);
    void free_sriov_iface(const std::string& busid, const std::string& vm_uuid, const std::string& physfn,
                          std::string& name);
    int start_usbredirserver(int sfd, const MAVO::Util::Map& request);
    int stop_usbredirserver(int sfd, const MAVO::Util::Map& request);
    int add_usb(int sfd, const MAVO::Util::Map& request);
    int del_usb(int sfd, const MAVO::Util::Map& request);
    int update_usb_redirect_status(int sfd, const MAVO::Util::Map& request);
    int usb_redirect_status(int sfd, const MAVO::Util::Map& request);
    int send_start_redir_cmd(int sfd, const MAVO::Util::Map& request);
    int send_stop_redir_cmd(int sfd, const MAVO::Util::Map& request);
    // SR-IOV virtual functions by bus id; a held one names its desktop. Under sriov_mutex.
    std::map<std::string, Sriov_Iface_Info> sriov_ifaces;
    UsbDevManager usb_dev_manager;
    // A reaped runtime whose closed connection was not read yet is released first, so its
    // session ends (and its exit is reported) before its launch observers go.
    void release_reaped_runtime(pid_t pid);
    // Signals the QEMU processes of all registered desktops (the service's teardown).
    void signal_session_vms(int sig);
    std::map<int, Desktop_observer> observers;
    std::vector<Terminating_session> terminating_sessions;
    std::map<int, Session_pids> session_pids;
    std::string ntp_task_path = "/etc/cron.d/mavo-ntp";
    // The highest VNC display index whose port (5900 + index) is still a port number.
    int max_vnc_index = 65535 - 5900;

    // --- Live migration. ---
    int start_migrate_prepare(int sfd, const MAVO::Util::Map& request);
    int prepare_migrate2(int sfd, const MAVO::Util::Map& request);
    int start_migrate(int sfd, const MAVO::Util::Map& request);
    int migrate_status(int sfd, const MAVO::Util::Map& request);
    int migrate_progress(int sfd, const MAVO::Util::Map& request);
    int finish_migrate(int sfd, const MAVO::Util::Map& request);
    int do_migrate2(int sfd, const MAVO::Util::Map& request);
    int start_migrate2(int sfd, const MAVO::Util::Map& request);
    int migrate_progress2(int sfd, const MAVO::Util::Map& request);
    int finish_migrate2(int sfd, const MAVO::Util::Map& request);
    int virtualserver_storage_migrate(int sfd, const MAVO::Util::Map& request);
    int launch_migration_destination(const MAVO::Util::Map& request, bool protocol2);
    // Queues the request for the desktop's runtime: 0, or -1 (logged at WARN with `not_found`)
    // when the desktop is not registered; `queued` composes the line logged at `level`.
    int relay_migration(const MAVO::Util::Map& request, const std::string& not_found,
                        const std::function<void(std::ostream&, int sfd, pid_t pid)>& queued,
                        int level = PELOR_LOG_INFO);
    // The wait between the two lookups of "finish_migrate" (seconds).
    std::function<void(unsigned)> migration_sleep = [](unsigned s) { sleep(s); };

    // --- Virtual-server operations. ---
    int virtualserver_snapshot_operate(int sfd, const MAVO::Util::Map& request);
    int virtualserver_backup_vm(int sfd, const MAVO::Util::Map& request);
    int clone_online_server(int sfd, const MAVO::Util::Map& request);
    int query_disks_info(int sfd, const MAVO::Util::Map& request);
    int put_virtual_server_task(const std::string& task_id, const std::string& task_result,
                                const std::string& task_detail, const std::string& domain_uuid, int error_code);

    // --- High availability. ---
    std::string ha_conf_path() const;
    std::string ha_vm_list_path() const;
    int ha_conf_refresh_interval();
    int reload_ha_conf();
    int save_ha_vm_list();
    void update_ha_vm_list(const MAVO::Session_records::State& state);
    void cm_addr_change_ha();
    int _start_ha(const std::string& uuid);
    int start_ha(int sfd, const MAVO::Util::Map& request);
    int vm_ha(int sfd, const MAVO::Util::Map& request);
    Port_holds port_holds;
    // The runtimes told at start to register again, and the first full report held for them.
    std::set<pid_t> awaited_runtimes;
    int64_t awaited_until = 0;
    bool desktop_status_held = false;
    _HaConf ha_conf;
    int64_t ha_conf_mtime = 0;  // of the file as last loaded, in nanoseconds
    bool ha_list_dirty = false;
    mutable std::string ha_list_path;

    // --- Fields, in declaration order. ---
    int iteration;
    int mfd = 0;
    int inotify_fd = -1;
    // Also read by the event publisher thread (is the link up).
    std::atomic<int> cm_fd{-1};
    // The block the desktop reports are composed in (a Text_out block: its size is room, the
    // text's length is each report's own), kept so that the next one (megabytes with thousands
    // of desktops) is composed without growing or zero-filling a buffer again.
    std::string desktop_report_text;
    // The storage description the master last got (in the registration or a report); the main
    // thread's alone.
    std::string storage_info_sent;
    int cm_monitor = -1;
    int cm_candidate = -1;
    int test_instance;
    int max_fds = -1;
    int cleanup_interval;
    int max_events_in_message;
    int next_session_id = 1000;
    int awaiting_svc_id = 0;
    int cpus;
    int exit_status = 0;
    unsigned max_sessions;
    int last_max_sessions = 0;
    unsigned required_interval;
    pelorprod_key_t m_key = 0;
    time_t netcfg_loaded_at = 0;
    time_t last_update_time = 0;
    time_t server_settings_mtime = 0;
    bool fake_guest;
    bool ovs_enabled = false;
    bool cpufreq_disabled;
    bool restart_daemons;
    bool is_cm_candidate = false;
    bool cm_is_local = false;
    bool is_isolated_gateway = false;
    bool online = true;
    bool tevo_connected = false;
    bool ipv4_fwding_enabled = false;
    bool awaiting_our_cm = false;
    // Set by the link and the acknowledgements, taken by the publisher thread too.
    std::atomic<bool> resend_events_to_cm{false};
    bool resend_logs_to_cm = false;
    bool postpone_cm_reconnect;
    // A link that was up and dropped (the cluster master restarted, say) is made again sooner
    // than the 30-second period: attempts 1, 3, 7, 15 and 31 seconds after the loss, beside the
    // period's own; and so is a link to a master that the address file names anew while the
    // link is down (an election on another node), and the local master's link once this node's
    // activation can complete.
    bool cm_link_lost = false;
    Cm_retry_series cm_retry;
    const char* cm_retry_why = "";
    // What the address file held (its inode and first page) when last looked at while the link
    // was down; empty before the first look, "-" while it is missing.
    std::string cm_file_seen;
    time_t cm_file_next_look = 0;
    // A restarted worker's postponed period: no attempt of the series before it ends.
    time_t cm_postponed_until = 0;
    // Since when the node has had no link to a cluster master (0 while linked), and whether the
    // operator has been told of it (after cm_absent_notice seconds; 0 never tells).
    time_t cm_absent_since = 0;
    bool cm_absent_told = false;
    int cm_absent_notice;
    void retry_cm_link(time_t now);
    std::string cm_address_file_signature() const;
    std::string cm_absence_reason(time_t now);
    void notice_cm_absence(time_t now);
    // cm_connect and, once connected, the reports a new link starts with.
    void connect_and_report_to_cm();
    bool terminating = false;
    bool usb_full_update = false;
    std::string cluster_uuid;
    std::string tevo_user, tevo_password, tevo_upn_suffix;
    std::string role;
    std::string sockfile;
    std::string dbaddress;
    std::string cm_address;
    // cm_address is also read by the event-forwarding thread.
    std::mutex cm_address_mutex;
    std::string cur_cm_addr, prev_cm_addr;
    std::string our_public_ipaddr;
    std::string our_user_ipaddr;
    std::string state_file = "/var/lib/mavo/svc.state.txt";
    std::string event_file = "/var/log/mavo/sysevents1.dat";
    std::string log_file = "/var/log/mavo/syslogs.dat";
    std::string netcfg_path;
    std::string leases_path;
    std::string server_settings;
    std::string resource_tags;
    std::string last_resource_tags;
    std::string launcher_path;
    std::string shutdown_path;
    std::string tap_control_path;
    std::vector<std::string> valgrind_args;
    std::map<int, int> connections;
    std::map<int, MAVO::Session_records::State> sessions;
    std::list<Mc_request> pending_mc_requests;
    std::map<int, Broker> brokers;
    std::map<int, std::deque<std::string>> desktop_messages;
    Pending_map pending;
    std::vector<int> cm_listeners;
    std::vector<std::string> cpu_governors;
    std::map<int, bool> terminating_pids;
    std::vector<std::string> cm_nodes_ads;
    MAVO::Events::File events;
    // Keeps the publisher thread and the main thread from interleaving a hand-out with its
    // acknowledgement on the event ring.
    std::mutex events_mutex;
    // The publisher thread's own: the uid of a two-exchange event that the events exchange
    // has confirmed while the log-alarm exchange has not yet.
    uint64_t events_published_uid = 0;
    MAVO::Events::File branch_events;
    MAVO::Events::File logs;
    MAVO::MessageQueue message_queue;
    _Mavo_Message_Queue_Info message_queue_info;
    MAVO::Gold_list gold_images_cached;
    int last_cached_gold_count = 0;
    std::map<int, Peer> peers;
    std::map<int, Peer_cred> peer_creds;
    std::map<std::string, int> configured_interfaces;
    std::map<int, Ovs_tap> ovs_taps;
    std::map<std::string, Netcfg_info_t> netcfg_entries;
    std::map<int, std::vector<std::string>> daemons;
    std::map<std::string, std::deque<time_t>> daemon_launch_times;
    std::map<std::string, int> branches_connected;
    cpu_set_t* cpu_affinity_set = nullptr;
    size_t cpu_affinity_size = 0;
    pid_t cleanup_pid = 0;
    // The program that background jobs exec (tests name the built service program).
    std::string job_program = "/proc/self/exe";
    pid_t dhcpd_pid = 0;
    int arch = 0;
    std::string cpu_model_name;
    std::mutex sriov_mutex;
    // The statistics figures last sent in a "server_update".
    Stats stats{cpus, sessions};
    int kvm_state = -1;  // -1 not checked yet, 0 unusable, 1 usable

    // Uid of the service account (-1 when it cannot be resolved) and the requests that other
    // accounts may send on top of the fixed harmless set.
    long service_uid = -1;
    std::set<std::string> extra_unprivileged_requests;

private:
    // Timer table of do_periodical_ops: the due time of each job and the previous call.
    struct Timers {
        time_t t60 = 0, t120 = 0, t30 = 0, t10 = 0, t5 = 0, ha = 0, cleanup = 0, prev = 0;
    } m_timers;
    time_t m_prev_round = 0;
    std::vector<pollfd> m_pollset;
    // The gold walk's hand-over to the loop; shared with the walk's thread, which may outlive
    // the service object.
    struct Gold_walk {
        std::mutex mutex;
        bool running = false;
        bool again = false;
        std::optional<std::string> report;  // ended, not yet sent
    };
    std::shared_ptr<Gold_walk> m_gold_walk = std::make_shared<Gold_walk>();
    void file_event(const std::string& kind, const std::string& text);
    // "MAVO Start": the node's identity, at start and when it moves to another cluster master.
    void file_start_event();
    void start_report_threads();
};

// The host's CPU count (logical processors).
int svc_cpu_count();
