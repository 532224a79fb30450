// The display-connection broker: the daemon that accepts viewers (Broker_service) and the
// per-connection object of a forked child (Broker), which reads the connection header, checks
// user and ticket, obtains a referral, has the desktop launched and relays the display stream.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "mavo/mpc.h"
#include "mavo/session_list.h"
#include "header_wait.h"
#include "mavo/vuser.h"
#include "source_limit.h"

// Set by a connection child's signal handler; its waiting and relay loops end on it.
extern volatile sig_atomic_t g_terminating;

// The record a start tool reads back from the broker. err in host byte order; data big-endian.
struct __attribute__((packed)) mavompc_start_completion_t {
    int32_t err;
    uint8_t flags;
    uint32_t data;
};
static_assert(sizeof(mavompc_start_completion_t) == 9, "the completion record is 9 bytes");

// Sends at most one completion record to an enabled start tool; the destructor sends it, so
// every way out of a connection reports.
class Mavompc_start_notifier {
public:
    explicit Mavompc_start_notifier(int fd) : m_fd(fd) {}
    ~Mavompc_start_notifier() { notify(); }
    Mavompc_start_notifier(const Mavompc_start_notifier&) = delete;
    Mavompc_start_notifier& operator=(const Mavompc_start_notifier&) = delete;

    void enable() { m_start_only = true; }
    bool start_only() const { return m_start_only; }
    void set_code(int code) { m_rec.err = code; }
    void set_instance(int n);
    void set_referral(uint32_t addr_network_order);
    void notify();
    const mavompc_start_completion_t& record() const { return m_rec; }

private:
    mavompc_start_completion_t m_rec{0, 0, 0};
    bool m_start_only = false;
    int m_fd;
};

namespace MAVO {

// A 16-byte refusal on USB connections: the text padded with NUL bytes.
class Usb_message {
public:
    explicit Usb_message(const char* text);
    const char* c_str() const { return m_text; }
    size_t size() const { return sizeof(m_text); }

private:
    char m_text[16];
};

}  // namespace MAVO

// A text-header writer whose connection goes to a unix socket path.
class Unix_Socket_msg : public MAVO::Mpc::Msg {
public:
    explicit Unix_Socket_msg(const std::string& path) : Msg("", 0), m_path(path) {}
    int open_socket(unsigned& fd) override;

private:
    std::string m_path;
};

// A text-header writer whose TCP connection attempt has a bound of its own.
class Timed_tcp_msg : public MAVO::Mpc::Msg {
public:
    Timed_tcp_msg(const std::string& host, int port, int timeout_ms) : Msg(host, port), m_timeout_ms(timeout_ms) {}
    int open_socket(unsigned& fd) override;

private:
    int m_timeout_ms;
};

namespace MAVO {
namespace Relay {

// Peers whose start-only mark and client address are believed: loopback and the nodes'
// management subnet (MAVO_MPC_TRUSTED_SUBNET, default the subnet of the interface that holds
// PELOR_MAVO_PUBADDR).
bool is_trusted_peer(const std::string& peer);

// The broker's TCP port of a test instance (48622 for instance 0).
int broker_port(int instance);

}  // namespace Relay
}  // namespace MAVO

class Broker {
public:
    Broker(int fd, const std::string& peer, bool rdesktop_enabled, bool isolated_gateway, int instance);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    void run();

    // Connection header (any form); 0 or negative.
    int receive_mpc_header(std::string& username, Mavompc_start_notifier& notifier);
    int receive_mpc_header_v2(int size, std::string& username, Mavompc_start_notifier& notifier);
    int username_from_msts(int length, std::string& username);

    // Steps of run().
    int check_config_and_ticket();
    // unreached: the pool instance of the last referral, whose node could not be reached (0
    // for none).
    int get_referral(bool& run_locally, unsigned unreached = 0);
    // Forwards to the referred node's broker; a pool instance whose node cannot be reached is
    // handed back and another asked for. False when no node could be reached.
    bool forward_to_referred(bool& run_locally, int& rc);
    int start_sess(MAVO::Session_rt_interface& runtime);
    int wait_for_acceptable_system_load();
    int get_guest_host_and_port();
    int get_guest_usb_state();
    int get_protocol_host_and_port(int protocol);
    void set_broker();

    // Relay.
    // False when the endpoint could not be reached (nothing was relayed).
    bool do_proxy(bool forward);
    // A bound of the endpoint connection attempt in milliseconds; 0 for the library's own.
    int connect_timeout_ms = 0;
    int get_rate_limit(MAVO::Session_rt& runtime);
    void report_bandwidth(int kbps);
    int report_client_info();
    void do_periodical_ops(long now);
    int wait_and_buffer(int seconds);
    void sleep_and_buffer(int seconds);

    static bool is_device_channel(int protocol);

private:
    // Ticketless device channels reach a desktop only while a viewer is connected to it.
    int check_device_channel(MAVO::Session_rt& runtime);
    int compare_ticket();
    int relay_connect();

    int fd;
    std::string m_client_ipaddr;
    std::string m_peer_ipaddr;  // the socket's own peer address
    std::string client_ipv4;
    std::string client_mac;
    std::string protocol;
    std::string client_ip;
    std::string storage;
    std::string op_id;
    bool server_mode = false;
    bool rdesktop_enabled;
    bool has_mpc_header = false;
    bool instance_assigned = false;
    int error = 0;
    bool isolated_gateway;
    bool default_desktop_chosen = false;
    bool olson_timezone = false;
    bool service_reconnect = false;
    int remote_instance = 0;
    int instance;
    int launched_pid = 0;
    int m_mpcprot = MPC_PROTOCOL_LAST;
    bool is_v2 = false;
    std::string v2_text;
    mavo_dt_t m_dt;
    std::string target_host;
    std::string timezone;
    std::string unix_path;
    uint16_t target_port = 0;
    int width = 0, height = 0;
    int sid = 0;
    std::unique_ptr<MAVO::User> user;
    std::string ticket;
    char header[639];
    int64_t header_size = 0;
    int64_t m_header_deadline_ms = 0;
    static constexpr int m_header_timeout_ms = 1000;
    int header_wait_ms(int longest = m_header_timeout_ms) const;
    int port_index = 0;
    // The file of the desktop's own VNC password (a VNC relay); empty otherwise.
    std::string m_vnc_password_file;
    // Authenticates to the desktop and has the viewer authenticate to the broker; false when
    // either failed (logged).
    bool bridge_vnc_security(int gfd);
    // The file of the desktop's own SPICE password (a SPICE relay); empty otherwise.
    std::string m_spice_password_file;
    // Answers the desktop's SPICE authentication for the viewer; false when the link failed
    // (logged).
    bool bridge_spice_security(int gfd);
    int rate_limit = 0;

    bool m_trusted_peer = false;
    bool m_ticket_deferred = false;  // an isolated gateway compares only for local desktops
    // The desktop's flags as the ticket's check loaded them: the referral sends them without
    // loading the desktop again (its files on the volume cost a round trip per look).
    std::optional<unsigned> m_desktop_flags;
    // do_periodical_ops' memory of the wall clock.
    long m_last_now = 0;
    long m_next_due = 0;
};

// The daemon: listening slots, run-time reconfiguration, the SPICE security files and the
// accept loop with one forked child per connection.
class Broker_service {
public:
    explicit Broker_service(int instance);
    ~Broker_service();
    Broker_service(const Broker_service&) = delete;
    Broker_service& operator=(const Broker_service&) = delete;

    int listen(int slot, const std::string& host, const std::string& port);
    void reload_configuration();
    void spice_security_setup();
    [[noreturn]] void run();

    const std::string& subject_file() const { return m_subject_file; }

private:
    void close_slot(int slot);
    void reap_children();
    // Accepts one connection on the slot; it waits for its header among m_pending, or its
    // child is forked at once when the header is already there.
    void accept_one(int slot);
    bool refuse_beyond_bound(int sfd, const std::string& peer);
    // Forks the child of a connection whose header is there (the child never returns).
    void serve(int sfd, const std::string& peer);
    // The connections waiting for their header that became readable, and those out of time.
    void look_at_pending(const struct pollfd* fds, size_t n, int64_t now_ms);
    void report_pending(int64_t now_ms);

    static constexpr int slot_count = 4;
    int listen_fds[slot_count] = {-1, -1, -1, -1};
    std::string m_subject_file;
    std::string user_ipaddr;
    std::string resolved_ipaddr;
    bool spice_security = false;
    bool rdesktop_enabled = false;
    bool listen_any = false;
    bool isolated_gateway;
    bool dont_fork;
    int instance;
    // A failed bind of 3389 is reported once; the slots are tried again later.
    bool m_rdesktop_bind_failed = false;
    long m_rdesktop_retry_at = 0;
    bool m_quiet_bind = false;
    Source_limit m_sources{0};
    // Accepted connections whose header has not come (MAVO_BROKER_PENDING_CONNECTIONS).
    Header_wait m_pending{0};
    int64_t m_header_timeout_ms = 5000;
    int64_t m_pending_reported_ms = 0;
    // Addresses at their bound that were logged once; forgotten when they fall below it.
    std::set<std::string> m_refusing;
};

// The daemon's main; the process's exit status.
int mavompcd_main(int argc, char** argv);
// The start tool's main; the process's exit status.
int mavompc_start_main(int argc, char** argv);

void switch_to_mc_user();
