#include "mavo/safe_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "mavo/file.h"

#include "mavo/safe_open.h"

namespace MAVO {

namespace {

int fail_closing(int fd, int err)
{
    ::close(fd);
    errno = err;
    return -1;
}

// The directory `name` in `parent`, made when missing (with `mode` and the owner asked) and
// opened without following a link.
int make_in(int parent, const std::string& name, mode_t mode, uid_t uid, gid_t gid)
{
    // Made private first: nobody enters it before it has its mode and owner.
    const bool made = ::mkdirat(parent, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST)
        return -1;
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (made && (::fchmod(fd, mode) != 0 || (uid != uid_t(-1) && ::fchown(fd, uid, gid) != 0)))
        return fail_closing(fd, errno);
    return fd;
}

}  // namespace

int make_dirs_no_follow(const std::string& path, mode_t mode, uid_t uid, gid_t gid)
{
    const int fd = open_dir_no_follow(path);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto [dir, name] = split_dir_name(trimmed);
    // "." and ".." stand already, so they never come here missing.
    if (name.empty() || name == "." || name == "..") {
        errno = ENOENT;
        return -1;
    }
    const int parent = make_dirs_no_follow(dir, mode, uid, gid);
    if (parent < 0)
        return -1;
    const int made = make_in(parent, name, mode, uid, gid);
    const int err = errno;
    ::close(parent);
    errno = err;
    return made;
}

int mkdir_p_no_follow(const std::string& path, mode_t mode, uid_t uid, gid_t gid)
{
    const int fd = make_dirs_no_follow(path, mode, uid, gid);
    if (fd < 0)
        return -1;
    ::close(fd);
    return 0;
}

int rename_no_follow(const std::string& from, const std::string& to)
{
    const auto [from_dir, from_name] = split_dir_name(from);
    const auto [to_dir, to_name] = split_dir_name(to);
    if (from_name.empty() || to_name.empty()) {
        errno = EINVAL;
        return -1;
    }
    const int from_fd = open_dir_no_follow(from_dir);
    if (from_fd < 0)
        return -1;
    const int to_fd = from_dir == to_dir ? from_fd : open_dir_no_follow(to_dir);
    if (to_fd < 0)
        return fail_closing(from_fd, errno);
    const int rc = ::renameat(from_fd, from_name.c_str(), to_fd, to_name.c_str());
    const int err = errno;
    if (to_fd != from_fd)
        ::close(to_fd);
    ::close(from_fd);
    errno = err;
    return rc;
}

int mkdir_p_no_follow_as_root(const std::string& path)
{
    if (::geteuid() == 0)
        return mkdir_p_no_follow(path, 0755);
    return mkdir_p_helper(path, false, nullptr) == 0 ? 0 : -1;
}

int rename_no_follow_as_root(const std::string& from, const std::string& to)
{
    return ::geteuid() == 0 ? rename_no_follow(from, to) : ::rename(from.c_str(), to.c_str());
}

bool is_dir_no_follow(const std::string& path)
{
    const int fd = open_dir_no_follow(path);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

}  // namespace MAVO
