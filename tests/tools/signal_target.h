// A stand-in desktop runtime for the shutdown tests: a process that records each SIGUSR2 and
// SIGTERM it gets (with the monotonic time) and either ends on the first SIGUSR2 or ignores
// both. A reaper parent collects it at once, as the node service would, and records how it
// ended, so that its pid disappears as soon as it is dead.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "sandbox.h"

namespace tools_test {

inline long long monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

class Signal_target {
public:
    enum Behaviour { ends_on_usr2, ignores_all };

    Signal_target(Behaviour behaviour, const std::string& record) : m_record(record)
    {
        int p[2];
        if (pipe(p) != 0)
            throw std::runtime_error("pipe");
        fflush(nullptr);
        m_reaper = fork();
        if (m_reaper == 0) {
            close(p[0]);
            pid_t target = fork();
            if (target == 0)
                run_target(behaviour, p[1]);
            int st = 0;
            waitpid(target, &st, 0);
            append(m_record, WIFSIGNALED(st) ? "killed " + std::to_string(WTERMSIG(st)) : "exited");
            _exit(0);
        }
        close(p[1]);
        char buf[32] = {};
        ssize_t n = read(p[0], buf, sizeof buf - 1);  // the target's pid once its handlers are set
        close(p[0]);
        m_pid = n > 0 ? atoi(buf) : -1;
    }
    ~Signal_target()
    {
        if (m_pid > 0)
            kill(m_pid, SIGKILL);
        waitpid(m_reaper, nullptr, 0);
    }
    pid_t pid() const { return m_pid; }
    // "<what> <ms>" lines: "USR2", "TERM", and at the end "killed N" or "exited".
    std::string record() const { return pelor_test::try_read_file(m_record).value_or(""); }
    bool ended() const { return record().find("killed") != std::string::npos || record().find("exited") != std::string::npos; }
    // The time (the last word) of the first line that begins with what; -1 when there is none.
    long long at(const std::string& what) const
    {
        std::string r = record();
        for (size_t start = 0; start < r.size();) {
            size_t end = r.find('\n', start);
            std::string line = r.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (line.compare(0, what.size() + 1, what + " ") == 0)
                return atoll(line.c_str() + line.rfind(' ') + 1);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return -1;
    }

private:
    static void append(const std::string& path, const std::string& what)
    {
        FILE* f = fopen(path.c_str(), "a");
        if (f) {
            fprintf(f, "%s %lld\n", what.c_str(), monotonic_ms());
            fclose(f);
        }
    }
    static volatile sig_atomic_t s_usr2, s_term;

    [[noreturn]] void run_target(Behaviour behaviour, int ready_fd)
    {
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR2);
        sigaddset(&block, SIGTERM);
        sigprocmask(SIG_BLOCK, &block, &old);
        struct sigaction sa {};
        sa.sa_handler = [](int sig) { (sig == SIGUSR2 ? s_usr2 : s_term) = 1; };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR2, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        std::string pid = std::to_string(getpid());
        if (write(ready_fd, pid.c_str(), pid.size()) < 0)
            _exit(1);
        close(ready_fd);
        for (;;) {
            sigsuspend(&old);
            if (s_usr2) {
                s_usr2 = 0;
                append(m_record, "USR2");
                if (behaviour == ends_on_usr2)
                    _exit(0);
            }
            if (s_term) {
                s_term = 0;
                append(m_record, "TERM");
            }
        }
    }

    std::string m_record;
    pid_t m_reaper = -1;
    pid_t m_pid = -1;
};

inline volatile sig_atomic_t Signal_target::s_usr2 = 0;
inline volatile sig_atomic_t Signal_target::s_term = 0;

}  // namespace tools_test
