// Db_monitor: construction, role enabling, the database, the watch loop and its touches.
#include "db_monitor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace {

// The one monitor of the process, for the exit handler.
Db_monitor* g_monitor = nullptr;
// The database's pid as the signal handler sees it.
volatile sig_atomic_t g_db_pid = -1;
// Consecutive touches above the warning limit.
int g_long_touches = 0;

void kill_database_at_exit()
{
    if (g_monitor)
        g_monitor->kill_database();
}

// Set while the address file names this node and the role is not yet enabled here.
bool g_claim_pending = false;

void withdraw_claim_at_exit()
{
    if (g_claim_pending && g_monitor)
        g_monitor->withdraw_claim();
}

// A new master must never find a second database running on the same files, so a stop by
// signal takes the database along; the address file stays.
void on_stop_signal(int)
{
    pid_t pid = g_db_pid;
    if (pid > 0)
        kill(pid, SIGKILL);
    _exit(0);
}

}  // namespace

Db_monitor::Db_monitor(int instance, bool daemonize) : m_daemonize(daemonize), m_instance(instance)
{
    g_monitor = this;
    m_uuid = MAVO::host_uuid(instance);
    // Two unconfigured nodes would both carry the library's default id and both own the role.
    if (m_uuid.empty() || m_uuid == "no-server-uuid") {
        flog.ss << "failed to determine MAVO_SERVER_UUID";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    m_home = MAVO::mc_user.home();
    m_dbaddress_path = m_home + "/.mavo-local/dbaddress";
    if (MAVO::Config::management_ipaddr(instance, m_pubaddr) < 0) {
        flog.ss << "failed to determine PELOR_MAVO_PUBADDR";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    if (MAVO::mc_user.runas() < 0)
        return;
    m_valid = true;
}

Db_monitor_symlink::Db_monitor_symlink(int instance, bool daemonize) : Db_monitor(instance, daemonize)
{
    if (m_valid)
        m_own_file = m_dbaddress_path + "." + m_uuid;
}

int Db_monitor::write_address(FILE* out, const std::string& path)
{
    fprintf(out, "PELOR_MAVO_CMADDR=\"%s\"\n", m_pubaddr.c_str());
    fprintf(out, "UUID=%s\n", m_uuid.c_str());
    if (MAVO::log.level_info()) {
        flog.ss << "Wrote " << m_pubaddr << ":" << m_uuid << " to " << path;
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

namespace {

// 0 when the address file could be read whole or does not exist; otherwise the error that kept
// it from being read (the shared volume's client fails reads while its bricks reconnect).
int address_file_read_error(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    char buf[512];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
    }
    ::close(fd);
    return err;
}

}  // namespace

int Db_monitor::check_ownership()
{
    if (const int err = address_file_read_error(m_dbaddress_path)) {
        // A file that cannot be read names nobody else: the claim stands while the failure is
        // short (a brief cut of this node), and is given up well before the other nodes count
        // the role as free by the file's age.
        const time_t now = m_now();
        const int grace = MAVO::env->get_int("PELOR_DBADDRESS_READ_GRACE", 30);
        if (m_unreadable_since == 0) {
            m_unreadable_since = now;
            flog.ss << "cannot read " << m_dbaddress_path << ": " << strerror(err) << "; the role is kept while it "
                    << "reads again within " << grace << " s";
            flog.log(PELOR_LOG_WARN);
        }
        if (now - m_unreadable_since <= grace)
            return 0;
        flog.ss << "lost ownership of CM role to uuid <unknown>: " << m_dbaddress_path << " unreadable for "
                << now - m_unreadable_since << " s (" << strerror(err) << ")";
        flog.log(PELOR_LOG_WARN);
        return -PELOR_ERR_SERVER;
    }
    if (m_unreadable_since != 0) {
        flog.ss << m_dbaddress_path << " reads again after " << m_now() - m_unreadable_since << " s";
        flog.log(PELOR_LOG_NOTE);
        m_unreadable_since = 0;
    }
    MAVO::Env::File file(m_dbaddress_path);
    const char* owner = file.get("UUID");
    if (owner && m_uuid == owner)
        return 0;
    flog.ss << "lost ownership of CM role to uuid " << (owner ? owner : "<unknown>");
    flog.log(PELOR_LOG_WARN);
    return -PELOR_ERR_SERVER;
}

int Db_monitor::enable_role()
{
    // Whatever ends the process before the role is active here (the client library exits with
    // 107 when the node service cannot be reached) takes the claim back, but a refusal.
    g_claim_pending = true;
    atexit(withdraw_claim_at_exit);
    MAVO::Svc::client.connect("mavo-dbmond", m_instance);
    MAVO::Svc::Request req;
    req << "mavo_cmd: enable_cm\n";
    int rc = req.send_recv();
    if (rc < 0) {
        // A refusal may come from a monitor of this node that holds the role with this very file.
        if (rc == -PELOR_ERR_REFUSED)
            g_claim_pending = false;
        flog.ss << "failed to enable the CM on this server: " << pelor_err_to_str(rc);
        flog.log(PELOR_LOG_ERR);
        return rc;
    }
    if ((rc = check_ownership()) < 0)
        return rc;
    g_claim_pending = false;
    if (m_daemonize)
        pelor_sys_daemonize(nullptr);
    m_monitor_pid = getpid();
    flog.ss << "DB monitor pid=" << m_monitor_pid;
    flog.log(PELOR_LOG_NOTE);
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    return 0;
}

void rotate_database_log(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 131072) {
        std::string prev = path + ".prev";
        MAVO::unlink(prev);
        MAVO::rename(path, prev);
    }
}

int Db_monitor::start_database()
{
    if (m_instance > 0)
        return 0;
    if (MAVO::Svc::client.msleep(5000) < 0)
        exit(0);
    std::string log_path = m_home + "/logs/" + m_pubaddr + "-db.log";
    rotate_database_log(log_path);
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log_fd < 0) {
        flog.ss << "failed to create " << log_path << ": " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
        log_fd = 1;
    } else {
        flog.ss << "logging database output to " << log_path;
        flog.log(PELOR_LOG_NOTE);
        fchmod(log_fd, 0644);
    }
    std::string script = std::string(ETCPATH) + "/hsqldb/mavo-hsqldb.sh";
    pid_t pid = pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/bin/sh", 0, log_fd, log_fd, "/bin/sh", script.c_str(),
                                 "startfg", (const char*)nullptr);
    if (log_fd != 1)
        close(log_fd);
    if (pid < 0) {
        flog.ss << "failed to launch " << script << " startfg";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_EXEC;
    }
    m_db_pid = pid;
    g_db_pid = pid;
    flog.ss << "database pid=" << pid;
    flog.log(PELOR_LOG_NOTE);
    atexit(kill_database_at_exit);
    if (MAVO::Svc::client.msleep(5000) < 0)
        exit(0);
    return 0;
}

// The address file that acquisition wrote names this node while the role never became active
// here (its node service was down or refused it). Left behind, it passes for a live master until
// its age gives it away, and every other node's election leaves it alone meanwhile: the cluster
// stays without a master for that long.
void Db_monitor::withdraw_claim()
{
    MAVO::Env::File file(m_dbaddress_path);
    const char* owner = file.get("UUID");
    if (!owner || m_uuid != owner)
        return;
    if (MAVO::unlink(m_dbaddress_path) == 0) {
        flog.ss << "removed " << m_dbaddress_path << ": the role was not enabled on this node";
        flog.log(PELOR_LOG_NOTE);
    }
}

int Db_monitor::kill_database()
{
    if (m_db_pid > 0) {
        kill(m_db_pid, SIGKILL);
        flog.ss << "killed DB pid " << m_db_pid;
        flog.log(PELOR_LOG_NOTE);
    }
    return 0;
}

int Db_monitor::touch_address_file()
{
    time_t start = m_now();
    MAVO::Sys::touch(m_dbaddress_path);
    if (MAVO::log.level_dbg()) {
        flog.ss << "touched " << m_dbaddress_path;
        flog.log(PELOR_LOG_DBG);
    }
    int took = static_cast<int>(m_now() - start);
    if (took > m_longest_touch) {
        flog.ss << "touching dbaddress took " << took << " seconds";
        flog.log(PELOR_LOG_WARN);
        m_longest_touch = took;
    }
    if (took > MAVO::env->get_int("PELOR_MAX_TOUCH_TIME_DIFF", 90)) {
        flog.ss << "touch " << m_dbaddress_path << " too long, exit...";
        flog.log(PELOR_LOG_ERR);
        exit(-PELOR_ERR_NOT_FOUND & 0xff);
    }
    if (took > MAVO::env->get_int("PELOR_MAX_TOUCH_TIME_WARN", 20)) {
        if (++g_long_touches % 10 == 0)
            m_reporter.put("DBMonitor Touch Long", "warn", "host_uuid=%s|message=dbadress touch-long: %d",
                           m_uuid.c_str(), took);
    } else {
        g_long_touches = 0;
    }
    return 0;
}

int Db_monitor::watch()
{
    int passes = 0;
    for (;;) {
        if (int rc = check_ownership(); rc < 0)
            exit(-rc);
        touch_address_file();
        if (MAVO::Svc::client.msleep(1000) < 0)
            break;
        if (++passes > 20) {
            std::string now;
            if (MAVO::Config::management_ipaddr(m_instance, now) == 0 && now != m_pubaddr) {
                flog.ss << "public address has changed from " << m_pubaddr << " to " << now
                        << ", triggering a fail-over";
                flog.log(PELOR_LOG_WARN);
                break;
            }
            MAVO::log.update_level();
            passes = 0;
        }
        if (m_instance != 0)
            continue;
        if (MAVO::Sys::child_terminated(m_db_pid)) {
            flog.ss << "db process exit";
            flog.log(PELOR_LOG_ERR);
            m_db_pid = -1;
            g_db_pid = -1;
            break;
        }
    }
    MAVO::unlink(m_dbaddress_path);
    return 0;
}
