// The two ways of claiming the address file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "db_monitor.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/file.h"

static MAVO::Log_func flog("", "");

// The file is opened without truncating it: only the holder of the lock may empty it, so a
// contender that is refused leaves the owner's lines intact.
int Db_monitor_posix::acquire()
{
    // No handler: a stalled shared file system ends the process.
    alarm(30);
    int fd = open(m_dbaddress_path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        fd = open(m_dbaddress_path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK, 0644);
    if (fd < 0) {
        flog.ss << "failed to create " << m_dbaddress_path << ": " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        alarm(0);
        return -PELOR_ERR_CREATE;
    }
    if (lockf(fd, F_TLOCK, 0) != 0) {
        flog.ss << "failed to acquire write lock on " << m_dbaddress_path;
        flog.log(PELOR_LOG_ERR);
        close(fd);
        alarm(0);
        return -PELOR_ERR_LOCK;
    }
    if (ftruncate(fd, 0) != 0 || fchmod(fd, 0644) != 0) {
        flog.ss << "failed to rewrite " << m_dbaddress_path << ": " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        close(fd);
        alarm(0);
        return -PELOR_ERR_CREATE;
    }
    FILE* out = fdopen(fd, "w");
    if (!out) {
        close(fd);
        alarm(0);
        return -PELOR_ERR_CREATE;
    }
    write_address(out, m_dbaddress_path);
    fclose(out);
    alarm(0);
    return 0;
}

int Db_monitor_symlink::acquire()
{
    FILE* out = fopen(m_own_file.c_str(), "w");
    if (!out) {
        flog.ss << "failed to create " << m_own_file << ": " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    write_address(out, m_own_file);
    fclose(out);
    ::unlink(m_dbaddress_path.c_str());
    if (symlink(m_own_file.c_str(), m_dbaddress_path.c_str()) != 0) {
        flog.ss << "symlink " << m_own_file << ", " << m_dbaddress_path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "symlinked " << m_dbaddress_path << " --> " << m_own_file;
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

int dbmond_lock_test(const std::string& directory, bool verbose)
{
    std::string path = directory + "/dbaddress-lock-test." + std::to_string(getpid());
    // Made afresh: the directory may be one another account can write (the shared volume), and
    // a link planted at the name between the unlink and the open is refused, never followed.
    ::unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (verbose)
            fprintf(stderr, "open %s failed: %s\n", path.c_str(), strerror(errno));
        flog.ss << "both POSIX and symlink-based locking failed";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    int rc = lockf(fd, F_TLOCK, 0);
    int lock_errno = errno;
    close(fd);
    if (rc == 0) {
        ::unlink(path.c_str());
        if (verbose)
            fprintf(stderr, "POSIX locks work\n");
        return 0;
    }
    if (verbose)
        fprintf(stderr, "lockf %s failed: %s\n", path.c_str(), strerror(lock_errno));
    std::string link = path + ".link";
    rc = symlink(path.c_str(), link.c_str());
    int link_errno = errno;
    ::unlink(path.c_str());
    ::unlink(link.c_str());
    if (rc == 0) {
        if (verbose)
            fprintf(stderr, "symlink locks work\n");
        return -1;
    }
    if (verbose)
        fprintf(stderr, "symlink %s failed: %s\n", path.c_str(), strerror(link_errno));
    flog.ss << "both POSIX and symlink-based locking failed";
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_SYSTEM;
}
