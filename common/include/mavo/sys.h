// Program directories, child processes and daemons.
//
// Children are always started from an argument vector (never a shell string) and get exactly
// the descriptors they are given; their start and end are logged through MAVO::log.
#pragma once

#include <sys/types.h>

#include <utility>
#include <string>
#include <vector>

// The product directories, filled once by pelor_set_paths() and never freed.
extern char* PRODPATH;
extern char* BINPATH;
extern char* ETCPATH;
extern char* DOCPATH;

typedef enum {
    PELOR_EXEC_DEFAULT = 0,    // the path is used unchanged
    PELOR_EXEC_WITH_PATH = 1,  // a name without "/" is searched in PATH
} pelor_exec_mask_t;

// Fills the four directories and extends LD_LIBRARY_PATH; programs call it first in main.
void pelor_set_paths();
// Full path of an auxiliary program into `buffer` (room for 4097 bytes); fatal when missing.
void pelor_set_binfile(char* buffer, const char* filename);
// Path of an auxiliary program: PRODPATH "/GPL/bin/" name when that file exists, else BINPATH
// "/" name (the directories are filled first when they are not yet).
std::string program_path(const std::string& name);
// Detaches the process; `logfile` (may be null) becomes the truncated log and standard error.
void pelor_sys_daemonize(const char* logfile);

// Starts `filename` with the null-terminated `argv`; fds[i] becomes descriptor i of the child
// (negative: /dev/null), every other descriptor is closed. The child's pid or -1. A failed exec
// ends the child with status 79.
pid_t pelor_sys_execvx(int mode, const char* filename, char* const argv[], const int* fds, int nfds,
                       const char* password);
// In a forked child that does not exec: the descriptor map of pelor_sys_execvx put in place
// (every source taken before any target is overwritten; everything at or above nfds closed).
void pelor_sys_map_descriptors(const int* fds, int nfds);
// The same with descriptors 0, 1, 2 and a null-terminated list of at most 255 arguments.
pid_t pelor_sys_execlx(int mode, const char* filename, int fd0, int fd1, int fd2, const char* arg,
                       ...);

// Collects every ended child without blocking and logs each.
void pelor_reap_child_processes();

// Nesting signal mask around fork: every signal but SIGINT is blocked while the count is > 0.
void mask_sigs();
void unmask_sigs();

namespace MAVO {
namespace Sys {

class Launcher {
public:
    explicit Launcher(const std::string& path);
    virtual ~Launcher() = default;
    // Adjusts the child before it executes the program; negative ends the child with 79.
    // It runs between fork and exec while other threads of the parent may hold locks: only
    // async-signal-safe calls (ids, umask, chdir...), no logging, no allocation; whatever it
    // needs is made before launch.
    virtual int child_preparation() { return 0; }

    void push(const std::string& argument) { m_argv.push_back(argument); }
    // The program's whole environment ("NAME=value" entries), in place of the parent's.
    void set_environment(std::vector<std::string> entries)
    {
        m_env = std::move(entries);
        m_has_env = true;
    }
    // The start is not logged ("Executing pid ..."): for a program's own background jobs.
    void set_quiet() { m_quiet = true; }
    // fds[i] becomes the child's descriptor i; the child's pid or -1.
    pid_t launch(const int* fds, int n_fds);

protected:
    std::vector<std::string> m_argv;  // element 0 is the program path
    std::vector<std::string> m_env;
    bool m_has_env = false;
    bool m_quiet = false;
};

// Waits for one child: its exit status, 70 when a signal killed it, 80 when waiting failed,
// 1 for a negative pid.
int waitpid(pid_t pid);
// 0 when the child was collected within `mseconds` (it is killed at the limit and reaped),
// 1 otherwise. SIGCHLD stays blocked in the calling thread.
int waitpid_timeout(pid_t pid, int mseconds);
// Without blocking: true when the child has ended (logged; the negated exit code is stored
// through `exit_code` when given).
bool child_terminated(pid_t pid, int* exit_code = nullptr);
// Runs a shell command line and collects its output lines (blank lines skipped, leading blanks
// of a line dropped). 0 or -1. Only for fixed commands: no outside value belongs in `command`.
int exec_to_array(const std::string& command, std::vector<std::string>& lines);

}  // namespace Sys
}  // namespace MAVO
