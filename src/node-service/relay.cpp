// Requests meant for desktop runtimes: they wait in a per-runtime queue until the runtime,
// told with SIGUSR1, pulls them with get_message. Also the termination paths that need no
// runtime (release, abort) and the two node-only requests that arrive on the same road from
// the cluster master (global settings, the customisation package).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/safe_open.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

bool is_pool_instance(const std::string& desktop) { return desktop.find('/') != std::string::npos; }

// The desktop's name in the "not up" and "id mismatch" lines.
std::string relay_name(const MAVO::Util::Map& request)
{
    std::string name = request["username"] + ":" + request["desktop"];
    if (is_pool_instance(request["desktop"]))
        name += "." + request["id"];
    return name;
}

// A pool instance request that names an id reaches only the instance that reports it.
bool id_matches(const MAVO::Util::Map& request, const MAVO::Session_records::State& entry, const std::string& op)
{
    if (!is_pool_instance(request["desktop"]) || request["id"].empty())
        return true;
    if (request.as_int("id") == entry.run().id)
        return true;
    flog.ss << "will not " << op << " " << relay_name(request) << ": id mismatch - " << entry.run().id;
    flog.log(PELOR_LOG_WARN);
    return false;
}

// A settings path from the cluster master stays inside the service account's home.
bool path_inside_home(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return false;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (path.compare(at, slash - at, "..") == 0 && slash - at == 2)
            return false;
        at = slash + 1;
    }
    return true;
}

}  // namespace

void Svc::queue_desktop_message(int sfd, const std::string& text)
{
    desktop_messages[sfd].push_back(text);
    auto p = session_pids.find(sfd);
    if (p == session_pids.end() || p->second.runtime.signal(SIGUSR1) != 0) {
        flog.ss << "cannot signal " << peer(sfd) << " to fetch its message: " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
    }
}

int Svc::get_message(int sfd, const MAVO::Util::Map&)
{
    auto& queue = desktop_messages[sfd];
    Msg msg(*this);
    if (queue.empty())
        return msg.send(sfd, -PELOR_ERR_NOT_FOUND);
    std::string text = queue.front();
    queue.pop_front();
    if (MAVO::log.level() >= PELOR_LOG_IO) {
        std::string title = "message for " + peer(sfd);
        MAVO::log.dump_multi_line(title.c_str(), text, 0, PELOR_LOG_IO);
    }
    msg << text;
    return msg.send(sfd, 0);
}

namespace {

struct Relay_row {
    const char* op;        // the verb of the log lines
    const char* not_up;    // the text before the name when the desktop is not running
};

}  // namespace

static int relay_to_runtime(Svc& svc, const MAVO::Util::Map& request, const Relay_row& row, bool message_push)
{
    int sfd = -1;
    const std::string& username = request["username"];
    const std::string& desktop = request["desktop"];
    // 1.
    if (svc.session_lookup(username, desktop, sfd) < 0) {
        flog.ss << row.not_up << relay_name(request) << " that is not up?";
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    // 2.
    if (!id_matches(request, svc.sessions[sfd], row.op))
        return 0;
    // 3.
    if (MAVO::log.level_info()) {
        if (message_push)
            flog.ss << "Will messagepush " << username << ":" << desktop << " '" << request["captionStr"] << ": "
                    << request["messageContent"] << "': " << request["reason"];
        else
            flog.ss << "Will " << row.op << " " << username << ":" << desktop << ": " << request["reason"];
        flog.log(PELOR_LOG_INFO);
    }
    // 4.
    svc.queue_desktop_message(sfd, request.str());
    return 0;
}

int Svc::password_rewrite(int, const MAVO::Util::Map& request)
{
    return relay_to_runtime(*this, request, {"passwdrewrite", "trying to passwdrewrite "}, false);
}

int Svc::message_push(int, const MAVO::Util::Map& request)
{
    return relay_to_runtime(*this, request, {"messagepush", "trying to messagepush "}, true);
}

int Svc::monitor_cmd(int, const MAVO::Util::Map& request)
{
    return relay_to_runtime(*this, request, {"send monitor cmdstr", "trying to send monitor cmdstr "}, false);
}

int Svc::qmp_cmd(int, const MAVO::Util::Map& request)
{
    return relay_to_runtime(*this, request, {"send qmp cmdstr", "trying to send qmp cmdstr, "}, false);
}

int Svc::session_terminate(int, const MAVO::Util::Map& request)
{
    // 1.
    const std::string& username = request["username"];
    const std::string& desktop = request["desktop"];
    const std::string& operation = request["operation"];
    const std::string& op_id = request["op_id"];
    if (MAVO::log.level_info()) {
        flog.ss << "------------taskId " << request["taskId"] << " op_id " << op_id;
        flog.log(PELOR_LOG_INFO);
    }
    // 2.
    int sfd = -1;
    bool running = session_lookup(username, desktop, sfd) >= 0;
    // 3.
    if (!running) {
        if (operation != "abort") {
            flog.ss << "trying to " << operation << " " << relay_name(request) << " that is not up?";
            flog.log(PELOR_LOG_WARN);
            return 0;
        }
        // A launch that never registered: its launcher is this service's own child.
        for (auto& [pid, obs] : observers) {
            if (obs.username() == username && obs.desktop() == desktop) {
                if (kill(pid, SIGKILL) != 0) {
                    flog.ss << "kill " << pid << " SIGKILL failed: " << strerror(errno);
                    flog.log(PELOR_LOG_WARN);
                }
                return 0;
            }
        }
        flog.ss << "Cannot abort " << relay_name(request) << ", " << desktop << " not in m_dt_observers";
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    // 4.
    auto& entry = sessions[sfd];
    if (!id_matches(request, entry, operation))
        return 0;
    if (MAVO::log.level_info()) {
        flog.ss << "Will " << operation << " " << username << ":" << desktop << ": " << request["reason"];
        flog.log(PELOR_LOG_INFO);
    }
    pid_t r_pid = entry.run().r_pid;
    if (operation == "release") {
        std::string user = entry.username(), dt = entry.desktop();
        release_sfd(sfd, true);
        release_dt_observers(r_pid, user, dt);
        return 0;
    }
    peers[sfd].disconnecting = true;
    if (operation != "abort" || !op_id.empty()) {
        queue_desktop_message(sfd, request.str());
        if (operation == "shutdown") {
            if (entry.run().max_shutdown_secs > 0)
                entry.set_expiration(entry.run().max_shutdown_secs, "shutdown");
            entry.set_shutdown_requested(true);
        }
        return 0;
    }
    std::string pid_text = std::to_string(r_pid);
    std::string name = relay_name(request);
    if (pelor_sys_execlx(PELOR_EXEC_DEFAULT, shutdown_path.c_str(), -1, -1, -1, shutdown_path.c_str(), "-a",
                         pid_text.c_str(), "-c", name.c_str(), (char*)nullptr) < 0) {
        flog.ss << "due to fork failure skipped running " << shutdown_path;
        flog.log(PELOR_LOG_WARN);
    }
    terminating_pids[r_pid] = true;
    return 0;
}

int Svc::forward_to_desktop(int sfd, const MAVO::Util::Map& request)
{
    // 1.
    const std::string& cmd = request["mavo_cmd"];
    std::string username = request["username"];
    const std::string& desktop = request["desktop"];
    bool rsvp = request.as_bool("rsvp");
    Msg reply(*this);
    reply << request.str();
    if (!request.str().empty() && request.str().back() != '\n')
        reply << "\n";
    // 2.
    int found = -1;
    if (session_lookup(username, desktop, found) < 0) {
        username = pool_manager_name();
        session_lookup(username, desktop, found);
    }
    // 3.
    if (found < 0) {
        flog.ss << "Cannot forward message to instance " << username << ":" << desktop << ", not found";
        flog.log(PELOR_LOG_NOTE);
        return reply.send(sfd, -PELOR_ERR_SYSTEM);
    }
    // 4.
    std::string label = cmd + " to " + username + ":" + desktop;
    std::string text = request.str();
    int id = 0;
    if (rsvp) {
        id = pending.next_reqid();
        text = "svc_id: " + std::to_string(id) + "\n" + text;
    }
    if (MAVO::log.level_info()) {
        flog.ss << (rsvp ? "forwarding with rsvp " : "forwarding ") << label;
        flog.log(PELOR_LOG_INFO);
    }
    queue_desktop_message(found, text);
    // 5.
    if (rsvp)
        pending.push(id, sfd, text, peer(sfd) + " " + label, Pending::DESKTOP, found);
    return 0;
}

int Svc::global_settings(int, const MAVO::Util::Map& request)
{
    // 1.
    MAVO::mc_user.initialize();
    if (MAVO::mc_user.runas_temporarily() < 0) {
        flog.ss << "failed to store global settings";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // 2.
    std::string home = MAVO::Env::service_home();
    for (const auto& record : request.inner()) {
        const std::string& rel = record["path"];
        std::string file = home + "/" + rel;
        std::string scratch = file + ".tmp";
        if (!path_inside_home(rel) || MAVO::mkdir_p_helper(scratch, true, nullptr) < 0) {
            flog.ss << "not updating " << MAVO::Log::printable(file);
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        // The settings hold the cluster's passwords and keys: the service account's alone. A
        // file written only in part never replaces the one in place.
        const std::string name = rel.substr(rel.rfind('/') + 1);
        const mode_t mode = name.compare(0, 9, "settings.") == 0 ? 0600 : 0644;
        if (MAVO::replace_file_no_follow(file, record.data(), mode) != 0) {
            flog.ss << "writing " << scratch << " failed: " << strerror(errno) << ", will not update " << file;
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        flog.ss << "updated " << file << " from CM";
        flog.log(PELOR_LOG_NOTE);
    }
    // 3.
    if (MAVO::mc_user.runas_root() < 0)
        MAVO::log.fatal("int Svc::global_settings(int, const MAVO::Util::Map&)", "failed to revert to root");
    return 0;
}

int Svc::update_mavo_custom(int, const MAVO::Util::Map&)
{
    if (cm_address.empty()) {
        flog.ss << "cannot update mavo-custom.zip, no CM address";
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    std::string util = std::string(BINPATH) + "/mavo-util";
    if (pelor_sys_execlx(PELOR_EXEC_DEFAULT, util.c_str(), -1, 2, 2, util.c_str(), "--update-mavo-custom", "--hostname",
                         cm_address.c_str(), (char*)nullptr) < 0) {
        flog.ss << "failed to update mavo-custom.zip from " << cm_address;
        flog.log(PELOR_LOG_WARN);
    }
    return 0;
}
