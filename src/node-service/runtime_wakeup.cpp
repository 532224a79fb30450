// The desktop runtimes that outlive a worker: every registered runtime is noted by its pid in a
// directory of the node's run state, so that the next worker can tell the ones that still run to
// register again at once (SIGUSR1) in place of at their own reconnection delays, and can hold its
// first full desktop report to the cluster master until they have (or a short wait has passed):
// a report without them would make the master drop running desktops and start their pool
// instances a second time elsewhere.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "mavo/debug.h"
#include "mavo/host.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

// Seconds the first full report waits for the runtimes told to register again.
constexpr int64_t runtime_wakeup_wait = 15;

bool is_runtime(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "pelor-runtime";
}

}  // namespace

std::string Svc::runtimes_dir() const
{
    return "/var/run/mavo/runtimes" + (test_instance > 0 ? "." + std::to_string(test_instance) : std::string());
}

void Svc::note_runtime(pid_t pid)
{
    if (pid <= 0)
        return;
    const std::string dir = runtimes_dir();
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return;
    const std::string path = dir + "/" + std::to_string(pid);
    std::ofstream(path, std::ios::trunc);
    awaited_runtimes.erase(pid);
    if (awaited_runtimes.empty() && desktop_status_held)
        release_desktop_status("every runtime that still ran has registered again");
}

void Svc::forget_runtime(pid_t pid)
{
    if (pid > 0)
        ::unlink((runtimes_dir() + "/" + std::to_string(pid)).c_str());
}

void Svc::wake_runtimes()
{
    const std::string dir = runtimes_dir();
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (e->d_name[0] == '.' || *end != '\0' || pid <= 0)
            continue;
        if (is_runtime(pid_t(pid)) && kill(pid_t(pid), SIGUSR1) == 0)
            awaited_runtimes.insert(pid_t(pid));
        else
            ::unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
    if (awaited_runtimes.empty())
        return;
    awaited_until = MAVO::Sys::time_monotonic() + runtime_wakeup_wait;
    flog.ss << "told " << awaited_runtimes.size() << " desktop runtime(s) that still run to register again";
    flog.log(PELOR_LOG_NOTE);
}

bool Svc::hold_desktop_status()
{
    if (awaited_runtimes.empty())
        return false;
    if (MAVO::Sys::time_monotonic() >= awaited_until) {
        awaited_runtimes.clear();
        return false;
    }
    desktop_status_held = true;
    flog.ss << "desktop status held until " << awaited_runtimes.size() << " runtime(s) have registered again";
    flog.log(PELOR_LOG_INFO);
    return true;
}

void Svc::release_desktop_status(const char* why)
{
    desktop_status_held = false;
    awaited_runtimes.clear();
    flog.ss << "sending the held desktop status: " << why;
    flog.log(PELOR_LOG_NOTE);
    send_desktop_status(-1, MAVO::Util::Map());
}

void Svc::check_held_desktop_status()
{
    if (desktop_status_held && MAVO::Sys::time_monotonic() >= awaited_until)
        release_desktop_status("the wait for the runtimes that still ran is over");
}
