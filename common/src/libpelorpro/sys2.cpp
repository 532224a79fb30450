// Starting and collecting child processes.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/exec_private.h"
#include "mavo/host.h"
#include "mavo/sys.h"

static MAVO::Log_func flog("", "");

namespace {

void stop_timers()
{
    struct itimerval zero = {};
    setitimer(ITIMER_REAL, &zero, nullptr);
    setitimer(ITIMER_VIRTUAL, &zero, nullptr);
    alarm(0);
}

// Error texts by errno, made once in the parent: a child between fork and exec may not call
// strerror (it can take locks and allocate), only read this table.
const char* error_text(int err)
{
    static const std::vector<std::string>* texts = [] {
        auto* t = new std::vector<std::string>();
        for (int e = 0; e < 134; e++)
            t->push_back(strerror(e));
        return t;
    }();
    return err >= 0 && size_t(err) < texts->size() ? (*texts)[size_t(err)].c_str() : "Unknown error";
}

void write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= size_t(w);
    }
}

// An error line of the log for a forked child, made before the fork: the child may not take
// the log's lock nor allocate, so it only appends an error text and writes the line with
// write(2) to its standard error, where the log goes.
class Child_line {
public:
    explicit Child_line(const std::string& message)
    {
        error_text(0);
        if (MAVO::log.logging_disabled())
            return;
        char pre[512];
        size_t n = MAVO::log.print_preamble(pre, sizeof(pre), PELOR_LOG_ERR);
        m_head.assign(pre, n);
        m_head += message;
    }
    // Async-signal-safe.
    void write(const char* tail = nullptr) const
    {
        if (m_head.empty())
            return;
        char buf[2048];
        size_t n = std::min(m_head.size(), sizeof(buf) - 200);
        memcpy(buf, m_head.data(), n);
        if (tail) {
            size_t t = std::min(strlen(tail), sizeof(buf) - 1 - n);
            memcpy(buf + n, tail, t);
            n += t;
        }
        buf[n++] = '\n';
        write_all(2, buf, n);
    }

private:
    std::string m_head;
};

// In the child: fds[i] becomes descriptor i, everything else is closed. The entries are first
// duplicated above the target range (into dups, nfds entries made before the fork) so that
// placing one never overwrites another.
void map_descriptors(const int* fds, int nfds, int* dups)
{
    for (int i = 0; i < nfds; i++) {
        int src = fds[i];
        int opened = -1;
        if (src < 0)
            src = opened = open("/dev/null", O_RDWR);
        dups[i] = src >= 0 ? fcntl(src, F_DUPFD, nfds) : -1;
        if (opened >= 0)
            close(opened);
    }
    for (int i = 0; i < nfds; i++) {
        if (dups[i] >= 0)
            dup2(dups[i], i);
        else
            close(i);
    }
    if (close_range(nfds, ~0U, 0) != 0) {
        struct rlimit rl;
        rlim_t max = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
        for (rlim_t fd = rlim_t(nfds); fd < max; fd++)
            close((int)fd);
    }
}

// The password reaches the program through its standard input, never its command line.
// Runs in the forked child: only calls that are safe there.
[[noreturn]] void run_with_password(const char* filename, char* const argv[], const char* password,
                                    const Child_line& pipe_failed, const Child_line& exec_failed)
{
    int p[2];
    if (pipe(p) != 0) {
        pipe_failed.write();
        _exit(0);
    }
    pid_t pid = fork();
    if (pid < 0) {
        pipe_failed.write();
        _exit(0);
    }
    if (pid == 0) {
        dup2(p[0], 0);
        close(p[0]);
        close(p[1]);
        execvp(filename, argv);
        exec_failed.write(error_text(errno));
        _exit(127);
    }
    close(p[0]);
    signal(SIGPIPE, SIG_IGN);
    if (password)
        write_all(p[1], password, strlen(password));
    close(p[1]);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
}

[[noreturn]] void exec_or_die(int mode, const char* filename, char* const argv[], const Child_line& failed)
{
    for (;;) {
        if (mode == PELOR_EXEC_WITH_PATH)
            execvp(filename, argv);
        else
            execv(filename, argv);
        if (errno != EINTR)
            break;
        pelor_sys_yield();
    }
    failed.write(error_text(errno));
    _exit(79);
}

}  // namespace

void pelor_sys_map_descriptors(const int* fds, int nfds)
{
    std::vector<int> dups(nfds > 0 ? size_t(nfds) : 0);
    map_descriptors(fds, nfds, dups.data());
}

namespace {

// `child_umask` negative: the child keeps the parent's umask.
pid_t execvx_with_umask(int mode, const char* filename, char* const argv[], const int* fds, int nfds,
                        const char* password, int child_umask)
{
    // Made before the fork: the child may only do what is safe between fork and exec while
    // other threads of the parent may hold locks (the log's, the allocator's).
    const Child_line exec_failed(std::string("exec ") + filename + " failed: ");
    const bool with_password = strstr(filename, "xfreerdp") != nullptr;
    const Child_line pipe_failed("Failed to open pipe for xfreerdp.");
    std::vector<int> dups(nfds > 0 ? size_t(nfds) : 0);
    mask_sigs();
    pid_t pid = fork();
    int saved = errno;
    unmask_sigs();
    if (pid < 0) {
        flog.ss << "fork failed: " << strerror(saved) << " while trying to run " << filename;
        flog.log(PELOR_LOG_ERR);
        MAVO::log.stack_trace();
        return -1;
    }
    if (pid > 0) {
        MAVO::log.exec(pid, argv);
        return pid;
    }
    stop_timers();
    map_descriptors(fds, nfds, dups.data());
    if (child_umask >= 0)
        umask(mode_t(child_umask));
    if (with_password)
        run_with_password(filename, argv, password, pipe_failed, exec_failed);
    exec_or_die(mode, filename, argv, exec_failed);
}

}  // namespace

pid_t pelor_sys_execvx(int mode, const char* filename, char* const argv[], const int* fds, int nfds,
                       const char* password)
{
    return execvx_with_umask(mode, filename, argv, fds, nfds, password, -1);
}

pid_t pelor_sys_execvx_private(int mode, const char* filename, char* const argv[], const int* fds, int nfds)
{
    return execvx_with_umask(mode, filename, argv, fds, nfds, "", 077);
}

pid_t pelor_sys_execlx(int mode, const char* filename, int fd0, int fd1, int fd2, const char* arg, ...)
{
    const char* argv[256];
    int n = 0;
    va_list ap;
    va_start(ap, arg);
    for (const char* a = arg; a && n < 255; a = va_arg(ap, const char*))
        argv[n++] = a;
    va_end(ap);
    argv[n] = nullptr;
    int fds[3] = {fd0, fd1, fd2};
    return pelor_sys_execvx(mode, filename, const_cast<char* const*>(argv), fds, 3, "");
}

void pelor_reap_child_processes()
{
    int status;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0)
        MAVO::log.child_terminated(pid, status, nullptr);
}

namespace MAVO {
namespace Sys {

Launcher::Launcher(const std::string& path)
{
    m_argv.reserve(128);
    m_argv.push_back(path);
}

pid_t Launcher::launch(const int* fds, int n_fds)
{
    std::vector<char*> argv;
    argv.reserve(m_argv.size() + 1);
    for (auto& a : m_argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Everything the child uses is made before the fork (see pelor_sys_execvx).
    std::vector<char*> envp;
    if (m_has_env) {
        envp.reserve(m_env.size() + 1);
        for (auto& e : m_env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    const Child_line exec_failed("exec " + m_argv[0] + " failed: ");
    std::vector<int> dups(n_fds > 0 ? size_t(n_fds) : 0);

    mask_sigs();
    pid_t pid = fork();
    int saved = errno;
    unmask_sigs();
    if (pid < 0) {
        flog.ss << "fork failed: " << strerror(saved) << " while trying to run " << m_argv[0];
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (pid > 0) {
        if (!m_quiet)
            MAVO::log.exec(pid, argv.data());
        return pid;
    }
    stop_timers();
    map_descriptors(fds, n_fds, dups.data());
    umask(022);
    if (child_preparation() < 0)
        _exit(79);
    for (;;) {
        if (m_has_env)
            execve(argv[0], argv.data(), envp.data());
        else
            execv(argv[0], argv.data());
        if (errno != EINTR)
            break;
        pelor_sys_yield();
    }
    exec_failed.write(error_text(errno));
    _exit(79);
}

int waitpid(pid_t pid)
{
    if (pid < 0) {
        flog.ss << "waitpid will not wait after failure to fork";
        flog.log(PELOR_LOG_WARN);
        return 1;
    }
    for (;;) {
        if (MAVO::log.level_verbose())
            MAVO::log.printf(PELOR_LOG_VERBOSE, "will waitpid %d", (int)pid);
        int status = 0;
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) {
            int code = 0;
            MAVO::log.child_terminated(pid, status, &code);
            return code;
        }
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
            pelor_sys_yield();
            continue;
        }
        MAVO::log.printf(PELOR_LOG_ERR, "waiting for child %d failed: %s", (int)pid, strerror(errno));
        return 80;
    }
}

int waitpid_timeout(pid_t pid, int mseconds)
{
    if (pid < 0) {
        flog.ss << "waitpid will not wait after failure to fork";
        flog.log(PELOR_LOG_WARN);
        return 1;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        flog.ss << "func sigprocmask exec failed";
        flog.log(PELOR_LOG_WARN);
        return 1;
    }
    // Another child's SIGCHLD (or one already pending) must not end the wait early: after each
    // signal the target is tried without blocking and the wait goes on for the time left.
    // The slices are bounded so that a SIGCHLD taken by another thread cannot stretch the wait
    // past a child that has already ended.
    const time_monotonic_t deadline = MAVO::Sys::time_monotonic_ms() + (mseconds > 0 ? mseconds : 0);
    bool timed_out = false;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            MAVO::log.child_terminated(pid, status, nullptr);
            return 0;
        }
        if (r < 0) {
            if (errno == EINTR)
                continue;
            flog.ss << "func waitpid exec failed";
            flog.log(PELOR_LOG_WARN);
            return 1;
        }
        time_monotonic_t left = deadline - MAVO::Sys::time_monotonic_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        if (left > 250)
            left = 250;
        struct timespec ts = {(time_t)(left / 1000), (long)(left % 1000) * 1000000L};
        siginfo_t info;
        int sig = sigtimedwait(&set, &info, &ts);
        if (sig == SIGCHLD) {
            if (MAVO::log.level_info()) {
                flog.ss << "got child quit signal";
                flog.log(PELOR_LOG_INFO);
            }
            continue;
        }
        if (sig < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        flog.ss << "func sigtimedwait exec failed";
        flog.log(PELOR_LOG_WARN);
        return 1;
    }
    if (timed_out) {
        if (MAVO::log.level_info()) {
            flog.ss << "timeout, killing child";
            flog.log(PELOR_LOG_INFO);
        }
        kill(pid, SIGKILL);
    }
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid) {
        flog.ss << "func waitpid exec failed";
        flog.log(PELOR_LOG_WARN);
        return 1;
    }
    MAVO::log.child_terminated(pid, status, nullptr);
    return 0;
}

bool child_terminated(pid_t pid, int* exit_code)
{
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0)
        return false;
    if (r < 0) {
        if (errno == EINTR)
            return false;
        // Not (or no longer) our child: it is not running, and nothing tells how it ended.
        MAVO::log.printf(PELOR_LOG_WARN, "waiting for child %d failed: %s", (int)pid, strerror(errno));
        if (exit_code)
            *exit_code = -80;
        return true;
    }
    int code = 0;
    MAVO::log.child_terminated(pid, status, &code);
    if (exit_code)
        *exit_code = -code;
    return true;
}

}  // namespace Sys
}  // namespace MAVO
