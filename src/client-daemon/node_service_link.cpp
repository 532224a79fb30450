// What the node service learns of the device's user and connection, the debugging terminal,
// the device image's version, and the local operations on a desktop's runtime and files.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/session_list.h"
#include "mavo/tevo.h"
#include "mavo/vuser.h"
#include "mavotevod.h"

std::string g_runtime_program = "pelor-runtime";

namespace {

// Sends a request that gets no answer; without the node service there is nobody to tell.
void tell_node_service(MAVO::Svc::Request& r)
{
    if (MAVO::Svc::current_client().connected())
        r.send();
}

// The program name of /proc/<pid>: the base name of its executable, else its command name.
std::string program_of(int pid)
{
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    std::string name;
    if (n > 0) {
        name.assign(exe, size_t(n));
        const std::string deleted = " (deleted)";
        if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
            name.resize(name.size() - deleted.size());
        name = name.substr(name.rfind('/') + 1);
    }
    return name;
}

}  // namespace

int Mavotevod::notify_pelorprod(bool connected, bool lost, const tevo_update_t* update)
{
    const std::string home = MAVO::Mc_user::get().home();
    if (connected) {
        m_lost_connection_time = 0;
        MAVO::Tevo::store_last_connection(home, "successful connection");
    } else if (lost) {
        m_lost_connection_time = MAVO::Tevo::store_last_connection(home, "lost connection");
    }
    MAVO::Svc::Request r;
    r << "mavo_cmd: set_tevo_info\nconnected: " << (connected ? "true" : "false") << "\n";
    if (!m_remote_user.name().empty())
        r << "username: " << m_remote_user.name() << "\nupn_suffix: " << m_remote_user.upn_suffix() << "\n";
    std::string encrypted;
    if (!m_remote_user.password().empty() && MAVO::Util::encrypt(m_remote_user.password(), encrypted) == 0)
        r << "password: " << encrypted << "\n";
    if (update)
        r << "url: " << update->url << "\nversion: " << update->version << "\n";
    tell_node_service(r);
    return 0;
}

void Mavotevod::tevo_debugging_setup(bool enable)
{
    if (enable == m_debugging)
        return;
    MAVO::Svc::Request r;
    r << "mavo_cmd: set_tevo_debugging\n";
    if (enable)
        r << "enable: true\n";
    tell_node_service(r);
    m_debugging = enable;
}

int Mavotevod::load_tevo_version()
{
    load_tevo_image_version();
    return 0;
}

void Mavotevod::load_tevo_image_version(const char* path)
{
    std::ifstream in(path);
    std::string first;
    char c;
    bool ended = false;
    while (in.get(c)) {
        if (c == '\n') {
            ended = true;
            break;
        }
        first += c;
        if (first.size() > 255)
            break;
    }
    if (!ended || first.size() > 255) {
        MAVO::log.printf(PELOR_LOG_WARN, "Failed to read tevo version from %s", path);
        return;
    }
    size_t at = first.find("TEVO:");
    if (at == std::string::npos) {
        MAVO::log.printf(PELOR_LOG_INFO, "cpe:/o:sotren_marun:TEVO: not found in %s", path);
        return;
    }
    m_tevo_version = first.substr(at + 5);
}

int Mavotevod::watch_shutdowns()
{
    monitor_shutdowns();
    return 0;
}

void Mavotevod::monitor_shutdowns()
{
    refresh_local_desktop_list(nullptr);
    bool pending = false;
    std::vector<std::string> refusing;
    for (auto& [name, desktop] : m_desktops) {
        bool refused = false;
        desktop.check_shutdown_status(refused, pending);
        if (refused)
            refusing.push_back(name);
    }
    for (const std::string& name : refusing) {
        MAVO::Session_rt session(m_remote_user, name, true);
        if (session.name_ok() && session.load() == 0 && session.exists()) {
            MAVO::log.printf(PELOR_LOG_WARN, "%s refused to shut down, aborting it", name.c_str());
            tevo_operation(session, TEVO_OP_ABORT);
        } else {
            MAVO::log.printf(PELOR_LOG_ERR, "can't abort, %s not found", name.c_str());
        }
    }
    m_monitor_shutdowns = pending;
}

int signal_runtime(bool graceful, int pid)
{
    // The pid comes from a state record: by now it may name another process.
    if (pid <= 0 || program_of(pid) != g_runtime_program) {
        MAVO::log.printf(PELOR_LOG_WARN, "pid %d is no %s, not signalled", pid, g_runtime_program.c_str());
        return -1;
    }
    if (graceful) {
        MAVO::log.printf(PELOR_LOG_DBG, "do shutdown pid=%d", pid);
        if (kill(pid, SIGUSR2) != 0)
            MAVO::log.printf(PELOR_LOG_WARN, "failed to send shutdown to %d: %s", pid, strerror(errno));
        return 0;
    }
    MAVO::log.printf(PELOR_LOG_VERBOSE, "will kill(%d, %d)", pid, SIGTERM);
    if (kill(pid, SIGTERM) != 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "failed to kill %d: %s", pid, strerror(errno));
        return -1;
    }
    for (int i = 0; i < 20; ++i) {
        MAVO::log.printf(PELOR_LOG_VERBOSE, "will kill(%d, 0)", pid);
        if (kill(pid, 0) != 0)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    MAVO::log.printf(PELOR_LOG_VERBOSE, "will kill(%d, %d)", pid, SIGKILL);
    kill(pid, SIGKILL);
    return 0;
}

int Mavotevod::tevo_operation(MAVO::Session& session, tevo_ops_t op)
{
    const std::string name = session.goldname().empty() ? session.get_dt().str() : session.goldname();
    auto found = m_desktops.find(name);
    Desktop* desktop = found == m_desktops.end() ? nullptr : &found->second;
    switch (op) {
    case TEVO_OP_SHUTDOWN:
    case TEVO_OP_ABORT:
    case TEVO_OP_REVERT: {
        const int pid = session.state().run().r_pid;
        if (pid > 0) {
            MAVO::log.printf(PELOR_LOG_NOTE, "Will do shutdown desktop %s", name.c_str());
            if (signal_runtime(op == TEVO_OP_SHUTDOWN, pid) != 0)
                return -1;
            if (desktop)
                desktop->set_state(NOT_RUNNING);
            session.set_running(false);
        } else if (op != TEVO_OP_REVERT) {
            MAVO::log.printf(PELOR_LOG_ERR, "Failed to find pid");
            return -1;
        }
        if (op != TEVO_OP_REVERT)
            return 0;
        MAVO::log.printf(PELOR_LOG_NOTE, "Will do REVERT %s", name.c_str());
        if (!m_remote_user.is_mc_master_admin())
            return session.revert();
        if (!desktop)
            return -1;
        // Only a layer of the administrator's own above what the server last sent is local:
        // the version received is the image itself.
        MAVO::Disk_image& local = desktop->get_local_img();
        MAVO::Disk_image& remote = desktop->get_remote_img();
        const int version = local.valid() ? local.version() : 0;
        // Without the server's record nothing is known to be local.
        if (version < 1 || !remote.valid() || version <= remote.version()) {
            MAVO::log.printf(PELOR_LOG_INFO, "%s: nothing to revert", name.c_str());
            return 0;
        }
        const std::string path = desktop->get_dir() + "/" + MAVO::Disk_image::layer_name(version);
        if (!MAVO::file_exists(path)) {
            MAVO::log.printf(PELOR_LOG_INFO, "%s does not exist, nothing to revert", path.c_str());
            return 0;
        }
        if (unlink(path.c_str()) != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "unlink %s failed: %s", path.c_str(), strerror(errno));
            return -PELOR_ERR_SESS_UNLINK;
        }
        MAVO::log.printf(PELOR_LOG_INFO, "%s deleted", path.c_str());
        return 0;
    }
    case TEVO_OP_DELETE: {
        if (!desktop || !desktop->get_delete_sysimg())
            return session.undeploy(true);
        int rc = p2p_delete_sysimg(name, m_remote_user.name());
        if (rc != 0)
            return rc;
        delete_image_link(session);
        rc = session.undeploy(false);
        const std::string& dt = session.get_dt().str();
        if (MAVO::Env::is_voi_client() && !dt.empty() && dt != "." && dt != ".." && dt.find('/') == std::string::npos)
            MAVO::Sys::rmdir("/boot/" + dt);
        return rc;
    }
    default:
        return -1;
    }
}
