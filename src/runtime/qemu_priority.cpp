// QEMU's priority, CPU limit and debugger. The runtime runs as the service user and may not
// raise priorities, so the node service sets nice values on its behalf; the limiter and the
// debugger are children of the runtime, started after each launch of QEMU and stopped before
// the next one.
#include "qemu_priority.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "configuration.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "mavo/sys.h"
#include "runtime_core.h"

namespace Runtime {

namespace {

void send_renice(const char* operation, pid_t pid, int nice)
{
    MAVO::log.printf(PELOR_LOG_INFO, "setting nice value of pid=%d to %d", (int)pid, nice);
    MAVO::Svc::Request request;
    request << "mavo_cmd: " << operation << "\n"
            << "pid: " << std::to_string(pid) << "\n"
            << "niceval: " << std::to_string(nice) << "\n";
    state.report.serialize(request);
    const int rv = request.send();
    if (rv == -PELOR_ERR_NOT_CONNECTED) {
        handle_service_disconnect();
    } else if (rv < 0) {
        // A priority is not worth the desktop: the change is lost, the desktop runs on.
        MAVO::log.printf(PELOR_LOG_WARN, "%s of pid %d failed: %s", operation, (int)pid, pelor_err_to_str(rv));
    }
}

// Kills and reaps a recorded child; the record is cleared whatever happened to it.
void stop_child(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = 0;
}

void reap_child(pid_t& pid)
{
    if (pid <= 0)
        return;
    int status;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        MAVO::log.child_terminated(pid, status, nullptr);
        pid = 0;
    } else if (r < 0 && errno != EINTR) {
        pid = 0;
    }
}

}  // namespace

void renice_pid(pid_t pid, int nice) { send_renice("renice_pid", pid, nice); }
void renice_qemu_pid(pid_t pid, int nice) { send_renice("renice_process_group", pid, nice); }

void kvm_renice(int nice)
{
    // Without a QEMU the request would name process group 0: the node service's own.
    if (is_installing() || state.qemu_pid <= 0)
        return;
    MAVO::log.printf(PELOR_LOG_NOTE, "setting qemu-kvm nice value to %d", nice);
    renice_qemu_pid(state.qemu_pid, nice);
}

int cpulimit_limit(int per_vcpu, int vcpus, long processors)
{
    return static_cast<int>(std::min<long>(processors * 100, static_cast<long>(per_vcpu) * vcpus));
}

void cpulimit_start()
{
    if (cfg.max_cpu_per_thread <= 0) {
        MAVO::log.printf(PELOR_LOG_NOTE, "VM process CPU %% limit is not enabled");
        return;
    }
    const int limit = cpulimit_limit(cfg.max_cpu_per_thread, cfg.cpu_cores, sysconf(_SC_NPROCESSORS_ONLN));
    char path[4097];
    pelor_set_binfile(path, "cpulimit");
    const std::string pid = std::to_string(state.qemu_pid), percent = std::to_string(limit);
    const pid_t child = pelor_sys_execlx(PELOR_EXEC_DEFAULT, path, -1, -1, 2, path, "-p", pid.c_str(), "-l",
                                         percent.c_str(), "-z", nullptr);
    if (child < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "due to fork failure skipped running %s", path);
        return;
    }
    renice_pid(child, -20);
    state.cpulimit_pid = child;
}

void cpulimit_stop()
{
    stop_child(state.cpulimit_pid);
    // The limiter stops QEMU for part of each period; killed in that part, it would leave
    // QEMU stopped.
    if (state.qemu_pid != 0)
        ::kill(state.qemu_pid, SIGCONT);
}

void cpulimit_wait() { reap_child(state.cpulimit_pid); }

void gdb_start(const std::string& qemu_program)
{
    if (!cfg.flag(Cfg_flag::gdb_enabled)) {
        MAVO::log.printf(PELOR_LOG_INFO, "VM process debugging is disabled");
        return;
    }
    if (!cfg.flag(Cfg_flag::gdb_dynamic) && is_not_gold()) {
        MAVO::log.printf(PELOR_LOG_INFO, "VM process debugging is disabled for provisioned VMs");
        return;
    }
    char attach[32];
    snprintf(attach, sizeof attach, "--pid=%d", (int)state.qemu_pid);
    const std::string commands = cfg.gdb_cmd.str();
    const pid_t child = pelor_sys_execlx(PELOR_EXEC_WITH_PATH, "gdb", -1, 1, 2, "gdb", attach, "--batch", "--quiet",
                                         "-x", commands.c_str(), qemu_program.c_str(), nullptr);
    if (child < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "due to fork failure skipped running gdb");
        return;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "VM process debugger for %s, GDB pid=%d", qemu_program.c_str(), (int)child);
    state.gdb_pid = child;
}

void gdb_stop() { stop_child(state.gdb_pid); }
void gdb_wait() { reap_child(state.gdb_pid); }

}  // namespace Runtime
