#include "mavo/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

namespace MAVO {

namespace {

// A link in this directory was made by root: nobody else can write here.
bool root_alone_writes(int dfd)
{
    struct stat st {};
    return ::fstat(dfd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct Step {
    std::string name;
    bool last;  // the caller's last name, never one from a link's target
};

void push_names(std::deque<Step>& todo, const std::string& path, bool last_is_callers)
{
    std::deque<Step> names;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (end > at && path.compare(at, end - at, ".") != 0)
            names.push_back({path.substr(at, end - at), false});
        at = end + 1;
    }
    if (last_is_callers && !names.empty())
        names.back().last = true;
    todo.insert(todo.begin(), names.begin(), names.end());
}

int fail_closing(int fd, int err)
{
    ::close(fd);
    errno = err;
    return -1;
}

}  // namespace

int open_dir_no_follow(const std::string& path)
{
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    int dfd = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    std::deque<Step> todo;
    push_names(todo, path, true);
    int links = 0;
    while (!todo.empty()) {
        const Step step = todo.front();
        todo.pop_front();
        const int next = ::openat(dfd, step.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) {
            ::close(dfd);
            dfd = next;
            continue;
        }
        const int err = errno;
        struct stat st {};
        if ((err != ELOOP && err != ENOTDIR) || ::fstatat(dfd, step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode))
            return fail_closing(dfd, err);
        if (step.last || !root_alone_writes(dfd))
            return fail_closing(dfd, err);
        if (++links > 40)
            return fail_closing(dfd, ELOOP);
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(dfd, step.name.c_str(), target.data(), target.size());
        if (n <= 0 || size_t(n) >= target.size())
            return fail_closing(dfd, n < 0 ? errno : ENAMETOOLONG);
        target.resize(size_t(n));
        // The link's names take its place, the rest of the path after them.
        push_names(todo, target, false);
        if (target[0] == '/') {
            const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (top < 0)
                return fail_closing(dfd, errno);
            ::close(dfd);
            dfd = top;
        }
    }
    // The walk's descriptors only name; the caller reads and changes through this one.
    const int fd = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int err = errno;
    ::close(dfd);
    errno = err;
    return fd;
}

std::pair<std::string, std::string> split_dir_name(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

int open_no_follow(const std::string& path, int flags, mode_t mode)
{
    const auto [dir, name] = split_dir_name(path);
    int fd = -1;
    if (name.empty()) {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } else {
        const int dfd = open_dir_no_follow(dir);
        if (dfd < 0)
            return -1;
        fd = ::openat(dfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        const int err = errno;
        ::close(dfd);
        errno = err;
    }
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

int replace_file_at(int dfd, const std::string& name, const std::string& data, mode_t mode, uid_t uid, gid_t gid)
{
    if (name.empty() || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    const std::string scratch = name + ".tmp";
    // A scratch left by an interrupted write, or planted: unlinkat removes a link itself.
    if (::unlinkat(dfd, scratch.c_str(), 0) != 0 && errno != ENOENT)
        return -1;
    const int fd = ::openat(dfd, scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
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
    if (!ok) {
        ::unlinkat(dfd, scratch.c_str(), 0);
        errno = err;
        return -1;
    }
    return 0;
}

int replace_file_no_follow(const std::string& path, const std::string& data, mode_t mode, uid_t uid, gid_t gid)
{
    const auto [dir, name] = split_dir_name(path);
    if (name.empty()) {
        errno = EINVAL;
        return -1;
    }
    const int dfd = open_dir_no_follow(dir);
    if (dfd < 0)
        return -1;
    const int rc = replace_file_at(dfd, name, data, mode, uid, gid);
    const int err = errno;
    ::close(dfd);
    errno = err;
    return rc;
}

int chmod_no_follow(const std::string& path, mode_t mode)
{
    const auto [dir, name] = split_dir_name(path);
    if (name.empty())
        return ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW);
    const int dfd = open_dir_no_follow(dir);
    if (dfd < 0)
        return -1;
    // glibc does it through an O_PATH descriptor of the name itself, refusing a link.
    const int rc = ::fchmodat(dfd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW);
    const int err = errno;
    ::close(dfd);
    errno = err;
    return rc;
}

}  // namespace MAVO
