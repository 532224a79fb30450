#include "mavo/debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <cstring>
#include <ctime>

#include "log_setting.h"
#include "mavo/safe_open.h"

namespace MAVO {

// Constructed before, and destroyed after, every other static object that may log.
Log log __attribute__((init_priority(101))) (PELOR_LOG_NOTE);

const char* Log::g_level_to_str[PELOR_LOG_LAST] = {"ERR", "WARN", "NOTE", "INFO", "DEBUG", "IO", "VERBOSE"};

namespace {

constexpr size_t LINE_SIZE = 2048;
constexpr long REDIRECT_CLEAR_SIZE = 20971520;

// A fixed place for a debugger breakpoint on every error line.
__attribute__((noinline)) void break_on_err()
{
    asm volatile("");
}

int setting_int(const char* key, int def)
{
    std::string value = pelor_log_setting(key);
    if (value.empty())
        return def;
    return atoi(value.c_str());
}

std::string setting_def(const char* key, const char* def)
{
    std::string value = pelor_log_setting(key);
    return value.empty() ? def : value;
}

const char g_letters[PELOR_LOG_LAST] = {'E', 'W', 'N', 'I', 'D', 0, 'V'};

void flush_buffered_at_exit()
{
    log.flush_buffered_log();
}

// A line prefix from format and its arguments (at most 126 characters), and a blank.
std::string prefix_text(const char* format, va_list ap)
{
    char buf[127];
    vsnprintf(buf, sizeof(buf), format, ap);
    return std::string(buf) + " ";
}

}  // namespace

Log::Log(pelor_log_level_t level) : m_level(level), m_tee_level(level), m_pid(getpid()) {}

Log::~Log()
{
    if (m_warn_at_exit)
        printf(PELOR_LOG_NOTE, "process %d terminating", (int)getpid());
}

pelor_log_level_t Log::level_from_str(const char* text)
{
    if (!text)
        return PELOR_LOG_NOTE;
    if (!strcasecmp(text, "note") || !strcasecmp(text, "on"))
        return PELOR_LOG_NOTE;
    if (!strcasecmp(text, "info"))
        return PELOR_LOG_INFO;
    if (!strcasecmp(text, "dbg") || !strcasecmp(text, "debug"))
        return PELOR_LOG_DBG;
    if (!strcasecmp(text, "io"))
        return PELOR_LOG_IO;
    if (!strcasecmp(text, "verbose"))
        return PELOR_LOG_VERBOSE;
    return PELOR_LOG_NOTE;
}

void Log::set(const char* text, bool quiet)
{
    pelor_log_level_t level = level_from_str(text);
    if (level == m_level)
        return;
    m_level = level;
    if (!quiet)
        printf(PELOR_LOG_NOTE, "Switching log level to %s", level_as_str());
}

void Log::set_level(const char* text)
{
    m_level = level_from_str(text);
}

void Log::start(const char* exec_path, const char* modname, const char* date, bool warn_at_exit)
{
    m_warn_at_exit = warn_at_exit;
    if (modname && *modname) {
        std::string key = std::string("PELOR_DBG_MOD_") + modname;
        std::string value = pelor_log_setting(key.c_str());
        if (!value.empty()) {
            m_setting = key;
            set(value.c_str(), true);
        }
    }
    if (m_setting.empty()) {
        m_setting = "PELOR_DBG_MOD_ALL";
        set(setting_def("PELOR_DBG_MOD_ALL", "NOTE").c_str(), true);
    }
    m_pelor_max_log_num = setting_int("PELOR_MAX_LOG_NUM", 10);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    if (logging_disabled())
        return;
    char banner[512];
    snprintf(banner, sizeof(banner), "%s %s (main built %s) on %s pid %d log level %s", exec_path ? exec_path : "",
             PELOR_RELEASE_TAG, date ? date : "", setting_def("PELOR_MAVO_PUBADDR", "<pubaddr>").c_str(),
             (int)getpid(), level_as_str());
    m_banner = banner;
    printf(PELOR_LOG_NOTE, "%s", banner);
}

void Log::update_level()
{
    if (m_setting.empty())
        return;
    std::string value = pelor_log_setting(m_setting.c_str());
    if (!value.empty())
        set(value.c_str(), false);
}

size_t Log::print_preamble(char* buf, size_t size, pelor_log_level_t level) const
{
    size_t n = 0;
    struct timeval tv;
    struct tm tm;
    if (gettimeofday(&tv, nullptr) == 0 && localtime_r(&tv.tv_sec, &tm)) {
        n = strftime(buf, size, "%b-%d %H:%M:%S", &tm);
        if (n)
            n += snprintf(buf + n, size - n, ":%04d", (int)(tv.tv_usec / 100));
    }
    n += snprintf(buf + n, size - n, " [%u] ", (unsigned)m_pid);
    if (level >= 0 && level < PELOR_LOG_LAST && g_letters[level]) {
        buf[n++] = g_letters[level];
        buf[n++] = ' ';
        buf[n] = 0;
    }
    const std::string& prefix =
        (level == PELOR_LOG_ERR || level == PELOR_LOG_WARN) && !m_prefix_severe.empty() ? m_prefix_severe : m_prefix;
    if (!prefix.empty() && n < size)
        n += snprintf(buf + n, size - n, "%s", prefix.c_str());
    return n < size ? n : size - 1;
}

void Log::printf(pelor_log_level_t level, const char* format, ...)
{
    if (logging_disabled())
        return;
    if ((level == PELOR_LOG_INFO && !level_info()) || (level == PELOR_LOG_DBG && !level_dbg()) ||
        (level == PELOR_LOG_VERBOSE && !level_verbose()))
        return;
    if (level == PELOR_LOG_ERR)
        break_on_err();
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        split_check();
    }

    // One spare byte for the newline, so the line leaves in one write.
    char buf[LINE_SIZE + 1];
    size_t pre = print_preamble(buf, LINE_SIZE, level);
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf + pre, LINE_SIZE - pre, format, ap);
    va_end(ap);
    memcpy(buf + LINE_SIZE - 4, "...", 4);
    char* message = buf + pre;
    if (char* nl = strchr(message, '\n'))
        *nl = 0;
    if (char* cr = strchr(message, '\r'))
        *cr = 0;
    size_t len = strlen(buf);

    if (m_observer)
        m_observer->line(level, message);

    if (m_buffering) {
        m_buffered << buf << '\n';
    } else {
        // Lines the file did not take before (a full disk) are owned up to first, once it
        // takes writes again.
        if (m_lost_lines.load() > 0)
            report_lost_lines();
        buf[len] = '\n';
        const bool ok = write_line(buf, len + 1);
        buf[len] = 0;
        if (!ok)
            reopen_stderr();
    }

    if (m_tee && m_tee_level >= level) {
        const char* p = strchr(buf, ' ');
        if (p)
            p = strchr(p + 1, ' ');
        fprintf(m_tee, "%s\n", p ? p + 1 : buf);
    }

    if (level == PELOR_LOG_ERR && getenv("STACK_TRACE"))
        stack_trace();
}

bool Log::write_line(const char* line, size_t size)
{
    // One write per line: on an unbuffered stream fwrite gives the first byte a write of its
    // own, and another process appending to the same log could land between the two.
    const int fd = fileno(stderr);
    bool ok = fflush(stderr) == 0;
    if (ok && fd < 0)
        ok = fwrite(line, 1, size, stderr) == size && fflush(stderr) == 0;
    for (size_t done = fd < 0 ? size : 0; ok && done < size;) {
        ssize_t n = ::write(fd, line + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += (size_t)n;
        else if (n == 0)
            errno = ENOSPC;
    }
    if (!ok) {
        // Part of the line may have landed: the file then ends inside it, which the report of
        // the lost lines ends and says.
        m_lost_errno = errno;
        m_lost_lines++;
    }
    return ok;
}

bool Log::log_ends_inside_line() const
{
    if (m_log_file.empty())
        return false;
    int fd = open(m_log_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    close(fd);
    return last != '\n';
}

void Log::report_lost_lines()
{
    const unsigned lost = m_lost_lines.exchange(0);
    if (lost == 0)
        return;
    const int err = m_lost_errno;
    char note[LINE_SIZE + 2];
    size_t n = 0;
    // A line cut off by the full disk is ended here, so that this report stands on its own.
    const bool cut = log_ends_inside_line();
    if (cut)
        note[n++] = '\n';
    n += print_preamble(note + n, LINE_SIZE - n, PELOR_LOG_ERR);
    int k = snprintf(note + n, LINE_SIZE - n, "%u log line(s) lost: the log file took no writes (%s)%s", lost,
                     strerror(err), cut ? "; the line above was cut off" : "");
    n = k < 0 ? n : std::min(n + (size_t)k, LINE_SIZE - 1);
    note[n++] = '\n';
    if (!write_line(note, n))
        m_lost_lines += lost - 1;  // write_line counted the report itself as one
}

void Log::set_prefix(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    m_prefix = prefix_text(format, ap);
    va_end(ap);
}

void Log::set_prefix_severe(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    m_prefix_severe = prefix_text(format, ap);
    va_end(ap);
}

// The log directories belong to the service account while the node service writes there as
// root: the live file is opened without following a link planted at its name, its mode is set
// through the descriptor, and standard error moves only once the new file is open, so a refused
// file leaves the log on the one it had.
// Standard error moves to `fd` only once the new file is open, so a refused file leaves the
// log on the one it had.
static bool stderr_to_fd(int fd)
{
    if (fd < 0)
        return false;
    fflush(stderr);
    if (fd != 2) {
        dup2(fd, 2);
        close(fd);
    } else {
        fcntl(2, F_SETFD, 0);
    }
    clearerr(stderr);
    return true;
}

// The log directories belong to the service account while the node service writes there as
// root: the live file is opened without following a link planted at its name and its mode is
// set through the descriptor.
static bool stderr_to(const std::string& path, int extra_flags)
{
    return stderr_to_fd(MAVO::open_no_follow(path, O_WRONLY | O_CREAT | O_APPEND | extra_flags, 0644));
}

// A redirected log (the runtime's) keeps the mode its creation gave it: none is set.
static bool redirect_stderr_to(const std::string& path)
{
    return stderr_to_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666));
}

void Log::to_file(const char* path, bool truncate)
{
    // Only a log of our own gets its mode set (open_no_follow sets it on a regular file only):
    // a path bound to /dev/null or another device (a caller that wants the lines gone) must keep
    // the device's mode, which every account on the machine depends on.
    if (!stderr_to(path, truncate ? O_TRUNC : 0)) {
        printf(PELOR_LOG_WARN, "could not open %s", path);
        return;
    }
    m_log_file = path;
    m_max_log_num = setting_int("PELOR_DBG_MAX_LOGFILE_NUM", 10);
    m_max_log_file_size = setting_int("PELOR_DBG_MAX_LOGFILE_SIZE", 20000000);
    printf(PELOR_LOG_NOTE, "will split this log file every size: %d, %d files", m_max_log_file_size, m_max_log_num);
}

int Log::lock_log_file()
{
    std::string lock_path = m_log_file + ".lock";
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        fprintf(stderr, "[%d]: open file: %s fail!\n", (int)getpid(), lock_path.c_str());
        return fd;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) < 0) {
        close(fd);
        return -1;
    }
    // The holder removes the lock file when done; a lock taken on a file that was removed
    // meanwhile guards nothing, since the next process creates and locks a new one.
    struct stat by_fd, by_path;
    if (fstat(fd, &by_fd) != 0 || stat(lock_path.c_str(), &by_path) != 0 || by_fd.st_ino != by_path.st_ino ||
        by_fd.st_dev != by_path.st_dev) {
        close(fd);
        return -1;
    }
    return fd;
}

int Log::unlock_log_file(int fd)
{
    if (fd < 0) {
        fprintf(stderr, "[%d]: lock_fd: %d illegal!\n", (int)getpid(), fd);
        return -1;
    }
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    int ret = fcntl(fd, F_SETLK, &fl);
    if (ret < 0) {
        fprintf(stderr, "[%d]: fcntl lock_fd: %d fail! ret: %d: %s", (int)getpid(), fd, ret, strerror(errno));
        return -2;
    }
    return 0;
}

// The lock file goes before the lock is released: a process that opened it earlier and gets the
// lock afterwards then finds it gone (lock_log_file checks), so at most one process holds a
// lock that counts.
void Log::release_log_lock(int lock_fd, const std::string& lock_path)
{
    unlink(lock_path.c_str());
    unlock_log_file(lock_fd);
    close(lock_fd);
}

void Log::rotate_old_files(const std::string& path, int keep)
{
    for (int i = keep - 1; i >= 1; i--) {
        std::string source = i == 1 ? path + ".prev" : path + ".prev." + std::to_string(i - 1);
        std::string target = path + ".prev." + std::to_string(i);
        if (access(source.c_str(), F_OK) == 0) {
            if (access(target.c_str(), F_OK) == 0)
                unlink(target.c_str());
            rename(source.c_str(), target.c_str());
        }
    }
}

void Log::split_check()
{
    if (m_split_check_cb && !m_split_check_cb())
        return;
    if (m_log_file.empty())
        return;
    // Runs before every written line: the process id (a system call) only for a message.
    struct stat st;
    if (stat(m_log_file.c_str(), &st) != 0) {
        const int err = errno;
        fprintf(stderr, "[%d]: stat file: %s fail! %s\n", (int)getpid(), m_log_file.c_str(), strerror(err));
        return;
    }
    struct stat err_st;
    if (fstat(2, &err_st) != 0) {
        const int err = errno;
        fprintf(stderr, "[%d]: fstat stderr fail! logfile: %s, err: %s\n", (int)getpid(), m_log_file.c_str(),
                strerror(err));
        reopen_stderr();
        return;
    }
    if (st.st_ino != err_st.st_ino || st.st_dev != err_st.st_dev) {
        reopen_stderr();
        return;
    }
    if (st.st_size < m_max_log_file_size)
        return;
    const int pid = (int)getpid();
    fprintf(stderr, "[%d]: file size: %ld is large than %u, need split!\n", pid, (long)st.st_size,
            (unsigned)m_max_log_file_size);
    int lock_fd = lock_log_file();
    std::string lock_path = m_log_file + ".lock";
    if (lock_fd < 0) {
        fprintf(stderr, "[%d]: lock file: %s fail! ret: %d, %s\n", pid, lock_path.c_str(), lock_fd, strerror(errno));
        return;
    }
    fprintf(stderr, "[%d]: split: get lock succ!\n", pid);
    if (stat(m_log_file.c_str(), &st) == 0 && st.st_size < m_max_log_file_size) {
        fprintf(stderr, "[%d]: file size: %ld is less than %u, in lock...!\n", pid, (long)st.st_size,
                (unsigned)m_max_log_file_size);
        release_log_lock(lock_fd, lock_path);
        return;
    }
    if (m_max_log_num < 1)
        m_max_log_num = 2;
    rotate_old_files(m_log_file, m_max_log_num);
    fprintf(stderr, "[%d]: **** split ****\n", pid);
    fflush(stderr);
    std::string prev = m_log_file + ".prev";
    rename(m_log_file.c_str(), prev.c_str());
    if (stderr_to(m_log_file, 0)) {
        setvbuf(stderr, nullptr, _IONBF, 0);
        fprintf(stderr, "[%d]: %s *** rename all file succ ***\n", pid, m_banner.c_str());
    } else {
        fprintf(stdout, "FAILED TO REOPEN %s: %s\n", m_log_file.c_str(), strerror(errno));
    }
    release_log_lock(lock_fd, lock_path);
}

void Log::reopen_stderr()
{
    if (m_log_file.empty()) {
        fprintf(stderr, "m_log_file is empty!");
        return;
    }
    int pid = (int)getpid();
    std::string lock_path = m_log_file + ".lock";
    int lock_fd = lock_log_file();
    if (lock_fd < 0) {
        fprintf(stderr, "[%d]: %s, lock file: %s fail! ret: %d, %s\n", pid, "reopen_stderr", lock_path.c_str(), lock_fd,
                strerror(errno));
        return;
    }
    fprintf(stderr, "[%d]: reopen_stderr: get lock succ! lock_file: %s\n", pid, lock_path.c_str());
    fflush(stderr);
    if (stderr_to(m_log_file, 0)) {
        fprintf(stderr, "[%d]: %s freopen succ! %s\n", pid, "reopen_stderr", m_log_file.c_str());
        setvbuf(stderr, nullptr, _IONBF, 0);
    } else {
        fprintf(stdout, "[%d]: freopen fail! %s: %s\n", pid, m_log_file.c_str(), strerror(errno));
    }
    release_log_lock(lock_fd, lock_path);
    fprintf(stderr, "[%d]: reopen_stderr succ!\n", pid);
}

void Log::redirect(const std::string& logname, bool silent, const std::string& user, const std::string& dt,
                   bool clear_first)
{
    if (m_pelor_max_log_num < 1)
        m_pelor_max_log_num = 2;
    std::string path;
    if (!logname.empty() && logname[0] == '/')
        path = logname;
    else if (!user.empty() && !dt.empty())
        path = "/tmp/" + logname + "." + user + "." + dt + ".txt";
    else
        path = "/tmp/" + logname + ".txt";

    struct stat st;
    if (!clear_first && stat(path.c_str(), &st) == 0 && st.st_size > REDIRECT_CLEAR_SIZE)
        clear_first = true;
    if (clear_first) {
        rotate_old_files(path, m_pelor_max_log_num);
        rename(path.c_str(), (path + ".prev").c_str());
    }
    if (!silent)
        fprintf(stderr, "Log redirected to %s\n", path.c_str());
    fflush(stderr);
    if (redirect_stderr_to(path)) {
        setvbuf(stderr, nullptr, _IONBF, 0);
        if (!clear_first)
            fputs("\n\n\n", stderr);
    } else {
        fprintf(stdout, "FAILED TO REOPEN %s: %s\n", path.c_str(), strerror(errno));
    }
    m_log_file = path;
    flush_buffered_log();
}

void Log::buffer_until_redirect()
{
    m_buffering = true;
    atexit(flush_buffered_at_exit);
}

void Log::flush_buffered_log()
{
    if (!m_buffering)
        return;
    m_buffering = false;
    std::string text = m_buffered.str();
    m_buffered.str("");
    fputs(text.c_str(), stderr);
    fflush(stderr);
}

void Log::tee_on(FILE* file, pelor_log_level_t level)
{
    m_tee = file;
    m_tee_level = level;
}

void Log::tee_off()
{
    m_tee = nullptr;
}

namespace {

// This thread's line buffers by Log_func::Line. Held through a plain pointer, which exit does
// not destroy; a thread other than the main one frees them as it ends.
using Line_buffers = std::map<const Log_func::Line*, std::stringstream>;
thread_local Line_buffers* t_line_buffers = nullptr;

struct Line_buffers_owner {
    ~Line_buffers_owner()
    {
        if (gettid() == getpid())
            return;
        delete t_line_buffers;
        t_line_buffers = nullptr;
    }
};
thread_local Line_buffers_owner t_line_buffers_owner;

}  // namespace

std::stringstream& Log_func::Line::stream()
{
    if (!t_line_buffers) {
        t_line_buffers = new Line_buffers;
        (void)&t_line_buffers_owner;  // constructed with the buffers, so that it frees them
    }
    return (*t_line_buffers)[this];
}

Log_func::Line::~Line()
{
    if (t_line_buffers)
        t_line_buffers->erase(this);
}

void Log_func::log(pelor_log_level_t level)
{
    std::stringstream& line = ss.stream();
    if (m_prefix.empty())
        MAVO::log.printf(level, "%s", line.str().c_str());
    else
        MAVO::log.printf(level, "%s%s", m_prefix.c_str(), line.str().c_str());
    line.str("");
    line.clear();
}

}  // namespace MAVO
