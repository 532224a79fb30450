// Stand-in node service for tests: listens on the node-service socket with the library's frame
// codec (the same framing, scrambling and checks as the real service) and answers what the
// library relies on: registration and orderly disconnect, the cluster-master queries, session
// queries, event queueing, and requests routed to the cluster master, either over a real
// cluster-master link or answered in-process from fixture files. A client device's
// "set_tevo_info" and "set_tevo_debugging" get no answer, as from the real service;
// "check_tevo_connection_state" answers from the last "set_tevo_info".
//
//   fake-pelorprod [-test N | -socket PATH] [options]
//     -log FILE          log file (default: standard error)
//     -level NAME        log level (default INFO)
//     -record DIR        every message received is written to DIR/NNNNNN-<mavo_cmd>.txt, exactly
//                        as it arrived (unscrambled); "-<from>" is "cm" for the cluster master
//     -sessions DIR      registered desktop sessions: one state text per file, in name order
//     -events FILE       queue_event appends each event text as one line
//                        (either way each event is queued with an id: "get_events" hands out
//                        the queue as "highest: <newest id>" and one text per data line, then
//                        nothing until "ack_events" with "uid" drops the events up to it or a
//                        "resend: true" asks again)
//     -fixture DIR       a local request X not handled here is answered with its own lines
//                        followed by DIR/X.reply (and "mavo_error" from DIR/X.error)
//     -cm HOST:PORT      keep a cluster-master link (new_server first, as a "cm_vdi" node of the
//                        management address; tried again every second while down); routed
//                        requests go there
//     -cm-report MS      on that link, a "server_update" every MS milliseconds (as the node
//                        service reports while idle), so that the master's health check finds
//                        the local node reporting
//     -cm-fixture DIR    no link: requests routed to "cm" are answered in-process (layout: cm_fixture.h);
//                        "can_merge" without DIR/can_merge.reply is answered from -sessions;
//                        "should_checkin" without DIR/should_checkin.reply is false while the
//                        client-device image operations file DIR/rud_ops lists the desktop
//                        (one name a line), true otherwise; revert_desktop as with -cm-mc;
//                        "pool_instance_lookup" without DIR/pool_instance_lookup.reply gives
//                        "instance: N" when DIR/pool_instances has the line "<user> <pool> N"
//                        requests routed to "branch" (run_on_branch) are answered from DIR too:
//                        their lines, DIR/X.reply and "mavo_error" from DIR/X.error, unless
//                        the request's "cluster" holds a control channel ("branch_register",
//                        answered only by the next request routed to that cluster, which is
//                        written to it; a second registration of the cluster sends the first
//                        "terminate_connection: true" and the newcomer's "server")
//     -branch-ping SECONDS  every SECONDS, "ping" with "dbg.log_level: dbg" answers each held
//                        branch control channel (as the node service pings its branches)
//     -cm-addr ADDR      the cluster master's address for get_cm_addr and the -cm-fixture mode
//     -cm-mc             no link: the in-process cluster master makes mc_request calls to the
//                        console on 127.0.0.1 (PELOR_TOMCAT_PORT over TLS, or 8080 in plain HTTP
//                        when MAVO_DBG_NO_SSL_TO_MC is set) with MAVO_CLUSTER_UUID as
//                        "Authorization", and handles revert_desktop against -sessions
//     -cm-enabled        cluster-master mode is on from the start
//     -role ROLE         the node's role for enable_cm (default: PELOR_SERVER_ROLE; unset counts
//                        as able to hold the cluster-master role)
//     -pidfile FILE      written once the socket is bound
//     -messages DIR      "get_message" answers with the first file of DIR in name order (and
//                        removes it), or -7 when DIR holds none; "update_session" is recorded
//                        and, as at the real service, not answered
//     -launcher PATH     launch_desktop runs PATH -record <-sessions file> -user U -desktop D -sid N
//                        (the QEMU stand-in fake-qemu-desktop); its run record is the desktop's
//                        state until the launched process ends
//
// The broker's desktop road: launch_desktop, wait_for_protocol_availability (held until the run
// record shows the protocol's port, -7 when the process ends), set_broker (the run record shows a
// connected display while that connection lives), set_disp_kbps (logged), and requests routed to
// "desktop" (answered with "mavo_response: true", "mavo_error" from -fixture DIR/X.error; with
// -messages and a runtime registered for the desktop, queued for that runtime instead, which is
// signalled, and its answer goes back to the asker).
//
// "set_up_bridge" answers with its own lines (plus DIR/set_up_bridge.reply and the error of
// DIR/set_up_bridge.error of -fixture) and, unless it failed or the tap is persistent, passes
// an open descriptor of DIR/<tap>.tap, or of /dev/null without one, as the tap.
//
// Test hooks (local requests): "fake_pass_fd" (key "path": answers, then passes an open
// descriptor of that file), "fake_bad_reply" (key "mode": version59, magic, markers, biglen,
// shortbody, close), "fake_exit" (key "status"), "fake_drop_monitor" (closes the cluster-master
// monitor's connection as a withdrawing service would; answers 0, or -7 without a monitor),
// "fake_refuse_cm" (every parked blocking "is_cm_enabled" is answered -97 now, the role stays
// as it is).
//
// New requests are small member functions added to g_cmds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/events.h"
#include "mavo/http_client.h"
#include "mavo/map.h"
#include "mavo/mc_notify.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"
#include "mavo/tcp.h"
#include "mavo/unix.h"

#include "cm_fixture.h"

static MAVO::Log_func flog("", "");

namespace {

using pelor_fake::read_text;

constexpr int io_timeout_ms = 250;

bool starts_with(const std::string& text, const char* prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

struct Peer {
    std::string name;
    bool disconnecting = false;
};

struct Pending {
    int sfd;
    std::string text;  // the forwarded text, svc_id and svc_ipaddr first
    std::string description;
};

struct Queued {
    int sfd;
    std::string text;
};

class Fake_svc {
public:
    typedef int (Fake_svc::*handler_t)(int sfd, const MAVO::Util::Map& req, const std::string& text);

    int run(int argc, char** argv);

private:
    int parse_args(int argc, char** argv);
    void accept_client();
    void release(int sfd);
    void proc_sfd(int sfd);
    void handle_text(int sfd, const std::string& text);
    int reply(int sfd, const std::string& text, int error);
    std::string peer(int sfd);
    void record(const std::string& from, const std::string& text, const MAVO::Util::Map& map);

    // Cluster master.
    int connect_cm();
    void drop_cm(const char* why);
    void proc_cm();
    int post_to_cm(const std::string& text);
    void handle_from_cm(const std::string& text);
    int route_cm(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int route_branch(int sfd, const MAVO::Util::Map& req, const std::string& text);
    // A branch's control channel: held without an answer until a request is routed to it.
    int branch_register(int sfd, const MAVO::Util::Map& req, const std::string& text);
    std::string fake_cm_answer(const std::string& forwarded);
    std::string fake_cm_should_checkin(const MAVO::Util::Map& req);
    std::string fake_cm_pool_instance_lookup(const MAVO::Util::Map& req);
    std::string cm_mc_request(const MAVO::Util::Map& req);
    void cm_revert_desktop(const MAVO::Util::Map& req);

    // Requests.
    int set_peer_status(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int is_cm_enabled(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int enable_cm(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int get_cm_addr(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int query_sessions(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int queue_event(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int get_events(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int ack_events(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int report_gold_images(int sfd, const MAVO::Util::Map& req, const std::string& text);
    // The state texts of -sessions DIR, in name order.
    std::vector<std::string> session_states();
    int ping(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int set_tevo_info(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int set_tevo_debugging(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int check_tevo_connection_state(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int fake_pass_fd(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int set_up_bridge(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int fake_bad_reply(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int fake_exit(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int fake_refuse_cm(int sfd, const MAVO::Util::Map& req, const std::string& text);

    // The cluster-master monitor's registration and withdrawal.
    bool refuse_enable_cm(int sfd, const MAVO::Util::Map& req);
    void file_cm_event(const char* kind, const char* message);
    void withdraw_cm_role();
    int fake_drop_monitor(int sfd, const MAVO::Util::Map& req, const std::string& text);

    // The desktop runtime's message queue and reports.
    int get_message(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int update_session(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int renice(int sfd, const MAVO::Util::Map& req, const std::string& text);
    // The broker's desktop road.
    int launch_desktop(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int wait_for_protocol_availability(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int set_broker(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int set_disp_kbps(int sfd, const MAVO::Util::Map& req, const std::string& text);
    int route_desktop(int sfd, const MAVO::Util::Map& req, const std::string& text);
    void desktop_road_tick();
    void desktop_road_release(int sfd);
    // The -sessions file holding the run record of user's desktop, empty when none does.
    std::string run_record_file(const std::string& user, const std::string& desktop, MAVO::Util::Map* out);
    void set_display_flag(const std::string& file, bool on);

    static const std::map<std::string, handler_t> g_cmds;

    // Settings.
    std::string m_sockfile;
    int m_instance = 0;
    std::string m_record_dir, m_sessions_dir, m_events_file, m_fixture_dir, m_cm_fixture_dir;
    std::string m_cm_host, m_cm_addr, m_pidfile;
    std::string m_role;
    std::string m_messages_dir;
    int m_cm_port = 0;
    bool m_cm_mc = false;

    // State.
    int m_mfd = -1;
    pelorprod_key_t m_key = 0;
    std::set<int> m_connections;
    std::map<int, Peer> m_peers;
    int m_record_seq = 0;

    int m_cm_fd = -1;
    int m_cm_report_ms = 0;
    unsigned m_next_svc_id = 50;
    std::map<unsigned, Pending> m_pending;
    std::deque<Queued> m_queued;
    unsigned m_awaiting_svc_id = 0;
    std::deque<std::string> m_fake_cm_answers;
    std::string m_ipaddr;
    // The event queue: id and text, oldest first; the newest id handed out and not acknowledged.
    std::deque<std::pair<long long, std::string>> m_event_queue;
    long long m_next_event_id = 0;
    long long m_events_out = 0;

    bool m_cm_enabled = false;
    int m_monitor_fd = -1;
    std::vector<std::pair<int, bool>> m_held_cm_queries;  // socket, candidate

    // The broker's desktop road.
    struct Launched {
        std::string record;
    };
    struct Held_wait {
        int sfd;
        std::string text, user, desktop, protocol;
        int pid;
    };
    std::string m_launcher;
    int m_next_sid = 1;
    std::map<int, Launched> m_launched;            // launcher pid
    std::vector<Held_wait> m_held_waits;
    std::map<int, std::string> m_display_brokers;  // connection -> run record file
    // Requests routed to a registered runtime's queue.
    std::map<std::string, pid_t> m_runtimes;  // user:desktop -> the runtime that registered first
    std::map<unsigned, int> m_routed;         // svc_id -> the connection waiting for the answer
    std::map<std::string, int> m_branch_channels;  // branch cluster -> its registered connection
    // What a client device's daemon last said of its user and connection.
    bool m_tevo_connected = false;
    std::string m_tevo_user;
    // Branch control channels: the periodic ping.
    int m_branch_ping_seconds = 0;
    std::chrono::steady_clock::time_point m_next_branch_ping;
    void ping_branches();
};

const std::map<std::string, Fake_svc::handler_t> Fake_svc::g_cmds = {
    {"set_peer_status", &Fake_svc::set_peer_status},
    {"is_cm_enabled", &Fake_svc::is_cm_enabled},
    {"enable_cm", &Fake_svc::enable_cm},
    {"get_cm_addr", &Fake_svc::get_cm_addr},
    {"query_sessions", &Fake_svc::query_sessions},
    {"queue_event", &Fake_svc::queue_event},
    {"get_events", &Fake_svc::get_events},
    {"ack_events", &Fake_svc::ack_events},
    {"report_gold_images", &Fake_svc::report_gold_images},
    {"ping", &Fake_svc::ping},
    {"set_tevo_info", &Fake_svc::set_tevo_info},
    {"set_tevo_debugging", &Fake_svc::set_tevo_debugging},
    {"check_tevo_connection_state", &Fake_svc::check_tevo_connection_state},
    {"fake_pass_fd", &Fake_svc::fake_pass_fd},
    {"set_up_bridge", &Fake_svc::set_up_bridge},
    {"fake_bad_reply", &Fake_svc::fake_bad_reply},
    {"fake_exit", &Fake_svc::fake_exit},
    {"fake_drop_monitor", &Fake_svc::fake_drop_monitor},
    {"fake_refuse_cm", &Fake_svc::fake_refuse_cm},
    {"get_message", &Fake_svc::get_message},
    {"update_session", &Fake_svc::update_session},
    {"renice_pid", &Fake_svc::renice},
    {"renice_process_group", &Fake_svc::renice},
    {"launch_desktop", &Fake_svc::launch_desktop},
    {"wait_for_protocol_availability", &Fake_svc::wait_for_protocol_availability},
    {"set_broker", &Fake_svc::set_broker},
    {"set_disp_kbps", &Fake_svc::set_disp_kbps},
    {"branch_register", &Fake_svc::branch_register},
};

int Fake_svc::parse_args(int argc, char** argv)
{
    std::string log_file, level = "INFO";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "fake-pelorprod: %s needs a value\n", a.c_str());
                exit(PELOR_ERR_USAGE);
            }
            return argv[++i];
        };
        if (a == "-test")
            m_instance = atoi(next().c_str());
        else if (a == "-socket")
            m_sockfile = next();
        else if (a == "-log")
            log_file = next();
        else if (a == "-level")
            level = next();
        else if (a == "-record")
            m_record_dir = next();
        else if (a == "-sessions")
            m_sessions_dir = next();
        else if (a == "-events")
            m_events_file = next();
        else if (a == "-fixture")
            m_fixture_dir = next();
        else if (a == "-cm-fixture")
            m_cm_fixture_dir = next();
        else if (a == "-branch-ping")
            m_branch_ping_seconds = atoi(next().c_str());
        else if (a == "-cm-addr")
            m_cm_addr = next();
        else if (a == "-cm-mc")
            m_cm_mc = true;
        else if (a == "-cm-enabled")
            m_cm_enabled = true;
        else if (a == "-pidfile")
            m_pidfile = next();
        else if (a == "-role")
            m_role = next();
        else if (a == "-messages")
            m_messages_dir = next();
        else if (a == "-launcher")
            m_launcher = next();
        else if (a == "-cm") {
            std::string hp = next();
            size_t colon = hp.rfind(':');
            if (colon == std::string::npos) {
                fprintf(stderr, "fake-pelorprod: -cm wants HOST:PORT\n");
                return PELOR_ERR_USAGE;
            }
            m_cm_host = hp.substr(0, colon);
            m_cm_port = atoi(hp.c_str() + colon + 1);
        } else if (a == "-cm-report") {
            m_cm_report_ms = atoi(next().c_str());
        } else {
            fprintf(stderr, "fake-pelorprod: unknown option %s\n", a.c_str());
            return PELOR_ERR_USAGE;
        }
    }
    if (m_sockfile.empty())
        m_sockfile = MAVO::Svc::get_socket(m_instance);
    if (!log_file.empty())
        MAVO::log.to_file(log_file.c_str(), true);
    MAVO::log.set_level(level.c_str());
    MAVO::log.set_prefix("fake-pelorprod: ");
    if (MAVO::Config::management_ipaddr(m_instance, m_ipaddr) < 0)
        m_ipaddr = "127.0.0.1";
    return 0;
}

std::string Fake_svc::peer(int sfd)
{
    std::string out = "sfd=" + std::to_string(sfd);
    auto it = m_peers.find(sfd);
    if (it != m_peers.end() && !it->second.name.empty())
        out += " " + it->second.name;
    return out;
}

void Fake_svc::record(const std::string& from, const std::string& text, const MAVO::Util::Map& map)
{
    pelor_fake::record_message(m_record_dir, m_record_seq, from, text, map);
}

int Fake_svc::reply(int sfd, const std::string& text, int error)
{
    std::string out = text;
    if (error < 0)
        out += "mavo_error: " + std::to_string(error) + "\n";
    std::string title = "Sending to " + peer(sfd);
    MAVO::log.dump_multi_line(title.c_str(), out, 0, PELOR_LOG_IO);
    if (MAVO::Svc::send_msg(sfd, m_key, out, io_timeout_ms) < 0) {
        flog.ss << "sfd=" << sfd << " failed to send response";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return error;
}

void Fake_svc::accept_client()
{
    int sfd = pelor_unix_accept(m_mfd);
    if (sfd < 0)
        return;
    pelor_unix_setnb(sfd, 1);
    m_connections.insert(sfd);
    if (MAVO::log.level_verbose()) {
        flog.ss << peer(sfd) << " client connected";
        flog.log(PELOR_LOG_VERBOSE);
    }
}

void Fake_svc::release(int sfd)
{
    // A later connection may get the same number: it waits for nothing.
    for (auto r = m_routed.begin(); r != m_routed.end();)
        r = r->second == sfd ? m_routed.erase(r) : std::next(r);
    auto it = m_peers.find(sfd);
    std::string name = peer(sfd);
    bool orderly = it != m_peers.end() && it->second.disconnecting;
    if (!orderly) {
        flog.ss << name << " disconnected abruptly";
        flog.log(PELOR_LOG_ERR);
    } else {
        bool quiet = it != m_peers.end() &&
                     (starts_with(it->second.name, "mavo-util") || starts_with(it->second.name, "mavo-print-get"));
        if (MAVO::log.level() >= (quiet ? PELOR_LOG_VERBOSE : PELOR_LOG_INFO)) {
            flog.ss << name << " disconnected";
            flog.log(quiet ? PELOR_LOG_VERBOSE : PELOR_LOG_INFO);
        }
    }
    m_peers.erase(sfd);
    for (auto p = m_pending.begin(); p != m_pending.end();) {
        if (p->second.sfd == sfd) {
            flog.ss << "erasing pending operation for released sfd: " << p->second.description;
            flog.log(PELOR_LOG_NOTE);
            p = m_pending.erase(p);
        } else {
            ++p;
        }
    }
    for (auto q = m_queued.begin(); q != m_queued.end();) {
        if (q->sfd == sfd) {
            flog.ss << "sequential mc request for " << name << " - erased";
            flog.log(PELOR_LOG_NOTE);
            q = m_queued.erase(q);
        } else {
            ++q;
        }
    }
    m_held_cm_queries.erase(std::remove_if(m_held_cm_queries.begin(), m_held_cm_queries.end(),
                                           [sfd](const std::pair<int, bool>& h) { return h.first == sfd; }),
                            m_held_cm_queries.end());
    desktop_road_release(sfd);
    for (auto b = m_branch_channels.begin(); b != m_branch_channels.end();)
        b = b->second == sfd ? m_branch_channels.erase(b) : std::next(b);
    close(sfd);
    m_connections.erase(sfd);
    if (sfd == m_monitor_fd)
        withdraw_cm_role();
}

void Fake_svc::proc_sfd(int sfd)
{
    std::string body;
    MAVO::Svc::Recv_result r;
    if (MAVO::Svc::recv_msg(sfd, m_key, body, io_timeout_ms, &r) < 0) {
        if (r.stage == MAVO::Svc::Recv_result::SHORT_HEADER && r.got > 0) {
            flog.ss << peer(sfd) << " read " << r.got << " header bytes, expecting " << r.expected;
            flog.log(PELOR_LOG_WARN);
        } else if (r.stage == MAVO::Svc::Recv_result::SHORT_BODY && r.got > 0) {
            flog.ss << peer(sfd) << " read " << r.got << " body byte/s, expecting " << r.expected;
            flog.log(PELOR_LOG_WARN);
        }
        release(sfd);
        return;
    }
    handle_text(sfd, body);
}

void Fake_svc::handle_text(int sfd, const std::string& text)
{
    m_peers[sfd];  // a client that has not announced itself gets an unnamed entry
    std::string title = "From " + peer(sfd);
    MAVO::log.dump_multi_line(title.c_str(), text, 0, PELOR_LOG_IO);
    MAVO::Util::Map req;
    req.parse(text, '0');
    record("local", text, req);
    // A runtime's answer to a request routed to it goes back to the asker (the answer repeats
    // the request, its route included).
    if (req.as_bool("mavo_response")) {
        auto asker = m_routed.find(static_cast<unsigned>(req.as_int("svc_id")));
        if (asker != m_routed.end()) {
            reply(asker->second, text, 0);
            m_routed.erase(asker);
            return;
        }
    }
    // A runtime's answer to a request that was queued for it: recorded, never answered.
    if (req.as_bool("mavo_response") && req["mavo_route"].empty())
        return;
    // The runtime registered for a desktop owns it until it ends; one answered "resuming"
    // (a second runtime on a client device) gets no entry, as at the real service.
    std::string registration;
    if (req["mavo_cmd"] == "register_new_session" && req.as_int("r_pid") > 0 &&
        !(read_text(m_fixture_dir + "/register_new_session.reply", registration) &&
          registration.find("resuming: true") != std::string::npos)) {
        auto known = m_runtimes.find(req["username"] + ":" + req["desktop"]);
        if (known == m_runtimes.end() || kill(known->second, 0) != 0)
            m_runtimes[req["username"] + ":" + req["desktop"]] = req.as_int("r_pid");
    }

    const std::string& route = req["mavo_route"];
    if (!route.empty() && route != "service") {
        if (route == "cm") {
            route_cm(sfd, req, text);
        } else if (route == "desktop") {
            route_desktop(sfd, req, text);
        } else if (route == "branch") {
            route_branch(sfd, req, text);
        } else {
            flog.ss << "uknown destination: " << route;
            flog.log(PELOR_LOG_ERR);
            if (req.as_bool("rsvp"))
                reply(sfd, "", -PELOR_ERR_NOT_CONNECTED);
        }
        return;
    }
    const std::string& cmd = req["mavo_cmd"];
    if (cmd.empty()) {
        flog.ss << "missing mavo_cmd in cmd";
        flog.log(PELOR_LOG_ERR);
        reply(sfd, "", -PELOR_ERR_SYSTEM);
        return;
    }
    auto it = g_cmds.find(cmd);
    if (it != g_cmds.end()) {
        (this->*(it->second))(sfd, req, text);
        return;
    }
    std::string extra;
    if (!m_fixture_dir.empty() && read_text(m_fixture_dir + "/" + cmd + ".reply", extra)) {
        std::string err;
        read_text(m_fixture_dir + "/" + cmd + ".error", err);
        reply(sfd, text + extra, atoi(err.c_str()));
        return;
    }
    flog.ss << "unknown mavo_cmd request: " << cmd;
    flog.log(PELOR_LOG_ERR);
    reply(sfd, "", -PELOR_ERR_SYSTEM);
}

// --- Cluster master ------------------------------------------------------------------------

int Fake_svc::connect_cm()
{
    if (m_cm_host.empty() || m_cm_fd >= 0)
        return m_cm_fd;
    int fd = pelor_tcp_connect(m_cm_host, static_cast<unsigned short>(m_cm_port));
    if (fd < 0)
        return -1;
    m_cm_fd = fd;
    m_awaiting_svc_id = 0;
    MAVO::Cm::Msg hello;
    // The registration of a node on the cluster master's host.
    hello << "mavo_cmd: new_server\n"
          << "ipaddr: " << m_ipaddr << "\n"
          << "server_uuid: " << MAVO::host_uuid(m_instance) << "\n"
          << "pubaddr: " << m_ipaddr << "\n"
          << "uuid: " << MAVO::host_uuid(m_instance) << "\n"
          << "role: cm_vdi\nversion: 6\nis_online: true\nmax_sessions: 10\n";
    if (hello.send(m_cm_fd) < 0) {
        drop_cm("failed to send new_server");
        return -1;
    }
    flog.ss << "connected to CM " << m_cm_host << ":" << m_cm_port;
    flog.log(PELOR_LOG_NOTE);
    return m_cm_fd;
}

void Fake_svc::drop_cm(const char* why)
{
    flog.ss << "disconnected from CM (" << why << ")";
    flog.log(PELOR_LOG_NOTE);
    if (m_cm_fd >= 0)
        close(m_cm_fd);
    m_cm_fd = -1;
    std::map<unsigned, Pending> pending;
    pending.swap(m_pending);
    for (auto& p : pending)
        reply(p.second.sfd, p.second.text, -PELOR_ERR_NOT_CONNECTED);
    std::deque<Queued> queued;
    queued.swap(m_queued);
    for (auto& q : queued)
        reply(q.sfd, q.text, -PELOR_ERR_NOT_CONNECTED);
    m_awaiting_svc_id = 0;
}

bool cm_linked_or_fake(int cm_fd, const std::string& fixture) { return cm_fd >= 0 || !fixture.empty(); }

int Fake_svc::post_to_cm(const std::string& text)
{
    if (m_cm_fd >= 0) {
        MAVO::Cm::Msg msg;
        msg << text;
        return msg.send(m_cm_fd);
    }
    MAVO::Util::Map map;
    map.parse(text, '0');
    if (m_cm_mc && map["mavo_cmd"] == "mc_request") {
        std::string answer = cm_mc_request(map);
        if (map.as_bool("rsvp"))
            m_fake_cm_answers.push_back(answer);
        return 0;
    }
    if (map["mavo_cmd"] == "revert_desktop") {
        cm_revert_desktop(map);
        return 0;
    }
    if (map.as_bool("rsvp"))
        m_fake_cm_answers.push_back(fake_cm_answer(text));
    return 0;
}

// The in-process cluster master of the -cm-fixture mode (the layout is cm_fixture.h's).
std::string Fake_svc::fake_cm_answer(const std::string& forwarded)
{
    MAVO::Util::Map req;
    req.parse(forwarded, '0');
    std::string reply;
    if (req["mavo_cmd"] == "should_checkin" && !read_text(m_cm_fixture_dir + "/should_checkin.reply", reply))
        return fake_cm_should_checkin(req);
    if (req["mavo_cmd"] == "pool_instance_lookup" && !read_text(m_cm_fixture_dir + "/pool_instance_lookup.reply", reply))
        return fake_cm_pool_instance_lookup(req);
    std::string answer = pelor_fake::fixture_answer(m_cm_fixture_dir, req);
    if (!answer.empty() || req["mavo_cmd"] != "can_merge")
        return answer;
    // The cluster's answer: false while any registered session runs exactly that desktop.
    bool in_use = false;
    for (auto& s : session_states()) {
        MAVO::Util::Map st;
        st.parse(s, '1');
        in_use = in_use || st["desktop"] == req["desktop"];
    }
    return req.properties() + "mavo_response: true\ncan_merge:" + (in_use ? "false" : "true") + "\n";
}

std::string Fake_svc::cm_mc_request(const MAVO::Util::Map& req) { return pelor_fake::mc_answer(req, flog); }

// The cluster's checkin question: no checkin while a client device works on that image.
std::string Fake_svc::fake_cm_should_checkin(const MAVO::Util::Map& req)
{
    const std::string& desktop = req["desktop"];
    std::string table;
    bool busy = false;
    if (read_text(m_cm_fixture_dir + "/rud_ops", table)) {
        std::istringstream lines(table);
        for (std::string line; std::getline(lines, line);)
            busy = busy || line == desktop;
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "check vdi " << desktop << " should checkin:" << (busy ? "false" : "true");
        flog.log(PELOR_LOG_DBG);
    }
    std::ostringstream out;
    out << req.properties() << "mavo_response: true\nshould_checkin:" << (busy ? "false" : "true") << "\n";
    return out.str();
}

// Aborts the user's running session of the desktop: the operation goes to the node that runs
// it, here the stand-in itself, which records it as a message from the cluster master.
void Fake_svc::cm_revert_desktop(const MAVO::Util::Map& req)
{
    const std::string& user = req["username"];
    const std::string& desktop = req["desktop"];
    if (!m_sessions_dir.empty()) {
        std::vector<std::string> names;
        if (DIR* d = opendir(m_sessions_dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (auto& n : names) {
            std::string s;
            if (!read_text(m_sessions_dir + "/" + n, s))
                continue;
            if (starts_with(s, "__SPLIT__0\n"))
                s.erase(0, 11);
            MAVO::Util::Map st;
            st.parse(s, '1');
            if (st["username"] == user && st["desktop"] == desktop) {
                m_fake_cm_answers.push_back("mavo_cmd: session_terminate\nusername: " + user + "\ndesktop: " + desktop +
                                            "\noperation: abort\ntimeout: 0\n");
                return;
            }
        }
    }
    flog.ss << "can not revert  " << user << ":" << desktop << ": session is not running";
    flog.log(PELOR_LOG_WARN);
}

// The user's instance of the pool, as the cluster's pool model holds it: no "instance" key when
// the user holds none (the desktop is then no pool).
std::string Fake_svc::fake_cm_pool_instance_lookup(const MAVO::Util::Map& req)
{
    std::string out = req.properties() + "mavo_response: true\n", table;
    if (read_text(m_cm_fixture_dir + "/pool_instances", table)) {
        std::istringstream lines(table);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string user, pool;
            unsigned n = 0;
            if (words >> user >> pool >> n && user == req["username"] && pool == req["desktop"])
                return out + "instance: " + std::to_string(n) + "\n";
        }
    }
    return out;
}

int Fake_svc::route_cm(int sfd, const MAVO::Util::Map& req, const std::string& text)
{
    bool rsvp = req.as_bool("rsvp");
    bool sequential = req.as_bool("sequential");
    const std::string& cmd = req["mavo_cmd"];
    if (rsvp && sequential && m_awaiting_svc_id > 0) {
        m_queued.push_back({sfd, text});
        flog.ss << "sequential mc request for " << peer(sfd) << " - pushed";
        flog.log(PELOR_LOG_INFO);
        return 0;
    }
    if (!cm_linked_or_fake(m_cm_fd, m_cm_fixture_dir) && !m_cm_mc) {
        flog.ss << "Cannot forward " << cmd << " to CM, not connected";
        flog.log(PELOR_LOG_NOTE);
        return rsvp ? reply(sfd, "", -PELOR_ERR_NOT_CONNECTED) : 0;
    }
    std::string forwarded = text;
    unsigned id = 0;
    if (rsvp) {
        id = m_next_svc_id++;
        forwarded = "svc_id: " + std::to_string(id) + "\nsvc_ipaddr: " + m_ipaddr + "\n" + text;
    }
    if (post_to_cm(forwarded) < 0) {
        flog.ss << "Failed to forward " << cmd << " to CM";
        flog.log(PELOR_LOG_ERR);
        return rsvp ? reply(sfd, "", -1) : -1;
    }
    if (rsvp) {
        m_pending[id] = Pending{sfd, forwarded, peer(sfd) + " " + cmd};
        if (sequential) {
            m_awaiting_svc_id = id;
            flog.ss << "sequential mc request for " << peer(sfd) << " - posted";
            flog.log(PELOR_LOG_INFO);
        }
    }
    return 0;
}

// Another cluster's branch synchroniser (run_on_branch, say), answered in-process from the
// -cm-fixture directory: the request's lines, "mavo_response: true", DIR/X.reply, and "mavo_error" from DIR/X.error.
int Fake_svc::route_branch(int sfd, const MAVO::Util::Map& req, const std::string& text)
{
    // A registered channel of the cluster takes the request as the answer it waits for.
    auto channel = m_branch_channels.find(req["cluster"]);
    if (channel != m_branch_channels.end()) {
        int branch = channel->second;
        m_branch_channels.erase(channel);
        reply(branch, text, 0);
        // Passed on: the sender is answered at once, whether it asked or not.
        return reply(sfd, "mavo_response: true\n", 0);
    }
    if (m_cm_fixture_dir.empty())
        return reply(sfd, "", -PELOR_ERR_NOT_CONNECTED);
    std::string extra, err;
    const std::string& cmd = req["mavo_cmd"];
    read_text(m_cm_fixture_dir + "/" + cmd + ".reply", extra);
    read_text(m_cm_fixture_dir + "/" + cmd + ".error", err);
    return reply(sfd, req.properties() + "mavo_response: true\n" + extra, atoi(err.c_str()));
}

int Fake_svc::branch_register(int sfd, const MAVO::Util::Map& req, const std::string&)
{
    const std::string& cluster = req["cluster"];
    if (cluster.empty()) {
        flog.ss << "can't register a branch without cluster uuid";
        flog.log(PELOR_LOG_ERR);
        return reply(sfd, "", -PELOR_ERR_SYSTEM);
    }
    auto held = m_branch_channels.find(cluster);
    if (held != m_branch_channels.end() && held->second != sfd)
        reply(held->second, "terminate_connection: true\nserver: " + req["server"] + "\n", 0);
    m_branch_channels[cluster] = sfd;
    flog.ss << peer(sfd) << " holds the control channel of branch cluster " << cluster;
    flog.log(PELOR_LOG_INFO);
    return 0;
}

void Fake_svc::ping_branches()
{
    if (m_branch_ping_seconds <= 0 || std::chrono::steady_clock::now() < m_next_branch_ping)
        return;
    m_next_branch_ping = std::chrono::steady_clock::now() + std::chrono::seconds(m_branch_ping_seconds);
    // Each channel is answered once; the branch registers again.
    std::map<std::string, int> channels;
    channels.swap(m_branch_channels);
    for (const auto& [cluster, sfd] : channels)
        reply(sfd, "mavo_cmd: ping\ndbg.log_level: dbg\n", 0);
}

void Fake_svc::handle_from_cm(const std::string& text)
{
    MAVO::log.dump_multi_line("From CM", text, 0, PELOR_LOG_IO);
    MAVO::Util::Map map;
    map.parse(text, '0');
    record("cm", text, map);
    if (!map.as_bool("mavo_response"))
        return;  // an operation of the cluster master: the stand-in only records it
    unsigned id = map.as_uint("svc_id");
    auto it = m_pending.find(id);
    if (it != m_pending.end()) {
        reply(it->second.sfd, text, map.as_int("mavo_error"));
        m_pending.erase(it);
    } else if (id != 0) {
        flog.ss << "discarding response svc_id " << id << ", peer is no longer waiting for it";
        flog.log(PELOR_LOG_NOTE);
    } else {
        MAVO::log.multi_line_error("svc_id is missing", text);
    }
    if (id != 0 && id == m_awaiting_svc_id) {
        flog.ss << "sequential mc request for svc_id " << id << " - response received";
        flog.log(PELOR_LOG_INFO);
        m_awaiting_svc_id = 0;
        if (!m_queued.empty()) {
            Queued next = m_queued.front();
            m_queued.pop_front();
            MAVO::Util::Map req;
            req.parse(next.text, '0');
            route_cm(next.sfd, req, next.text);
        }
    }
}

void Fake_svc::proc_cm()
{
    MAVO::Cm::Msg msg;
    std::vector<char> buf;
    if (msg.recv(m_cm_fd, buf) < 0) {
        drop_cm("read failed");
        return;
    }
    handle_from_cm(std::string(buf.begin(), buf.end()));
}

// --- Requests ------------------------------------------------------------------------------

int Fake_svc::set_peer_status(int sfd, const MAVO::Util::Map& req, const std::string& text)
{
    Peer& p = m_peers[sfd];
    if (req.as_bool("disconnecting")) {
        p.disconnecting = true;
        return 0;
    }
    p.name = req["id"];
    p.disconnecting = false;
    bool quiet = starts_with(p.name, "mavo-util") || starts_with(p.name, "pelor-sessions") ||
                 starts_with(p.name, "mavo-print-get");
    pelor_log_level_t level = quiet ? PELOR_LOG_VERBOSE : PELOR_LOG_INFO;
    if (MAVO::log.level() >= level) {
        flog.ss << peer(sfd) << " connected";
        flog.log(level);
    }
    return reply(sfd, text + "pid: " + std::to_string(getpid()) + "\n", 0);
}

int Fake_svc::is_cm_enabled(int sfd, const MAVO::Util::Map& req, const std::string& text)
{
    if (m_cm_enabled)
        return reply(sfd, text + "dbg.response.comment: it is\n", 0);
    if (!req.as_bool("block"))
        return reply(sfd, text + "dbg.response.comment: it is not\n", -PELOR_ERR_REFUSED);
    m_held_cm_queries.emplace_back(sfd, req.as_bool("cm_candidate"));
    return 0;
}

// The cluster-master monitor's request. The stand-in completes the activation at once: the
// candidate is answered first, then everybody else who waits, and "CM Active" is filed.
int Fake_svc::enable_cm(int sfd, const MAVO::Util::Map& req, const std::string& text)
{
    if (refuse_enable_cm(sfd, req))
        return reply(sfd, "", -PELOR_ERR_REFUSED);
    m_cm_enabled = true;
    m_monitor_fd = sfd;
    std::vector<std::pair<int, bool>> held;
    held.swap(m_held_cm_queries);
    for (auto& h : held)
        if (h.second)
            reply(h.first, "", 0);
    for (auto& h : held)
        if (!h.second)
            reply(h.first, "", 0);
    flog.ss << "CM Active";
    flog.log(PELOR_LOG_NOTE);
    file_cm_event("CM Active", "cm_activated");
    // The monitor waits for this answer whether or not it asked with rsvp.
    reply(sfd, text, 0);
    return 0;
}

int Fake_svc::get_cm_addr(int sfd, const MAVO::Util::Map&, const std::string&)
{
    if (m_cm_fd < 0)
        connect_cm();
    std::string addr = m_cm_fd >= 0 ? m_cm_host : m_cm_addr;
    if (addr.empty()) {
        if (MAVO::log.level_info()) {
            flog.ss << peer(sfd) << " no cm address when not connected";
            flog.log(PELOR_LOG_INFO);
        }
        return reply(sfd, "", -PELOR_ERR_NOT_CONNECTED);
    }
    return reply(sfd, "cm_addr: " + addr + "\n", 0);
}

std::vector<std::string> Fake_svc::session_states()
{
    std::vector<std::string> states;
    if (!m_sessions_dir.empty()) {
        std::vector<std::string> names;
        if (DIR* d = opendir(m_sessions_dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (auto& n : names) {
            std::string s;
            if (read_text(m_sessions_dir + "/" + n, s)) {
                if (starts_with(s, "__SPLIT__0\n"))
                    s.erase(0, 11);
                states.push_back(s);
            }
        }
    }
    return states;
}

int Fake_svc::query_sessions(int sfd, const MAVO::Util::Map& req, const std::string& text)
{
    std::vector<std::string> states = session_states();
    std::string out = text;
    if (req.as_bool("all")) {
        for (auto& s : states)
            out += "__SPLIT__0\n" + s;
        return reply(sfd, out, 0);
    }
    const std::string& user = req["username"];
    const std::string& desktop = req["desktop"];
    if (user.empty() || desktop.empty())
        return reply(sfd, out, -PELOR_ERR_BAD_VALUE);
    bool instance_form = desktop.find('/') != std::string::npos;
    for (auto& s : states) {
        MAVO::Util::Map st;
        st.parse(s, '1');
        const std::string& sd = st["desktop"];
        const std::string& su = st["username"];
        if ((sd == desktop && (instance_form || su == user)) ||
            (su == user && sd.substr(0, sd.find('/')) == desktop))
            return reply(sfd, out + "__SPLIT__0\n" + s, 0);
    }
    if (MAVO::log.level_info()) {
        flog.ss << peer(sfd) << " query " << user << ":" << desktop << " not found";
        flog.log(PELOR_LOG_INFO);
    }
    return reply(sfd, out, -PELOR_ERR_NOT_FOUND);
}

int Fake_svc::queue_event(int sfd, const MAVO::Util::Map& req, const std::string&)
{
    const std::string& event = req["event"];
    bool is_log = event.compare(0, 11, "Log Collect") == 0;
    if (MAVO::log.level_info()) {
        flog.ss << peer(sfd) << (is_log ? " queuing log: " : " queuing event: ") << event;
        flog.log(PELOR_LOG_INFO);
    }
    if (!m_events_file.empty() && !event.empty()) {
        std::ofstream out(m_events_file, std::ios::app);
        out << event << "\n";
    }
    if (!event.empty())
        m_event_queue.emplace_back(++m_next_event_id, event);
    return 0;
}

int Fake_svc::get_events(int sfd, const MAVO::Util::Map& req, const std::string&)
{
    if (m_event_queue.empty() || (m_events_out != 0 && !req.as_bool("resend"))) {
        if (m_events_out != 0 && MAVO::log.level_verbose()) {
            flog.ss << "awaiting event ack, not sending until then";
            flog.log(PELOR_LOG_VERBOSE);
        }
        return reply(sfd, "mavo_response: true\n", 0);
    }
    std::string out = "highest: " + std::to_string(m_event_queue.back().first) + "\n__DATA__\n";
    for (const auto& e : m_event_queue)
        out += e.second + "\n";
    m_events_out = m_event_queue.back().first;
    return reply(sfd, out, 0);
}

int Fake_svc::ack_events(int, const MAVO::Util::Map& req, const std::string&)
{
    const long long uid = req.as_long("uid");
    while (!m_event_queue.empty() && m_event_queue.front().first <= uid)
        m_event_queue.pop_front();
    m_events_out = 0;
    if (MAVO::log.level_info()) {
        flog.ss << "events acknowledged up to " << uid;
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

int Fake_svc::report_gold_images(int, const MAVO::Util::Map&, const std::string&) { return 0; }

int Fake_svc::ping(int sfd, const MAVO::Util::Map&, const std::string& text) { return reply(sfd, text, 0); }

// The client device's two notices get no answer, as from the real service: an answer would
// wait on the daemon's connection and be taken for the answer of its next request.
int Fake_svc::set_tevo_info(int, const MAVO::Util::Map& req, const std::string&)
{
    m_tevo_connected = req.as_bool("connected");
    m_tevo_user = req["username"];
    return 0;
}

int Fake_svc::set_tevo_debugging(int, const MAVO::Util::Map&, const std::string&) { return 0; }

int Fake_svc::check_tevo_connection_state(int sfd, const MAVO::Util::Map& req, const std::string& text)
{
    const bool connected = m_tevo_connected && req["username"] == m_tevo_user;
    return reply(sfd, text + "connected: " + (connected ? "true" : "false") + "\n", 0);
}

int Fake_svc::fake_pass_fd(int sfd, const MAVO::Util::Map& req, const std::string& text)
{
    int fd = open(req["path"].c_str(), O_RDONLY);
    if (fd < 0)
        return reply(sfd, text, -PELOR_ERR_NOT_FOUND);
    reply(sfd, text, 0);
    int rc = pelor_unix_send_fd(sfd, fd);
    if (rc == 0 && MAVO::log.level_info()) {
        flog.ss << peer(sfd) << " sent fd=" << fd;
        flog.log(PELOR_LOG_INFO);
    }
    close(fd);
    return rc;
}

int Fake_svc::set_up_bridge(int sfd, const MAVO::Util::Map& req, const std::string& text)
{
    std::string extra, err;
    if (!m_fixture_dir.empty()) {
        read_text(m_fixture_dir + "/set_up_bridge.reply", extra);
        read_text(m_fixture_dir + "/set_up_bridge.error", err);
    }
    const int error = atoi(err.c_str());
    std::string answer = text + extra;
    if (req["tap"].empty())
        answer += "tap: tap-fake0\n";
    if (reply(sfd, answer, error) < 0 || error < 0 || req["is_persist"] == "true")
        return error;
    // A tap of its own when DIR/<tap>.tap exists, so tests can tell the passed taps apart.
    int fd = m_fixture_dir.empty() ? -1 : open((m_fixture_dir + "/" + req["tap"] + ".tap").c_str(), O_RDWR);
    if (fd < 0)
        fd = open("/dev/null", O_RDWR);
    const int rc = pelor_unix_send_fd(sfd, fd);
    close(fd);
    return rc;
}

// --- Desktop runtime queue ---------------------------------------------------------------

int Fake_svc::get_message(int sfd, const MAVO::Util::Map&, const std::string&)
{
    std::vector<std::string> names;
    if (DIR* d = m_messages_dir.empty() ? nullptr : opendir(m_messages_dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    if (names.empty())
        return reply(sfd, "", -PELOR_ERR_NOT_FOUND);
    std::sort(names.begin(), names.end());
    const std::string path = m_messages_dir + "/" + names.front();
    std::string message;
    read_text(path, message);
    unlink(path.c_str());
    return reply(sfd, message, 0);
}

int Fake_svc::update_session(int, const MAVO::Util::Map&, const std::string&) { return 0; }

// Recorded and, as at the real service, never answered: an answer would be read by the
// runtime as the answer to its next request.
int Fake_svc::renice(int, const MAVO::Util::Map&, const std::string&) { return 0; }

// Answers with a broken frame so that clients' handling of a bad service can be tested.
int Fake_svc::fake_bad_reply(int sfd, const MAVO::Util::Map& req, const std::string&)
{
    const std::string& mode = req["mode"];
    const std::string body = "mavo_cmd: fake_bad_reply\n";
    if (mode == "close") {
        release(sfd);
        return 0;
    }
    MAVO::Svc::Msg_header h(m_key, body.size());
    MAVO::Svc::encrypt(m_key, &h, sizeof(h));
    size_t body_to_send = body.size();
    if (mode == "version59")
        h.version = 59;
    else if (mode == "magic")
        h.magic ^= 0x01010101U;
    else if (mode == "markers")
        h.marker2 ^= 0x10;
    else if (mode == "biglen")
        h.len = MAVO::Svc::max_body_len() + 1;
    else if (mode == "shortbody")
        body_to_send = body.size() / 2;
    MAVO::Svc::encrypt(m_key, &h, sizeof(h));
    std::string scrambled = body;
    MAVO::Svc::encrypt(m_key, scrambled.data(), scrambled.size());
    tcp_send_timed(sfd, &h, sizeof(h), io_timeout_ms);
    tcp_send_timed(sfd, scrambled.data(), body_to_send, io_timeout_ms);
    if (mode == "shortbody")
        release(sfd);
    return 0;
}

int Fake_svc::fake_exit(int, const MAVO::Util::Map& req, const std::string&)
{
    unlink(m_sockfile.c_str());
    exit(req.as_int("status"));
}

// --- Cluster-master monitor ----------------------------------------------------------------

// Refused: a node whose role cannot hold the cluster-master role, and a second monitor while
// one is registered.
bool Fake_svc::refuse_enable_cm(int sfd, const MAVO::Util::Map&)
{
    static const std::set<std::string> cm_roles = {"cm", "cm_vdi", "cb_cm", "cb_cm_vdi"};
    std::string role = m_role.empty() ? MAVO::env->get_str("PELOR_SERVER_ROLE") : m_role;
    if (!role.empty() && !cm_roles.count(role)) {
        flog.ss << peer(sfd) << " trying to enable CM on a Non-CM node";
        flog.log(PELOR_LOG_ERR);
        return true;
    }
    if (m_monitor_fd >= 0 && m_monitor_fd != sfd) {
        flog.ss << peer(sfd) << " Multiple CM monitors trying to connect";
        flog.log(PELOR_LOG_ERR);
        return true;
    }
    return false;
}

// Appends an event of the role to the -events file, in the ring's text form.
void Fake_svc::file_cm_event(const char* kind, const char* message)
{
    if (m_events_file.empty())
        return;
    struct File_sink : MAVO::Events::Sink {
        std::string path;
        int put_event(const std::string& text) override
        {
            std::ofstream out(path, std::ios::app);
            out << text << "\n";
            return 0;
        }
    } sink;
    sink.path = m_events_file;
    sink.put(kind, "info", "host_uuid=%s|cluster_uuid=%s|message=%s", MAVO::host_uuid(m_instance).c_str(),
             MAVO::env->get_str("MAVO_CLUSTER_UUID").c_str(), message);
}

// The monitor's connection has closed: the role ends, and whoever waits for it is refused.
void Fake_svc::withdraw_cm_role()
{
    m_monitor_fd = -1;
    m_cm_enabled = false;
    flog.ss << "CM has been deactivated";
    flog.log(PELOR_LOG_NOTE);
    flog.ss << "CM Standby";
    flog.log(PELOR_LOG_NOTE);
    file_cm_event("CM Standby", "cm_deactivated");
    for (auto& h : m_held_cm_queries)
        reply(h.first, "", -PELOR_ERR_REFUSED);
    m_held_cm_queries.clear();
}

int Fake_svc::fake_drop_monitor(int sfd, const MAVO::Util::Map&, const std::string& text)
{
    if (m_monitor_fd < 0)
        return reply(sfd, text, -PELOR_ERR_NOT_FOUND);
    release(m_monitor_fd);
    return reply(sfd, text, 0);
}

// Answers the parked role queries as refused; the caller learns how many there were.
int Fake_svc::fake_refuse_cm(int sfd, const MAVO::Util::Map&, const std::string& text)
{
    std::vector<std::pair<int, bool>> held;
    held.swap(m_held_cm_queries);
    for (auto& h : held)
        reply(h.first, "", -PELOR_ERR_REFUSED);
    return reply(sfd, text + "refused: " + std::to_string(held.size()) + "\n", 0);
}

// --- The broker's desktop road ------------------------------------------------------------

std::string Fake_svc::run_record_file(const std::string& user, const std::string& desktop, MAVO::Util::Map* out)
{
    if (m_sessions_dir.empty())
        return "";
    std::vector<std::string> names;
    if (DIR* d = opendir(m_sessions_dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
        std::string s;
        if (!read_text(m_sessions_dir + "/" + n, s))
            continue;
        if (starts_with(s, "__SPLIT__0\n"))
            s.erase(0, 11);
        MAVO::Util::Map st;
        st.parse(s, '1');
        // As the registry's lookup: a pool instance's full name finds it whoever holds it.
        if (st["desktop"] == desktop && (st["username"] == user || desktop.find('/') != std::string::npos)) {
            if (out)
                out->parse(s, '1');
            return m_sessions_dir + "/" + n;
        }
    }
    return "";
}

namespace {

// The run record's port of a display protocol; 0 while the runtime has not reported it.
int protocol_port(const MAVO::Util::Map& st, const std::string& protocol)
{
    if (protocol == "SPICE" || protocol == "QLEX_3D")
        return st.as_int("spice_port");
    if (protocol == "VNC")
        return st.as_int("vnc_port");
    if (protocol == "QZD")
        return st.as_int("alt_qzd_port");
    return st.as_int("alt_proto_port");
}

bool process_exists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

int Fake_svc::launch_desktop(int sfd, const MAVO::Util::Map& req, const std::string& text)
{
    bool rsvp = req.as_bool("rsvp");
    std::string err;
    if (!m_fixture_dir.empty() && read_text(m_fixture_dir + "/launch_desktop.error", err) && atoi(err.c_str()) < 0)
        return rsvp ? reply(sfd, text, atoi(err.c_str())) : 0;
    if (m_launcher.empty() || m_sessions_dir.empty()) {
        flog.ss << "launch_desktop: no -launcher or -sessions";
        flog.log(PELOR_LOG_ERR);
        return rsvp ? reply(sfd, text, -PELOR_ERR_SYSTEM) : 0;
    }
    std::string name = req["username"] + "-" + req["desktop"];
    std::replace(name.begin(), name.end(), '/', '_');
    std::string record = m_sessions_dir + "/" + name;
    std::string sid = std::to_string(m_next_sid++);
    std::string extra;
    if (!m_fixture_dir.empty())
        read_text(m_fixture_dir + "/launch_desktop.extra", extra);
    std::vector<std::string> args = {m_launcher, "-record", record, "-user", req["username"], "-desktop",
                                     req["desktop"], "-sid", sid, "-extra", extra};
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(79);
    }
    if (pid < 0)
        return rsvp ? reply(sfd, text, -PELOR_ERR_SYSTEM) : 0;
    m_launched[pid] = Launched{record};
    flog.ss << peer(sfd) << " launched " << req["username"] << ":" << req["desktop"] << " pid " << pid;
    flog.log(PELOR_LOG_INFO);
    return rsvp ? reply(sfd, text + "pid: " + std::to_string(pid) + "\n", 0) : 0;
}

int Fake_svc::wait_for_protocol_availability(int sfd, const MAVO::Util::Map& req, const std::string& text)
{
    int pid = req.as_int("pid");
    MAVO::Util::Map st;
    std::string file = run_record_file(req["username"], req["desktop"], &st);
    bool observed = pid != 0 && (m_launched.count(pid) || (!file.empty() && st.as_int("r_pid") == pid));
    if (!observed)
        return reply(sfd, text, -PELOR_ERR_SYSTEM);
    if (!process_exists(pid))
        return reply(sfd, text, -PELOR_ERR_NOT_FOUND);
    if (!file.empty() && protocol_port(st, req["protocol"]) > 0)
        return reply(sfd, text, 0);
    m_held_waits.push_back(Held_wait{sfd, text, req["username"], req["desktop"], req["protocol"], pid});
    return 0;
}

void Fake_svc::set_display_flag(const std::string& file, bool on)
{
    std::string s;
    if (!read_text(file, s))
        return;
    MAVO::Util::Map st;
    st.parse(s, '1');
    unsigned flags = unsigned(st.as_int("flags"));
    flags = on ? (flags | DESKTOP_DISPLAY_CONNECTED) : (flags & ~unsigned(DESKTOP_DISPLAY_CONNECTED));
    std::istringstream in(s);
    std::string line, out = "flags: " + std::to_string(flags) + "\n";
    while (std::getline(in, line))
        if (line.compare(0, 6, "flags:") != 0)
            out += line + "\n";
    std::string tmp = file + ".partial";
    {
        std::ofstream o(tmp);
        o << out;
    }
    rename(tmp.c_str(), file.c_str());
}

int Fake_svc::set_broker(int sfd, const MAVO::Util::Map& req, const std::string& text)
{
    // The display connection of the session with that sid, counted while the connection lives.
    for (auto& s : session_states()) {
        MAVO::Util::Map st;
        st.parse(s, '1');
        if (st["sid"] == req["sid"] && !req["sid"].empty()) {
            std::string file = run_record_file(st["username"], st["desktop"], nullptr);
            if (!file.empty()) {
                set_display_flag(file, true);
                m_display_brokers[sfd] = file;
            }
            break;
        }
    }
    flog.ss << peer(sfd) << " set_broker sid " << req["sid"] << " " << req["username"] << " from "
            << req["client_ipv4"];
    flog.log(PELOR_LOG_INFO);
    return req.as_bool("rsvp") ? reply(sfd, text, 0) : 0;
}

int Fake_svc::set_disp_kbps(int sfd, const MAVO::Util::Map& req, const std::string&)
{
    flog.ss << peer(sfd) << " set_disp_kbps sid " << req["sid"] << " kbps " << req["kbps"];
    flog.log(PELOR_LOG_INFO);
    return 0;
}

int Fake_svc::route_desktop(int sfd, const MAVO::Util::Map& req, const std::string& text)
{
    // With -messages, a desktop whose runtime registered here gets the request in its queue
    // (with an svc_id when the asker waits) and a SIGUSR1, as at the real service.
    auto runtime = m_runtimes.find(req["username"] + ":" + req["desktop"]);
    if (!m_messages_dir.empty() && runtime != m_runtimes.end() && kill(runtime->second, 0) == 0) {
        const unsigned id = m_next_svc_id++;
        std::string message = text;
        if (req.as_bool("rsvp"))
            message = "svc_id: " + std::to_string(id) + "\n" + text;
        const std::string name = m_messages_dir + "/routed-" + std::to_string(id);
        std::ofstream(m_messages_dir + "/.routed") << message;
        if (rename((m_messages_dir + "/.routed").c_str(), name.c_str()) != 0)
            return reply(sfd, text, -PELOR_ERR_SYSTEM);
        if (req.as_bool("rsvp"))
            m_routed[id] = sfd;
        kill(runtime->second, SIGUSR1);
        return 0;
    }
    if (!req.as_bool("rsvp"))
        return 0;
    std::string err;
    int code = 0;
    if (!m_fixture_dir.empty() && read_text(m_fixture_dir + "/" + req["mavo_cmd"] + ".error", err))
        code = atoi(err.c_str());
    return reply(sfd, text + "mavo_response: true\n", code);
}

void Fake_svc::desktop_road_tick()
{
    for (auto it = m_launched.begin(); it != m_launched.end();) {
        int status;
        if (waitpid(it->first, &status, WNOHANG) == it->first) {
            flog.ss << "launched pid " << it->first << " ended";
            flog.log(PELOR_LOG_INFO);
            unlink(it->second.record.c_str());
            it = m_launched.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<Held_wait> held;
    held.swap(m_held_waits);
    for (auto& h : held) {
        MAVO::Util::Map st;
        std::string file = run_record_file(h.user, h.desktop, &st);
        if (!file.empty() && protocol_port(st, h.protocol) > 0)
            reply(h.sfd, h.text, 0);
        else if (!process_exists(h.pid) || (m_launched.count(h.pid) == 0 && file.empty()))
            reply(h.sfd, h.text, -PELOR_ERR_NOT_FOUND);
        else
            m_held_waits.push_back(h);
    }
}

void Fake_svc::desktop_road_release(int sfd)
{
    m_held_waits.erase(std::remove_if(m_held_waits.begin(), m_held_waits.end(),
                                      [sfd](const Held_wait& h) { return h.sfd == sfd; }),
                       m_held_waits.end());
    auto it = m_display_brokers.find(sfd);
    if (it != m_display_brokers.end()) {
        std::string file = it->second;
        m_display_brokers.erase(it);
        bool others = false;
        for (auto& b : m_display_brokers)
            others = others || b.second == file;
        if (!others)
            set_display_flag(file, false);
    }
}

int Fake_svc::run(int argc, char** argv)
{
    pelor_set_paths();
    if (int rc = parse_args(argc, argv))
        return rc;
    signal(SIGPIPE, SIG_IGN);
    unlink(m_sockfile.c_str());
    m_mfd = pelor_unix_create(m_sockfile);
    if (m_mfd < 0)
        return PELOR_ERR_SYSTEM;
    chmod(m_sockfile.c_str(), 01777);
    m_key = MAVO::Svc::make_key(m_sockfile);
    if (!m_pidfile.empty()) {
        std::ofstream out(m_pidfile);
        out << getpid() << "\n";
    }
    connect_cm();
    if (m_cm_mc)
        MAVO::Mc::warn_if_no_ssl_to_mc();
    flog.ss << "listening on " << m_sockfile;
    flog.log(PELOR_LOG_NOTE);

    auto next_cm_try = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto next_cm_report = std::chrono::steady_clock::now();
    for (;;) {
        desktop_road_tick();
        ping_branches();
        // A link that is down is tried again every second.
        if (!m_cm_host.empty() && m_cm_fd < 0 && std::chrono::steady_clock::now() >= next_cm_try) {
            connect_cm();
            next_cm_try = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        if (m_cm_fd >= 0 && m_cm_report_ms > 0 && std::chrono::steady_clock::now() >= next_cm_report) {
            MAVO::Cm::Msg update;
            update << "mavo_cmd: server_update\nmax_sessions: 10\n";
            if (update.send(m_cm_fd) < 0)
                drop_cm("failed to send server_update");
            next_cm_report = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_cm_report_ms);
        }
        while (!m_fake_cm_answers.empty()) {
            std::string answer = m_fake_cm_answers.front();
            m_fake_cm_answers.pop_front();
            handle_from_cm(answer);
        }
        std::vector<pollfd> fds;
        fds.push_back({m_mfd, POLLIN, 0});
        if (m_cm_fd >= 0)
            fds.push_back({m_cm_fd, POLLIN, 0});
        for (int sfd : m_connections)
            fds.push_back({sfd, POLLIN, 0});
        int rc = poll(fds.data(), fds.size(),
                      m_held_waits.empty() && m_launched.empty() && m_branch_ping_seconds <= 0 && m_cm_report_ms <= 0 ? 1000 : 50);
        if (rc < 0 && errno != EINTR)
            return PELOR_ERR_SYSTEM;
        for (const pollfd& p : fds) {
            if (!p.revents)
                continue;
            if (p.fd == m_mfd)
                accept_client();
            else if (p.fd == m_cm_fd)
                proc_cm();
            else if (m_connections.count(p.fd))
                proc_sfd(p.fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Fake_svc svc;
    return svc.run(argc, argv);
}
