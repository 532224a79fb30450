// File and directory helpers, pid files, the legacy-document marker and the file copy.
#include "mavo/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/repeated_log.h"
#include "mavo/safe_open.h"
#include "mavo/sys.h"

// Wraps the POSIX file calls for paths, directories, pid files and temporary files, and adds two
// larger engines: tree removal and file copying. The rmdir variants meet in remove_tree, which
// refuses the root and then empties the tree through remove_below, working from open directory
// descriptors. The copy functions are thin fronts for do_copy, which moves data in pipe-sized
// steps through move_once, directly in the kernel where possible and otherwise through a pipe.
// Limited copies share one process-wide byte debt kept by rate_limit. Messages are built in
// flog.ss and sent with flog.log, so errno has to be turned into text before another call can
// overwrite it.
static MAVO::Log_func flog("", "");

namespace {

// Reads errno at the moment of the call, so it belongs directly after the failing call; a close or
// unlink in between could replace the reason.
std::string err_text()
{
    return strerror(errno);
}

// Works on the text alone and gives a non-empty result: "/a/b//" gives "/a", "/a" gives "/", and
// "a" or an empty path gives ".". For "/" and "." the result equals the input, which is what ends
// the recursion in mkdir_p_helper.
std::string dirname_of(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    p.resize(slash);
    // Repeated slashes before the last name go too: "a//b" is cut to "a/" and then to "a".
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// Lexical normal form: repeated slashes, "." and ".." resolved without looking at the disk.
std::string lexical_normal(const std::string& path)
{
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound includes path.size(), so an empty path or a trailing slash yields one last empty
    // part, which is dropped; substr accepts that position.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." cancels the name before it. With none left it is dropped in an absolute path,
            // since the root is its own parent, and kept in a relative one: "/../x" becomes "/x",
            // while "a/../../b" becomes "../b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k)
            out += "/";
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

// Removal below an open directory; entries are never followed through symbolic links.
void remove_below(int dfd, const std::string& dir_path, bool dry_run)
{
    // fdopendir takes over dfd, and the closedir at the end closes it. On failure it is closed by
    // hand, so the caller hands the descriptor over in either case and must not close it again.
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return;
    }
    // The names are collected before anything is removed, because readdir does not promise whether
    // entries changed during the scan still show up.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        names.emplace_back(e->d_name);
    }
    for (const auto& name : names) {
        std::string entry = dir_path + "/" + name;
        struct stat st;
        // The entry is examined itself, not what a link points to, so a link to a directory counts
        // as a non-directory and is unlinked below. A failure skips this entry and the rest are
        // still tried.
        if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            flog.ss << "lstat " << entry << " failed: " << err_text();
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW covers the gap between the check and the open: a directory replaced by a
            // link in that time is not entered. One descriptor stays open per nesting level.
            int sub = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                remove_below(sub, entry, dry_run);
            // Tried even when the subdirectory could not be opened, since an empty one can still
            // be removed without read permission. One that is not empty fails here and is logged.
            if (dry_run) {
                flog.ss << "not calling: rmdir " << entry;
                flog.log(PELOR_LOG_NOTE);
            } else if (unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) {
                flog.ss << "rmdir " << entry << " failed: " << err_text();
                flog.log(PELOR_LOG_ERR);
            } else if (MAVO::log.level_dbg()) {
                flog.ss << "rmdir'ed " << entry;
                flog.log(PELOR_LOG_DBG);
            }
            continue;
        }
        // An entry that has vanished since the listing (ENOENT) is not an error, because the aim
        // was for it to be gone.
        if (dry_run) {
            flog.ss << "not calling: unlink " << entry;
            flog.log(PELOR_LOG_NOTE);
        } else if (unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            flog.ss << "unlink " << entry << " failed: " << err_text();
            flog.log(PELOR_LOG_ERR);
        } else if (MAVO::log.level_dbg()) {
            flog.ss << "unlinked " << entry;
            flog.log(PELOR_LOG_DBG);
        }
    }
    closedir(d);
}

// Deletes the non-directories directly inside one directory whose names begin with one of the
// prefixes; it does not descend. An empty prefix matches every name.
void vague_unlink(const char* tag, const std::string& directory, const std::vector<std::string>& prefixes)
{
    DIR* d = opendir(directory.c_str());
    if (!d) {
        flog.ss << "opendir " << directory << " failed: " << err_text();
        flog.log(PELOR_LOG_ERR);
        return;
    }
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string name = e->d_name;
        std::string path = directory + "/" + name;
        struct stat st;
        // stat follows links, so a link to a directory is skipped like a directory, and a link
        // whose target is missing is logged and left in place.
        if (::stat(path.c_str(), &st) != 0) {
            flog.ss << "stat " << path << " failed: " << err_text();
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        if (S_ISDIR(st.st_mode))
            continue;
        for (const auto& prefix : prefixes) {
            if (name.compare(0, prefix.size(), prefix) == 0) {
                flog.ss << "[" << tag << "] delete file " << path;
                flog.log(PELOR_LOG_NOTE);
                MAVO::unlink(path);
            }
        }
    }
    closedir(d);
}

// Rate limiter shared by every limited copy of the process (copies run one at a time).
int64_t g_bytes_owed = 0;
// All zero means no limited copy has run yet, so rate_limit has no elapsed time to credit on its
// first call.
struct timeval g_last_check = {0, 0};

int64_t usec_between(const struct timeval& a, const struct timeval& b)
{
    return (int64_t)(b.tv_sec - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec);
}

// Adds n bytes to the debt, pays it down by the time passed and sleeps once the rest is worth it.
// For elapsed microseconds the credit is limit * elapsed / 976, so one unit of limit allows about
// 1024 bytes a second. limit is also a divisor and must be above zero, which do_copy checks before
// calling.
void rate_limit(int64_t n, int limit)
{
    g_bytes_owed += n;
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (g_last_check.tv_sec != 0 || g_last_check.tv_usec != 0) {
        int64_t elapsed = usec_between(g_last_check, now);
        if (elapsed > 0)
            g_bytes_owed -= (int64_t)limit * elapsed / 976;
        // Idle time pays off debt but builds up no credit, so a pause is not followed by an
        // unlimited burst.
        if (g_bytes_owed < 0)
            g_bytes_owed = 0;
    }
    int64_t wait = g_bytes_owed * 976 / limit;
    // Short waits stay as debt instead of becoming many tiny sleeps. With limit 1000 and 65536
    // bytes owed, the wait is 63963 microseconds and no sleep follows. If the next 65536 bytes
    // come 1000 microseconds later, 130048 are owed, the wait is 126926 and the call sleeps.
    if (wait > 99999) {
        struct timeval before = now, after;
        usleep((useconds_t)std::min<int64_t>(wait, 0x7fffffff));
        gettimeofday(&after, nullptr);
        g_last_check = after;
        // The sleep is measured, not assumed. Sleeping too long makes the debt negative, which
        // credits the next move; waking early leaves the unpaid part owed.
        g_bytes_owed = (wait - usec_between(before, after)) * limit / 976;
    } else {
        g_last_check = now;
    }
}

// Owns the descriptors of one copy and closes those that are open on every way out of do_copy.
// Pass it by reference: a copy of it would close the same numbers twice.
struct Copy_files {
    int pipe_fd[2] = {-1, -1};
    int in = -1;
    int out = -1;
    int out_dir = -1;
    ~Copy_files()
    {
        for (int fd : {pipe_fd[0], pipe_fd[1], in, out, out_dir})
            if (fd >= 0)
                close(fd);
    }
};

// Compares device and inode, so hard links and symbolic links to the source are recognised, not
// just equal paths. A destination that cannot be examined, such as one not yet made, counts as
// different.
bool same_file(const struct stat& src, const std::string& to)
{
    struct stat dst;
    return ::stat(to.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino;
}

// Both lie outside what the system calls return, so they cannot be mistaken for a byte count or
// for the -1 that comes with errno.
constexpr ssize_t not_direct = -2, short_write = -3;

// The kernel copies file to file without the pipe where it can, sharing the blocks on file
// systems that support it. `not_direct` when it cannot for these files (known before any byte
// moved: `first`).
ssize_t direct_move(Copy_files& f, int64_t room, bool first)
{
    ssize_t got;
    // The null offsets make the kernel use and advance the descriptors' own positions, so a later
    // move, by either route, continues where this one stopped.
    do
        got = copy_file_range(f.in, nullptr, f.out, nullptr, (size_t)room, 0);
    while (got < 0 && errno == EINTR);
    // These errors mean "not possible here" only while nothing has been copied. After the first
    // bytes the same errno is returned as a real failure.
    if (got < 0 && first && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF))
        return not_direct;
    return got;
}

// Source to pipe, as far as the pipe holds, then pipe to destination; `short_write` (logged
// when verbose) when the destination took fewer bytes.
ssize_t pipe_move(Copy_files& f, int64_t remaining, bool verbose)
{
    const unsigned flags = SPLICE_F_MORE | SPLICE_F_MOVE;
    ssize_t got;
    // The full remaining count may be asked for, because the pipe's capacity bounds what one
    // splice takes. The pipe must be empty on entry, which holds because a move that does not
    // drain it ends the copy.
    do
        got = splice(f.in, nullptr, f.pipe_fd[1], nullptr, (size_t)remaining, flags);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return got;
    ssize_t put;
    do
        put = splice(f.pipe_fd[0], nullptr, f.out, nullptr, (size_t)got, flags);
    while (put < 0 && errno == EINTR);
    if (put < 0)
        return -1;
    // The bytes not written are still in the pipe, and going on would mix them with the next read,
    // so the copy is given up.
    if (put < got) {
        if (verbose) {
            flog.ss << "splice failed to write " << got << " bytes, wrote " << put;
            flog.log(PELOR_LOG_ERR);
        }
        return short_write;
    }
    return got;
}

// One move of the copy loop, up to `room` bytes: their count, or -1 (logged).
ssize_t move_once(Copy_files& f, int64_t room, int64_t remaining, bool& direct, bool first, const std::string& from,
                  bool verbose)
{
    ssize_t got = not_direct;
    // direct belongs to the caller, so after one not_direct answer the remaining moves go straight
    // to the pipe without trying copy_file_range again.
    if (direct && (got = direct_move(f, room, first)) == not_direct)
        direct = false;
    if (!direct)
        got = pipe_move(f, remaining, verbose);
    if (got == short_write)
        return -1;
    if (got < 0) {
        flog.ss << "splice funcion execution failure";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // The loop calls this only while bytes are still due, so zero means that the source ended
    // before the size taken at the start; a shortened copy is not passed off as complete.
    if (got == 0) {
        flog.ss << "splice failed to read data from file " << from;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return got;
}

// The one copy loop. `verbose` selects copy_file's messages; copy_file_2 keeps only the
// splice failures.
int do_copy(const std::string& from, const std::string& to, int limit, MAVO::Sys::Copy_observer_interface* observer,
            bool verbose, bool fresh = false, int from_fd = -1)
{
    Copy_files f;
    if (pipe(f.pipe_fd) != 0) {
        if (verbose) {
            flog.ss << "pipe failed: " << err_text();
            flog.log(PELOR_LOG_ERR);
        }
        return -1;
    }
    struct stat st;
    // With from_fd set, the size and mode come from the open file itself and from serves only the
    // messages, so a name that now leads elsewhere does not matter.
    if ((from_fd >= 0 ? ::fstat(from_fd, &st) : ::stat(from.c_str(), &st)) != 0) {
        if (verbose) {
            flog.ss << "stat " << from << " failed: " << err_text();
            flog.log(PELOR_LOG_ERR);
        }
        return -1;
    }
    // Truncating the destination would destroy the source.
    if (same_file(st, to)) {
        flog.ss << "copy " << from << " to " << to << " refused: both name the same file";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // Made afresh, the destination's directory is walked to without following a link on the
    // way (it may be another account's) and the name is taken relative to it.
    const auto [to_dir, to_name] = MAVO::split_dir_name(to);
    if (fresh && (to_name.empty() || (f.out_dir = MAVO::open_dir_no_follow(to_dir)) < 0)) {
        flog.ss << "open directory of " << to << " failed: " << (to_name.empty() ? "no name" : err_text());
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // Any old entry goes first, as the O_EXCL create below fails on an existing name. Removing a
    // link removes the link itself and leaves its target untouched.
    if (fresh && ::unlinkat(f.out_dir, to_name.c_str(), 0) != 0 && errno != ENOENT) {
        flog.ss << "unlink " << to << " failed: " << err_text();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (fresh)
        f.out = ::openat(f.out_dir, to_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_EXCL | O_NOFOLLOW, 0644);
    else
        f.out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0644);
    if (f.out < 0) {
        if (verbose) {
            flog.ss << "create " << to << " failed: " << err_text();
            flog.log(PELOR_LOG_ERR);
        }
        return -1;
    }
    // The source's mode is for a file of our own making, never for a device named as the
    // destination (copying into /dev/null must not change who may write there).
    struct stat out_st {};
    if (fstat(f.out, &out_st) == 0 && S_ISREG(out_st.st_mode))
        fchmod(f.out, st.st_mode & 07777);
    bool ok = false;
    uint64_t total = 0;
    // A source opened by the caller is read from its start on a descriptor of our own.
    if (from_fd >= 0)
        f.in = ::lseek(from_fd, 0, SEEK_SET) == 0 ? ::fcntl(from_fd, F_DUPFD_CLOEXEC, 0) : -1;
    else
        f.in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    // The destination already exists here, so this failure leaves ok false and runs on to the
    // shared cleanup instead of returning early.
    if (f.in < 0) {
        if (verbose) {
            flog.ss << "open " << from << " failed: " << err_text();
            flog.log(PELOR_LOG_ERR);
        }
    } else {
        if (observer)
            observer->progress(0);
        // Exactly the size seen by stat is copied. Data appended later is left out, and a size of
        // zero skips the loop and gives an empty destination with success.
        int64_t remaining = st.st_size;
        unsigned moves = 0;
        // Each move is as large as the pipe holds, whichever way it goes, so that progress
        // reports and the periodic flush keep their pace.
        const int capacity = fcntl(f.pipe_fd[1], F_GETPIPE_SZ);
        // 65536 stands in when the pipe size cannot be read. At that size a 200000-byte file takes
        // three full moves and a last one of 3392 bytes, if no move comes back short.
        const int64_t move_bytes = capacity > 0 ? capacity : 65536;
        bool direct = true;
        ok = true;
        while (remaining > 0) {
            ssize_t got = move_once(f, std::min(remaining, move_bytes), remaining, direct, total == 0, from, verbose);
            if (got < 0) {
                ok = false;
                break;
            }
            // With full 65536-byte moves this flushes after each 64 MiB, so that written data does
            // not pile up in memory for the whole copy.
            if (++moves % 1024 == 0)
                fdatasync(f.out);
            remaining -= got;
            total += got;
            // The observer can stop the copy after any move. A false answer to the last one also
            // counts as an abort and removes a destination that had all its bytes.
            if (observer && !observer->progress(total)) {
                flog.ss << "copy operation aborted";
                flog.log(PELOR_LOG_WARN);
                ok = false;
                break;
            }
            if (limit > 0)
                rate_limit(got, limit);
        }
    }
    // Closed here by hand because close can report a late write error that the destructor would
    // ignore. Setting f.out to -1 first keeps the destructor from closing the number again.
    int out = f.out;
    f.out = -1;
    if (close(out) != 0 && ok) {
        if (verbose) {
            flog.ss << "close " << to << " failed: " << err_text();
            flog.log(PELOR_LOG_ERR);
        }
        ok = false;
    }
    // A fresh destination is removed through the directory descriptor it was made with, so a path
    // changed meanwhile cannot lead the removal elsewhere.
    if (!ok) {
        if (fresh)
            ::unlinkat(f.out_dir, to_name.c_str(), 0);
        else
            ::unlink(to.c_str());
        return -1;
    }
    if (verbose && MAVO::log.level_info()) {
        flog.ss << "spliced " << total << " bytes into " << to;
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

}  // namespace

namespace MAVO {

// An existing entry counts as success whatever its type and keeps its mode; is_directory tells
// whether it is a directory. The mode of a new one is reduced by the umask, and parents are not
// made.
int mkdir(const std::string& path, mode_t mode)
{
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST)
        return 0;
    return -1;
}

// Asks whether the process's real user may read and enter the path; the file type is not examined,
// which is what is_directory does.
bool dir_exists(const std::string& path)
{
    return access(path.c_str(), R_OK | X_OK) == 0;
}

bool is_directory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int chdir(const std::string& path)
{
    return ::chdir(path.c_str());
}

int chmod(const std::string& path, mode_t mode)
{
    return ::chmod(path.c_str(), mode);
}

int stat(const std::string& path, struct stat* st)
{
    return ::stat(path.c_str(), st);
}

int rename(const std::string& from, const std::string& to)
{
    return ::rename(from.c_str(), to.c_str());
}

// A missing file counts as removed, so repeated calls give 0. Other failures are logged here and
// callers need not log them again.
int unlink(const std::string& path)
{
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT)
            return 0;
        flog.ss << "unlink " << path << " failed: " << err_text();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "unlinked " << path;
        flog.log(PELOR_LOG_DBG);
    }
    return 0;
}

int mk_basedir_p(const std::string& path)
{
    return mkdir_p_helper(path, true, nullptr);
}

// Climbs to the nearest existing directory and creates the missing ones on the way back. For the
// file "/a/b/c" with only "/" present, it makes "/a" and then "/a/b"; c itself is not created.
int mkdir_p_helper(const std::string& path, bool path_is_a_file, User* user)
{
    if (!path_is_a_file) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                return 0;
            MAVO::log.printf(PELOR_LOG_ERR, "%s is not a directory", path.c_str());
            return -1;
        }
        // ENOTDIR: something above is not a directory; the walk upwards names it.
        if (errno != ENOENT && errno != ENOTDIR) {
            MAVO::log.printf(PELOR_LOG_ERR, "stat(%s) failed: %s", path.c_str(), strerror(errno));
            return -1;
        }
    }
    std::string parent = dirname_of(path);
    // A parent equal to the path means "/" or "." was reached, and without this test the recursion
    // would not end there.
    if (parent != path && mkdir_p_helper(parent, false, user) < 0)
        return -1;
    if (path_is_a_file)
        return 0;
    // The mode goes only to a directory made here, and never through a link: one made by
    // another meanwhile keeps its own, and a link swapped in at the name keeps its target's.
    if (::mkdir(path.c_str(), 0777) != 0) {
        if (errno == EEXIST)
            return 0;
        MAVO::log.printf(PELOR_LOG_ERR, "mkdir(%s) failed: %s", path.c_str(), strerror(errno));
        return -1;
    }
    // Sets 0755 exactly, whatever the umask left of the 0777 asked for above.
    if (::fchmodat(AT_FDCWD, path.c_str(), 0755, AT_SYMLINK_NOFOLLOW) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "mkdir(%s) failed: %s", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool contains(const std::string& text, char c)
{
    return text.find(c) != std::string::npos;
}

// Instances from 1 up get their number in the name: ("x", 2) gives "/var/run/mavo/x.2.pid", while
// 0 or a negative number gives "/var/run/mavo/x.pid". store_pid and delete_pid must be given the
// same pair to meet at one file.
std::string pid_file_path(const std::string& name, int instance)
{
    if (instance >= 1)
        return "/var/run/mavo/" + name + "." + std::to_string(instance) + ".pid";
    return "/var/run/mavo/" + name + ".pid";
}

// Ends the whole process with status 9 when the recorded pid belongs to another live process, so
// it can fail to return. A pid left by a process that is gone is overwritten.
int store_pid(const std::string& name, int instance, bool exit_if_running)
{
    (void)exit_if_running;  // a live other instance always ends the program
    std::string path = pid_file_path(name, instance);
    if (FILE* f = ::fopen(path.c_str(), "r")) {
        long id = 0;
        // The value is checked before it reaches kill: zero and negative numbers address process
        // groups, and one above INT_MAX would change in the cast to pid_t. Unreadable content
        // counts as no pid.
        int got = fscanf(f, "%ld", &id);
        fclose(f);
        // The caller's own pid (a restarted daemon that kept its pid) is not another instance.
        if (got == 1 && id > 0 && id <= INT_MAX && (pid_t)id != getpid() && kill((pid_t)id, 0) == 0) {
            flog.ss << "Another instance of " << name << " is running with pid " << id;
            flog.log(PELOR_LOG_ERR);
            exit(9);
        }
    }
    std::string text = std::to_string(getpid()) + "\n";
    // The run directory is the service account's too: never written through a link there.
    int fd = MAVO::open_no_follow(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
    if (fd >= 0) {
        if (close(fd) != 0)
            ok = false;
    }
    if (!ok) {
        MAVO::log.printf(PELOR_LOG_WARN, "failed to write %s", path.c_str());
        return -1;
    }
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "stored %s", path.c_str());
    return 0;
}

// Removes the file without reading the pid in it, so the caller has to know that the file is its
// own. An absent file gives 0.
int delete_pid(const std::string& name, int instance)
{
    std::string path = pid_file_path(name, instance);
    int rc = MAVO::unlink(path);
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "deleted %s", path.c_str());
    return rc;
}

// Decided by the prefix "r510.", dot included: "r510.2" matches and "r5102" does not. An undefined
// variable is logged and counts as no.
bool is_an_upgrade_to_mavo_550()
{
    const char* v = MAVO::env->get("PELOR_FIRST_INSTALLED_VERSION");
    if (!v) {
        flog.ss << "PELOR_FIRST_INSTALLED_VERSION is not defined";
        flog.log(PELOR_LOG_WARN);
        return false;
    }
    return starts_with(v, "r510.");
}

// The prefix here has no dot, so both "r670" alone and "r670.1" match.
bool is_an_upgrade_to_mavo_670()
{
    const char* v = MAVO::env->get_empty("PELOR_FIRST_INSTALLED_VERSION");
    if (!v) {
        flog.ss << "PELOR_FIRST_INSTALLED_VERSION is not defined";
        flog.log(PELOR_LOG_WARN);
        return false;
    }
    return starts_with(v, "r670");
}

void create_legacy_document_location_indicator(const std::string& base)
{
    std::string path = base + "/settings.use-legacy-document-location";
    if (file_exists(path))
        return;
    if (Sys::touch(path) == 0 && MAVO::log.level_info()) {
        flog.ss << "created " << path;
        flog.log(PELOR_LOG_INFO);
    }
}

// An existing marker file decides at once, even when check_local_setting is false. Otherwise the
// installed version decides, and with create set the answer is stored as the marker, so later
// calls for the same base return true from the first check. A marker that cannot be created does
// not change the result.
bool use_legacy_document_location(const std::string& base, bool check_local_setting, bool create)
{
    if (file_exists(base + "/settings.use-legacy-document-location"))
        return true;
    if (!check_local_setting)
        return false;
    bool upgrade = is_an_upgrade_to_mavo_550();
    if (upgrade && create)
        create_legacy_document_location_indicator(base);
    return upgrade;
}

namespace Sys {

bool statfs_dir(const std::string& path, struct statfs& st)
{
    if (::statfs(path.c_str(), &st) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "statfs %s failed!reason:%s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Gives -1 on failure, which callers must tell apart from 0 for a full file system. f_bavail
// leaves out the blocks reserved for privileged users.
int64_t free_space_kb(const std::string& path)
{
    struct statvfs vfs;
    if (path.empty() || ::statvfs(path.c_str(), &vfs) != 0) {
        flog.ss << "cannot determine free space, statvfs " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return static_cast<int64_t>(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_bsize / 1024);
}

// mtime is written only on success; after -1 it still holds the caller's old value.
int get_file_mtime(const std::string& path, time_t& mtime)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        flog.ss << "Error, stat " << path << " failed: " << err_text();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    mtime = st.st_mtime;
    return 0;
}

// Creates the file if it is missing and sets its times to now, leaving the content alone.
int touch(const std::string& path)
{
    // Callers touch a file once a second (the role's heartbeat): a failure that lasts while the
    // storage is away is logged once and then counted.
    static Repeated_log failures;
    if (access(path.c_str(), F_OK) != 0) {
        // Append mode does not truncate, so a file that someone else creates and fills after the
        // check keeps its data.
        FILE* f = ::fopen(path.c_str(), "a");
        if (!f) {
            failures.failed(path, PELOR_LOG_ERR, "fopen " + path + " failed: " + err_text());
            return -1;
        }
        fclose(f);
    }
    // A null time pointer means the current time. If the call fails, /bin/touch is run and its
    // outcome becomes the result; the failure stays on record in failures, because only a working
    // utimensat clears it.
    if (utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) {
        failures.failed(path, PELOR_LOG_WARN, "utimensat " + path + " failed: " + err_text());
        pid_t pid = pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/bin/touch", -1, -1, -1, "/bin/touch", path.c_str(),
                                     (const char*)nullptr);
        if (pid < 0 || MAVO::Sys::waitpid(pid) != 0)
            return -1;
        return 0;
    }
    failures.cleared(path);
    return 0;
}

// Returns 0 or -85. On success the caller owns fd and the file behind name; on failure fd is -1
// and name is unchanged. As mkstemp requires, templ must end in "XXXXXX".
int mkstemp_fd(const std::string& templ, std::string& name, int& fd)
{
    fd = -1;
    // 1023 characters and the closing NUL just fill the 1024-byte buffer, which is needed because
    // mkstemp writes the chosen name into it.
    if (templ.size() > 1023) {
        flog.ss << "mkstemp " << templ << " failed: " << strerror(ENAMETOOLONG);
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
    char buf[1024];
    memcpy(buf, templ.c_str(), templ.size() + 1);
    fd = ::mkstemp(buf);
    if (fd < 0) {
        flog.ss << "mkstemp " << templ << " failed: " << err_text();
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
    // mkstemp creates the file for its owner alone; this lets others read it, whatever the umask.
    fchmod(fd, 0644);
    name = buf;
    return 0;
}

// Goes on after short writes and signals until all is written; a length of 0 succeeds without a
// write. After false, part of the data may already be in the file.
bool write_all(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of nothing sets no errno, so one is supplied for callers that report the
            // reason.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads from offset 0 with pread, so the descriptor's position neither matters nor moves; a pipe
// or socket fails because it cannot seek. After false, out holds what was read up to then.
bool read_all(int fd, std::string& out)
{
    out.clear();
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

// With a null fp the file is only created and its name returned. Otherwise the stream owns the
// descriptor, and fclose closes both. If no stream can be made, the file is removed again.
int mkstemp(const std::string& templ, std::string& name, FILE** fp)
{
    int fd = -1;
    if (int rc = mkstemp_fd(templ, name, fd); rc != 0)
        return rc;
    if (!fp) {
        close(fd);
        return 0;
    }
    *fp = fdopen(fd, "w");
    if (!*fp) {
        flog.ss << "fopen " << name << " failed: " << err_text();
        flog.log(PELOR_LOG_ERR);
        close(fd);
        ::unlink(name.c_str());
        return -85;
    }
    return 0;
}

namespace {

// remove_tree for a path in a directory another account can write: the parent is walked to
// without following a link on the way and the name taken relative to it, so that neither a
// link at the name (removed itself) nor one above it takes the removal elsewhere.
void remove_tree_below_parent(const std::string& path)
{
    const auto [dir, name] = MAVO::split_dir_name(path);
    // Without a real last name there is no entry to remove relative to the parent, and "." or ".."
    // would name a directory other than a child of it.
    if (name.empty() || name == "." || name == "..") {
        flog.ss << "refusing to remove " << path << ": no name of its own";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    const int pdfd = MAVO::open_dir_no_follow(dir);
    if (pdfd < 0) {
        // A parent that does not exist means there is nothing to remove, so it passes without a
        // message.
        if (errno != ENOENT) {
            flog.ss << "not removing " << path << ": its directory cannot be opened without a link: " << err_text();
            flog.log(PELOR_LOG_ERR);
        }
        return;
    }
    // A link at the name fails here (ELOOP or ENOTDIR) and is removed itself.
    const int dfd = openat(pdfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        // Plain files arrive here as well as links, since O_DIRECTORY refuses them. A real
        // directory that could not be opened makes this unlink fail and is logged.
        if (unlinkat(pdfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            flog.ss << "unlink " << path << " failed: " << err_text();
            flog.log(PELOR_LOG_ERR);
        }
        close(pdfd);
        return;
    }
    // remove_below closes dfd, while pdfd stays open so that the emptied directory is removed
    // under the same parent.
    remove_below(dfd, path, false);
    if (unlinkat(pdfd, name.c_str(), AT_REMOVEDIR) != 0) {
        flog.ss << "rmdir " << path << " failed: " << err_text();
        flog.log(PELOR_LOG_ERR);
    } else if (MAVO::log.level_dbg()) {
        flog.ss << "rmdir'ed " << path;
        flog.log(PELOR_LOG_DBG);
    }
    close(pdfd);
}

void remove_tree(const std::string& path, bool dry_run, bool follow)
{
    // The root in any spelling ("//", "/.", "/x/..", or a path that resolves to it) is refused.
    bool refuse = path.empty() || lexical_normal(path) == "/";
    if (!refuse) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) && strcmp(resolved, "/") == 0)
            refuse = true;
    }
    if (refuse) {
        flog.ss << "refusing to rm -r " << path;
        flog.log(PELOR_LOG_ERR);
        return;
    }
    // dry_run is not handed on in this branch; rmdir_no_follow, which selects it, passes false.
    if (!follow) {
        remove_tree_below_parent(path);
        return;
    }
    int dfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // What does not open as a directory is treated as a single file. If nothing is there,
    // MAVO::unlink accepts that silently.
    if (dfd < 0) {
        if (dry_run) {
            flog.ss << "not calling: unlink " << path;
            flog.log(PELOR_LOG_NOTE);
        } else {
            MAVO::unlink(path);
        }
        return;
    }
    remove_below(dfd, path, dry_run);
    if (dry_run) {
        flog.ss << "not calling: rmdir " << path;
        flog.log(PELOR_LOG_NOTE);
    } else if (::rmdir(path.c_str()) != 0) {
        flog.ss << "rmdir " << path << " failed: " << err_text();
        flog.log(PELOR_LOG_ERR);
    } else if (MAVO::log.level_dbg()) {
        flog.ss << "rmdir'ed " << path;
        flog.log(PELOR_LOG_DBG);
    }
}

}  // namespace

// A link at path itself is followed when it leads to a directory; links found inside the tree are
// removed and not followed.
void rmdir(const std::string& path, bool dry_run)
{
    remove_tree(path, dry_run, true);
}

void rmdir_no_follow(const std::string& path)
{
    remove_tree(path, false, false);
}

void vague_unlink_by_vec(const std::string& directory, const std::vector<std::string>& prefixes)
{
    vague_unlink("vague_unlink_by_vec", directory, prefixes);
}

void vague_unlink_by_str(const std::string& directory, const std::string& prefix)
{
    vague_unlink("vague_unlink_by_str", directory, {prefix});
}

// Meant to live as a local object around code that changes directory. If the current path does not
// fit the buffer or cannot be read, m_dir is not set here and the destructor then has nothing to
// return to.
Save_current_directory::Save_current_directory()
{
    char buf[1024];
    if (getcwd(buf, sizeof(buf)))
        m_dir = buf;
}

// The working directory belongs to the whole process, so going back affects other threads too. A
// failure is only logged, as a destructor has no result to give.
Save_current_directory::~Save_current_directory()
{
    if (!m_dir.empty() && ::chdir(m_dir.c_str()) != 0) {
        flog.ss << "chdir " << m_dir << " failed: " << err_text();
        flog.log(PELOR_LOG_WARN);
    }
}

int copy_file(const std::string& from, const std::string& to, Copy_observer_interface* observer)
{
    return do_copy(from, to, 0, observer, true);
}

// A limit of zero or less means no limit, because do_copy calls rate_limit only for positive
// values.
int copy_file_limit(const std::string& from, const std::string& to, int limit, Copy_observer_interface* observer)
{
    return do_copy(from, to, limit, observer, true);
}

int copy_file_2(const std::string& from, const std::string& to)
{
    return do_copy(from, to, 0, nullptr, false);
}

// Replaces the destination with a new file instead of writing into the existing one, so other hard
// links to the old file keep their content.
int copy_file_no_follow(const std::string& from, const std::string& to)
{
    return do_copy(from, to, 0, nullptr, true, true);
}

// from_fd stays open and the caller's to close, but its position moves, because the duplicate used
// for reading shares it.
int copy_fd_no_follow(int from_fd, const std::string& from, const std::string& to)
{
    // do_copy takes a negative descriptor to mean "open from by name", so without this check a
    // failed open by the caller would turn into a copy by path.
    if (from_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return do_copy(from, to, 0, nullptr, true, true, from_fd);
}

}  // namespace Sys
}  // namespace MAVO
