/*
 * Sends QEMU's monitor the configured disk limits once the guest has been up long enough, and zero
 * limits when it goes down. The periodic call compares the guest's state with the one it saw last,
 * and so finds the moments of start and stop. Applying and clearing share one routine that walks
 * the disks, and one flag: set, it keeps later minutes from sending the limits again; reset by
 * clearing, it lets the next boot get them anew.
 */
#include "io_throttle.h"

#include "channels.h"
#include "configuration.h"
#include "mavo/debug.h"
#include "server_command_line.h"

namespace Runtime {

namespace {

bool applied = false;

struct Guest_watch {
    bool started = false;
    time_t since = 0;  // when the guest was first seen started
} watch;

constexpr time_t seconds_before_limits = 180;

}  // namespace

// The cast comes before the multiplication, so the product is 64-bit: 4096 gives 4294967296, which
// 32 bits cannot hold.
uint64_t mib_per_second(long long setting) { return setting > 0 ? uint64_t(setting) * 1048576u : 0; }

void send_block_throttle(const std::string& drive, uint64_t read_bps, uint64_t write_bps, int read_iops,
                         int write_iops)
{
    // The command takes total, read and write bytes, then total, read and write operations. The
    // totals stay 0 because QEMU refuses a total beside a read or write limit of the same kind; 0
    // means unlimited.
    const std::string command = "block_set_io_throttle " + drive + " 0 " + std::to_string(read_bps) + " " +
                                std::to_string(write_bps) + " 0 " + std::to_string(read_iops) + " " +
                                std::to_string(write_iops) + "\n";
    MAVO::log.printf(PELOR_LOG_INFO, "execute: %s", command.c_str());
    if (state.monitor)
        state.monitor->send(command);
}

void common_set_block_throttle(uint64_t read_bps_sys, uint64_t write_bps_sys, int read_iops_sys, int write_iops_sys,
                               uint64_t read_bps_user, uint64_t write_bps_user, int read_iops_user,
                               int write_iops_user, bool clear)
{
    std::string sys = "drive-scsi0-0-0", user = "drive-scsi0-0-1";
    if (m_arch_type != 1) {
        const std::string prefix = hard_drive_prefix();
        sys = prefix + "0-hd0";
        user = prefix + "0-hd1";
    }
    const auto show = [](const char* what, const std::string& drive, uint64_t rb, uint64_t wb, int ri, int wi) {
        MAVO::log.printf(PELOR_LOG_INFO, "%s%s, read bps: %llu, write bps: %llu, read iops: %d, write iops: %d", what,
                         drive.c_str(), (unsigned long long)rb, (unsigned long long)wb, ri, wi);
    };
    show("sys/c dev name: ", sys, read_bps_sys, write_bps_sys, read_iops_sys, write_iops_sys);
    send_block_throttle(sys, read_bps_sys, write_bps_sys, read_iops_sys, write_iops_sys);
    show("home/d dev name: ", user, read_bps_user, write_bps_user, read_iops_user, write_iops_user);
    send_block_throttle(user, read_bps_user, write_bps_user, read_iops_user, write_iops_user);
    for (const _DiskCfg& disk : cfg.disks) {
        const std::string drive = "multidisk-" + disk.id;
        // The caller's zeros reach only the system and user disks. The data disks' limits come
        // from the configuration, so lifting them takes this flag.
        if (clear) {
            MAVO::log.printf(PELOR_LOG_INFO, "clear multidisk throttle. dev name: %s", drive.c_str());
            send_block_throttle(drive, 0, 0, 0, 0);
        } else {
            show("multidisk dev name: ", drive, disk.readbps, disk.writebps, int(disk.readiops), int(disk.writeiops));
            send_block_throttle(drive, disk.readbps, disk.writebps, int(disk.readiops), int(disk.writeiops));
        }
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "execute: info block");
    if (state.monitor)
        state.monitor->send("info block\n");
}

void check_io_throttle()
{
    if (applied)
        return;
    common_set_block_throttle(cfg.sys_read_bps, cfg.sys_write_bps, cfg.sys_read_iops, cfg.sys_write_iops,
                              cfg.user_read_bps, cfg.user_write_bps, cfg.user_read_iops, cfg.user_write_iops, false);
    applied = true;
}

void clear_io_throttle()
{
    MAVO::log.printf(PELOR_LOG_INFO, "clear disk io throttle.");
    common_set_block_throttle(0, 0, 0, 0, 0, 0, 0, 0, true);
    applied = false;
}

bool io_throttle_applied() { return applied; }

void io_throttle_periodic(time_t now, bool minute)
{
    if (!is_normal_run())
        return;
    const bool started = state.guest_io && state.guest_io->vm_start_status();
    if (started && !watch.started)
        watch.since = now;
    else if (!started && watch.started) {
        MAVO::log.printf(PELOR_LOG_WARN, "Detect guest os from started to reboot/shutdown, clear io throttle.");
        clear_io_throttle();
    }
    watch.started = started;
    // Tested only on the minute's turn: a guest first seen started at 1000 gets nothing at a turn
    // at 1150 (150 s) and its limits at 1210 (210 s).
    if (started && minute && now - watch.since >= seconds_before_limits)
        check_io_throttle();
}

void io_throttle_forget_guest()
{
    // Only the memory of the guest goes; no command is sent to the monitor.
    watch = Guest_watch();
    applied = false;
}

}  // namespace Runtime
