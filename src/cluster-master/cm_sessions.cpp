// The life of desktop sessions as the nodes report it: desktop status and session exit, the
// persisted session list, login markers, reservation expiry and the events filed on the
// cluster's behalf, which leave through the local node service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "cm.h"
#include "mavo/org.h"
#include "mavo/vuser.h"

namespace asio = boost::asio;

namespace {

// Keeps the master's picture of what runs where in step with the node reports. desktop_status
// merges reports into a node's desktops, reservations and moved copies; session_exit and
// session_refused correct them when a session ends or a start fails. Changed desktop lists go to
// save_session_status, which takes a snapshot and lets a pool thread write it. Events queue in
// memory and leave in order once the local node slot is set. The node maps and event queue have no
// lock here and belong to the main thread, while the status text passes between threads under a
// mutex.
constexpr int pool_started = 1, pool_available = 2, pool_assigned = 3, pool_terminated = 5;
// In seconds, as it is added to a time_t.
constexpr int reservation_lifetime = 300;

}  // namespace

// May be called from other threads, because Cm::put_event moves the work to the main thread
// itself.
int Event_reporter::put_event(const std::string& event) { return m_cm.put_event(event); }

// Not a pure query: when the other node no longer counts as running the desktop, the moved entry
// is erased, and the caller goes on to list the copy as an ordinary desktop. Callers must
// therefore act on a false answer. The say flag controls the log line alone.
bool Cm::replaced_elsewhere(Node& n, const std::string& key, bool say)
{
    auto m = n.moved.find(key);
    if (m == n.moved.end())
        return false;
    // While the node that took it over runs it, the copy here is the one its runtime ends once
    // it finds the image lock taken: a referral must not reach it. Once the other node no
    // longer runs it (or is lost itself), the copy here may be the desktop again.
    auto runner = m_nodes.find(Slot_t(m->second.first));
    if (runner != m_nodes.end() && &runner->second != &n && !runner->second.lost && !runner->second.link_lost &&
        runner->second.desktops.count(key)) {
        if (say)
            MAVO::log.printf(PELOR_LOG_NOTE, "%s reported by %d#%s is not listed there: %d#%s runs it in its place",
                             key.c_str(), int(n.id), *n, int(runner->second.id), *runner->second);
        return true;
    }
    n.moved.erase(m);
    return false;
}

// Works in three steps: bring the node's state up to date, merge the records one by one, then,
// after a complete full report, remove what was not reported. A partial report adds and updates
// but does not remove desktops, since a missing key proves nothing there.
void Cm::desktop_status(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    Node& n = req.node;
    if (!n.ready) {
        MAVO::log.printf(PELOR_LOG_NOTE, "%s is now ready", *n);
        n.ready = true;
    }
    // A lost node that speaks again: its full report settles what it runs.
    if (n.lost) {
        n.lost = false;
        n.locked_here.clear();
        n.reconnected = true;
    }
    // Evaluated after the lost-node step, so the first message of a returned node can already
    // count as full. On a node not marked as reconnected, "is_full" alone does not lead to
    // removals.
    bool full = n.reconnected && request.as_bool("is_full");
    MAVO::set<std::string> reported;
    n.last_contact_time = time(nullptr);
    bool changed = false, skipped = false;
    for (const MAVO::Util::Map& r : request.inner()) {
        const std::string& user = r["username"];
        const std::string& desktop = r["desktop"];
        if (user.empty() || desktop.empty()) {
            // One bad record must not cost the others; but a full report that lost one cannot
            // tell which desktops are gone.
            MAVO::log.printf(PELOR_LOG_NOTE, "error message username or desktop is empty");
            skipped = true;
            continue;
        }
        mavo_dt_t dt(desktop);
        if (dt.is_provisioned_pool_instance()) {
            // The user decides first: any user but the pool manager means assigned (3). For the
            // pool manager, bit 8 of the flags decides: flags 8 or 12 give available (2), flags 4
            // gives started (1).
            int state = pool_started;
            if (user != MAVO::Util::pool_mgr_name)
                state = pool_assigned;
            else if (r.as_int("flags") & 8)
                state = pool_available;
            pool_instance_update(n, dt, state, r.as_int("id"), user);
        }
        std::string key = user + ":" + desktop;
        if (replaced_elsewhere(n, key, full)) {
            // A replaced copy is not listed, but it must count as reported: the cleanup after the
            // loop drops moved entries whose key is not in this set.
            if (full)
                reported.insert(key);
            continue;
        }
        Rds_users_full old_rds;
        auto at = n.desktops.find(key);
        if (at != n.desktops.end()) {
            // The previous RDS users are taken out before deserialize fills in the new record, so
            // that the two states can be compared afterwards to find who logged off.
            old_rds.swap(at->second.rds_users());
            // Must be compared before deserialize overwrites the old values. Other fields do not
            // set changed, so a repeated report with the same flags and address does not cause a
            // save.
            if (at->second.get_flags() != r.as_int("flags") || at->second.get_ipv4addr() != r["ipv4addr"])
                changed = true;
        } else {
            at = n.desktops.emplace(key, Desktop(user, desktop)).first;
            MAVO::log.printf(PELOR_LOG_NOTE, "desktops:desktop_status:insert : %s", key.c_str());
            drop_lost_copy(key, n);
            MAVO::log.printf(PELOR_LOG_NOTE, "will add network card on session:%s#%s", user.c_str(), desktop.c_str());
            changed = true;
        }
        // The reservation held the place for a start; from here on the listing does.
        if (n.reservations.erase(key))
            MAVO::log.printf(PELOR_LOG_NOTE, "reservation:desktop_status:erase : %s", key.c_str());
        at->second.deserialize(r);
        if (!old_rds.empty())
            pool_handle_logged_off_rds_sessions(old_rds, at->second);
        record_user_login(user);
        if (full)
            reported.insert(key);
    }
    // With a skipped record nothing is removed and reconnected stays set, so the next full report
    // gets to do the cleanup.
    if (full && !skipped) {
        // A replaced copy that the node no longer reports has ended.
        std::erase_if(n.moved, [&](const auto& m) { return !reported.count(m.first); });
        pool_terminate_aborting(n);
        // erase returns the next entry, so the iterator is advanced by hand for kept entries
        // alone.
        for (auto d = n.desktops.begin(); d != n.desktops.end();) {
            if (reported.count(d->first)) {
                ++d;
                continue;
            }
            MAVO::log.printf(PELOR_LOG_INFO, "erasing unreported desktop %s", d->first.c_str());
            mavo_dt_t dt(d->second.name());
            // The node sent no record for this instance, so its end is reported with id 0 and no
            // user.
            if (dt.is_provisioned_pool_instance())
                pool_instance_update(n, dt, pool_terminated, 0, "");
            d = n.desktops.erase(d);
            changed = true;
        }
        n.reconnected = false;
    }
    // The answer to "send_desktop_status": whole, or in parts that carry no "is_full".
    if (request["is_full"].empty() || request.as_bool("is_full"))
        n.desktops_reported = true;
    if (changed) {
        MAVO::log.printf(PELOR_LOG_INFO, "will save status of all sessions");
        save_session_status();
    }
    // Comes last, so that waiting starts are judged by the lists as this report left them.
    if (!m_waiting_starts.empty())
        settle_waiting_starts(MAVO::Sys::time_monotonic());
}

// A key is looked for among the reservations first, and the desktop list is touched just when none
// is there: desktop_status erases the reservation once a desktop is listed, so a reservation found
// here belongs to a start that had not been listed. An exit matching neither is logged and causes
// no save.
void Cm::session_exit(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    Node& n = req.node;
    std::string key = r["username"] + ":" + r["desktop"];
    mavo_dt_t dt(r["desktop"]);
    bool pool = dt.is_provisioned_pool_instance();
    MAVO::log.printf(PELOR_LOG_INFO, "session exit: %s%s on %d#%s", pool ? "pool instance " : "", key.c_str(),
                     int(req.slot), *n);
    if (pool)
        pool_instance_update(n, dt, pool_terminated, r.as_int("id"), "");
    if (n.moved.erase(key))
        MAVO::log.printf(PELOR_LOG_NOTE, "session exit: %s on %d#%s was the copy that another node's start replaced",
                         key.c_str(), int(req.slot), *n);
    if (n.reservations.erase(key)) {
        MAVO::log.printf(PELOR_LOG_NOTE, "reservation:session_exit:erase : %s", key.c_str());
    } else {
        auto at = n.desktops.find(key);
        if (at == n.desktops.end()) {
            MAVO::log.printf(PELOR_LOG_INFO, "session exit: no session %s on %d#%s", key.c_str(), int(req.slot), *n);
            return;
        }
        // Needs the Desktop entry, so it has to run before the erase.
        send_migrate_msg_to_mc(n, at->second);
        n.desktops.erase(at);
        MAVO::log.printf(PELOR_LOG_NOTE, "desktops:session_exit:erase : %s", key.c_str());
    }
    MAVO::log.printf(PELOR_LOG_INFO, "will save status of all sessions");
    save_session_status();
}

void Cm::session_refused(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    // The copy on the lost node runs on: later starts are not sent elsewhere again, nor to the
    // refusing node by the reservation its start left.
    const std::string key = r["username"] + ":" + r["desktop"];
    if (req.node.reservations.erase(key))
        MAVO::log.printf(PELOR_LOG_NOTE, "reservation:session_refused:erase : %s", key.c_str());
    for (auto& [slot, node] : m_nodes) {
        // The refusing node had reported the copy starting: the replaced copy is the one, on the
        // lost node or on the node that has registered again since.
        if (auto m = node.moved.find(key); m != node.moved.end() && m->second.first == int(req.slot)) {
            // Puts the saved Desktop back before its moved entry is erased, and before the
            // lost-node check below, which looks for the key in desktops. Example: node 3 is lost
            // and its copy moved to node 5; when 5 refuses, the entry on 3 with first == 5 is
            // listed again, and the key is then marked in locked_here of node 3.
            node.desktops.insert_or_assign(key, m->second.second);
            node.moved.erase(m);
            MAVO::log.printf(PELOR_LOG_NOTE, "%s listed again on %snode %d#%s: its copy there runs on", key.c_str(),
                             node.lost ? "lost " : "", int(slot), *node);
            save_session_status();
        }
        if (node.lost && node.desktops.count(key))
            node.locked_here.insert(key);
    }
    // Nothing restarts it: the high-availability restart has had its one try. The operator
    // has to switch the node that still runs the old copy off; the next start then succeeds.
    MAVO::log.printf(PELOR_LOG_ERR,
                     "%s:%s was not started on %s: %s is written by another running copy of the desktop "
                     "(a node that lost its link may still run it); switch that node off, then start the "
                     "desktop again",
                     r["username"].c_str(), r["desktop"].c_str(), *req.node, r["image"].c_str());
    settle_waiting_starts(MAVO::Sys::time_monotonic());
}

// Events sent by nodes join the same queue as the master's own and leave in the order they were
// queued.
void Cm::queue_event(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    m_event_reporter.put_event(r["event"]);
    MAVO::log.printf(PELOR_LOG_DBG, "from older server %d: %s", int(req.slot), r["event"].c_str());
}

// Stores what cmd_qmp_cmd later hands to a polling console. A newer result replaces the older one
// of its kind, and a command word other than these three is logged and dropped.
void Cm::save_qmpcmd_result(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    const std::string key = r["username"] + ":" + r["desktop"];
    const std::string& cmd = r["qmpcmd"];
    const std::string& result = r["result"];
    MAVO::log.printf(PELOR_LOG_INFO, "receive qmpcmd result from pelor-runtime %s %s#%s", key.c_str(), cmd.c_str(),
                     result.c_str());
    auto at = req.node.desktops.find(key);
    if (at == req.node.desktops.end()) {
        MAVO::log.printf(PELOR_LOG_WARN, "node addr:%s does not contains desktop:%s\n", *req.node, key.c_str());
        return;
    }
    Desktop& d = at->second;
    if (cmd == "drive-backup") {
        d.set_drive_backup(result);
    } else if (cmd == "query-block-jobs") {
        d.set_query_block_jobs(result);
    } else if (cmd == "job_event") {
        // A poll returns the status as long as one is set. Another event must therefore empty it:
        // after a JOB_STATUS_CHANGE followed by a different event, the poll shows the second one,
        // which would otherwise stay hidden.
        if (result.find("JOB_STATUS_CHANGE") != std::string::npos) {
            d.set_job_status(result);
        } else {
            d.set_job_event(result);
            d.set_job_status("");
        }
    }
}

// The desktop may run on another node than the one asking, hence the lookup by user and desktop.
// Just the abort is sent; the listing stays until the node reports the exit or a full report lacks
// the desktop.
void Cm::revert_desktop(Node_request&, const MAVO::Util::Map& r, Node_messenger&)
{
    const std::string& user = r["username"];
    mavo_dt_t dt(r["desktop"]);
    Slot_t slot = get_node_by_user_dt(user, dt);
    if (slot < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "can not revert  %s:%s: session is not running", user.c_str(), dt.c_str());
        return;
    }
    Msg msg(*this);
    msg << "mavo_cmd: session_terminate\n";
    msg.kv("username", user).kv("desktop", dt.str()).kv("operation", "abort").kv("timeout", "0");
    msg.send(slot, 0);
    MAVO::log.printf(PELOR_LOG_INFO, "revert desktop: send abort to %s:%s", user.c_str(), dt.c_str());
}

int Cm::put_event(const std::string& event)
{
    if (!m_main_ios.get_executor().running_in_this_thread()) {
        // The queue and the local node slot belong to the main thread; order is kept by the post.
        Cm* cm = this;
        asio::post(m_main_ios, [cm, event] {
            // The posted work may run after this object is gone, so the pointer is compared with
            // the current singleton before it is used. The event is captured by value because the
            // caller's string may no longer exist.
            if (Cm::g_singleton == cm)
                cm->put_event(event);
        });
        return 0;
    }
    // Makes room before the push, so the queue does not grow past its limit; the oldest event is
    // given up in favour of the new one.
    if (m_pending_events.size() >= max_pending_events) {
        m_pending_events.pop_front();
        ++m_dropped_events;
        MAVO::log.printf(PELOR_LOG_WARN, "pending events full (%zu), dropped the oldest (%lu dropped so far)",
                         max_pending_events, m_dropped_events);
    }
    m_pending_events.push_back(event);
    if (m_local_node_slot == -1) {
        MAVO::log.printf(PELOR_LOG_WARN, "not connected to the local service, queuing in memory: %s", event.c_str());
        return 0;
    }
    // Sends from the front of the queue, not this event directly, so older events that are still
    // waiting go first.
    flush_pending_events();
    return 0;
}

void Cm::flush_pending_events()
{
    // The slot is tested again before each event: should it become -1 meanwhile, the rest stay
    // queued in order.
    while (m_local_node_slot != -1 && !m_pending_events.empty()) {
        Msg msg(*this);
        msg << "mavo_cmd: queue_event\n";
        msg.kv("event", m_pending_events.front());
        msg.send(m_local_node_slot, 0);
        m_pending_events.pop_front();
    }
}

void Cm::record_user_login(const std::string& user)
{
    // The user name becomes a file name, so an empty name, one with a slash, or "." and ".." would
    // point at something other than a marker inside the directory.
    if (user == MAVO::Util::pool_mgr_name || user.empty() || user.find('/') != std::string::npos || user == "." ||
        user == "..")
        return;
    std::string path = "/var/lib/mavo/login.log/" + user;
    // An existing marker is left alone, which keeps its time and makes repeated reports for the
    // same user cheap.
    if (access(path.c_str(), F_OK) == 0)
        return;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    close(fd);
    // The mode given to open is cut by the umask: with 077, 0644 becomes 0600. This sets the full
    // mode again.
    chmod(path.c_str(), 0644);
}

namespace {

// Writes beside the target and renames, so a reader finds either the old list or the new one, and
// a failed write leaves the old file in place. The temporary name is fixed, so two calls must not
// overlap; write_next ensures that with its file mutex.
void write_session_status(const std::string& path, const std::string& body)
{
    std::string tmp = path + ".tmp";
    FILE* out = fopen(tmp.c_str(), "we");
    if (!out) {
        MAVO::log.printf(PELOR_LOG_ERR, "ofstream %s failed", tmp.c_str());
        return;
    }
    bool written = fwrite(body.data(), 1, body.size(), out) == body.size();
    // fclose is tested first so that the file is closed even after a short write; its result
    // matters because buffered data may reach the disk just then.
    if (fclose(out) != 0 || !written) {
        MAVO::log.printf(PELOR_LOG_ERR, "ofstream %s failed", tmp.c_str());
        return;
    }
    MAVO::log.printf(PELOR_LOG_DBG, "moved %s to %s", tmp.c_str(), path.c_str());
    if (rename(tmp.c_str(), path.c_str()) != 0)
        MAVO::log.printf(PELOR_LOG_ERR, "rename(%s,%s) failed: %s", tmp.c_str(), path.c_str(), strerror(errno));
}

}  // namespace

// Builds the whole text on the calling thread, so the pool thread needs no access to the node
// maps. Reservations are not part of it.
void Cm::save_session_status()
{
    std::string body;
    for (auto& [slot, node] : m_nodes)
        for (auto& [key, d] : node.desktops) {
            body += node.management_address;
            body += '|';
            d.append_terse(body);
        }
    const auto writer = m_status_writer;
    {
        std::lock_guard<std::mutex> lock(writer->mutex);
        // Replaces a text not yet taken by the writer: three saves during one slow write lead to
        // one more write, with the newest list. If a job is already running, its loop picks the
        // text up.
        writer->pending = std::move(body);
        writer->path = MAVO::mc_user.home() + "/.mavo/sessions.status";
        if (writer->writing)
            return;
        writer->writing = true;
    }
    asio::post(m_look_pool.ios(), [writer] {
        while (writer->write_next(false)) {
        }
    });
}

// The file mutex is held from taking the text to the end of the write, so an older text cannot
// land after a newer one. The inner mutex is released before the disk is touched, so
// save_session_status does not wait for it.
bool Cm::Status_writer::write_next(bool last)
{
    std::lock_guard<std::mutex> order(file);
    std::string next, to;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!pending) {
            // Cleared under the lock that showed pending empty; otherwise a save in between would
            // see a running job and its text would stay unwritten. A final flush leaves the flag
            // to the pool job, which owns it.
            if (!last)
                writing = false;
            return false;
        }
        next = std::move(*pending);
        pending.reset();
        to = path;
    }
    write_session_status(to, next);
    return true;
}

// Writes a waiting text on the calling thread, after waiting for a write in progress to finish.
void Cm::flush_session_status() { m_status_writer->write_next(true); }

// True means that no write job is under way, not that the last write succeeded: failures are just
// logged.
bool Cm::session_status_saved()
{
    std::lock_guard<std::mutex> lock(m_status_writer->mutex);
    return !m_status_writer->writing;
}

void Cm::check_all_node_reservations() { check_all_node_reservations_at(time(nullptr)); }

// The comparison is strict: a reservation made at 1000 is kept at 1300 and expires at 1301. Keys
// are collected first and erased afterwards, because erasing inside the range loop would
// invalidate its iterator.
void Cm::check_all_node_reservations_at(time_t now)
{
    for (auto& [slot, node] : m_nodes) {
        std::vector<std::string> expired;
        for (auto& [key, r] : node.reservations)
            if (r.time + reservation_lifetime < now) {
                MAVO::log.printf(PELOR_LOG_NOTE, "%s reservation:%s is expired, reservation time is %s but now is %s",
                                 *node, key.c_str(), MAVO::Sys::time_to_str_full(r.time).c_str(),
                                 MAVO::Sys::time_to_str_full(now).c_str());
                expired.push_back(key);
            }
        for (const std::string& key : expired) {
            node.reservations.erase(key);
            MAVO::log.printf(PELOR_LOG_NOTE, "%s reservation:check_all_node_reservations:erase : %s", *node,
                             key.c_str());
        }
    }
}
