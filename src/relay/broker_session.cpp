// One broker connection from the header to a display endpoint: user, ticket, referral,
// launch, waiting for the display protocol, and the ports of device channels.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "broker.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/env_desktop.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/spice_password.h"
#include "mavo/tcp.h"
#include "mavo/vnc_password.h"

static MAVO::Log_func flog("", "");

// It has external linkage and a type a signal handler may write, so it can be raised from outside
// this code; wait_running polls it to cut its wait short.
volatile sig_atomic_t g_terminating = 0;

Broker::Broker(int sfd, const std::string& peer, bool rdesktop, bool gateway, int inst)
    : fd(sfd), m_client_ipaddr(peer), m_peer_ipaddr(peer), rdesktop_enabled(rdesktop), isolated_gateway(gateway),
      instance(inst)
{
    // Header bytes that are later looked at without having been filled read as zero; the camera
    // index at byte 575, for example, is then 0.
    memset(header, 0, sizeof(header));
    m_trusted_peer = MAVO::Relay::is_trusted_peer(peer);
}

Broker::~Broker() = default;

// A protocol listed here may arrive without a ticket, because check_config_and_ticket lets it
// through. Its branch in run must therefore reach check_device_channel, as the USB branch does in
// get_guest_host_and_port and the others in get_protocol_host_and_port.
bool Broker::is_device_channel(int p)
{
    switch (p) {
    case MPC_USB_CONTROL:
    case MPC_USB_DATA:
    case MPC_SINKER_CONTROL:
    case MPC_SINKER_DATA:
    case MPC_CAMERA:
    case MPC_SERIAL:
    case MPC_PARALLEL:
        return true;
    default:
        return false;
    }
}

// Steps run in a fixed order: header, user, ticket, referral, then either forwarding to another
// node or serving here. Device channels join a desktop that is already up; the remaining protocols
// may launch one through start_sess before their endpoint is chosen. Most failures leave a
// negative code in the notifier before returning, so a new early exit should decide on its code
// too.
void Broker::run()
{
    pollfd p{fd, POLLIN, 0};
    // Zero means nothing came within one second and a negative value means poll itself failed;
    // both end here. A peer that hangs up also counts as an event, so that case goes on to the
    // header read.
    if (poll(&p, 1, 1000) <= 0) {
        flog.ss << "timed out waiting for connection packet";
        flog.log(PELOR_LOG_INFO);
        return;
    }
    int pid = getpid();
    MAVO::log.set_prefix("[%-8d]", pid);
    MAVO::log.set_prefix_severe("[%-8d from %s]", pid, m_client_ipaddr.c_str());

    // It lives until run returns, so the exits below can still put their result code into it.
    Mavompc_start_notifier notifier(fd);
    std::string username;
    if (receive_mpc_header(username, notifier) < 0)
        return;
    // The prefix is set a second time because user and desktop are known only after the header.
    // Both come from the client, hence printable.
    MAVO::log.set_prefix_severe("[%-8d %s:%s from %s]", pid, MAVO::Log::printable(username).c_str(),
                                MAVO::Log::printable(m_dt.str()).c_str(), m_client_ipaddr.c_str());
    if (m_mpcprot == MPC_GUAC)
        protocol = "RDP";

    // The connection's checks, referral and start look up their settings in one state of the
    // files, each looked at once (on the shared volume a look is a round trip per path
    // component); the relaying afterwards, which may last for hours, looks at them afresh.
    std::optional<MAVO::Env::Lookup_batch> lookups(std::in_place);
    user.reset(MAVO::User::create(username, false));
    if (!user || !user->is_valid()) {
        flog.ss << "Login as " << MAVO::Log::printable(username) << " failed, username not found";
        flog.log(PELOR_LOG_ERR);
        notifier.set_code(-PELOR_ERR_INVALID_USER);
        return;
    }
    int rc = check_config_and_ticket();
    if (rc < 0) {
        notifier.set_code(rc);
        return;
    }
    bool run_locally = false;
    rc = get_referral(run_locally);
    if (rc < 0) {
        notifier.set_code(rc);
        return;
    }
    // With an isolated gateway the ticket has not been compared yet. This must come before
    // anything is launched or connected on this node; a connection referred elsewhere skips it.
    if (m_ticket_deferred && run_locally) {
        rc = compare_ticket();
        if (rc < 0) {
            notifier.set_code(rc);
            return;
        }
    }

    if (notifier.start_only() && MAVO::env->get_yn("MAVO_CLIENT_CONNECTION_SCHEDULING", false)) {
        // A second notifier with its own scope: it ends at the closing brace, before any
        // forwarding or launch, while the outer one stays for the final result. An address of 0
        // stands for a start on this node.
        Mavompc_start_notifier early(fd);
        uint32_t addr = 0;
        if (!run_locally) {
            flog.ss << "run_locally = 0, referral to " << target_host;
            flog.log(PELOR_LOG_INFO);
            addr = inet_addr(target_host.c_str());
        }
        early.enable();
        MAVO::log.printf(PELOR_LOG_INFO, "be4 send referral notifier: host=%s,nIP=%d", target_host.c_str(), int(addr));
        early.set_referral(addr);
    }

    if (!run_locally) {
        // A start tool waits for the other node's record; when that node's broker cannot be
        // reached (a node gone before the master counts it lost) no record comes through, and
        // the notifier's own must say so rather than report a start that never happened.
        lookups.reset();
        if (!forward_to_referred(run_locally, rc)) {
            notifier.set_code(rc);
            return;
        }
        // Forwarding can succeed in two ways. With run_locally still false the connection has been
        // relayed to its end and nothing is left to do; with run_locally now true a repeated
        // referral chose this node, and the code goes on as if it had been local from the start.
        if (!run_locally)
            return;
        // The comparison above was skipped because the first referral pointed elsewhere, so a
        // deferred ticket has to be compared here before this node serves the desktop.
        if (m_ticket_deferred) {
            rc = compare_ticket();
            if (rc < 0) {
                notifier.set_code(rc);
                return;
            }
        }
    }

    flog.ss << "m_mpcprot:" << m_mpcprot;
    flog.log(PELOR_LOG_INFO);
    switch (m_mpcprot) {
    case MPC_USB_CONTROL:
    case MPC_USB_DATA:
        // The order matters: the first call waits for the desktop, checks the channel's right to
        // connect and sets the target, and the second then looks at the USB state without waiting.
        // Either one returning a negative value ends the connection unrelayed.
        if (get_guest_host_and_port() >= 0 && get_guest_usb_state() >= 0) {
            lookups.reset();
            do_proxy(false);
        }
        return;
    case MPC_SINKER_CONTROL:
    case MPC_SINKER_DATA:
    case MPC_CAMERA:
    case MPC_SERIAL:
    case MPC_PARALLEL:
        if (get_protocol_host_and_port(m_mpcprot) >= 0) {
            lookups.reset();
            do_proxy(false);
        }
        return;
    default:
        break;
    }

    // The flag is set only for a connection without a header that named no desktop, so on this
    // path header_size keeps its value just for that case. A forwarded connection was relayed
    // earlier, with header_size untouched.
    if (!default_desktop_chosen)
        header_size = 0;
    MAVO::Session_rt runtime(*user, m_dt.base(), false, m_dt.get_n());
    if (!runtime.exists()) {
        flog.ss << "desktop " << MAVO::Log::printable(m_dt.str()) << " not provisioned";
        flog.log(PELOR_LOG_INFO);
        notifier.set_code(-PELOR_ERR_SESS_NOT_PROVISIONED);
        return;
    }
    if (instance_assigned) {
        // A pool instance handed out by the referral has to be running already. If it has gone,
        // the user gets a capacity error, and no launch is tried under that instance number.
        if (!runtime.is_running()) {
            flog.ss << "instance " << user->name() << ":" << m_dt << " is not/no longer running";
            flog.log(PELOR_LOG_ERR);
            notifier.set_code(-PELOR_ERR_AT_RESOURCE_CAPACITY);
            return;
        }
        // The instance still carries another user name, so it is bound to this user first. The
        // request asks for a reply, and a failure stops the connection before the desktop is used.
        if (runtime.state().username() != user->name()) {
            MAVO::Svc::Request req;
            req << "mavo_route: desktop\n"
                << "mavo_cmd: add_instance_user\n"
                << "rsvp: true\n"
                << "username: " << user->name() << "\n"
                << "desktop: " << m_dt << "\n";
            if (req.send_recv() < 0) {
                flog.ss << "failed to add instance user";
                flog.log(PELOR_LOG_ERR);
                notifier.set_code(-PELOR_ERR_SYSTEM);
                return;
            }
            flog.ss << "added instance user: " << user->name();
            flog.log(PELOR_LOG_INFO);
        } else {
            flog.ss << "desktop is already assigned to " << user->name();
            flog.log(PELOR_LOG_INFO);
        }
    }
    // start_sess returns only -1 on failure; the code worth reporting is in the member error.
    if (start_sess(runtime) < 0) {
        notifier.set_code(error);
        return;
    }
    // The object was built before the launch, so its state has to be read again before the ports,
    // addresses and sid below are used. The reference run is taken after this for the same reason.
    runtime.refresh_runtime();
    flog.ss << "prot:" << m_mpcprot;
    flog.log(PELOR_LOG_INFO);

    const auto& run = runtime.state().run();
    if (m_mpcprot == MPC_SPICE || m_mpcprot == MPC_QLEX_3D) {
        target_host = "127.0.0.1";
        target_port = uint16_t(run.spice_port);
        m_spice_password_file = MAVO::spice_password_file(run.vnc_socket);
    } else if (m_mpcprot == MPC_VNC) {
        target_host = "127.0.0.1";
        target_port = uint16_t(run.vnc_port);
        m_vnc_password_file = MAVO::vnc_password_file(run.vnc_socket);
    } else {
        // Normally the relay dials a port on this host's loopback that the runtime state lists for
        // the protocol. With the debug setting it dials the guest's own address, and then the
        // protocol's fixed port is needed, such as 3389 for RDP.
        bool inner = runtime.get_env().get_yn("MAVO_DBG_RDP_THROUGH_INNER_NIC", false);
        if (!inner) {
            target_host = "127.0.0.1";
            target_port = uint16_t(m_mpcprot == MPC_QZD ? run.alt_qzd_port : run.alt_proto_port);
        } else {
            target_host = run.ipv4addr;
            switch (m_mpcprot) {
            case MPC_RDP: target_port = 3389; break;
            case MPC_NX: target_port = 22; break;
            case MPC_GUAC: target_port = 4822; break;
            case MPC_QZD: target_port = 8399; break;
            default: target_port = 0; break;
            }
        }
        flog.ss << "protocol:" << m_mpcprot << " host:" << target_host << " port:" << target_port
                << " inner nic:" << (inner ? 0 : 1);
        flog.log(PELOR_LOG_INFO);
    }
    if (m_mpcprot == MPC_GUAC) {
        std::string args = "9.guestargs," + std::to_string(target_host.size()) + "." + target_host + ";";
        pelor_tcp_send(fd, args.data(), args.size());
        target_host = "127.0.0.1";
    }
    rc = report_client_info();
    if (rc < 0) {
        notifier.set_code(rc);
        return;
    }
    // A start tool wants the desktop up, not a display. It gets code 0 once start_sess has seen
    // the protocol available, plus the instance number if a pool handed one out, and nothing is
    // relayed.
    if (notifier.start_only()) {
        notifier.set_code(0);
        if (instance_assigned)
            notifier.set_instance(int(m_dt.get_n()));
        flog.ss << "session is ready for connections";
        flog.log(PELOR_LOG_INFO);
        return;
    }
    // set_broker sends this sid, so it must be read first.
    sid = runtime.state().sid();
    set_broker();
    get_rate_limit(runtime);
    lookups.reset();
    do_proxy(false);
}

int Broker::check_config_and_ticket()
{
    if (!has_mpc_header && m_dt.empty()) {
        std::string dt;
        int rc = user->get_default_windows_desktop(dt);
        if (rc < 0)
            return rc;
        m_dt = mavo_dt_t(dt);
        default_desktop_chosen = true;
    }
    // A connection without a header is a direct RDP client: the guest's own login guards it.
    if (!has_mpc_header)
        return 0;
    if (ticket.empty()) {
        // Only a device channel may lack a ticket, and only while the setting does not demand one.
        // For other protocols the setting is not even looked up.
        if (!is_device_channel(m_mpcprot) || MAVO::env->get_yn("MAVO_MPC_DEVICE_TICKET_REQUIRED", false)) {
            flog.ss << "no ticket in mavompc";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_USER_UNAUTHORIZED;
        }
        return 0;  // a ticketless device channel needs a connected display (check_device_channel)
    }
    if (isolated_gateway) {
        m_ticket_deferred = true;  // compared once the referral keeps the connection here
        return 0;
    }
    return compare_ticket();
}

// Compares the ticket with the desktop's settings, found by base name without the instance number.
// The flags are kept on the way, so that a later get_referral need not open the session again.
int Broker::compare_ticket()
{
    MAVO::Session desktop(*user, m_dt.base(), false);
    if (!desktop.exists()) {
        flog.ss << "desktop " << MAVO::Log::printable(m_dt.str()) << " not provisioned";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_NOT_PROVISIONED;
    }
    m_desktop_flags = desktop.flags();
    int rc = desktop.check_ticket(ticket);
    if (rc < 0) {
        flog.ss << "check ticket failed!error code:" << rc;
        flog.log(PELOR_LOG_ERR);
        return rc;
    }
    return 0;
}

int Broker::check_device_channel(MAVO::Session_rt& runtime)
{
    // A ticket that is present has already passed compare_ticket by the time a device channel gets
    // here, deferred or not. Without one, a connected display on the same desktop is what vouches
    // for the channel.
    if (!ticket.empty() || !has_mpc_header)
        return 0;
    if (runtime.state().display_connected())
        return 0;
    flog.ss << "refusing ticketless " << protocol << " connection to " << MAVO::Log::printable(m_dt.str())
            << ": no display connected";
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_USER_UNAUTHORIZED;
}

// Returns true when the relay has run or when a new referral chose this node, which run_locally
// tells apart; false leaves the error in rc. Only pool instances are tried again, with at most
// three connects and two further referrals.
bool Broker::forward_to_referred(bool& run_locally, int& rc)
{
    // A pool's instances are alike: one on a node cut a moment ago (the master has not heard
    // yet) is not worth the library's half minute, nor the user's error while another is free.
    const int handout_timeout_s = MAVO::env->get_int("MAVO_POOL_HANDOUT_CONNECT_TIMEOUT", 5);
    constexpr int handout_tries = 3;
    for (int tries = 1;; ++tries) {
        if (remote_instance > 0)
            target_port = uint16_t(MAVO::Relay::broker_port(remote_instance));
        else
            target_port = has_mpc_header ? MAVO::Mpc::broker_port : 3389;
        // A time-out setting of 0 or less turns off both the short connect limit and the retries.
        // The default of 5 gives a limit of 5000 ms.
        const bool handout = instance_assigned && handout_timeout_s > 0;
        connect_timeout_ms = handout ? handout_timeout_s * 1000 : 0;
        if (do_proxy(true))
            return true;
        rc = -PELOR_ERR_MPC_CONNECT;
        if (!handout)
            return false;
        // The number must be saved before m_dt.set(0) below clears it, since the next referral
        // names it as the instance to avoid.
        const unsigned unreached = m_dt.get_n();
        // The message stays open here; the two outcomes below add their own ending and log it at
        // different levels.
        flog.ss << "could not reach " << target_host << " for " << user->name() << ":" << m_dt;
        if (tries >= handout_tries) {
            flog.ss << ", giving up after " << tries << " pool instances";
            flog.log(PELOR_LOG_ERR);
            return false;
        }
        flog.ss << ", asking for another pool instance";
        flog.log(PELOR_LOG_WARN);
        // Clearing number and flag makes the request ask for the pool desktop again. get_referral
        // sets the flag only when the reply's instance differs from the number held, so any
        // nonzero instance then counts as a fresh assignment.
        m_dt.set(0);
        instance_assigned = false;
        connect_timeout_ms = 0;
        rc = get_referral(run_locally, unreached);
        if (rc < 0)
            return false;
        if (run_locally)
            return true;
    }
}

int Broker::get_referral(bool& run_locally, unsigned unreached)
{
    flog.ss << "Broker::get_referral( " << user->name() << ":" << m_dt << ", " << protocol << " )";
    flog.log(PELOR_LOG_NOTE);
    unsigned sflg = 4096;
    // Flags kept by compare_ticket save a second look at the session. An isolated gateway reads
    // neither and sends the starting value.
    if (!isolated_gateway && m_desktop_flags) {
        sflg = *m_desktop_flags;
    } else if (!isolated_gateway) {
        MAVO::Session desktop(*user, m_dt.base(), false);
        if (!desktop.exists()) {
            flog.ss << "session " << MAVO::Log::printable(m_dt.str()) << " not found";
            flog.log(PELOR_LOG_ERR);
        }
        sflg = desktop.flags();
    }
    flog.ss << "requesting referral for " << user->name() << ":" << m_dt;
    flog.log(PELOR_LOG_INFO);
    flog.ss << "add storage: " << MAVO::Log::printable(storage);
    flog.log(PELOR_LOG_INFO);
    MAVO::Svc::Request req;
    req << "mavo_route: cm\n"
        << "rsvp: true\n"
        << "mavo_cmd: get_referral\n"
        << "username: " << user->name() << "\n"
        << "desktop: " << m_dt << "\n"
        << "protocol: " << protocol << "\n"
        << "sflg: " << sflg << "\n"
        << "client_ip: " << client_ip << "\n";
    if (!storage.empty())
        req << "storage: " << storage << "\n";
    // The master tells a start tool's start (high availability's restart is one) from a viewer's
    // and the console's by these, where the desktop's node is lost.
    if (m_client_ipaddr == "<mavompc-start>")
        req << "start_only: true\n";
    if (!op_id.empty())
        req << "op_id: " << op_id << "\n";
    if (unreached != 0)
        req << "unreachable_instance: " << unreached << "\n";
    int rc = req.send_recv();
    if (rc < 0) {
        flog.ss << "failed to get referral for " << user->name() << ": " << pelor_err_to_str(rc);
        flog.log(PELOR_LOG_ERR);
        return rc;
    }
    unsigned assigned = unsigned(req.as_int("instance"));
    // If the request went out with instance 0 and the reply says 4, the desktop becomes instance 4
    // and counts as assigned. A reply that repeats the number sent leaves both as they were.
    if (assigned != m_dt.get_n()) {
        instance_assigned = true;
        m_dt.set(assigned);
    }
    std::string pubaddr = req["pubaddr"];
    remote_instance = MAVO::get_test_instance_from_pubaddr(pubaddr);
    // An empty address means this node. The test for instance > 0 is needed because 0 on both
    // sides would otherwise match and keep a connection here that belongs elsewhere.
    run_locally = pubaddr.empty() || (instance > 0 && instance == remote_instance);
    target_host = run_locally ? "127.0.0.1" : pubaddr;
    flog.ss << user->name() << ":" << m_dt << " referred to " << target_host;
    if (instance_assigned)
        flog.ss << ", instance assignment";
    if (remote_instance > 0)
        flog.ss << ", stress server " << remote_instance;
    flog.log(PELOR_LOG_INFO);
    flog.ss << "Broker::get_referral() returning 0";
    flog.log(PELOR_LOG_VERBOSE);
    return 0;
}

int Broker::start_sess(MAVO::Session_rt_interface& runtime)
{
    int pid;
    if (runtime.is_running()) {
        flog.ss << "connecting to " << user->name() << ":" << m_dt << " with " << protocol;
        flog.log(PELOR_LOG_INFO);
        pid = runtime.state().run().r_pid;
    } else {
        flog.ss << "will start " << user->name() << ":" << m_dt << " with " << protocol;
        if (instance_assigned)
            flog.ss << " (pool assignment)";
        flog.log(PELOR_LOG_INFO);
        if (wait_for_acceptable_system_load() < 0)
            return -1;
        flog.ss << "---------------op_id: " << MAVO::Log::printable(op_id);
        flog.log(PELOR_LOG_INFO);
        MAVO::Svc::Request req;
        req << "mavo_cmd: launch_desktop\n"
            << "username: " << user->name() << "\n"
            << "home: " << user->home() << "\n"
            << "desktop: " << m_dt.base() << "\n"
            << "server_mode: " << (server_mode ? "true" : "false") << "\n"
            << "rsvp: true\n"
            << "op_id: " << op_id << "\n";
        int rc = req.send_recv();
        if (rc < 0) {
            flog.ss << "failed to launch " << user->name() << ":" << m_dt;
            flog.log(PELOR_LOG_ERR);
            error = rc;
            return -1;
        }
        launched_pid = req.as_int("pid");
        flog.ss << "pelor pid is " << launched_pid;
        flog.log(PELOR_LOG_INFO);
        pid = launched_pid;
    }
    // This is asked for a running desktop as well, since a desktop can be up before the wanted
    // protocol answers. The pid comes from the runtime state or from the launch reply.
    MAVO::Svc::Request wait;
    wait << "mavo_cmd: wait_for_protocol_availability\n"
         << "username: " << user->name() << "\n"
         << "desktop: " << m_dt << "\n"
         << "protocol: " << protocol << "\n"
         << "pid: " << pid << "\n"
         << "rsvp: true\n";
    if (wait.send_recv() < 0) {
        flog.ss << user->name() << ":" << m_dt << " is no longer running";
        flog.log(PELOR_LOG_WARN);
        error = -PELOR_ERR_TERMINATED;
        return -1;
    }
    flog.ss << protocol << " is now available";
    flog.log(PELOR_LOG_INFO);
    return 0;
}

int Broker::wait_for_acceptable_system_load()
{
    const char* max = MAVO::env->get("MAVO_MAX_LAUNCH_LOAD");
    if (!max)
        return 0;
    // The setting is in hundredths: 250 allows a launch while the load is below 2.50.
    double max_load = atoi(max) / 100.0;
    srandom(unsigned(getpid()));
    // This value stands until a first reading succeeds; after a failed read the last load is kept.
    double load = 3;
    bool warned = false;
    do {
        std::ifstream in("/proc/loadavg");
        double v;
        if (in >> v)
            load = v;
        MAVO::log.printf(PELOR_LOG_INFO, "checking load %f vs. max_load %f", load, max_load);
        if (load < max_load)
            break;
        if (!warned) {
            flog.ss << "load average too high, waiting to start";
            flog.log(PELOR_LOG_WARN);
            warned = true;
        }
        // The wait is 3 to 53 whole seconds: a draw of 0 gives 3333 / 1000 = 3, and 15 gives 53328
        // / 1000 = 53. Seeding with the pid spreads waiting brokers out so that they do not all
        // launch at once.
        sleep_and_buffer(int(((random() % 16) * 3333 + 3333) / 1000));
    } while (error == 0);
    return error < 0 ? -1 : 0;
}

namespace {

// Waits up to 10 s for the desktop to run; true when it does.
bool wait_running(MAVO::Session_rt& runtime)
{
    for (int i = 0; i < 10 && !runtime.is_running() && !g_terminating; ++i) {
        sleep(1);
        runtime.refresh_runtime();
    }
    // The state decides, not the way the loop ended, so a desktop that came up during the last
    // second still counts.
    return runtime.is_running();
}

void send_usb_message(int fd, const char* text)
{
    MAVO::Usb_message msg(text);
    pelor_tcp_send(fd, msg.c_str(), msg.size());
}

}  // namespace

int Broker::get_guest_host_and_port()
{
    MAVO::Session_rt runtime(*user, m_dt.base(), false, 0);
    if (!runtime.exists()) {
        flog.ss << "Got USB for a non-existent session " << MAVO::Log::printable(m_dt.str());
        flog.log(PELOR_LOG_ERR);
        // USB clients are told the reason in a message; the other device channels only have it
        // logged.
        send_usb_message(fd, "NO SUCH");
        return -1;
    }
    if (!wait_running(runtime)) {
        flog.ss << "Got USB for a non-existent session " << MAVO::Log::printable(m_dt.str());
        flog.log(PELOR_LOG_ERR);
        send_usb_message(fd, "NOT RUNNING");
        return -1;
    }
    if (check_device_channel(runtime) < 0)
        return -1;
    target_port = uint16_t(runtime.state().run().usb_port);
    target_host = "127.0.0.1";
    get_rate_limit(runtime);
    return 0;
}

int Broker::get_guest_usb_state()
{
    MAVO::Session_rt runtime(*user, m_dt.base(), false, 0);
    if (!runtime.exists()) {
        flog.ss << "Got USB for a non-existent session " << MAVO::Log::printable(m_dt.str());
        flog.log(PELOR_LOG_ERR);
        send_usb_message(fd, "NO SUCH");
        return -1;
    }
    if (!runtime.is_running())
        return -1;
    const std::string& state = runtime.state().run().usb_state;
    flog.ss << "Got USB state from remote guest: " << state;
    flog.log(PELOR_LOG_INFO);
    // Only this exact state lets the caller relay; any other, an empty one included, refuses the
    // channel.
    return state == "USB_STAND_BY" ? 1 : -1;
}

int Broker::get_protocol_host_and_port(int prot)
{
    MAVO::Session_rt runtime(*user, m_dt.base(), false, 0);
    if (!runtime.exists()) {
        flog.ss << "Got AUDIO for a non-existent session " << MAVO::Log::printable(m_dt.str());
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (!wait_running(runtime)) {
        flog.ss << "Got protocol for a non-existent session " << MAVO::Log::printable(m_dt.str());
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (check_device_channel(runtime) < 0)
        return -1;
    const auto& run = runtime.state().run();
    target_host = "127.0.0.1";
    switch (prot) {
    case MPC_PARALLEL:
        if (port_index > 7) {
            flog.ss << "Got Parallel num error :" << port_index;
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        target_port = uint16_t(run.parallel_port[port_index]);
        flog.ss << "Got " << port_index << " Parallel port " << target_port;
        flog.log(PELOR_LOG_INFO);
        break;
    case MPC_SERIAL:
        if (port_index > 15) {
            flog.ss << "Got Serial num error :" << port_index;
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        // Serial channels are reached through a path, so this case sets unix_path and leaves
        // target_port alone.
        unix_path = run.serial_port[port_index];
        flog.ss << "Got " << port_index << " Serial port :" << unix_path;
        flog.log(PELOR_LOG_INFO);
        break;
    case MPC_CAMERA: {
        // The cast keeps a byte such as 0xFF at 255 where plain char may be signed; as -1 it would
        // pass the upper check and index before the array.
        int index = static_cast<unsigned char>(header[575]);
        if (index > 3) {
            flog.ss << "Got Camera num error :" << index;
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        target_port = uint16_t(run.camera_port[index]);
        flog.ss << "Got Camera port " << target_port << "idx:" << index;
        flog.log(PELOR_LOG_INFO);
        break;
    }
    default:
        // Both sinker protocols, control and data, land here and share one port.
        target_port = uint16_t(run.sinker_port);
        flog.ss << "Got Sinker port " << target_port;
        flog.log(PELOR_LOG_INFO);
        break;
    }
    get_rate_limit(runtime);
    return 0;
}

void Broker::set_broker()
{
    std::string addr = client_ipv4.empty() ? m_client_ipaddr : client_ipv4;
    flog.ss << "set broker, client_ip=" << client_ip << ", m_client_ipaddr=" << m_client_ipaddr
            << ", client_ip2=" << addr;
    flog.log(PELOR_LOG_INFO);
    MAVO::Svc::Request req;
    req << "mavo_cmd: set_broker\n"
        << "sid: " << sid << "\n"
        << "username: " << user->name() << "\n"
        << "client_ipv4: " << addr << "\n"
        << "client_mac: " << client_mac << "\n";
    // Sent without asking for a reply, so relaying does not wait for it and a failure does not
    // stop the connection.
    req.send();
    flog.ss << "set broker, sid=" << sid << ", client ipaddr=" << addr;
    flog.log(PELOR_LOG_INFO);
}
