/*
 * Builds the whole argument list of the virtual machine server from the global configuration, the
 * GPU choice and the host architecture. set_kvm_args drives it, passing one Qemu_args through the
 * setters, which append their options or return early when a feature does not apply. The order
 * counts: the GPU is allocated before options depend on it, buses are listed before devices that
 * sit on them, and the disk key is written before the option that names its file. Some steps also
 * act outside the list: they cap CPU counts in cfg, advance the chassis counter, set state flags
 * and change LD_LIBRARY_PATH in this process's environment.
 */
#include "server_command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "configuration.h"
#include "disk_config.h"
#include "firmware.h"
#include "gpu_allocation.h"
#include "host_probes.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/safe_open.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"

namespace Runtime {

const char* const ide_version = "0.12.1";

namespace {

bool kvm(Cfg_flag f) { return cfg.flag(f); }
bool kvm410() { return cfg.flag(Cfg_flag2::kvm_ver_410); }
// runtime_main sets m_arch_type to 0, 1 (aarch64) or 2 (MIPS64), so this agrees with the tests for
// 0 used elsewhere.
bool x86_like() { return m_arch_type != 1 && m_arch_type != 2; }

// Empty until the first key file is written. It tells the exit handler what to delete and also
// marks that the handler is registered.
std::string key_path_s;

void remove_disk_key_file()
{
    if (!key_path_s.empty())
        ::unlink(key_path_s.c_str());
}

// MIPS gets no SMBIOS options, and an install only the serial number. Other runs describe the
// system, board, chassis and memory, with the same serial in the first three.
void set_smbios_args(Qemu_args& a)
{
    if (m_arch_type == 2)
        return;
    const char* serial = cfg.serial.str().c_str();
    if (is_installing()) {
        a.push("-smbios", "type=1,serial=%s", serial);
        return;
    }
    a.push("-smbios", "type=1,manufacturer=Marun,product=marun,version=1,family=MAVO,serial=%s", serial);
    a.push("-smbios", "type=2,manufacturer=Marun,product=marun,version=1,serial=%s", serial);
    a.push("-smbios", "type=3,manufacturer=Marun,version=1,serial=%s", serial);
    a.push("-smbios", "%s", "type=17,manufacturer=Marun");
}

// The first matching branch wins, so the order of the tests decides. Without one of the flags 15,
// 21, 26, 210 or 410 the plain -enable-kvm is used, which also covers kvm_ver_23 and the 2018x
// flags.
void set_machine_args(Qemu_args& a)
{
    const bool kvm210 = kvm(Cfg_flag::kvm_ver_210) || kvm410();
    if (!kvm(Cfg_flag::kvm_ver_15) && !kvm(Cfg_flag::kvm_ver_21) && !kvm(Cfg_flag::kvm_ver_26) && !kvm210) {
        a.push("-enable-kvm");
    } else if (m_arch_type == 1 && kvm210) {
        // The GIC version is 2 on hosts that is_ft1500 recognises and 3 on other aarch64 hosts.
        a.push("-machine", "virt,accel=kvm,usb=off,dump-guest-core=off,gic-version=%d", is_ft1500() ? 2 : 3);
    } else if (m_arch_type == 2) {
        a.push("-machine", "%s", "loongson3a,accel=kvm,usb=off,dump-guest-core=off");
        a.push("-bios", "%s", "/usr/share/qemu/ls3a_bios.bin");
    } else if (is_hygon_cpu()) {
        a.push("-machine", "%s", "pc,accel=kvm");
    } else {
        // kvm:tcg tries KVM first and falls back to emulation, unlike the Hygon branch, which
        // accepts KVM only. Suspend to RAM is switched off for the guest here, while suspend to
        // disk follows disable_hibernate.
        a.push("-machine", "%s", "accel=kvm:tcg");
        a.push("-global", "%s", "PIIX4_PM.disable_s3=1");
        a.push("-global", "PIIX4_PM.disable_s4=%d", cfg.flag(Cfg_flag2::disable_hibernate) ? 1 : 0);
    }
    // When no_version_flag holds, the first branch above was taken, so these switches only ever
    // accompany -enable-kvm.
    if (no_version_flag() && cfg.flag(Cfg_flag::kernel_pit_disabled)) {
        a.push("-no-kvm-irqchip");
        a.push("-no-kvm-pit");
        a.push("-no-kvm-pit-reinjection");
    }
}

// An x86 UEFI guest gets two flash drives and returns before the BIOS directory is chosen. The
// aarch64 flash drives are added in set_kvm_args instead, and a MIPS BIOS file is named in
// set_machine_args.
void set_firmware_args(Qemu_args& a)
{
    // Besides UEFI and VOI sessions, a passthrough image on an NVIDIA or AMD passthrough GPU also
    // selects UEFI.
    const bool uefi = m_arch_type == 0 &&
                      (cfg.session->is_uefi() || cfg.session->is_voi() ||
                       (gpu.passthrough_image() &&
                        (gpu.kind == Gpu_kind::nvidia_passthrough || gpu.kind == Gpu_kind::amd_passthrough)));
    if (uefi) {
        // A comma ends a value in QEMU's option syntax, so paths go through qemu_escape before
        // they are placed in one.
        const std::string code = qemu_escape(std::string(BINPATH) + "/OVMF_CODE-pure-efi.fd");
        a.push("-drive", "if=pflash,format=raw,unit=0,file=%s,readonly=on", code.c_str());
        // Unit 0 holds the firmware code and is read-only. Unit 1 holds the variables and stays
        // writable, so the guest can store its boot entries.
        const std::string vars = qemu_escape(prepare_x86_uefi_vars());
        a.push("-drive", "if=pflash,format=raw,unit=1,file=%s", vars.c_str());
        return;
    }
    if (m_arch_type == 2)
        return;
    std::string dir;
    // If several version flags are set, the first match decides, and the 2018x flags come before
    // all others. The result is the directory QEMU searches for its BIOS files.
    if (kvm(Cfg_flag::kvm_ver_20181) || kvm(Cfg_flag::kvm_ver_20183))
        dir = "/usr/share/qemu";
    else if (kvm(Cfg_flag::kvm_ver_210) || kvm410())
        dir = MAVO::Config::bios_path_210();
    else if (kvm(Cfg_flag::kvm_ver_26))
        dir = MAVO::Config::bios_path_26();
    else if (kvm(Cfg_flag::kvm_ver_23))
        dir = MAVO::Config::bios_path_23();
    else if (kvm(Cfg_flag::kvm_ver_15))
        dir = MAVO::Config::bios_path_15();
    else if (kvm(Cfg_flag::kvm_ver_21))
        dir = MAVO::Config::bios_path_21();
    else
        dir = MAVO::Config::bios_path();
    a.push("-L", "%s", dir.c_str());
}

void set_clock_args(Qemu_args& a)
{
    a.push("-rtc", "base=%s,clock=%s,driftfix=%s", cfg.flag(Cfg_flag::vmclock_utc) ? "utc" : "localtime",
           cfg.rtc_clock_source.str().c_str(), cfg.rtc_driftfix.str().c_str());
    // The options from here on are passed only when no version flag is set; every other
    // configuration stops after -rtc.
    if (!no_version_flag())
        return;
    if (cfg.unix_clock_interval > 0)
        a.push("-unix-clock-int", "%d", cfg.unix_clock_interval);
    if (cfg.flag(Cfg_flag::tdf_enabled))
        a.push("-tdf");
    if (cfg.huge_pages_mem_path) {
        a.push("-mem-path", "%s", cfg.huge_pages_mem_path.str().c_str());
        a.push("-mem-prealloc");
    }
    if (cfg.kvm_shadow_memory > 0)
        a.push("-kvm-shadow-memory", "%d", cfg.kvm_shadow_memory);
    a.push("-clock", "%s", cfg.vm_clock_type.str().c_str());
}

void set_cpu_args(Qemu_args& a)
{
    // x86 is started with max_ram_size, the others with ram_size. x86 is also the one architecture
    // that set_kvm_args gives a balloon device.
    a.push("-m", "%d", m_arch_type == 0 ? cfg.max_ram_size : cfg.ram_size);
    // Both limits are written back to cfg and applied before calc_smp, so the topology is worked
    // out from the capped number: a configured maximum of 32 is split up as 16.
    if (cfg.cpu_cores > 16)
        cfg.cpu_cores = 16;
    if (cfg.max_cpu_cores > 16)
        cfg.max_cpu_cores = 16;
    int sockets = 1, cores = 1;
    // The split uses the maximum, not the starting count, because QEMU expects sockets times cores
    // to match maxcpus.
    calc_smp(cfg.max_cpu_cores, sockets, cores);
    a.push("-smp", "%d,maxcpus=%d,sockets=%d,cores=%d", cfg.cpu_cores, cfg.max_cpu_cores, sockets, cores);
    MAVO::log.printf(PELOR_LOG_NOTE, "Guest VCPU topology: %d socket(s), %d core(s)/socket", sockets, cores);
    // ACPI is dropped only if all three hold: a Windows XP guest, an install version up to 659 and
    // a CPU narrower than 64 bits.
    if (guest_is_winxp() && cfg.guest_install_version <= 659 && cfg.cpu_bits <= 63)
        a.push("-no-acpi");
    // The option -M is the short form of -machine, so this adds the machine type to the
    // accelerator chosen in set_machine_args.
    if (m_arch_type != 1 && m_arch_type != 2)
        a.push("-M", "%s", "pc");
}

// A configured model overrides everything else. On x86 a Hygon host is tested next, then the GPU
// case, and only then the default by run mode and CPU width.
void set_cpu_model_args(Qemu_args& a)
{
    const std::string& model = cfg.cpu_model.str();
    // Used only on an x86 Hygon host without a configured model; os_type 4 gets phenom there,
    // other guests EPYC.
    const char* hygon_model = cfg.os_type == 4 ? "phenom" : "EPYC";
    if (!model.empty())
        a.push("-cpu", "%s", model.c_str());
    else if (m_arch_type == 0 && is_hygon_cpu())
        a.push("-cpu", "%s,vendor=AuthenticAMD,model_id=%s", hygon_model, "MAVO Virtual CPU");
    else if (m_arch_type == 0 && gpu.gpu_model_case())
        a.push("-cpu", "%s", "host,kvm=off");
    else if (m_arch_type == 0)
        a.push("-cpu", "%s", is_installing() ? "host" : cfg.cpu_bits == 64 ? "Skylake-Client" : "pentium3,-nx");
    else if (m_arch_type == 2)
        a.push("-cpu", "%s", is_loongson4000() ? "Loongson-3A4000-COMP" : "Loongson-3A");
    else
        a.push("-cpu", "%s", "host");
}

void set_boot_args(Qemu_args& a)
{
    if (m_arch_type == 2) {
        a.push("-boot", "%s", "strict=on");
    } else if (is_installing()) {
        // The letter n boots from the network and d from the CD. Since once covers only the first
        // boot, the restart during an install falls back to order=c, the hard disk.
        const char* once = cfg.flag(Cfg_flag::pxe_boot) ? "n" : "d";
        if (guest_is_windows() && cfg.session->is_uefi())
            a.push("-boot", "order=c,once=%s,menu=on,splash=/usr/lib/mavo/etc/bootsplash.jpg,splash-time=10000", once);
        else
            a.push("-boot", "order=c,once=%s", once);
    } else {
        // QEMU takes splash-time in milliseconds, so the menu shows for 0.8 seconds here and for
        // 10 seconds in the UEFI Windows install above.
        a.push("-boot", "%s", "c,menu=on,splash=/usr/lib/mavo/etc/bootsplash.jpg,splash-time=800");
    }
}

void set_pxe_rom_args(Qemu_args& a)
{
    if (!cfg.flag(Cfg_flag::pxe_boot))
        return;
    const char* sub;
    // The flags 210 and 410 share the 2.6 ROM directory. With one of them and the model e1000, the
    // file is pc-bios-2.6/pxe/pxe-e1000.bin under ETCPATH.
    if (kvm(Cfg_flag::kvm_ver_26) || kvm(Cfg_flag::kvm_ver_210) || kvm410())
        sub = "/pc-bios-2.6/pxe/pxe-";
    else if (kvm(Cfg_flag::kvm_ver_15))
        sub = "/pc-bios-1.5/pxe/pxe-";
    else if (kvm(Cfg_flag::kvm_ver_23))
        sub = "/pc-bios-2.3/pxe/pxe-";
    else if (kvm(Cfg_flag::kvm_ver_20181) || kvm(Cfg_flag::kvm_ver_20183))
        sub = "";
    else if (kvm(Cfg_flag::kvm_ver_21))
        sub = "/pc-bios-2.1/pxe/pxe-";
    else
        sub = "/pc-bios/pxe/pxe-";
    a.push("-option-rom", "%s%s%s.bin", ETCPATH, sub, cfg.nic2_model.str().c_str());
}

// Counters of the aarch64 root ports: the next free chassis after the sixteen ports.
int next_chassis = 24;

void set_pci_topology_args(Qemu_args& a)
{
    if (m_arch_type == 1) {
        // Port and chassis numbers continue after the seven ports of set_aarch64_root_ports, which
        // end at 0xe and 7. Two slots of eight functions give chassis 8 to 23 and ports 0xf to
        // 0x1e, in slots 2 and 3.
        int port = 0xf, chassis = 8, slot = 2;
        for (int group = 0; group < 2; ++group, ++slot) {
            // Function 0 carries multifunction=on; without it the guest would not look for
            // functions 1 to 7 of the slot.
            a.push("-device", "pcie-root-port,port=0x%x,chassis=%d,id=pci.%d,bus=pcie.0,multifunction=on,addr=0x%x", port,
                   chassis, chassis, slot);
            ++port, ++chassis;
            for (int function = 1; function <= 7; ++function, ++port, ++chassis)
                a.push("-device", "pcie-root-port,port=0x%x,chassis=%d,id=pci.%d,bus=pcie.0,addr=0x%x.0x%d", port,
                       chassis, chassis, slot, function);
        }
        next_chassis = chassis;
    } else if (m_arch_type != 2) {
        // The bridge has to come first, because the SCSI controller on the next line sits on its
        // bus pci.3.
        a.push("-device", "%s", "pci-bridge,id=pci.3,chassis_nr=2,bus=pci.0,addr=0x1e");
        a.push("-device", "%s", "virtio-scsi-pci,id=scsi0,bus=pci.3,addr=0x1f");
    }
}

// Lists pci.1 to pci.7, all in slot 1. Devices that name one of these buses, such as the agent's
// controller on pci.6, must follow this call.
void set_aarch64_root_ports(Qemu_args& a)
{
    static const char* const ports[] = {
        "pcie-root-port,port=0x8,chassis=1,id=pci.1,bus=pcie.0,multifunction=on,addr=0x1",
        "pcie-root-port,port=0x9,chassis=2,id=pci.2,bus=pcie.0,addr=0x1.0x1",
        "pcie-root-port,port=0xa,chassis=3,id=pci.3,bus=pcie.0,addr=0x1.0x2",
        "pcie-root-port,port=0xb,chassis=4,id=pci.4,bus=pcie.0,addr=0x1.0x3",
        "pcie-root-port,port=0xc,chassis=5,id=pci.5,bus=pcie.0,addr=0x1.0x4",
        "pcie-root-port,port=0xd,chassis=6,id=pci.6,bus=pcie.0,addr=0x1.0x5",
        "pcie-root-port,port=0xe,chassis=7,id=pci.7,bus=pcie.0,addr=0x1.0x6",
    };
    for (const char* p : ports)
        a.push("-device", "%s", p);
}

// On aarch64 the ids follow next_chassis, giving pci.24 and pci.25 on the first call.
// set_pci_topology_args resets that counter, so it has to run earlier or the numbers could be
// handed out twice.
void set_gpu_root_ports(Qemu_args& a)
{
    if (!gpu.server_gpu_image || gpu.kind == Gpu_kind::vendor_1ec8 || gpu.kind == Gpu_kind::jm_gpu)
        return;
    if (m_arch_type == 1) {
        a.push("-device", "ioh3420,addr=1c.0,multifunction=on,port=1,chassis=%d,id=pci.%d", next_chassis, next_chassis);
        a.push("-device", "ioh3420,addr=1d.0,multifunction=on,port=2,chassis=%d,id=pci.%d", next_chassis + 1,
               next_chassis + 1);
        next_chassis += 2;
    } else {
        a.push("-device", "%s", "ioh3420,addr=1c.0,multifunction=on,port=1,chassis=1,id=pci.1");
        a.push("-device", "%s", "ioh3420,addr=1d.0,multifunction=on,port=2,chassis=2,id=pci.2");
    }
}

void set_tail_args(Qemu_args& a)
{
    if (cfg.flag(Cfg_flag::naa_enabled)) {
        const char* uuid = cfg.uuid.str().c_str();
        // The arguments expand to 8 MB of shared memory in a file under /dev/shm named nu_fsec-
        // plus the uuid. The object's id has the same form, and memdev on the device below must
        // match it.
        a.push("-object", "memory-backend-file,size=%dM,share,mem-path=%s/%s-%s,id=%s-%s", 8, "/dev/shm", "nu_fsec",
               uuid, "nu_fsec", uuid);
        a.push("-device", "ivshmem-plain,memdev=%s-%s,bus=pci.0,addr=0x1f,master=on", "nu_fsec", uuid);
    }
    const std::string& custom = cfg.qemu_kvm_custom_args.str();
    size_t at = 0;
    int index = 0;
    // Splits the custom arguments at blanks, with no regard for quotes. Double blanks give empty
    // pieces, which are skipped. After a trailing blank, at equals the size, where substr still
    // returns an empty string instead of throwing.
    while (at <= custom.size() && !custom.empty()) {
        const size_t blank = custom.find(' ', at);
        const std::string piece = custom.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
        if (!piece.empty()) {
            MAVO::log.printf(PELOR_LOG_NOTE, "args%d:%s", index++, piece.c_str());
            a.push(piece);
        }
        if (blank == std::string::npos)
            break;
        at = blank + 1;
    }
    // The first match wins, so an install is tagged as such even if a snapshot was requested as
    // well.
    const char* tag = is_installing()                               ? "[Install]"
                      : is_not_gold()                               ? "[Provisioned]"
                      : cfg.flag(Cfg_flag::user_requested_snapshot) ? "[Snapshot]"
                                                                    : "";
    const std::string title = qemu_escape(cfg.title.str());
    // The extra blank appears only with a tag: "ZOLT-server V1.0 [Install] - title" against
    // "ZOLT-server V1.0 - title".
    a.push("-name", "%s %s%s%s - %s", "ZOLT-server", "V1.0", *tag ? " " : "", tag, title.c_str());
}

void set_library_path()
{
    const char* p = getenv("LD_LIBRARY_PATH");
    // Adds the colon only when there is an old value, since an empty entry in LD_LIBRARY_PATH
    // would mean the current directory.
    auto plus = [](const char* v) { return v ? std::string(":") + v : std::string(); };
    std::string value;
    bool set = true;
    const std::string prod = PRODPATH;
    if (kvm(Cfg_flag::kvm_ver_21) || kvm(Cfg_flag::kvm_ver_15))
        value = prod + "/etc/libs/spice-0.12.5:" + prod + "/GPL/etc/libs/spice-0.12.5" + plus(p);
    else if (kvm(Cfg_flag::kvm_ver_26) || kvm(Cfg_flag::kvm_ver_23))
        value = prod + "/etc/libs/spice-0.12.4:" + prod + "/GPL/etc/libs/spice-0.12.4" + plus(p);
    else if (kvm(Cfg_flag::kvm_ver_210) || kvm410() || kvm(Cfg_flag::kvm_ver_20181) || kvm(Cfg_flag::kvm_ver_20183))
        value = "/usr/lib64" + plus(p);
    else
        set = false;
    // Without a matching version flag the inherited value is left as it is.
    if (set)
        setenv("LD_LIBRARY_PATH", value.c_str(), 1);
    // The variable is read again because the setenv above may have replaced it. With flag 210 and
    // an inherited /a, the result is /opt/gmssl/lib/:/usr/lib64:/a.
    if (access("/opt/gmssl/bin/gmssl", X_OK) == 0) {
        const char* now = getenv("LD_LIBRARY_PATH");
        setenv("LD_LIBRARY_PATH", ("/opt/gmssl/lib/" + plus(now)).c_str(), 1);
    }
    const char* final_value = getenv("LD_LIBRARY_PATH");
    MAVO::log.printf(PELOR_LOG_INFO, "LD_LIBRARY_PATH: %s", final_value ? final_value : "");
}

}  // namespace

// A new version flag has to be added here too, or its server would also be given the options meant
// for the case without any flag.
bool no_version_flag()
{
    return !kvm(Cfg_flag::kvm_ver_15) && !kvm(Cfg_flag::kvm_ver_21) && !kvm(Cfg_flag::kvm_ver_23) &&
           !kvm(Cfg_flag::kvm_ver_26) && !kvm(Cfg_flag::kvm_ver_210) && !kvm410() && !kvm(Cfg_flag::kvm_ver_20181) &&
           !kvm(Cfg_flag::kvm_ver_20183);
}

// Only kvm_ver_21 and a configuration without any version flag give native; the other version
// flags select threads.
const char* io_mode()
{
    const bool threads = kvm(Cfg_flag::kvm_ver_15) || kvm(Cfg_flag::kvm_ver_26) || kvm(Cfg_flag::kvm_ver_210) ||
                         kvm410() || kvm(Cfg_flag::kvm_ver_23) || kvm(Cfg_flag::kvm_ver_20181) ||
                         kvm(Cfg_flag::kvm_ver_20183);
    return threads ? "threads" : "native";
}

std::string disk_key_path() { return cfg.rundir.str() + "/sec0.key"; }

// Puts userimg_passwd into a fresh file that only the owner can read. Failures are logged and not
// reported to the caller.
void write_disk_key_file()
{
    const std::string path = disk_key_path();
    // True on the first call only, so the exit handler is registered once however often the key is
    // rewritten.
    if (key_path_s.empty()) {
        key_path_s = path;
        atexit(remove_disk_key_file);
    }
    ::unlink(path.c_str());
    // O_EXCL makes the open fail if the name exists, so the old file has to be unlinked first. It
    // also means the 0600 mode applies to a newly created file.
    const int fd = MAVO::open_no_follow(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "cannot create the disk key file %s", path.c_str());
        return;
    }
    // The bytes are written unchanged, while the secret object declares format=base64, so the
    // configured value must already be base64 text.
    const std::string& key = cfg.userimg_passwd.str();
    if (::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()))
        MAVO::log.printf(PELOR_LOG_ERR, "cannot write the disk key file %s", path.c_str());
    ::close(fd);
}

void set_kvm_args(Qemu_args& a)
{
    // Comes first because the firmware, CPU model, stream and root port steps read the gpu state.
    allocate_server_gpu();
    set_gpu_install_cdrom();
    set_smbios_args(a);
    a.push("-uuid", "%s", cfg.uuid.str().c_str());
    write_disk_key_file();
    const std::string key = qemu_escape(disk_key_path());
    a.push("-object", "secret,id=sec0,format=base64,file=%s", key.c_str());
    set_machine_args(a);
    set_firmware_args(a);
    set_clock_args(a);
    a.push("-monitor", "%s", "stdio");
    // QEMU adds no default devices after this, so whatever the guest needs has to be listed
    // explicitly.
    a.push("-nodefaults");
    set_cpu_args(a);
    set_cpu_model_args(a);
    if (m_arch_type == 2) {
        a.push("-realtime", "%s", "mlock=off");
        a.push("-no-user-config");
        if (is_installing())
            a.push("-no-reboot");
    }
    if (m_arch_type == 1) {
        // The aarch64 counterpart of the x86 flash pair: read-only code in unit 0, writable
        // variables in unit 1.
        a.push("-drive", "%s", "file=/usr/share/edk2/aarch64/QEMU_EFI-pflash.raw,if=pflash,format=raw,unit=0,readonly=on");
        const std::string vars = qemu_escape(prepare_arm_uefi_vars());
        a.push("-drive", "if=pflash,format=raw,unit=1,file=%s", vars.c_str());
    }
    if (m_arch_type == 0)
        a.push("-device", "%s", "virtio-balloon");
    set_cdrom_args(a);
    set_boot_args(a);
    set_display_args(a);
    set_pxe_rom_args(a);
    if (m_arch_type == 1)
        set_aarch64_root_ports(a);
    set_agent_channel_args(a);
    set_system_disk_args(a);
    set_pci_topology_args(a);
    set_gpu_stream_args(a);
    set_disk_device_args(a);
    if (guest_is_linux() && x86_like())
        a.push("-watchdog-action", "%s", "poweroff");
    set_gpu_root_ports(a);
    set_network_args(a);
    set_serial_parallel_args(a);
    if (cfg.flag(Cfg_flag::full_screen))
        a.push("-full-screen");
    // With an incoming address set, QEMU waits for a migration stream on that TCP port instead of
    // booting the guest, and keep_images is recorded in the state.
    if (cfg.incoming) {
        a.push("-incoming", "tcp:0.0.0.0:%s", cfg.incoming.str().c_str());
        state.set_flag(State_flag::keep_images);
    }
    set_aarch64_graphics_args(a);
    set_vnc_args(a);
    const std::string qmp = qemu_escape(cfg.qmp_socket.str());
    a.push("-qmp", "unix:%s,server,nowait", qmp.c_str());
    set_usb_args(a);
    set_tail_args(a);
    // Adds no argument; it changes this process's environment, which programs started later
    // inherit.
    set_library_path();
}

}  // namespace Runtime
