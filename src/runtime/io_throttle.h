// Disk limits applied through the QEMU monitor once the guest's system has been up for a while,
// and lifted when it reboots or shuts down, so that booting is never slowed down.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace Runtime {

void send_block_throttle(const std::string& drive, uint64_t read_bps, uint64_t write_bps, int read_iops,
                         int write_iops);
// The system disk, the user disk and every data disk of cfg.disks, then "info block".
void common_set_block_throttle(uint64_t read_bps_sys, uint64_t write_bps_sys, int read_iops_sys, int write_iops_sys,
                               uint64_t read_bps_user, uint64_t write_bps_user, int read_iops_user,
                               int write_iops_user, bool clear);
// The configured limits, unless they are in force already.
void check_io_throttle();
void clear_io_throttle();
bool io_throttle_applied();
// Once a second from the periodic work; `minute` when the minute's turn is due. A guest up for
// three minutes gets the limits; a guest that stops having been started loses them.
void io_throttle_periodic(time_t now, bool minute);
// Back to a process that has seen no guest (for tests).
void io_throttle_forget_guest();
// A setting in MiB/s as bytes per second (0 for a negative setting).
uint64_t mib_per_second(long long setting);

}  // namespace Runtime
