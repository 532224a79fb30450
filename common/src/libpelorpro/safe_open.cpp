#include "mavo/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace MAVO {

int open_no_follow(const std::string& path, int flags, mode_t mode)
{
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat st {};
    // A mode for the owner alone never opens a file to anyone, whatever names it has (some
    // network file systems count names of their own); a wider one only for a file of one name.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_nlink == 1 || (mode & 077) == 0))
        ::fchmod(fd, mode);
    return fd;
}

namespace {

bool write_all(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

int replace_file_no_follow(const std::string& path, const std::string& data, mode_t mode, uid_t uid, gid_t gid)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        errno = EINVAL;
        return -1;
    }
    const std::string scratch = name + ".tmp";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    // A scratch left by an interrupted write, or planted: unlinkat removes a link itself.
    if (::unlinkat(dfd, scratch.c_str(), 0) != 0 && errno != ENOENT) {
        const int err = errno;
        ::close(dfd);
        errno = err;
        return -1;
    }
    const int fd = ::openat(dfd, scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        ::close(dfd);
        errno = err;
        return -1;
    }
    bool ok = write_all(fd, data) && ::fchmod(fd, mode) == 0 && (uid == uid_t(-1) || ::fchown(fd, uid, gid) == 0);
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::renameat(dfd, scratch.c_str(), dfd, name.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok)
        ::unlinkat(dfd, scratch.c_str(), 0);
    ::close(dfd);
    if (!ok) {
        errno = err;
        return -1;
    }
    return 0;
}

int chmod_no_follow(const std::string& path, mode_t mode)
{
    // glibc does it through an O_PATH descriptor of the name itself, refusing a link.
    return ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

}  // namespace MAVO
