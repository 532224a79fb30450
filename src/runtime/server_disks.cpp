// The storage stages of the server command line: CD-ROM drives, the system disk (plain or as
// the two optional groups of a dynamic domain join), the user and storage disks, the
// installation's placeholder disk, floppies and the SCSI CD-ROMs of aarch64 and Loongson.
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

#include "configuration.h"
#include "disk_config.h"
#include "gpu_allocation.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "server_command_line.h"

namespace Runtime {

Drive_naming drive_naming()
{
    Drive_naming n;
    const std::string& type = cfg.hard_drive_type.str();
    if (strcasecmp(type.c_str(), "virtio") == 0)
        return n;
    if (strcasecmp(type.c_str(), "ide") != 0)
        MAVO::log.printf(PELOR_LOG_WARN, "Unknown hard drive type: %s, using IDE", type.c_str());
    n.prefix = "ide";
    n.model = "ide-drive";
    n.bus = "ide";
    return n;
}

bool old_style(const Drive_naming& n) { return n.bus == "ide" && guest_is_winxp() && cfg.flag(Cfg_flag::use_hda); }

namespace {

const char* cache_mode(const Text& setting)
{
    if (setting.is_set())
        return setting.str().c_str();
    return is_long_provisioned() ? "none" : "unsafe";
}

const char* disk_snapshot() { return cfg.flag(Cfg_flag::run_image_is_readonly) ? "on" : "off"; }
const char* user_snapshot() { return access(cfg.user_img.str().c_str(), W_OK) == 0 ? "off" : "on"; }
const char* luks_suffix(const std::string& path)
{
    return MAVO::Disk_image::query_img_encrypt(path) ? ",encrypt.format=luks,encrypt.key-secret=sec0" : "";
}
bool x86_like() { return m_arch_type != 1 && m_arch_type != 2; }
bool second_cdrom_wanted()
{
    return (cfg.path_cdrom2.is_set() && is_normal_run()) ||
           (is_installing() && cfg.flag(Cfg_flag2::with_guest_tools));
}
std::string esc(const Text& t) { return qemu_escape(t.str()); }

}  // namespace

void push_install_dummy_disk(Qemu_args& a, const char* aio, const char* device_extra)
{
    const std::string path = cfg.rundir.str() + "/DUMMY.IMG";
    if (MAVO::Disk_image::create(path, "1K", "raw") != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to create %s", path.c_str());
        exit(79);
    }
    if (m_arch_type != 1) {
        a.push("-drive", "if=none,id=virtio-dummy,file=%s,cache=unsafe,aio=%s,snapshot=off", qemu_escape(path).c_str(),
               aio);
        a.push("-device", "virtio-blk-pci,drive=virtio-dummy,bus=pci.0%s", device_extra);
    }
}

void push_floppies(Qemu_args& a, const char* aio)
{
    if (m_arch_type == 1)
        return;
    if (cfg.path_fda.is_set())
        a.push("-drive", "file=%s,index=0,if=floppy,readonly,aio=%s,snapshot=off", esc(cfg.path_fda).c_str(), aio);
    if (cfg.path_fdb.is_set())
        a.push("-drive", "file=%s,index=1,if=floppy,readonly,aio=%s,snapshot=off", esc(cfg.path_fdb).c_str(), aio);
}

void set_gpu_install_cdrom()
{
    if (!is_installing() || !guest_is_windows())
        return;
    bool is_rud = false, is_gpu = false;
    std::string vid, pid, model;
    get_mavo_gold_gpu(is_rud, is_gpu, vid, pid, model);
    if (is_gpu && !is_rud)
        cfg.path_cdrom2 = std::string(ETCPATH) + "/WIN7AUTO3D.IMG";
}

void set_cdrom_args(Qemu_args& a)
{
    if (!x86_like())
        return;
    const char* aio = io_mode();
    if (cfg.path_cdrom1.is_set())
        a.push("-drive", "if=none,id=ide1-cd0,file=%s,media=cdrom,snapshot=off,aio=%s", esc(cfg.path_cdrom1).c_str(),
               aio);
    else
        a.push("-drive", "if=none,id=ide1-cd0,media=cdrom,snapshot=off,aio=%s", aio);
    a.push("-device", "ide-cd,drive=ide1-cd0,bus=ide.1,unit=0,ver=%s%s", ide_version,
           is_installing() ? ",bootindex=1" : "");
    if (second_cdrom_wanted()) {
        // An installation without an upgrade medium still gets its second drive, empty.
        if (cfg.path_cdrom2.is_set() && !cfg.path_cdrom2.empty())
            a.push("-drive", "if=none,id=ide1-cd1,file=%s,media=cdrom,snapshot=off,aio=%s",
                   esc(cfg.path_cdrom2).c_str(), aio);
        else
            a.push("-drive", "if=none,id=ide1-cd1,media=cdrom,snapshot=off,aio=%s", aio);
        a.push("-device", "ide-cd,drive=ide1-cd1,bus=ide.1,unit=1,ver=%s", ide_version);
    }
    if (cfg.path_cdrom3.is_set() && cfg.session && (cfg.session->is_rud() || gpu.server_gpu_image)) {
        a.push("-device", "%s", "ahci,id=sata0,bus=pci.0");
        a.push("-drive", "if=none,id=drive-sata0-0-0,file=%s,media=cdrom,snapshot=off,aio=%s",
               esc(cfg.path_cdrom3).c_str(), aio);
        a.push("-device", "ide-cd,drive=drive-sata0-0-0,bus=sata0.0,id=sata0-0-0,ver=%s", ide_version);
    }
}

void set_system_disk_args(Qemu_args& a)
{
    const Drive_naming n = drive_naming();
    const std::string disk = esc(cfg.run_img);
    const char* serial = cfg.system_disk_serial.c_str();
    if (old_style(n)) {
        a.push("-hda", "%s", cfg.run_img.str().c_str());
        if (cfg.flag(Cfg_flag::run_image_is_readonly))
            a.push("-snapshot");
    } else if (cfg.flag(Cfg_flag::needs_ad_join) && cfg.flag(Cfg_flag::delta_only_for_ad_join)) {
        a.push_optional("dynamic-ad-join", "-drive", "if=none,id=%s0-hd0,file=%s,cache=%s,aio=%s,snapshot=off%s",
                        n.prefix.c_str(), disk.c_str(), cache_mode(cfg.hd0_cache), io_mode(), disk_error_policy);
        a.push_optional("normal-life-joined", "-drive", "if=none,id=%s0-hd0,file=%s,cache=%s,aio=%s,snapshot=on%s",
                        n.prefix.c_str(), disk.c_str(), cache_mode(cfg.hd0_cache), io_mode(), disk_error_policy);
    } else if (m_arch_type == 2) {
        a.push("-device", "%s", "virtio-scsi-pci,id=scsi0,bus=pci,addr=0x5");
        if (is_installing())
            a.push("-drive", "file=%s,format=qcow2,if=none,id=drive-virtio0-0-0,cache=unsafe,aio=threads,serial=%s%s",
                   disk.c_str(), serial, disk_error_policy);
        else
            a.push("-drive",
                   "file=%s,format=qcow2,if=none,id=drive-virtio0-0-0,cache=unsafe,aio=threads,snapshot=%s,serial=%s%s",
                   disk.c_str(), disk_snapshot(), serial, disk_error_policy);
        a.push("-device", "%s",
               "virtio-blk-pci,scsi=off,bus=pci,addr=0x2,drive=drive-virtio0-0-0,id=virtio0-0-0,bootindex=1");
    } else if (m_arch_type == 1) {
        a.push("-device", "%s", "virtio-scsi-pci,id=scsi0,bus=pci.2,addr=0x0");
        if (is_installing())
            a.push("-drive", "file=%s,format=qcow2,if=none,id=drive-scsi0-0-0,cache=unsafe,aio=threads%s", disk.c_str(),
                   disk_error_policy);
        else
            a.push("-drive", "file=%s,format=qcow2,if=none,id=drive-scsi0-0-0,cache=unsafe,aio=threads,snapshot=%s%s",
                   disk.c_str(), disk_snapshot(), disk_error_policy);
        a.push("-device", "scsi-hd,bus=scsi0.0,scsi-id=0,drive=drive-scsi0-0-0,id=scsi0-0-0,bootindex=0,serial=%s",
               serial);
    } else if (m_arch_type == 0) {
        a.push("-drive", "if=none,id=%s0-hd0,file=%s,cache=%s,aio=%s,snapshot=%s%s", n.prefix.c_str(), disk.c_str(),
               cache_mode(cfg.hd0_cache), io_mode(), disk_snapshot(), disk_error_policy);
    }
}

void set_disk_device_args(Qemu_args& a)
{
    const Drive_naming n = drive_naming();
    const bool hda = old_style(n);
    const char* aio = io_mode();
    const std::string user = esc(cfg.user_img);
    const char* user_serial = cfg.disk_serial.c_str();
    if (is_installing()) {
        if (!hda && x86_like())
            a.push("-device", "ide-hd,drive=%s0-hd0,bus=ide.0,unit=0,ver=%s,serial=%s,bootindex=0", n.prefix.c_str(),
                   ide_version, cfg.system_disk_serial.c_str());
        if (!guest_is_linux()) {
            a.push("-drive", "if=none,id=%s0-hd1,file=%s,cache=unsafe,aio=%s,snapshot=%s%s%s", n.prefix.c_str(),
                   user.c_str(), aio, user_snapshot(), luks_suffix(cfg.user_img.str()), disk_error_policy);
            a.push("-device", "ide-hd,drive=%s0-hd1,bus=ide.0,unit=1,ver=%s,serial=%s-%s", n.prefix.c_str(),
                   ide_version, user_serial, "user");
        }
    } else {
        if (!hda && x86_like())
            a.push("-device", "%s",
                   block_device_spec(n.model, n.prefix, n.bus, ide_version, "0", cfg.system_disk_serial.c_str(), 1)
                       .c_str());
        const char* cache = cache_mode(cfg.hd1_cache);
        const char* luks = luks_suffix(cfg.user_img.str());
        if (m_arch_type == 1) {
            a.push("-drive", "file=%s,format=qcow2,if=none,id=drive-scsi0-0-1,cache=%s,aio=%s,snapshot=%s%s%s",
                   user.c_str(), cache, aio, user_snapshot(), luks, disk_error_policy);
            a.push("-device", "scsi-hd,bus=scsi0.0,scsi-id=0,drive=drive-scsi0-0-1,id=scsi0-0-1,serial=%s-%s",
                   user_serial, "user");
        } else if (m_arch_type == 2) {
            a.push("-drive", "file=%s,format=qcow2,if=none,id=drive-virtio0-0-1,cache=%s,aio=%s,snapshot=%s%s,serial=%s-%s%s",
                   user.c_str(), cache, aio, user_snapshot(), luks, user_serial, "user", disk_error_policy);
            a.push("-device", "%s", "virtio-blk-pci,scsi=off,bus=pci,addr=0x3,drive=drive-virtio0-0-1,id=virtio0-0-1");
        } else {
            a.push("-drive", "if=none,id=%s0-hd1,file=%s,cache=%s,aio=%s,snapshot=%s%s%s", n.prefix.c_str(), user.c_str(),
                   cache, aio, user_snapshot(), luks, disk_error_policy);
            const std::string serial = std::string(user_serial) + "-user";
            a.push("-device", "%s",
                   block_device_spec(n.model, n.prefix, n.bus, ide_version, "1", serial.c_str(), 0).c_str());
        }
        std::vector<std::string> storage;
        if (guest_is_winxp() && n.bus == "ide" && cfg.user)
            get_storage(*cfg.user, cfg.desktop_base_name.str(), storage);
        int number = 2;
        for (const std::string& file : storage) {
            const std::string unit = std::to_string(number);
            a.push("-drive", "if=none,file=%s,format=raw,id=%s0-hd%d,cache=%s,aio=%s,snapshot=%s%s",
                   qemu_escape(file).c_str(), n.prefix.c_str(), number, cache, aio, user_snapshot(),
                   disk_error_policy);
            a.push("-device", "%s", block_device_spec(n.model, n.prefix, n.bus, ide_version, unit, nullptr, 0).c_str());
            ++number;
        }
    }
    if (cfg.flag(Cfg_flag::kvm_ver_210) || cfg.flag(Cfg_flag2::kvm_ver_410))
        set_multidisk_args(a);
    if (is_installing() && guest_is_windows() && !hda) {
        push_install_dummy_disk(a, aio, "");
    }
    push_floppies(a, aio);
    if (m_arch_type == 1 || m_arch_type == 2) {
        if (cfg.path_cdrom1.is_set())
            a.push("-drive", "file=%s,format=raw,if=none,id=drive-scsi0-0-2,readonly=on", esc(cfg.path_cdrom1).c_str());
        else
            a.push("-drive", "%s", "if=none,id=drive-scsi0-0-2,readonly=on");
        a.push("-device", "%s", "scsi-cd,bus=scsi0.0,scsi-id=0,drive=drive-scsi0-0-2,id=scsi0-0-2,bootindex=1");
        if (second_cdrom_wanted() && cfg.path_cdrom2.is_set()) {
            a.push("-drive", "file=%s,format=raw,if=none,id=drive-scsi0-0-3,readonly=on", esc(cfg.path_cdrom2).c_str());
            a.push("-device", "%s", "scsi-cd,bus=scsi0.0,scsi-id=0,drive=drive-scsi0-0-3,id=scsi0-0-3");
        }
    }
}

std::string hard_drive_prefix() { return drive_naming().prefix; }

}  // namespace Runtime
