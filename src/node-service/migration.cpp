// Live migration on the node: the destination reserves a port and launches the runtime that
// waits for the incoming machine; both sides hand the cluster master's migration messages to
// the desktop's runtime. The node keeps no migration state of its own.
#include <signal.h>
#include <unistd.h>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "svc.h"

// Handles migration requests in two ways. The prepare handlers go through
// launch_migration_destination, which checks the values, holds a port, starts a runtime with it
// and files an observer under the new pid. The other handlers find the desktop in sessions and
// queue the complete request for its runtime, through relay_migration or, in finish_migrate, with
// a lookup of their own that retries and falls back to sessions without a name. The handlers send
// no reply themselves; what they report is their return value and the log.
static thread_local MAVO::Log_func flog("", "");

namespace {

constexpr int migrate_port_first = 22345;
// allocate_port excludes the end, so the ports are 22345 to 22399, which allows 55 at a time.
constexpr int migrate_port_end = 22400;

// For log lines only, as in "alice:win"; the session lookup takes the two values separately.
std::string key_of(const MAVO::Util::Map& request) { return request["username"] + ":" + request["desktop"]; }

}  // namespace

// The relay: the whole request to the runtime of the desktop, or the warning when it is not
// registered here. `queued` writes the line logged once the request is queued.
int Svc::relay_migration(const MAVO::Util::Map& request, const std::string& not_found,
                         const std::function<void(std::ostream&, int sfd, pid_t pid)>& queued, int level)
{
    int sfd = -1;
    // A desktop without a session gets nothing queued for later: the request is dropped with a
    // warning and the caller sees -1.
    if (session_lookup(request["username"], request["desktop"], sfd) < 0) {
        flog.ss << not_found;
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    // The request is passed on as a whole, so fields this service does not read still reach the
    // runtime.
    queue_desktop_message(sfd, request.str());
    // `queued` runs only when its line will be logged, so it must do nothing but write text. It
    // runs after the queueing, so a queue size it prints is the one after this request.
    if (MAVO::log.level() >= level) {
        queued(flog.ss, sfd, sessions[sfd].run().r_pid);
        flog.log(pelor_log_level_t(level));
    }
    return 0;
}

// Shared by both prepare requests; protocol2 changes only whether server_mode is honoured and how
// the log line reads. The values are checked before a port is taken, so a refused request leaves
// no hold behind.
int Svc::launch_migration_destination(const MAVO::Util::Map& request, bool protocol2)
{
    const std::string& username = request["username"];
    const std::string& desktop = request["desktop"];
    const std::string& pool_instance = request["pool_instance"];
    const std::string& id = request["id"];
    const std::string& taskid = request["taskid"];
    const std::string& source = request["migrate_source_ip"];
    const std::string& destination = request["migrate_dest_ip"];
    bool server_mode = protocol2 && request.as_bool("server_mode");
    std::string label = username + ":" + desktop;
    if (!pool_instance.empty())
        label += "/" + pool_instance;
    if (!id.empty())
        label += "." + id;
    for (const std::string* v : {&username, &desktop, &pool_instance, &id, &taskid, &source, &destination}) {
        // The pointer comparison picks out the three values that are joined with '#' below. A '#'
        // inside one of them would shift the fields: "t#1", "a" and "b" would read as four parts
        // instead of three.
        if (!launch_value_ok(*v, v == &taskid || v == &source || v == &destination)) {
            flog.ss << "refusing to prepare migration of " << MAVO::Log::printable(label) << ": bad value '"
                    << MAVO::Log::printable(*v) << "'";
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
    }
    // 1.
    int port = 0;
    // The probe has closed its socket by the time this returns, so until the runtime binds the
    // port only the hold keeps a second prepare request from getting the same one.
    if (allocate_port(migrate_port_first, migrate_port_end, port, &port_holds) < 0) {
        flog.ss << "get migrate port failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // 2.
    if (MAVO::log.level_info()) {
        flog.ss << "get migrate port:" << port << " success for user:" << label;
        flog.log(PELOR_LOG_INFO);
    }
    // 3., 4.
    Desktop_launcher launcher(launcher_path, username, request["home"], server_mode);
    // Gives the same arguments as a plain launch, so the incoming desktop is started under the
    // same names; the migration options follow.
    launcher.push_desktop(desktop, pool_instance, id, label, test_instance, fake_guest);
    launcher.push("-A");
    launcher.push(std::to_string(port));
    launcher.push("-g");
    // One argument with three fields in fixed order: task "t1" from "a" to "b" becomes "t1#a#b".
    launcher.push(taskid + "#" + source + "#" + destination);
    // 5.
    int fds[3] = {-1, 1, 2};
    pid_t pid = launcher.launch(fds, 3);
    if (pid <= 0) {
        // No process will use the port, so the hold is dropped now instead of blocking the port
        // until it expires.
        port_holds.release(port);
        return 0;
    }
    // From here on the hold belongs to the process, and release_pid can drop it by pid.
    port_holds.give(port, pid);
    if (MAVO::log.level_info()) {
        flog.ss << (protocol2 ? "adding dt observer for runtime/" : "adding dt observer for pelor-runtime/") << pid << ": "
                << label;
        flog.log(PELOR_LOG_INFO);
    }
    // The same record that launch_desktop makes, so clients can wait for a protocol of the
    // incoming desktop too. Assigning a fresh one clears whatever an earlier process with this pid
    // left.
    Desktop_observer& o = observers[pid];
    o = Desktop_observer();
    o.set(username, pool_instance.empty() ? desktop : desktop + "/" + pool_instance, id);
    return 0;
}

int Svc::start_migrate_prepare(int, const MAVO::Util::Map& request)
{
    // With false, a server_mode field in the request is ignored; prepare_migrate2 takes it into
    // account.
    return launch_migration_destination(request, false);
}

int Svc::prepare_migrate2(int, const MAVO::Util::Map& request) { return launch_migration_destination(request, true); }

// The lambda captures key and request by reference, which works because relay_migration calls it
// before it returns and does not keep it.
int Svc::start_migrate(int, const MAVO::Util::Map& request)
{
    std::string key = key_of(request);
    return relay_migration(request, "trying to start_migrate " + key + " failed, cannot find it in sessions",
                           [&](std::ostream& os, int sfd, pid_t pid) {
                               os << "start notify pelor-runtime do migrate " << key << " from "
                                  << request["migrate_source_ip"] << " to " << request["migrate_dest_ip"]
                                  << " runtime pid:" << pid << " taskid:" << request["taskid"] << " at_sfd:" << sfd
                                  << " message queue size:" << desktop_messages[sfd].size()
                                  << " m_session size():" << sessions.size();
                           });
}

// The function calls no kill itself; the request goes out through the queue like the other relayed
// messages.
int Svc::migrate_status(int, const MAVO::Util::Map& request)
{
    std::string key = key_of(request);
    return relay_migration(
        request, "send migrate status to " + key + " that is not up?",
        [&](std::ostream& os, int, pid_t pid) { os << "migrate_status send SIGUSR1 to pid:" << pid << " desktop:" << key; },
        PELOR_LOG_NOTE);
}

// Differs from start_migrate only in its log texts; what the runtime has to do is told by the
// request itself.
int Svc::migrate_progress(int, const MAVO::Util::Map& request)
{
    std::string key = key_of(request);
    return relay_migration(request, "migrate_progress trying to migrate " + key + " failed, cannot find it in sessions",
                           [&](std::ostream& os, int sfd, pid_t pid) {
                               os << "start notify pelor-runtime  migrate status, desktop:" << key << " from "
                                  << request["migrate_source_ip"] << " to " << request["migrate_dest_ip"]
                                  << " runtime pid:" << pid << " at_sfd:" << sfd
                                  << " message queue size:" << desktop_messages[sfd].size()
                                  << " m_session size():" << sessions.size();
                           });
}

// The numbers in the log texts give the order of the steps: 1 here, 3 in start_migrate2 and 4 in
// finish_migrate2, the last marked as the destination's side.
int Svc::do_migrate2(int, const MAVO::Util::Map& request)
{
    std::string key = key_of(request);
    return relay_migration(
        request, "trying to do_migrate " + key + " failed, cannot find it in sessions",
        [&](std::ostream& os, int sfd, pid_t pid) {
            os << "[src migrate] 1.do_migrate task[" << request["taskid"] << "] to key " << key << " migrate to "
               << request["migrate_dest_ip"] << " runtime pid " << pid << " at_sfd " << sfd
               << " msg queue size:" << desktop_messages[sfd].size() << " m_session size():" << sessions.size();
        },
        PELOR_LOG_NOTE);
}

// Logged at note level, like steps 1 and 4, while migrate_progress2 leaves the level to the
// default.
int Svc::start_migrate2(int, const MAVO::Util::Map& request)
{
    std::string key = key_of(request);
    return relay_migration(
        request, "trying to start_migrate " + key + " failed, cannot find it in sessions",
        [&](std::ostream& os, int sfd, pid_t pid) {
            os << "[src migrate] 3.start_migrate task[" << request["taskid"] << "] to key " << key << " migrate to "
               << request["migrate_dest_ip"] << " runtime pid " << pid << " at_sfd " << sfd
               << " msg queue size:" << desktop_messages[sfd].size() << " m_session size():" << sessions.size();
        },
        PELOR_LOG_NOTE);
}

// The pid parameter is left unnamed because this line identifies the runtime by its descriptor
// alone.
int Svc::migrate_progress2(int, const MAVO::Util::Map& request)
{
    std::string key = key_of(request);
    return relay_migration(request, "migrate_progress " + key + " failed, cannot find it in sessions",
                           [&](std::ostream& os, int sfd, pid_t) {
                               os << "[migrate] x.migrate_progress task[" << request["taskid"] << "] to key " << key
                                  << " migrate to " << request["migrate_dest_ip"] << " at_sfd " << sfd
                                  << " msg queue size:" << desktop_messages[sfd].size()
                                  << " m_session size():" << sessions.size();
                           });
}

// Makes a single lookup, unlike finish_migrate: if the desktop has no session at this moment, the
// request fails with -1.
int Svc::finish_migrate2(int, const MAVO::Util::Map& request)
{
    std::string key = key_of(request);
    return relay_migration(
        request, "trying to finish_migrate " + key + " failed, cannot find it in sessions",
        [&](std::ostream& os, int sfd, pid_t pid) {
            os << "[dst migrate] 4.finish_migrate taskid[" << request["taskid"] << "] dt_name " << key << " result "
               << request["result"] << " runtime pid:" << pid << " at_sfd:" << sfd
               << " message queue size:" << desktop_messages[sfd].size() << " m_session size():" << sessions.size();
        },
        PELOR_LOG_NOTE);
}

int Svc::virtualserver_storage_migrate(int, const MAVO::Util::Map& request)
{
    // Logged before the lookup, so the request leaves a trace even when the desktop has no session
    // here.
    flog.ss << "virtualserver_storage_migrate " << request["dest_storage"] << " from CM";
    flog.log(PELOR_LOG_NOTE);
    std::string key = key_of(request);
    return relay_migration(
        request, "send virtualserver_storage_migrate cmd to " + key + " that is not up?",
        [&](std::ostream& os, int, pid_t pid) {
            os << "virtualserver_storage_migrate send SIGUSR1 to pid:" << pid << " desktop:" << key;
        },
        PELOR_LOG_NOTE);
}

// Looks the desktop up with a retry and, if that fails, offers the request to the sessions that
// have no user name yet. pid and sfd are then kept only for the closing log line.
int Svc::finish_migrate(int, const MAVO::Util::Map& request)
{
    const std::string& username = request["username"];
    const std::string& desktop = request["desktop"];
    std::string key = key_of(request);
    // 1. The incoming runtime may still be on its way to its first report.
    int sfd = -1, loops = 0;
    bool found = false;
    // At most two lookups, with a sleep after each failure. If the second one succeeds, loops is 2
    // after one sleep; if both fail, two sleeps have passed before the fallback starts.
    while (loops < 2 && !found) {
        ++loops;
        found = session_lookup(username, desktop, sfd) >= 0;
        if (!found)
            migration_sleep(1);
    }
    pid_t pid = 0;
    if (found) {
        // 2.
        pid = sessions[sfd].run().r_pid;
        queue_desktop_message(sfd, request.str());
        if (MAVO::log.level_info()) {
            flog.ss << "finish_migrate send SIGUSR1 to pid:" << pid << " loop:" << loops << " desktop:" << key;
            flog.log(PELOR_LOG_INFO);
        }
    } else {
        // 3. A runtime registered without its report yet has no user name: it may be this one.
        flog.ss << "finish_migrate trying to find " << key << " failed, cannot find it in sessions, session count "
                << sessions.size() << " loop count:" << 3;
        flog.log(PELOR_LOG_WARN);
        // The loop does not stop at the first match, so several nameless sessions can receive the
        // request; pid and sfd end up naming the last. Queueing must not remove the session being
        // visited, or the iteration breaks.
        for (auto& [s, entry] : sessions) {
            if (MAVO::log.level_info()) {
                flog.ss << "finish_migrate try kill username:" << entry.username() << ":" << entry.desktop();
                flog.log(PELOR_LOG_INFO);
            }
            // A session with a user name is already identified, and the lookup has shown that it
            // is not this desktop.
            if (!entry.username().empty())
                continue;
            // A session that has not reported may lack a pid in its run data; the one recorded for
            // its connection in session_pids is used instead.
            pid_t p = entry.run().r_pid;
            if (p <= 0) {
                auto ids = session_pids.find(s);
                if (ids != session_pids.end())
                    p = ids->second.runtime.pid();
            }
            if (MAVO::log.level_info()) {
                flog.ss << "finish_migrate try kill pid:" << p << " sfd:" << s;
                flog.log(PELOR_LOG_INFO);
            }
            // Without a known pid the session is passed over and gets no message.
            if (p > 0 && s > 0) {
                queue_desktop_message(s, request.str());
                flog.ss << "finish_migrate send SIGUSR1 to pid:" << p;
                flog.log(PELOR_LOG_WARN);
                pid = p;
                sfd = s;
            }
        }
    }
    // 4.
    if (MAVO::log.level_info()) {
        // Written in every case. The test on sfd keeps -1 from being used as a key into
        // desktop_messages and prints a queue size of 0 instead.
        flog.ss << "start notify pelor-runtime  migrate finished:" << request["result"] << ",desktop:" << key << " from "
                << request["migrate_source_ip"] << " to " << request["migrate_dest_ip"] << " runtime pid:" << pid
                << " at_sfd:" << sfd << " message queue size:" << (sfd >= 0 ? desktop_messages[sfd].size() : 0)
                << " m_session size():" << sessions.size();
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}
