// The time rules of a client device: how long a device that has not reached its server may
// still launch desktops (the last-connection file). The per-desktop deferred shutdown is in
// MAVO::Session (tevo_deferred_shutdown_*).
#pragma once

#include <ctime>
#include <string>

namespace MAVO::Tevo {

// Writes the local clock's now to dir + "/tevo-last-connection"; returns it (also when the
// file cannot be written, which is logged).
time_t store_last_connection(const std::string& dir, const std::string& reason);
// The stored time; now when the file cannot be opened or holds no number.
time_t get_last_connection(const std::string& dir);
// The disconnected-use limit (days, or seconds with PELOR_DBG_LIMITS_ARE_IN_SECONDS) in seconds.
int disconnected_use_limit_to_seconds(int limit);
// Seconds left before launches are refused; not positive when the limit is exceeded.
int launch_time_remaining(time_t last_connection, int limit_seconds);
// The host offers mediated graphics ("/sys/kernel/vgt/control/foreground_vm").
bool is_kvmgt();

}  // namespace MAVO::Tevo
