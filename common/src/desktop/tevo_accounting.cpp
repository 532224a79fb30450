// Client-device time rules: the deferred shutdown of a desktop whose image changed while it
// ran, and the disconnected-use limit of the device.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/env_desktop.h"
#include "mavo/host.h"
#include "mavo/safe_open.h"
#include "mavo/session.h"
#include "mavo/tevo.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

bool limits_in_seconds()
{
    const char* v = MAVO::env->get("PELOR_DBG_LIMITS_ARE_IN_SECONDS");
    return v != nullptr;
}

bool mtime_of(const std::string& path, time_t& t)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    t = st.st_mtime;
    return true;
}

}  // namespace

void Session::tevo_deferred_shutdown_accounting()
{
    const std::string path = m_instance_dir + "/pid";
    // The desktop's directory is the service account's and the runtime may run as root: the
    // file is made afresh, a link planted at its name never written through nor chmodded.
    if (replace_file_no_follow(path, std::to_string(getpid()) + "\n", 0644) != 0) {
        flog.ss << "fopen " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return;
    }
    flog.ss << "updated " << path << " for deferred shutdown calculation";
    flog.log(PELOR_LOG_NOTE);
}

int Session::tevo_deferred_shutdown_time_remaining()
{
    time_t t_image = 0, t_pid = 0;
    if (!mtime_of(m_tracked_path, t_image) || !mtime_of(m_instance_dir + "/pid", t_pid))
        return 0;
    if (t_pid >= t_image)
        return -1;
    const int scale = limits_in_seconds() ? 1 : 60;
    const long limit = static_cast<long>(get_env().get_int("PELOR_DEFERRED_UPDATE_LIMIT", 5)) * scale;
    const long since = static_cast<long>(time(nullptr) - t_image);
    const long remaining = std::max(limit - since, 0L);
    if (MAVO::log.level_info()) {
        flog.ss << "image mtime: " << Sys::time_to_str_short(t_image) << ", time since update: " << since
                << ", scale: " << scale << ", limit: " << limit << ", remaining: " << remaining;
        flog.log(PELOR_LOG_INFO);
    }
    return static_cast<int>(std::min(remaining, 0x7fffffffL));
}

namespace Tevo {

time_t store_last_connection(const std::string& dir, const std::string& reason)
{
    const time_t now = time(nullptr);
    const std::string path = dir + "/tevo-last-connection";
    // In the service account's home, written by the client-device daemon as root.
    if (replace_file_no_follow(path, std::to_string(static_cast<int64_t>(now)) + "\n", 0644) != 0) {
        flog.ss << "fopen " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return now;
    }
    flog.ss << path << ": " << Sys::time_to_str_short(now) << " " << now << " reason: " << reason;
    flog.log(PELOR_LOG_NOTE);
    return now;
}

time_t get_last_connection(const std::string& dir)
{
    const std::string path = dir + "/tevo-last-connection";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        flog.ss << "fopen " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
        return time(nullptr);
    }
    int64_t value = 0;
    const int n = fscanf(f, "%" SCNd64, &value);
    fclose(f);
    // A file without a number counts like a missing one: the count starts now.
    if (n != 1) {
        flog.ss << path << " holds no time";
        flog.log(PELOR_LOG_WARN);
        return time(nullptr);
    }
    return static_cast<time_t>(value);
}

int disconnected_use_limit_to_seconds(int limit)
{
    return limits_in_seconds() ? limit : limit * 86400;
}

int launch_time_remaining(time_t last_connection, int limit_seconds)
{
    const time_t now = time(nullptr);
    const int remaining = static_cast<int>(static_cast<int64_t>(last_connection) + limit_seconds - now);
    MAVO::log.printf(PELOR_LOG_VERBOSE,
                     "Checking disconnected use: last connection=%ld limit-in-sec=%d now=%ld remaining=%d",
                     static_cast<long>(last_connection), limit_seconds, static_cast<long>(now), remaining);
    return remaining;
}

bool is_kvmgt()
{
    return access("/sys/kernel/vgt/control/foreground_vm", F_OK) == 0;
}

}  // namespace Tevo
}  // namespace MAVO
