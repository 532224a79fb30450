// mavo-print-get: see print_get.h.
#include "print_get.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

namespace {

MAVO::Log_func flog("", "");
constexpr const char* main_signature = "int main(int, char**)";
constexpr size_t max_dir_length = 4096;

// The scratch file beside the destination until it is renamed into place.
std::string g_scratch;

void remove_scratch()
{
    if (g_scratch.empty() || !MAVO::file_exists(g_scratch))
        return;
    if (MAVO::log.level_info()) {
        flog.ss << "deleting " << g_scratch;
        flog.log(PELOR_LOG_INFO);
    }
    ::unlink(g_scratch.c_str());
}

// The user's pool instance of the desktop when it is a pool; 0 otherwise, and when the cluster
// master could not say (the desktop is then looked for as an ordinary one).
unsigned pool_instance(const std::string& user, const std::string& desktop)
{
    MAVO::Svc::Request req;
    req << "mavo_route: cm\nrsvp: true\nmavo_cmd: pool_instance_lookup\nusername: " << user << "\ndesktop: " << desktop
        << "\n";
    if (req.send_recv() < 0) {
        flog.ss << "failed to look up pool information";
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    const int n = req.as_int("instance");
    return n > 0 ? unsigned(n) : 0;
}

void give_up(int status)
{
    MAVO::Svc::client.disconnect(true);
    exit(status);
}

// The instance directory of the desktop; ends the process with 8 when there is no such desktop.
std::string find_instance_dir(const std::string& username, const std::string& desktop)
{
    const bool tevo = MAVO::Env::is_tevo();
    const unsigned instance = tevo ? 0 : pool_instance(username, desktop);
    std::string dir;
    if (instance < 1) {
        std::unique_ptr<MAVO::User> user(MAVO::User::create(username, false));
        if (!user->is_valid()) {
            flog.ss << "invalid user " << MAVO::Log::printable(username);
            flog.log(PELOR_LOG_NOTE);
            give_up(PELOR_ERR_NO_PRINT_JOB);
        }
        MAVO::Session session(*user, desktop, tevo, 0);
        if (!session.name_ok() || !session.exists()) {
            flog.ss << "desktop " << MAVO::Log::printable(username) << ":" << MAVO::Log::printable(desktop)
                    << " not found";
            flog.log(PELOR_LOG_NOTE);
            give_up(PELOR_ERR_NO_PRINT_JOB);
        }
        dir = session.instance_dir();
    } else {
        // Pool desktops belong to the pool manager of the service account.
        MAVO::Pooled_session pool(desktop, instance);
        if (!pool.name_ok() || !pool.exists()) {
            flog.ss << "pool " << MAVO::Log::printable(desktop) << " instance does not exist";
            flog.log(PELOR_LOG_NOTE);
            give_up(PELOR_ERR_NO_PRINT_JOB);
        }
        dir = pool.instance_dir();
    }
    MAVO::Svc::client.disconnect(true);
    return dir;
}

// A new file beside `dest` that nobody could have prepared: a unique name, never a link
// followed. The descriptor, or -1 with errno set.
int create_scratch(const std::string& dest)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char rnd[6] = {};
        if (getrandom(rnd, sizeof rnd, 0) != ssize_t(sizeof rnd))
            return -1;
        char suffix[32];
        snprintf(suffix, sizeof suffix, ".tmp.%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4],
                 rnd[5]);
        const std::string name = dest + suffix;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            g_scratch = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

bool copy_to(const std::string& from, int to_fd)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // In the kernel where it can; by hand where the file systems do not allow it.
    bool ok = true, by_hand = false;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, to_fd, nullptr, 1 << 30, 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            by_hand = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
            ok = by_hand;
        }
        break;
    }
    static char buf[1 << 20];
    while (by_hand) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || !MAVO::Sys::write_all(to_fd, buf, size_t(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    return ok;
}

// ps2pdf writes to its standard output ("-"), which is the scratch file's descriptor: it never
// opens the scratch file by name.
bool convert_to(const std::string& from, int to_fd)
{
    char* argv[] = {const_cast<char*>("ps2pdf"), const_cast<char*>(from.c_str()), const_cast<char*>("-"), nullptr};
    const int fds[] = {-1, to_fd, 2};
    const pid_t pid = pelor_sys_execvx(PELOR_EXEC_WITH_PATH, "ps2pdf", argv, fds, 3, nullptr);
    return pid > 0 && MAVO::Sys::waitpid(pid) == 0;
}

}  // namespace

void get_owner_of_parent_dir(const std::string& path, uid_t& uid, gid_t& gid)
{
    const std::string cut = path.substr(0, std::min(path.size(), max_dir_length));
    const size_t slash = cut.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/")
                                                                                       : cut.substr(0, slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        MAVO::log.fatal("void get_owner_of_parent_dir(const std::string&, uid_t&, gid_t&)",
                        "stat " + dir + " failed: " + strerror(errno));
    uid = st.st_uid;
    gid = st.st_gid;
}

int print_get_main(int argc, char** argv)
{
    MAVO::log.start(argv[0], "mavo-print-get", PELOR_BUILD_STAMP, false);
    pelor_set_paths();
    if (argc != 6) {
        flog.ss << "usage: mavo-print-get -t <ps|pdf> <user> <desktop> <dest-file>";
        flog.log(PELOR_LOG_ERR);
        return PELOR_ERR_USAGE;
    }
    const std::string format = argv[2];
    if (format != "pdf" && format != "ps") {
        flog.ss << "second parameter must be pdf or ps";
        flog.log(PELOR_LOG_ERR);
        return PELOR_ERR_USAGE;
    }
    std::string user = argv[3], desktop = argv[4];
    const std::string dest = argv[5];
    MAVO::Util::trim_org0(user);
    MAVO::Util::trim_org0(desktop);

    MAVO::Svc::client.connect("mavo-print-get", 0);
    const std::string job = find_instance_dir(user, desktop) + "/zerivod.ps";
    if (!MAVO::file_exists(job))
        return PELOR_ERR_NO_PRINT_JOB;

    atexit(remove_scratch);
    const int fd = create_scratch(dest);
    if (fd < 0)
        MAVO::log.fatal(main_signature, "failed to create a scratch file beside " + dest + ": " + strerror(errno));
    const bool made = format == "pdf" ? convert_to(job, fd) : copy_to(job, fd);
    if (!made) {
        ::close(fd);
        MAVO::log.fatal(main_signature, "failed to convert/copy to " + job);
    }
    uid_t uid;
    gid_t gid;
    get_owner_of_parent_dir(dest, uid, gid);
    // Without the owner's rights the job stays the tool's, readable by the others only: a job
    // anyone could write could be altered before the owner reads it.
    if (::fchown(fd, uid, gid) != 0 && MAVO::log.level_info()) {
        flog.ss << "cannot give " << g_scratch << " to " << uid << ":" << gid << ": " << strerror(errno);
        flog.log(PELOR_LOG_INFO);
    }
    ::fchmod(fd, 0644);
    if (::close(fd) != 0)
        MAVO::log.fatal(main_signature, "failed to convert/copy to " + job);
    if (::rename(g_scratch.c_str(), dest.c_str()) != 0)
        MAVO::log.fatal(main_signature, "failed to rename " + g_scratch);
    g_scratch.clear();
    // Removed only now: a fetch that failed above leaves the job for the next one.
    if (MAVO::unlink(job) != 0) {
        flog.ss << "delivered " << dest << " but could not remove " << job << ": " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return PELOR_ERR_SYSTEM;
    }
    return 0;
}
