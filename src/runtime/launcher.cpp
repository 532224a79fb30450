// The QEMU command line and its launch with the descriptor map, the fake guest and the QEMU
// process's priority. The server line comes from the machine-composition builder.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "configuration_phases.h"
#include "fake_guest.h"
#include "mavo/debug.h"
#include "mavo/sys.h"
#include "runtime_core.h"
#include "server_command_line.h"

namespace Runtime {

int s_qemu_fd_count = 15;

std::string Launcher::logged(const std::vector<std::string>& argv)
{
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i)
            line += ' ';
        line += (i > 0 && argv[i - 1] == "-w") ? "***" : argv[i];
    }
    return line;
}

namespace {

// The account variables a child started on a client device sees; the runtime keeps its own.
class Root_account_env {
public:
    explicit Root_account_env(bool apply) : m_apply(apply)
    {
        if (!m_apply)
            return;
        for (size_t i = 0; i < std::size(names); ++i) {
            const char* value = getenv(names[i]);
            m_saved[i] = {value != nullptr, value ? value : ""};
            setenv(names[i], i == 0 ? "/root" : "root", 1);
        }
    }
    ~Root_account_env()
    {
        if (!m_apply)
            return;
        for (size_t i = 0; i < std::size(names); ++i) {
            if (m_saved[i].first)
                setenv(names[i], m_saved[i].second.c_str(), 1);
            else
                unsetenv(names[i]);
        }
    }

private:
    static constexpr const char* names[3] = {"HOME", "USER", "LOGNAME"};
    bool m_apply;
    std::pair<bool, std::string> m_saved[3];
};

}  // namespace

pid_t Launcher::launch(const int* fds, int n)
{
    std::vector<std::string> args = argv();
    MAVO::log.printf(PELOR_LOG_NOTE, "launching: %s", logged(args).c_str());
    std::vector<char*> raw;
    raw.reserve(args.size() + 1);
    for (auto& a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    Root_account_env account(is_tevo_mode());
    return pelor_sys_execvx(PELOR_EXEC_DEFAULT, get_exec().c_str(), raw.data(), fds, n, nullptr);
}

void set_kvm_args(Launcher& launcher)
{
    // The launcher is the command line: the server builder fills it in place.
    set_kvm_args(static_cast<Qemu_args&>(launcher));
}

pid_t fake_guest_launch(const int* map, int count)
{
    const pid_t parent = getpid();
    // A plain fork: the fake guest goes on with ordinary code (log, allocation) and that is
    // safe only because the runtime has no other thread here. Its one thread, the copy to the
    // backup server, follows a QMP backup, and a runtime with a fake guest has no QEMU to speak
    // QMP.
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        MAVO::log.fatal("pid_t fake_guest_launch(int*, int)", std::string("Failed to fork (fake guest): ") + strerror(error));
    }
    if (pid > 0)
        return pid;
    // The runtime blocks some signals around its own work; the fake guest must die of SIGTERM
    // like QEMU does.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    fake_guest_main(parent, map, count);
}


}  // namespace Runtime
