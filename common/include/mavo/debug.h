// The process-wide log: one line format, per-program levels from the settings, size rotation
// shared between processes through a lock file, and the diagnostic dumps.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>

enum pelor_log_level_t {
    PELOR_LOG_ERR = 0,
    PELOR_LOG_WARN = 1,
    PELOR_LOG_NOTE = 2,
    PELOR_LOG_INFO = 3,
    PELOR_LOG_DBG = 4,
    PELOR_LOG_IO = 5,
    PELOR_LOG_VERBOSE = 6,
    PELOR_LOG_LAST = 7,
    PELOR_LOG_DISABLED = 0,
};

namespace MAVO {

class Log {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void line(pelor_log_level_t level, const char* message) = 0;
    };

    explicit Log(pelor_log_level_t level);
    virtual ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    static const char* g_level_to_str[PELOR_LOG_LAST];

    void start(const char* exec_path, const char* modname, const char* date, bool warn_at_exit);
    static pelor_log_level_t level_from_str(const char* text);
    void set(const char* text, bool quiet);
    void set_level(const char* text);
    void set_level(pelor_log_level_t level) { m_level = level; }
    pelor_log_level_t level() const { return m_level; }
    const char* level_as_str() const { return g_level_to_str[m_level]; }
    bool level_info() const { return m_level > PELOR_LOG_NOTE; }
    bool level_dbg() const { return m_level > PELOR_LOG_INFO; }
    bool level_verbose() const { return m_level == PELOR_LOG_VERBOSE; }
    bool logging_disabled() const { return m_level == PELOR_LOG_DISABLED; }
    void update_level();

    void printf(pelor_log_level_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    void set_prefix(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void set_prefix_severe(const char* format, ...) __attribute__((format(printf, 2, 3)));

    void to_file(const char* path, bool truncate);
    void append_to_file(const char* path) { to_file(path, false); }
    void redirect(const std::string& logname, bool silent, const std::string& user, const std::string& dt,
                  bool clear_first);
    void redirect_silent_clear(const std::string& logname) { redirect(logname, true, "", "", true); }
    void buffer_until_redirect();
    void flush_buffered_log();
    void tee_on(FILE* file, pelor_log_level_t level);
    void tee_off();
    void set_split_check_cb(bool (*predicate)()) { m_split_check_cb = predicate; }
    void set_observer(Observer* observer) { m_observer = observer; }
    void set_verbosity(bool) {}

    const std::string& log_file() const { return m_log_file; }
    const std::string& banner() const { return m_banner; }

    // Diagnostic dumps and child-process logging.
    void data(const char* title, const void* buffer, ssize_t length, bool force = false);
    void dump_multi_line(const char* title, const std::string& text, size_t payload_bytes, pelor_log_level_t level);
    void multi_line_error(const char* title, const std::string& text) { dump_multi_line(title, text, 0, PELOR_LOG_ERR); }
    void dump_file(const char* path);
    void exec(pid_t pid, const char* const* argv);
    void child_terminated(pid_t pid, int status, int* exit_code = nullptr);
    void stack_trace();
    // "In <signature>: <text>" at ERR, the stack trace, and the end of the process (status 85).
    [[noreturn]] void fatal(const char* signature, const std::string& text);

    // s with control characters shown as \xNN, so a crafted name cannot forge log lines.
    static std::string printable(const std::string& s);
    // The command text that exec() logs, with secrets masked.
    static std::string command_text(const char* const* argv);

    // Builds fields 1-4 of a line (time, pid, level letter, prefix) into buf; returns its length.
    size_t print_preamble(char* buf, size_t size, pelor_log_level_t level) const;

private:
    void split_check();
    void reopen_stderr();
    // Writes one whole line to standard error; on failure counts it as lost.
    bool write_line(const char* line, size_t size);
    // The error line that owns up to the lines lost since the last one that was written.
    void report_lost_lines();
    bool log_ends_inside_line() const;
    int lock_log_file();
    int unlock_log_file(int fd);
    void release_log_lock(int lock_fd, const std::string& lock_path);
    void rotate_old_files(const std::string& path, int keep);

    // Set by the thread that re-reads the settings, read by every thread that logs.
    std::atomic<pelor_log_level_t> m_level;
    int m_pelor_max_log_num = 0;
    bool m_warn_at_exit = false;
    bool m_buffering = false;
    std::string m_log_file;
    std::string m_banner;
    std::string m_setting;
    std::string m_prefix;
    std::string m_prefix_severe;
    int m_max_log_num = 0;
    int m_max_log_file_size = 20971520;
    bool (*m_split_check_cb)() = nullptr;
    Observer* m_observer = nullptr;
    FILE* m_tee = nullptr;
    pelor_log_level_t m_tee_level;
    std::stringstream m_buffered;
    std::mutex m_mutex;
    pid_t m_pid;
    // Lines that standard error did not take (a full disk), and the error of the last one.
    std::atomic<unsigned> m_lost_lines{0};
    std::atomic<int> m_lost_errno{0};
};

extern Log log;

// One per source file ("flog"): code streams a message into ss and logs it with a level.
class Log_func {
public:
    Log_func(const char* func, const char* prefix) : m_func(func ? func : ""), m_prefix(prefix ? prefix : "") {}
    virtual ~Log_func() = default;
    void log(pelor_log_level_t level);

    // The line being built: one buffer per thread, so that threads logging through one
    // Log_func at once never share a stream. The main thread's buffers are never destroyed:
    // exit destroys thread-local objects before the atexit handlers, which still log.
    class Line {
    public:
        Line() = default;
        Line(const Line&) = delete;
        Line& operator=(const Line&) = delete;
        ~Line();
        std::stringstream& stream();
        operator std::ostream&() { return stream(); }
        template <class T>
        std::ostream& operator<<(const T& value)
        {
            return stream() << value;
        }
        std::ostream& operator<<(std::ostream& (*manipulator)(std::ostream&)) { return stream() << manipulator; }
    };
    Line ss;

private:
    std::string m_func;
    std::string m_prefix;
};

}  // namespace MAVO
