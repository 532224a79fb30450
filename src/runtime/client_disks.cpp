// The storage stages of the client-device command line: the CD-ROM drives with the device's
// driver CDs, the throttled system and user disks (an administrator's session keeps what it
// changes on the system disk), the storage disks, the installation's placeholder disk, the
// floppies and the SCSI CD-ROMs of aarch64 and Loongson, then the data disks.
#include <unistd.h>

#include "client_command_line.h"
#include "configuration.h"
#include "configuration_phases.h"
#include "disk_config.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/session_list.h"
#include "server_command_line.h"

namespace Runtime {

namespace {

// Turns the disk and CD fields of `cfg` into QEMU `-drive` and `-device` pairs, where the `id=` of
// a drive is repeated as the `drive=` of its device. The x86 system disk is split over two stages:
// set_rud_system_disk_args pushes the drive and set_rud_disk_device_args its device, so one
// command line needs both. On the other architectures the system disk stage also creates the
// controller `scsi0`, to which later stages attach disks and CD-ROMs, so it has to run before
// them. It may also clear run_image_is_readonly in `cfg`, which lasts beyond the call.
const char* const aio = "threads";

// Defined by exclusion: a new architecture number counts as x86-like until it is added here.
bool x86_like() { return m_arch_type != 1 && m_arch_type != 2; }
// For paths placed inside a comma-separated QEMU option, where a bare comma would begin a new key.
std::string esc(const Text& t) { return qemu_escape(t.str()); }

// A configured value wins. QEMU's "unsafe" mode ignores the guest's flushes, so a host crash can
// lose writes; an administrator's session gets "writethrough" instead.
const char* system_cache()
{
    if (cfg.hd0_cache.is_set())
        return cfg.hd0_cache.str().c_str();
    return is_long_provisioned() ? "none" : is_mc_root_user() ? "writethrough" : "unsafe";
}
// Has no administrator case, unlike system_cache(). The storage disks use this value too.
const char* user_cache()
{
    if (cfg.hd1_cache.is_set())
        return cfg.hd1_cache.str().c_str();
    return is_long_provisioned() ? "none" : "unsafe";
}
// With snapshot=on QEMU sends writes to a temporary file that is dropped at exit. The flag is read
// at each call, so a change to it must come before the call.
const char* system_snapshot() { return cfg.flag(Cfg_flag::run_image_is_readonly) ? "on" : "off"; }
// An image this process may not write, or one that is missing, gives "on"; access() judges by the
// real user id.
const char* user_snapshot() { return access(cfg.user_img.str().c_str(), W_OK) == 0 ? "off" : "on"; }
// The cast makes the variadic argument match %llu also where uint64_t is an unsigned long.
unsigned long long bps(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

void set_rud_cdrom_args(Qemu_args& a)
{
    if (!x86_like())
        return;
    // Without a path the drive is still created, as an empty tray on the second IDE channel; ide.0
    // is left to the disks.
    if (cfg.path_cdrom1.is_set())
        a.push("-drive", "if=none,id=ide1-cd0,file=%s,media=cdrom,snapshot=off,aio=%s", esc(cfg.path_cdrom1).c_str(),
               aio);
    else
        a.push("-drive", "if=none,id=ide1-cd0,media=cdrom,snapshot=off,aio=%s", aio);
    a.push("-device", "ide-drive,drive=ide1-cd0,bus=ide.1,unit=0,ver=%s", ide_version);
    // The second drive has no empty-tray form: an unset or empty path means no drive at all.
    if (cfg.path_cdrom2.is_set() && !cfg.path_cdrom2.empty()) {
        a.push("-drive", "if=none,id=ide1-cd1,file=%s,media=cdrom,snapshot=off,aio=%s", esc(cfg.path_cdrom2).c_str(),
               aio);
        a.push("-device", "ide-drive,drive=ide1-cd1,bus=ide.1,unit=1,ver=%s", ide_version);
    }
    // cfg.session is null during installation setup, where configuration_phase_1_helper returns
    // before creating it.
    if (!cfg.session || !cfg.session->is_rud())
        return;
    // QEMU creates devices in command-line order, so the controller must precede the drives on
    // sata0.0 and sata0.1.
    a.push("-device", "%s", "ahci,id=sata0,bus=pci.0,addr=0x10");
    if (cfg.path_cdrom3.is_set()) {
        a.push("-drive", "if=none,id=drive-sata0-0-0,file=%s,media=cdrom,snapshot=off,aio=%s",
               esc(cfg.path_cdrom3).c_str(), aio);
        a.push("-device", "ide-cd,drive=drive-sata0-0-0,bus=sata0.0,id=sata0-0-0,ver=%s", ide_version);
    }
    // The URL comes from -E, which configuration_phase_1 accepts in tevo mode only.
    if (cfg.rud_driver_url.is_set() && is_mc_root_user()) {
        a.push("-drive", "if=none,id=idvDri-cd,media=cdrom,file=%s,readonly,aio=%s", esc(cfg.rud_driver_url).c_str(),
               aio);
        a.push("-device", "ide-drive,drive=idvDri-cd,bus=sata0.1,id=sata0-0-1,ver=%s", ide_version);
    }
}

void set_rud_system_disk_args(Qemu_args& a)
{
    const Drive_naming n = drive_naming();
    const std::string disk = esc(cfg.run_img);
    const char* serial = cfg.system_disk_serial.c_str();
    if (old_style(n)) {
        // `-hda` takes a bare file name, not an option list, so the path goes in unescaped. The
        // `-snapshot` below covers every drive of the VM, unlike the per-drive key.
        a.push("-hda", "%s", cfg.run_img.str().c_str());
        if (cfg.flag(Cfg_flag::run_image_is_readonly))
            a.push("-snapshot");
        return;
    }
    // Two alternatives for the same disk, a writable one for the join and a snapshot one for later
    // starts. They share one drive id, so a start can use just one of the groups.
    if (cfg.flag(Cfg_flag::needs_ad_join) && cfg.flag(Cfg_flag::delta_only_for_ad_join)) {
        for (const auto& [group, snapshot] : {std::pair{"dynamic-ad-join", "off"}, std::pair{"normal-life-joined", "on"}})
            a.push_optional(group, "-drive",
                            "if=none,id=%s0-hd0,file=%s,cache=%s,aio=%s,snapshot=%s,throttling.bps-read=%llu,"
                            "throttling.bps-write=%llu",
                            n.prefix.c_str(), disk.c_str(), system_cache(), aio, snapshot, bps(cfg.sys_read_bps),
                            bps(cfg.sys_write_bps));
        return;
    }
    // Has to stay above the system_snapshot() calls below: once the flag is cleared they return
    // "off" and writes reach run_img itself.
    if (is_mc_root_user())
        cfg.clear_flag(Cfg_flag::run_image_is_readonly);
    if (m_arch_type == 0) {
        // An installation runs without throttling. In other runs QEMU takes a limit of 0 as no
        // limit.
        if (is_installing())
            a.push("-drive", "if=none,id=%s0-hd0,file=%s,cache=%s,aio=%s,snapshot=%s", n.prefix.c_str(), disk.c_str(),
                   system_cache(), aio, system_snapshot());
        else
            a.push("-drive",
                   "if=none,id=%s0-hd0,file=%s,cache=%s,aio=%s,snapshot=%s,throttling.bps-read=%llu,"
                   "throttling.bps-write=%llu",
                   n.prefix.c_str(), disk.c_str(), system_cache(), aio, system_snapshot(), bps(cfg.sys_read_bps),
                   bps(cfg.sys_write_bps));
    } else if (m_arch_type == 2) {
        // The system disk here is virtio-blk and does not use this controller; the CD-ROMs of
        // set_rud_extra_disk_args do.
        a.push("-device", "%s", "virtio-scsi-pci,id=scsi0,bus=pci,addr=0x5");
        if (is_installing())
            a.push("-drive", "file=%s,format=qcow2,if=none,id=drive-virtio0-0-0,cache=unsafe,aio=threads", disk.c_str());
        else
            a.push("-drive",
                   "file=%s,format=qcow2,if=none,id=drive-virtio0-0-0,cache=unsafe,aio=threads,snapshot=%s,"
                   "throttling.bps-read=%llu,throttling.bps-write=%llu",
                   disk.c_str(), system_snapshot(), bps(cfg.sys_read_bps), bps(cfg.sys_write_bps));
        a.push("-device", "virtio-blk-pci,scsi=off,bus=pci,addr=0x2,drive=drive-virtio0-0-0,id=virtio0-0-0,bootindex=1,serial=%s",
               serial);
    } else if (m_arch_type == 1) {
        // Carries the system disk, the user disk and the CD-ROMs, so it is pushed before all of
        // them.
        a.push("-device", "%s", "virtio-scsi-pci,id=scsi0,bus=pci.2,addr=0x0");
        if (is_installing()) {
            a.push("-drive", "file=%s,format=qcow2,if=none,id=drive-scsi0-0-0,cache=unsafe,aio=threads", disk.c_str());
            a.push("-device", "scsi-hd,bus=scsi0.0,scsi-id=0,drive=drive-scsi0-0-0,id=scsi0-0-0,serial=%s", serial);
        } else {
            a.push("-drive",
                   "file=%s,format=qcow2,if=none,id=drive-scsi0-0-0,cache=unsafe,aio=threads,snapshot=%s,"
                   "throttling.bps-read=%llu,throttling.bps-write=%llu",
                   disk.c_str(), system_snapshot(), bps(cfg.sys_read_bps), bps(cfg.sys_write_bps));
            // The bootindex is given in normal runs only; during an installation the disk claims
            // no place in the boot order.
            a.push("-device", "scsi-hd,bus=scsi0.0,scsi-id=0,drive=drive-scsi0-0-0,id=scsi0-0-0,bootindex=0,serial=%s",
                   serial);
        }
    }
}

// Adds the x86 system disk's device, then the user disk and the storage disks. An old-style `-hda`
// brings its own device, so none is pushed for it.
void set_rud_disk_device_args(Qemu_args& a)
{
    const Drive_naming n = drive_naming();
    const bool hda = old_style(n);
    const std::string user = esc(cfg.user_img);
    const char* user_serial = cfg.disk_serial.c_str();
    if (is_installing()) {
        // During the installation both disks are IDE disks, whatever the drive type.
        if (!hda && x86_like())
            a.push("-device", "ide-hd,drive=%s0-hd0,bus=ide.0,unit=0,ver=%s,serial=%s", n.prefix.c_str(), ide_version,
                   cfg.system_disk_serial.c_str());
        // A Linux guest is installed without its user disk; other guests see it as the second unit
        // of ide.0.
        if (!guest_is_linux()) {
            a.push("-drive", "if=none,id=%s0-hd1,file=%s,cache=unsafe,aio=%s,snapshot=%s", n.prefix.c_str(),
                   user.c_str(), aio, user_snapshot());
            a.push("-device", "ide-hd,drive=%s0-hd1,bus=ide.0,unit=1,ver=%s,serial=%s", n.prefix.c_str(), ide_version,
                   user_serial);
        }
        return;
    }
    if (!hda && x86_like())
        a.push("-device", "%s",
               block_device_spec(n.model, n.prefix, n.bus, ide_version, "0", cfg.system_disk_serial.c_str(), 1).c_str());
    // Appended through the last %s of the drive formats, so an unencrypted disk adds nothing.
    const char* luks = "";
    if (cfg.encrypt_userimg) {
        // QEMU reads the key file at its start, so it must be written before the launch. The
        // base64 format matches how load_from_env stores the pass phrase.
        write_disk_key_file();
        a.push("-object", "secret,id=sec0,format=base64,file=%s", qemu_escape(disk_key_path()).c_str());
        luks = ",encrypt.format=luks,encrypt.key-secret=sec0";
    }
    const char* cache = user_cache();
    const unsigned long long read = bps(cfg.user_read_bps), write = bps(cfg.user_write_bps);
    if (m_arch_type == 1) {
        a.push("-drive",
               "file=%s,format=qcow2,if=none,id=drive-scsi0-0-1,cache=%s,aio=%s,snapshot=%s,throttling.bps-read=%llu,"
               "throttling.bps-write=%llu%s",
               user.c_str(), cache, aio, user_snapshot(), read, write, luks);
        // The suffix sets the serial apart: a disk_serial of "A1" is passed as "A1-user".
        a.push("-device", "scsi-hd,bus=scsi0.0,scsi-id=0,drive=drive-scsi0-0-1,id=scsi0-0-1,serial=%s-%s", user_serial,
               "user");
    } else if (m_arch_type == 2) {
        a.push("-drive",
               "file=%s,format=qcow2,if=none,id=drive-virtio0-0-1,cache=%s,aio=%s,snapshot=%s,throttling.bps-read=%llu,"
               "throttling.bps-write=%llu%s",
               user.c_str(), cache, aio, user_snapshot(), read, write, luks);
        a.push("-device", "virtio-blk-pci,scsi=off,bus=pci,addr=0x3,drive=drive-virtio0-0-1,id=virtio0-0-1,serial=%s-%s",
               user_serial, "user");
    } else {
        a.push("-drive",
               "if=none,id=%s0-hd1,file=%s,cache=%s,aio=%s,snapshot=%s,throttling.bps-read=%llu,"
               "throttling.bps-write=%llu%s",
               n.prefix.c_str(), user.c_str(), cache, aio, user_snapshot(), read, write, luks);
        a.push("-device", "%s", block_device_spec(n.model, n.prefix, n.bus, ide_version, "1", user_serial, 0).c_str());
    }
    std::vector<std::string> storage;
    if (cfg.user)
        get_storage(*cfg.user, cfg.desktop_base_name.str(), storage);
    // Numbers 0 and 1 belong to the system and user disk, so two storage files become hd2 and hd3.
    // They are raw, unthrottled and carry no serial.
    int number = 2;
    for (const std::string& file : storage) {
        a.push("-drive", "if=none,file=%s,format=raw,id=%s0-hd%d,cache=%s,aio=%s,snapshot=%s", qemu_escape(file).c_str(),
               n.prefix.c_str(), number, cache, aio, user_snapshot());
        a.push("-device", "%s",
               block_device_spec(n.model, n.prefix, n.bus, ide_version, std::to_string(number), nullptr, 0).c_str());
        ++number;
    }
}

void set_rud_extra_disk_args(Qemu_args& a)
{
    const Drive_naming n = drive_naming();
    if (is_installing() && !guest_is_linux() && !old_style(n)) {
        push_install_dummy_disk(a, aio, ",addr=0x11");
    }
    push_floppies(a, aio);
    // Counterpart of set_rud_cdrom_args, which returns at once on these architectures. The first
    // drive may again be an empty tray, and both need `scsi0` from the system disk stage.
    if (!x86_like()) {
        if (cfg.path_cdrom1.is_set())
            a.push("-drive", "file=%s,format=raw,if=none,id=drive-scsi0-0-2,readonly=on", esc(cfg.path_cdrom1).c_str());
        else
            a.push("-drive", "%s", "if=none,id=drive-scsi0-0-2,readonly=on");
        a.push("-device", "%s", "scsi-cd,bus=scsi0.0,scsi-id=0,drive=drive-scsi0-0-2,id=scsi0-0-2");
        if (cfg.path_cdrom2.is_set() && !cfg.path_cdrom2.empty()) {
            a.push("-drive", "file=%s,format=raw,if=none,id=drive-scsi0-0-3,readonly=on", esc(cfg.path_cdrom2).c_str());
            a.push("-device", "%s", "scsi-cd,bus=scsi0.0,scsi-id=0,drive=drive-scsi0-0-3,id=scsi0-0-3");
        }
    }
    set_multidisk_args(a);
}

}  // namespace Runtime
