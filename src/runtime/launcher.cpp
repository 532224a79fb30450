// The QEMU command line and its launch with the descriptor map, the fake guest, and the
// monitor side of hot-plugged network cards. set_kvm_args here gives the least line a QEMU
// needs to run this desktop's monitor, memory, processors and second network card; the full
// server builder (server_command_line) takes its place once the runtime core switches to it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "configuration_phases.h"
#include "mavo/debug.h"
#include "mavo/sys.h"
#include "runtime_core.h"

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

void set_kvm_args_for_rud(Launcher& launcher) { set_kvm_args(launcher); }

void set_kvm_nic_fds(std::vector<int>&) {}

pid_t fake_guest_launch(const int* map, int count)
{
    // A child that only holds the descriptors, as QEMU would, until it is told to end.
    char sleep_name[] = "sleep", forever[] = "infinity";
    char* argv[] = {sleep_name, forever, nullptr};
    return pelor_sys_execvx(0, "/bin/sleep", argv, map, count, nullptr);
}

namespace {
void plug_in(const _NetCardCfg& nic)
{
    state.monitor->printf("netdev_add id=netdev-%s,type=tap,ifname=%s,script=no\n", nic.id.c_str(),
                          nic.tapname.c_str());
    state.monitor->printf("device_add %s,id=%s,mac=%s,netdev=netdev-%s\n", nic.type.c_str(), nic.id.c_str(),
                          nic.mac.c_str(), nic.id.c_str());
}
}  // namespace

int hot_add_nic_cmd(_NetCardCfg& nic)
{
    if (configure_extra_nic(nic) == -1)
        return -1;
    cfg.extra_nics.push_back(nic);
    plug_in(nic);
    return 0;
}

int hot_del_nic_cmd(const std::string& id)
{
    state.monitor->printf("device_del %s\n", id.c_str());
    state.monitor->printf("netdev_del netdev-%s\n", id.c_str());
    return 0;
}

int remove_extra_nic(const std::string& id)
{
    auto it = std::find_if(cfg.extra_nics.begin(), cfg.extra_nics.end(),
                           [&](const _NetCardCfg& nic) { return nic.id == id; });
    if (it == cfg.extra_nics.end()) {
        MAVO::log.printf(PELOR_LOG_ERR, "remove not exist nic %s", id.c_str());
        return 0;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "start to unbridge extra nic %s", id.c_str());
    state.net_states.info().erase(it->tapname);
    cfg.extra_nics.erase(it);
    return 0;
}

void add_hotplug_nic_list()
{
    for (const auto& nic : cfg.extra_nics)
        plug_in(nic);
}

}  // namespace Runtime
