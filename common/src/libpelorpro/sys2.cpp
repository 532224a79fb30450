// Starting and collecting child processes.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mavo/debug.h"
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

// In the child: fds[i] becomes descriptor i, everything else is closed. The entries are first
// duplicated above the target range so that placing one never overwrites another.
void map_descriptors(const int* fds, int nfds)
{
    std::vector<int> dups(nfds > 0 ? nfds : 0, -1);
    for (int i = 0; i < nfds; i++) {
        int src = fds[i];
        int opened = -1;
        if (src < 0)
            src = opened = open("/dev/null", O_RDWR);
        if (src >= 0)
            dups[i] = fcntl(src, F_DUPFD, nfds);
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
        long max = sysconf(_SC_OPEN_MAX);
        for (long fd = nfds; fd < (max > 0 ? max : 65536); fd++)
            close((int)fd);
    }
}

// The password reaches the program through its standard input, never its command line.
[[noreturn]] void run_with_password(const char* filename, char* const argv[], const char* password)
{
    int p[2];
    if (pipe(p) != 0) {
        flog.ss << "Failed to open pipe for xfreerdp.";
        flog.log(PELOR_LOG_ERR);
        _exit(0);
    }
    pid_t pid = fork();
    if (pid < 0) {
        flog.ss << "Failed to open pipe for xfreerdp.";
        flog.log(PELOR_LOG_ERR);
        _exit(0);
    }
    if (pid == 0) {
        dup2(p[0], 0);
        close(p[0]);
        close(p[1]);
        execvp(filename, argv);
        _exit(127);
    }
    close(p[0]);
    signal(SIGPIPE, SIG_IGN);
    if (password) {
        size_t len = strlen(password), off = 0;
        while (off < len) {
            ssize_t n = write(p[1], password + off, len - off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            off += n;
        }
    }
    close(p[1]);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
}

[[noreturn]] void exec_or_die(int mode, const char* filename, char* const argv[])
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
    MAVO::log.printf(PELOR_LOG_ERR, "exec %s failed: %s", filename, strerror(errno));
    _exit(79);
}

}  // namespace

void pelor_sys_map_descriptors(const int* fds, int nfds) { map_descriptors(fds, nfds); }

pid_t pelor_sys_execvx(int mode, const char* filename, char* const argv[], const int* fds, int nfds,
                       const char* password)
{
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
    map_descriptors(fds, nfds);
    if (strstr(filename, "xfreerdp"))
        run_with_password(filename, argv, password);
    exec_or_die(mode, filename, argv);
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
        MAVO::log.exec(pid, argv.data());
        return pid;
    }
    stop_timers();
    map_descriptors(fds, n_fds);
    umask(022);
    if (child_preparation() < 0)
        _exit(79);
    for (;;) {
        execv(argv[0], argv.data());
        if (errno != EINTR)
            break;
        pelor_sys_yield();
    }
    flog.ss << "exec " << m_argv[0] << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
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
