// The QEMU command line and its launch with the descriptor map, the fake guest and the QEMU
// process's priority. The server line comes from the machine-composition builder.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "configuration_phases.h"
#include "mavo/debug.h"
#include "mavo/sys.h"
#include "runtime_core.h"
#include "server_command_line.h"

namespace Runtime {

int s_qemu_fd_count = 15;

void Launcher::push(const std::string& arg, const std::string& group) { m_args.emplace_back(group, arg); }

void Launcher::push(const char* option, const char* format, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    push(option);
    push(buf);
}

void Launcher::push_args(int index, int count, char** args)
{
    for (int i = index; i < count; ++i)
        push(args[i]);
}

std::vector<std::string> Launcher::args() const
{
    std::vector<std::string> out{m_program};
    for (const auto& [group, arg] : m_args)
        if (group.empty() || std::find(m_enabled.begin(), m_enabled.end(), group) != m_enabled.end())
            out.push_back(arg);
    return out;
}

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

pid_t Launcher::launch(const int* map, int count)
{
    std::vector<std::string> argv = args();
    MAVO::log.printf(PELOR_LOG_NOTE, "launching: %s", logged(argv).c_str());
    std::vector<char*> raw;
    for (auto& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    return pelor_sys_execvx(0, m_program.c_str(), raw.data(), map, count, nullptr);
}

void set_kvm_args(Launcher& launcher)
{
    Qemu_args line(launcher.get_exec());
    set_kvm_args(line);
    const std::vector<std::string>& args = line.args();
    for (size_t i = 1; i < args.size(); ++i)
        launcher.push(args[i]);
    for (const auto& [group, list] : line.optional_args())
        for (const std::string& arg : list)
            launcher.push(arg, group);
}

// The client-device builder is not in this tree yet: the least line that runs the monitor,
// memory, processors and second network card.
void set_kvm_args_for_rud(Launcher& launcher)
{
    launcher.push("-name", "%s", cfg.title ? cfg.title.c_str() : cfg.desktop_name.c_str());
    if (cfg.uuid)
        launcher.push("-uuid", "%s", cfg.uuid.c_str());
    launcher.push("-monitor");
    launcher.push("stdio");
    launcher.push("-nodefaults");
    launcher.push("-m", "%d", cfg.ram_size);
    launcher.push("-smp", "%d,maxcpus=%d", cfg.cpu_cores, std::max(cfg.cpu_cores, cfg.max_cpu_cores));
    if (cfg.run_img)
        launcher.push("-drive", "file=%s,if=none,id=drive-virtio0-hd0", cfg.run_img.c_str());
    if (state.tap_fd >= 0)
        launcher.push("-netdev", "tap,fd=3,id=hostnet0");
    if (cfg.vnc_socket)
        launcher.push("-vnc", "unix:%s", cfg.vnc_socket.c_str());
}


pid_t fake_guest_launch(const int* map, int count)
{
    // A child that only holds the descriptors, as QEMU would, until it is told to end.
    char sleep_name[] = "sleep", forever[] = "infinity";
    char* argv[] = {sleep_name, forever, nullptr};
    return pelor_sys_execvx(0, "/bin/sleep", argv, map, count, nullptr);
}

void kvm_renice(int nice)
{
    if (state.qemu_pid <= 0)
        return;
    if (setpriority(PRIO_PROCESS, state.qemu_pid, nice) < 0)
        MAVO::log.printf(PELOR_LOG_WARN, "failed to renice kvm %d to %d: %s", (int)state.qemu_pid, nice,
                         strerror(errno));
}

}  // namespace Runtime
