// The local request server: accepting clients, reading one framed message at a time, handing
// it to the request table or relaying it, writing replies and cleaning up after a client.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "mavo/tcp.h"
#include "mavo/unix.h"
#include "svc.h"

// Admits local clients by the credentials the kernel reports and takes each message from socket to
// handler and back. proc_sfd passes a message to handle_text, which first returns answers of
// relayed requests to whoever asked, then has request_allowed judge the rest, then calls a handler
// from g_cmds or mavo_route. The two sides of a relay meet through the svc_id kept in pending,
// while awaiting_svc_id and pending_mc_requests keep sequential cluster-master requests to one at
// a time. An sfd of 0 stands for the cluster master. Client state lies in maps keyed by sfd, so
// release_sfd has to empty them before the number serves another client.
static thread_local MAVO::Log_func flog("", "");

namespace {

// In milliseconds: the limit handed to recv_msg, and the base to which Msg::send adds time for
// long answers.
constexpr int io_timeout_ms = 250;
// A sequential cluster-master request unanswered for this long is worth a warning.
constexpr time_t stale_sequential_secs = 120;

bool starts_with(const std::string& text, const char* prefix)
{
    // A text shorter than the prefix compares unequal, so it needs no length check of its own.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

std::string Svc::peer(int sfd) const
{
    // The label grows with what is known: "sfd=12" for a new client, then its name, then
    // "user:desktop" once it holds a session. The session is looked up only for a client that has
    // a peers entry.
    std::string out = "sfd=" + std::to_string(sfd);
    auto p = peers.find(sfd);
    if (p != peers.end()) {
        out += " " + p->second.name;
        auto s = sessions.find(sfd);
        if (s != sessions.end())
            out += " " + s->second.username() + ":" + s->second.desktop();
    }
    return out;
}

long Svc::peer_uid(int sfd) const
{
    // -1 stands for an unknown uid, so callers must rule it out before they compare it with a
    // configured uid that may itself be negative.
    auto c = peer_creds.find(sfd);
    return c != peer_creds.end() && c->second.known ? long(c->second.uid) : -1;
}

void Svc::add_client(int sfd)
{
    connections[sfd] = sfd;
    pelor_unix_setnb(sfd, 1);
    Peer_cred cred;
    struct ucred uc{};
    socklen_t len = sizeof(uc);
    // The credentials are those the kernel recorded for the other end of the socket, not something
    // the client states in a message. If the call fails or returns another size, known keeps its
    // default and peer_uid answers -1, which leaves the client with the unprivileged requests
    // only.
    if (getsockopt(sfd, SOL_SOCKET, SO_PEERCRED, &uc, &len) == 0 && len == sizeof(uc)) {
        cred.known = true;
        cred.pid = uc.pid;
        cred.uid = uc.uid;
        cred.gid = uc.gid;
    }
    peer_creds[sfd] = cred;
}

void Svc::accept_client()
{
    int sfd = pelor_unix_accept(mfd);
    if (sfd < 0)
        return;
    if (MAVO::log.level_verbose()) {
        flog.ss << peer(sfd) << " client connected";
        flog.log(PELOR_LOG_VERBOSE);
    }
    // The client is turned away before add_client, so closing the socket is all the cleanup it
    // needs.
    if (terminating) {
        if (MAVO::log.level_info()) {
            flog.ss << "rejecting " << peer(sfd) << " due to termination";
            flog.log(PELOR_LOG_INFO);
        }
        close(sfd);
        return;
    }
    add_client(sfd);
}

int Svc::proc_sfd(int sfd)
{
    if (!connections.count(sfd))
        return 0;
    std::string body;
    MAVO::Svc::Recv_result r;
    if (MAVO::Svc::recv_msg(sfd, m_key, body, io_timeout_ms, &r) < 0) {
        // Only a message that broke off part way is worth a warning. A read that ended before any
        // byte came is passed over silently, yet still returns -1, on which
        // release_reaped_runtime, for one, releases the connection.
        if (r.stage == MAVO::Svc::Recv_result::SHORT_HEADER && r.got > 0) {
            flog.ss << peer(sfd) << " read " << r.got << " header bytes, expecting " << MAVO::Svc::header_size;
            flog.log(PELOR_LOG_WARN);
        } else if (r.stage == MAVO::Svc::Recv_result::SHORT_BODY && r.got > 0) {
            flog.ss << peer(sfd) << " read " << r.got << " body byte/s, expecting " << r.expected;
            flog.log(PELOR_LOG_WARN);
        }
        return -1;
    }
    // The result is dropped on purpose of the protocol: a refused or unknown request has been
    // answered by then, and the connection stays open for the next message.
    handle_text(sfd, body.data(), body.size());
    return 0;
}

bool Svc::request_allowed(int sfd, const MAVO::Util::Map& request)
{
    // The cluster master has no entry in peer_creds, so it has to pass before the uid is looked
    // up.
    if (sfd == 0)
        return true;
    long uid = peer_uid(sfd);
    // The test for service_uid >= 0 matters: without it an unset, negative service_uid could equal
    // the -1 of a client whose uid is unknown.
    if (uid == 0 || (service_uid >= 0 && uid == service_uid))
        return true;
    const std::string& cmd = request["mavo_cmd"];
    // What any local account may ask: it reveals nothing secret and changes nothing but the
    // caller's own connection. The handlers of query_sessions limit the answer to the
    // caller's own desktops.
    static const std::set<std::string> harmless = {"set_peer_status", "ping",         "get_cm_addr",   "is_cm_enabled",
                                                   "queue_event",     "get_protocol", "query_sessions"};
    // extra_unprivileged_requests widens the fixed list. Naming is_cm_enabled there also lifts the
    // ban on its blocking form below.
    bool ok = harmless.count(cmd) != 0 || extra_unprivileged_requests.count(cmd) != 0;
    // A blocking is_cm_enabled parks the caller as a cluster-master candidate.
    if (ok && cmd == "is_cm_enabled" && !extra_unprivileged_requests.count(cmd) && request.as_bool("block"))
        ok = false;
    if (ok)
        return true;
    auto c = peer_creds.find(sfd);
    flog.ss << "refusing " << (cmd.empty() ? "<none>" : cmd) << " from " << peer(sfd) << " uid " << uid << " pid "
            << (c != peer_creds.end() ? long(c->second.pid) : -1L);
    flog.log(PELOR_LOG_WARN);
    Msg msg(*this);
    // The refusal is sent whether or not the request asked for an answer, so callers must not send
    // a second one.
    msg.send(sfd, -PELOR_ERR_REFUSED);
    return false;
}

int Svc::handle_text(int sfd, const char* text, size_t length)
{
    std::string body(text, length);
    if (sfd != 0)
        peers[sfd];  // the client now has a (possibly unnamed) entry
    if (MAVO::log.level() >= PELOR_LOG_IO) {
        std::string title = sfd == 0 ? std::string("From CM") : "From sfd=" + std::to_string(sfd) + " " + peers[sfd].name;
        MAVO::log.dump_multi_line(title.c_str(), body, 0, PELOR_LOG_IO);
    }
    MAVO::Util::Map request;
    request.parse(body);

    // 3. An answer to a relayed request.
    if (request.as_bool("mavo_response")) {
        // An svc_id of 0 is treated as a missing one.
        int id = request.as_int("svc_id");
        auto p = pending.find(id);
        if (p != pending.end() && p->second.relayed_to() != sfd) {
            // Only the side the request went to may answer it.
            flog.ss << "refusing response svc_id " << id << " from " << peer(sfd) << " uid " << peer_uid(sfd)
                    << ": it was relayed to " << (p->second.relayed_to() == 0 ? std::string("CM") : peer(p->second.relayed_to()));
            flog.log(PELOR_LOG_WARN);
            return 0;
        }
        if (p != pending.end()) {
            // The body goes back as it came, svc_id line included, with a newline added only where
            // the last line lacks one.
            Msg msg(*this);
            msg << body;
            if (!body.empty() && body.back() != '\n')
                msg << "\n";
            // The answer already carries its mavo_error line; do not add a second one.
            msg.send(p->second.peer(), 0);
            pending.erase(p);
        } else if (id != 0) {
            flog.ss << "discarding response svc_id " << id << ", peer is no longer waiting for it";
            flog.log(PELOR_LOG_NOTE);
        } else {
            MAVO::log.multi_line_error("svc_id is missing", body);
        }
        // This stands outside the lookup in pending, so an answer whose requester has gone
        // meanwhile still ends the wait and lets the queue move on.
        if (id != 0 && id == awaiting_svc_id) {
            if (MAVO::log.level_info()) {
                flog.ss << "sequential mc request for " << peer(sfd) << " - response received";
                flog.log(PELOR_LOG_INFO);
            }
            // Cleared before the next request is routed; otherwise mavo_route would see a wait in
            // progress and push that request to the back of the queue again.
            awaiting_svc_id = 0;
            if (!pending_mc_requests.empty()) {
                // Copied out first, since pop_front destroys the element.
                Mc_request next = pending_mc_requests.front();
                pending_mc_requests.pop_front();
                MAVO::Util::Map queued;
                queued.parse(next.text);
                mavo_route(next.sfd, queued);
            }
        }
        return 0;
    }

    // Comes before both routing and dispatch, so a request to be relayed has to pass it just like
    // one handled here.
    if (!request_allowed(sfd, request))
        return -PELOR_ERR_REFUSED;

    // 4.
    const std::string& route = request["mavo_route"];
    // An empty route means the same as "service": the request is handled here.
    if (!route.empty() && route != "service")
        return mavo_route(sfd, request);

    // 5.
    const std::string& cmd = request["mavo_cmd"];
    if (cmd.empty()) {
        flog.ss << "missing mavo_cmd in cmd";
        flog.log(PELOR_LOG_ERR);
        Msg msg(*this);
        msg.send(sfd, -PELOR_ERR_SYSTEM);
        return -PELOR_ERR_SYSTEM;
    }
    auto h = g_cmds.find(cmd);
    if (h == g_cmds.end()) {
        flog.ss << "unknown mavo_cmd request: " << cmd;
        flog.log(PELOR_LOG_ERR);
        Msg msg(*this);
        msg.send(sfd, -PELOR_ERR_SYSTEM);
        return -PELOR_ERR_SYSTEM;
    }
    return (this->*(h->second))(sfd, request);
}

int Svc::mavo_route(int sfd, const MAVO::Util::Map& request)
{
    const std::string& route = request["mavo_route"];
    if (route == "desktop")
        return forward_to_desktop(sfd, request);
    if (route == "branch")
        return forward_to_branch(sfd, request);
    const std::string& cmd = request["mavo_cmd"];
    bool rsvp = request.as_bool("rsvp");
    if (route != "cm") {
        flog.ss << "uknown destination: " << route;
        flog.log(PELOR_LOG_ERR);
        // Left hanging, a sender that awaits an answer would wait for ever.
        if (rsvp) {
            Msg msg(*this);
            msg.send(sfd, -PELOR_ERR_NOT_FOUND);
        }
        return -PELOR_ERR_NOT_FOUND;
    }
    bool sequential = request.as_bool("sequential");
    // Only requests that await an answer can be sequential in effect, because the answer is what
    // releases the next one. Without rsvp the flag is ignored and the request goes out at once.
    if (rsvp && sequential && awaiting_svc_id > 0) {
        // Kept as text, which handle_text parses again when its turn comes.
        pending_mc_requests.push_back(Mc_request{sfd, request.str()});
        if (MAVO::log.level_info()) {
            flog.ss << "sequential mc request for " << peer(sfd) << " - pushed";
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    }
    if (cm_fd >= 0) {
        MAVO::Cm::Msg msg;
        int id = 0;
        std::ostringstream frame;
        if (rsvp) {
            // The id is drawn before sending because the frame must carry it; the answer brings it
            // back to find the requester.
            id = pending.next_reqid();
            frame << "svc_id: " << id << "\n" << "svc_ipaddr: " << our_public_ipaddr << "\n";
        }
        frame << request.str();
        msg << frame.str();
        int rc = msg.send(cm_fd);
        if (rc < 0) {
            flog.ss << "Failed to forward " << cmd << " to CM";
            flog.log(PELOR_LOG_ERR);
            // rc is negative here, so the reply carries it as its mavo_error line.
            if (rsvp) {
                Msg reply(*this);
                reply.send(sfd, rc);
            }
            return rc;
        }
        if (rsvp) {
            // Recorded only after the send succeeded, so a failed one leaves no entry waiting for
            // an answer that cannot come. The same holds for awaiting_svc_id, which would
            // otherwise block the queue.
            pending.push(id, sfd, frame.str(), peer(sfd) + " " + cmd, Pending::CM, 0);
            if (sequential) {
                awaiting_svc_id = id;
                if (MAVO::log.level_info()) {
                    flog.ss << "sequential mc request for " << peer(sfd) << " - posted";
                    flog.log(PELOR_LOG_INFO);
                }
            }
        }
        return 0;
    }
    flog.ss << "Cannot forward " << cmd << " to CM, not connected";
    flog.log(PELOR_LOG_NOTE);
    if (rsvp) {
        Msg reply(*this);
        // Once the requester has been told, the result is that of the reply, so a missing
        // connection counts as handled, unlike a failed send above.
        return reply.send(sfd, -PELOR_ERR_NOT_CONNECTED);
    }
    return 0;
}

void Svc::check_stale_sequential(time_t now)
{
    if (awaiting_svc_id <= 0)
        return;
    auto p = pending.find(awaiting_svc_id);
    // With since() at 1000, a call at 1120 is still silent and one at 1121 warns. Nothing is
    // changed here, so the warning returns with each call until the entry leaves pending or the
    // answer arrives.
    if (p != pending.end() && p->second.since() + stale_sequential_secs < now) {
        flog.ss << "sequential mc request svc_id " << awaiting_svc_id << " for " << p->second.description()
                << " unanswered for " << (now - p->second.since()) << " s";
        flog.log(PELOR_LOG_WARN);
    }
}

int Svc::Msg::send(int sfd, int error)
{
    // Zero and positive values add no line, so an answer without mavo_error reports success.
    if (error < 0)
        m_os << "mavo_error: " << error << "\n";
    std::string text = m_os.str();
    if (MAVO::log.level() >= PELOR_LOG_IO) {
        std::string title = sfd == 0 ? std::string("Sending to CM") : "Sending to " + m_svc.peer(sfd);
        MAVO::log.dump_multi_line(title.c_str(), text, 0, PELOR_LOG_IO);
    }
    // There is no client socket behind 0; the text has only been dumped to the log, if at all.
    if (sfd == 0)
        return 0;
    // One write of header and body: the client wakes once per answer.
    std::vector<char> buf(MAVO::Svc::header_size + text.size());
    MAVO::Svc::Msg_header header(m_svc.key(), text.size());
    memcpy(buf.data(), &header, sizeof(header));
    memcpy(buf.data() + sizeof(header), text.data(), text.size());
    // Only the body is encrypted, in place behind the header, which holds the length taken from
    // the plain text.
    MAVO::Svc::encrypt(m_svc.key(), buf.data() + sizeof(header), text.size());
    // One more millisecond for every full 256 bytes: a text of 25600 bytes gets 250 + 100 = 350
    // ms.
    ssize_t sent = tcp_send_timed(sfd, buf.data(), buf.size(), io_timeout_ms + int(text.size() / 256));
    if (sent < ssize_t(MAVO::Svc::header_size)) {
        flog.ss << "sfd=" << sfd << " failed to send response";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

int Svc::send_fd(int sfd, int fd)
{
    int rc = pelor_unix_send_fd(sfd, fd);
    if (rc == 0 && MAVO::log.level_info()) {
        flog.ss << peer(sfd) << " sent fd=" << fd;
        flog.log(PELOR_LOG_INFO);
    }
    return rc;
}

void Svc::release_sfd(int sfd, bool notify)
{
    // 1.
    auto p = peers.find(sfd);
    // A client that set disconnecting beforehand left in order. During termination every
    // disconnect counts as expected, so none is logged as an error.
    bool orderly = p != peers.end() && p->second.disconnecting;
    if (!orderly && !terminating) {
        flog.ss << peer(sfd) << " disconnected abruptly";
        flog.log(PELOR_LOG_ERR);
    } else {
        // Copied because the peers entry is erased below.
        std::string name = p != peers.end() ? p->second.name : std::string();
        bool quiet = starts_with(name, "mavo-util") || starts_with(name, "mavo-print-get");
        pelor_log_level_t level = quiet ? PELOR_LOG_VERBOSE : PELOR_LOG_INFO;
        if (MAVO::log.level() >= level) {
            flog.ss << peer(sfd) << " disconnected";
            flog.log(level);
        }
    }
    // 2.
    if (p != peers.end())
        peers.erase(p);
    // 3.
    for (auto b = branches_connected.begin(); b != branches_connected.end();) {
        // One client may have registered several clusters, so the whole map is walked. erase
        // returns the next position, which is why only the other branch advances the iterator.
        if (b->second != sfd) {
            ++b;
            continue;
        }
        if (notify && cm_fd >= 0) {
            MAVO::Cm::Msg msg;
            msg << "mavo_cmd: branch_register\n" << "cluster: " << b->first << "\n" << "deregister: true\n";
            if (msg.send(cm_fd) < 0) {
                flog.ss << "failed to notify CM to deregister branch " << b->first;
                flog.log(PELOR_LOG_ERR);
            }
        }
        b = branches_connected.erase(b);
    }
    // 4.
    for (auto e = pending.begin(); e != pending.end();) {
        // An answer that still arrives for an erased entry is discarded in handle_text instead of
        // being written to a descriptor that may belong to someone else by then.
        if (e->second.peer() == sfd) {
            flog.ss << "erasing pending operation for released sfd: " << e->second.description();
            flog.log(PELOR_LOG_NOTE);
            e = pending.erase(e);
        } else {
            ++e;
        }
    }
    // 5.
    release_dt_observer_for_sfd(sfd);
    drop_ovs_taps(sfd);
    // 6.
    for (auto q = pending_mc_requests.begin(); q != pending_mc_requests.end();) {
        // A queued request left behind would be sent later on behalf of whichever client holds
        // this number at that time.
        if (q->sfd == sfd) {
            flog.ss << "sequential mc request for " << peer(sfd) << " - erased";
            flog.log(PELOR_LOG_NOTE);
            q = pending_mc_requests.erase(q);
        } else {
            ++q;
        }
    }
    // 7.
    forget_cm_waiter(sfd);
    // After this the number may be given out again. The remaining steps use sfd as a key only, and
    // must finish before another client is added under it.
    close(sfd);
    connections.erase(sfd);
    peer_creds.erase(sfd);
    // 8.
    if (sfd == cm_monitor) {
        flog.ss << "CM has been deactivated";
        flog.log(PELOR_LOG_NOTE);
        cm_monitor = -1;
        events.put("CM Standby", "info", "host_uuid=%s|cluster_uuid=%s|message=cm_deactivated", host_uuid().c_str(),
                   cluster_uuid.c_str());
        awaiting_our_cm = false;
        notify_cm_listeners(-PELOR_ERR_REFUSED);
    }
    // 9.
    if (sessions.count(sfd)) {
        // Takes the session out of sessions at once and leaves its QEMU to
        // monitor_terminating_sessions. With a count of 3, three passes count down and the fourth
        // kills a QEMU that ignored SIGTERM. Because the entry is already gone, the emptiness test
        // below holds when the last desktop ends, undoing the "performance" setting that
        // register_new_session made for the first.
        clean_session(sfd);
        if (!cpufreq_disabled && sessions.empty())
            restore_cpufreq();
    }
    // 10.
    auto b = brokers.find(sfd);
    if (b != brokers.end()) {
        // Must precede the erase, since it works on the entry's value.
        update_broker(b->second, false);
        brokers.erase(b);
    }
    // 11.
    desktop_messages.erase(sfd);
}
