// The client-device command line: the inputs taken once, the platform stages (firmware and
// identity, accelerator, clock, memory, processors, processor model, firmware drives, boot
// order, PCI topology, name, library path) and the order of every stage.
#include "client_command_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "configuration.h"
#include "configuration_phases.h"
#include "firmware.h"
#include "gpu_allocation.h"
#include "host_probes.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "nic_args.h"
#include "runtime_core.h"
#include "server_command_line.h"

namespace Runtime {

std::string meminfo_path = "/proc/meminfo";

namespace {

constexpr int max_vcpus = 16;
bool gpu_needed_s = false;
bool uefi_s = false;

bool kvm(Cfg_flag f) { return cfg.flag(f); }
bool kvm410() { return cfg.flag(Cfg_flag2::kvm_ver_410); }
bool vga_ids_have(const char* id)
{
    return cfg.pci_pt_vga_ids && cfg.pci_pt_vga_ids.str().find(id) != std::string::npos;
}

void set_passthrough_flags()
{
    gpu_needed_s = is_gpu_needed();
    if (!gpu_needed_s) {
        cfg.clear_flag(Cfg_flag2::intel_gvt_d);
        cfg.clear_flag(Cfg_flag2::graphics_passthrough);
    }
    MAVO::log.printf(PELOR_LOG_INFO, "set_kvm_args_for_rud cfg.intel_gvt_d:%d,cfg.graphics_passthrough%d",
                     cfg.flag(Cfg_flag2::intel_gvt_d) ? 1 : 0, cfg.flag(Cfg_flag2::graphics_passthrough) ? 1 : 0);
    uefi_s = cfg.session && cfg.session->is_uefi();
    MAVO::log.printf(PELOR_LOG_INFO, "set_kvm_args_for_rud : img running mode :%d", uefi_s ? 1 : 0);
}

void set_identity_args(Qemu_args& a)
{
    if (cfg.flag(Cfg_flag2::intel_gvt_d) && kvm(Cfg_flag::kvm_ver_212))
        a.push("-bios", "%s", "/usr/bin/bios.bin");
    else if (m_arch_type != 2)
        a.push("-smbios", "type=1,serial=%s", cfg.serial.str().c_str());
    a.push("-uuid", "%s", cfg.uuid.str().c_str());
}

void push_virt_machine(Qemu_args& a)
{
    a.push("-machine", "virt,accel=kvm,usb=off,dump-guest-core=off,gic-version=%d", is_ft1500() ? 2 : 3);
}

void set_machine_args(Qemu_args& a)
{
    if (cfg.flag(Cfg_flag2::intel_gvt_d)) {
        a.push("-enable-kvm");
        a.push("-machine", "%s", "kernel_irqchip=on");
    } else if (cfg.flag(Cfg_flag2::graphics_passthrough)) {
        if (m_arch_type == 1)
            push_virt_machine(a);
        else
            a.push("-machine", "%s", "pc,accel=kvm");
    } else if (kvm410()) {
        if (m_arch_type == 1) {
            push_virt_machine(a);
        } else if (m_arch_type == 2) {
            a.push("-machine", "%s", "loongson3a,accel=kvm,usb=off,dump-guest-core=off");
            a.push("-bios", "%s", "/usr/share/qemu/ls3a_bios.bin");
        } else if (is_hygon_cpu()) {
            a.push("-machine", "%s", "pc,accel=kvm");
        } else {
            a.push("-machine", "%s", "accel=kvm:tcg");
        }
    } else {
        a.push("-enable-kvm");
    }
    a.push("-global", "%s", "PIIX4_PM.disable_s3=1");
    a.push("-global", "PIIX4_PM.disable_s4=%d", cfg.flag(Cfg_flag2::disable_hibernate) ? 1 : 0);
}

void set_firmware_dir_args(Qemu_args& a)
{
    if (m_arch_type == 2)
        return;
    std::string dir;
    if (kvm(Cfg_flag::kvm_ver_212) || kvm(Cfg_flag::kvm_ver_20181) || kvm(Cfg_flag::kvm_ver_20183))
        dir = "/usr/share/qemu";
    else if (kvm410())
        dir = MAVO::Config::bios_path_210();
    else
        dir = MAVO::Config::bios_path();
    a.push("-L", "%s", dir.c_str());
}

void set_memory_args(Qemu_args& a)
{
    const MAVO::MemStats mem(meminfo_path.c_str());
    fit_tevo_memory(mem.get_total_mb(), mem.get_free_mb());
    a.push("-m", "%d", cfg.max_ram_size);
}

void set_processor_args(Qemu_args& a)
{
    fit_tevo_vcpus(MAVO::Sys::get_cpu_count());
    int sockets = 1, cores = 1;
    calc_smp(cfg.cpu_cores, sockets, cores);
    a.push("-smp", "%d,maxcpus=%d,sockets=%d,cores=%d", sockets * cores, cfg.max_cpu_cores, sockets, cores);
    MAVO::log.printf(PELOR_LOG_NOTE, "Guest VCPU topology: %d socket(s), %d core(s)/socket", sockets, cores);
}

std::string processor_model()
{
    if (!cfg.cpu_model.str().empty())
        return cfg.cpu_model.str();
    const bool win10 = cfg.os_type == 4;
    if (gpu_needed_s) {
        if (is_hygon_cpu())
            return std::string(win10 ? "phenom" : "EPYC") + ",vendor=AuthenticAMD" + (vga_ids_have("10de") ? ",kvm=off" : "");
        if (vga_ids_have("1002"))
            return cfg.os_type == 2 ? "kvm64,vendor=GenuineIntel,model_id=MAVO Virtual CPU" : "host,vendor=GenuineIntel";
        if (vga_ids_have("10de"))
            return "host,kvm=off";
        if (vga_ids_have("1d17"))
            return guest_is_linux() ? "host" : "host,kvm=off";
        if (vga_ids_have("8086"))
            return guest_is_linux() || uefi_s ? "host" : "host,kvm=off";
        return "host";
    }
    if (m_arch_type == 0) {
        if (is_hygon_cpu())
            return std::string(win10 ? "phenom" : "EPYC") + ",vendor=AuthenticAMD,model_id=MAVO Virtual CPU";
        if (cfg.cpu_bits == 64)
            return vga_ids_have("1002") ? "kvm64,vendor=GenuineIntel,model_id=MAVO Virtual CPU" : "Skylake-Client";
        return "pentium3,-nx";
    }
    if (m_arch_type == 2)
        return is_loongson4000() ? "Loongson-3A4000-COMP" : "Loongson-3A";
    return "host";
}

void set_x86_uefi_drives(Qemu_args& a)
{
    MAVO::log.printf(PELOR_LOG_DBG, "The x86 vm is uefi model.");
    const std::string code = qemu_escape(std::string(ETCPATH) + "/OVMF-h510.fd");
    a.push("-drive", "if=pflash,format=raw,unit=0,file=%s,readonly=on", code.c_str());
    const std::string vars = cfg.session->dir() + "/OVMF_VARS-pure-efi.fd";
    MAVO::log.printf(PELOR_LOG_DBG, "OVMF VARS path is : %s", vars.c_str());
    if (!MAVO::file_exists(vars)) {
        const std::string master = cfg.session->master_dir() + "/OVMF_VARS-pure-efi.fd";
        if (MAVO::file_exists(master)) {
            MAVO::log.printf(PELOR_LOG_DBG, "copy gold OVMF VARS is %s", master.c_str());
            // The desktop's directory is the service account's and a client device's runtime
            // is root: the copy is made afresh at its name, never through a link there.
            MAVO::Sys::copy_file_no_follow(master, vars);
        } else {
            MAVO::log.printf(PELOR_LOG_DBG, "create new  OVMF VARS file %s", vars.c_str());
            std::string out = "of=" + vars;
            char dd[] = "dd", in[] = "if=/dev/zero", bs[] = "bs=128K", count[] = "count=1",
                 nofollow[] = "oflag=nofollow";
            char* argv[] = {dd, in, out.data(), bs, count, nofollow, nullptr};
            const int fds[3] = {-1, -1, 2};
            const pid_t pid = pelor_sys_execvx(PELOR_EXEC_WITH_PATH, "dd", argv, fds, 3, nullptr);
            if (pid > 0)
                MAVO::Sys::waitpid(pid);
        }
    }
    a.push("-drive", "if=pflash,format=raw,unit=1,file=%s", qemu_escape(vars).c_str());
}

void set_firmware_drive_args(Qemu_args& a)
{
    if (m_arch_type == 1) {
        a.push("-drive", "%s", "file=/usr/share/edk2/aarch64/QEMU_EFI-pflash.raw,if=pflash,format=raw,unit=0,readonly=on");
        const std::string vars = qemu_escape(prepare_arm_uefi_vars());
        a.push("-drive", "if=pflash,format=raw,unit=1,file=%s", vars.c_str());
    } else if (m_arch_type == 0 && uefi_s) {
        set_x86_uefi_drives(a);
    } else {
        MAVO::log.printf(PELOR_LOG_INFO, "set_kvm_args_for_rud: Start in Legacy Mode !!!");
    }
}

void set_boot_args(Qemu_args& a)
{
    const char* value = "c";
    if (m_arch_type == 2)
        value = "strict=on";
    else if (is_installing() && m_arch_type != 1)
        value = cfg.flag(Cfg_flag::pxe_boot) ? "order=c,once=n" : "order=c,once=d";
    a.push("-boot", "%s", value);
}

void set_root_port_args(Qemu_args& a)
{
    static const char* const ports[] = {
        "pcie-root-port,port=0x8,chassis=1,id=pci.1,bus=pcie.0,multifunction=on,addr=0x1",
        "pcie-root-port,port=0x9,chassis=2,id=pci.2,bus=pcie.0,addr=0x1.0x1",
        "pcie-root-port,port=0xa,chassis=3,id=pci.3,bus=pcie.0,addr=0x1.0x2",
        "pcie-root-port,port=0xb,chassis=4,id=pci.4,bus=pcie.0,addr=0x1.0x3",
        "pcie-root-port,port=0xc,chassis=5,id=pci.5,bus=pcie.0,addr=0x1.0x4",
        "pcie-root-port,port=0xd,chassis=6,id=pci.6,bus=pcie.0,addr=0x1.0x5",
        "pcie-root-port,port=0xe,chassis=7,id=pci.7,bus=pcie.0,addr=0x1.0x6",
        "pcie-root-port,port=0xf,chassis=10,id=pci.10,bus=pcie.0,addr=0x1.0x7",
    };
    for (const char* p : ports)
        a.push("-device", "%s", p);
}

void set_bridge_args(Qemu_args& a)
{
    if (m_arch_type == 1) {
        a.push("-device", "%s", "ioh3420,addr=1c.0,multifunction=on,port=1,chassis=8,id=pci.8");
        a.push("-device", "%s", "ioh3420,addr=1d.0,multifunction=on,port=2,chassis=9,id=pci.9");
    } else {
        a.push("-device", "%s", "ioh3420,addr=1c.0,multifunction=on,port=1,chassis=1,id=pci.1");
        a.push("-device", "%s", "ioh3420,addr=1d.0,multifunction=on,port=2,chassis=2,id=pci.2");
    }
}

void set_name_args(Qemu_args& a)
{
    const char* tag = is_installing()                               ? "[Install]"
                      : is_not_gold()                               ? "[Provisioned]"
                      : cfg.flag(Cfg_flag::user_requested_snapshot) ? "[Snapshot]"
                                                                    : "";
    const std::string title = qemu_escape(cfg.title.str());
    a.push("-name", "%s %s%s%s - %s", "ZOLT-server", "V1.0", *tag ? " " : "", tag, title.c_str());
}

void set_library_path()
{
    const char* previous = getenv("LD_LIBRARY_PATH");
    std::string value = "/usr/lib64";
    if (previous && *previous)
        value += std::string(":") + previous;
    if (access("/opt/gmssl/bin/gmssl", X_OK) == 0)
        value = "/opt/gmssl/lib/:/usr/lib64:" + value;
    setenv("LD_LIBRARY_PATH", value.c_str(), 1);
    MAVO::log.printf(PELOR_LOG_INFO, "LD_LIBRARY_PATH: %s", value.c_str());
}

}  // namespace

bool rud_gpu_needed() { return gpu_needed_s; }
bool rud_uefi() { return uefi_s; }

void fit_tevo_memory(int64_t total, int64_t free)
{
    if (cfg.flag(Cfg_flag::tevo_all_ram)) {
        cfg.max_ram_size = static_cast<int>(std::min((total + 320) * 3 / 4, total - 768));
        MAVO::log.printf(PELOR_LOG_NOTE, "tevo_all_ram, set RAM size=%d MB on total %lld MB", cfg.max_ram_size,
                         static_cast<long long>(total));
    }
    if (free - cfg.max_ram_size <= 255) {
        cfg.max_ram_size = static_cast<int>(free - 256);
        MAVO::log.printf(PELOR_LOG_NOTE, "leave 256MB for qemu-kvm, reset RAM size=%d MB on free %lld MB",
                         cfg.max_ram_size, static_cast<long long>(free));
    }
    // A guest squeezed below this cannot boot, and "-m" of zero or less is no size at all.
    const int least = std::min(256, cfg.ram_size);
    if (cfg.max_ram_size < least || cfg.max_ram_size <= 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "not enough free memory for the desktop: %d MB left, at least %d MB needed",
                         cfg.max_ram_size, least);
        report_session_error("session.error.vm_out_of_memory");
        exit(85);
    }
}

void fit_tevo_vcpus(int count)
{
    MAVO::log.printf(PELOR_LOG_NOTE, "Requesting %d VCPUs on TEVO (max=%d,tevoCount=%d)", cfg.cpu_cores, max_vcpus,
                     count);
    if (cfg.flag(Cfg_flag::tevo_all_cpus) || count < cfg.cpu_cores) {
        if (vga_ids_have("1d17") && count > 7)
            count -= 2;
        MAVO::log.printf(PELOR_LOG_WARN, "VCPUs over the physical upper limit, set %d VCPUs to tevo count %d",
                         cfg.cpu_cores, count);
        cfg.cpu_cores = count;
        cfg.max_cpu_cores = count;
    }
    if (cfg.cpu_cores > max_vcpus) {
        MAVO::log.printf(PELOR_LOG_WARN, "VCPUs over the MAX_VCPUS limit, set %d VCPUs to max %d", cfg.cpu_cores,
                         max_vcpus);
        cfg.cpu_cores = max_vcpus;
    }
    if (cfg.max_cpu_cores > max_vcpus)
        cfg.max_cpu_cores = max_vcpus;
}

void set_kvm_args_for_rud(Launcher& launcher)
{
    Qemu_args& a = launcher;
    set_passthrough_flags();
    set_identity_args(a);
    set_machine_args(a);
    set_firmware_dir_args(a);
    a.push("-rtc", "base=%s,clock=%s,driftfix=%s", cfg.flag(Cfg_flag::vmclock_utc) ? "utc" : "localtime",
           cfg.rtc_clock_source.str().c_str(), cfg.rtc_driftfix.str().c_str());
    set_rud_early_usb_args(a);
    a.push("-monitor", "%s", "stdio");
    a.push("-nodefaults");
    set_memory_args(a);
    set_processor_args(a);
    if (guest_is_winxp() && cfg.guest_install_version <= 659 && cfg.cpu_bits <= 63)
        a.push("-no-acpi");
    if (m_arch_type != 1 && m_arch_type != 2)
        a.push("-M", "%s", "pc");
    a.push("-cpu", "%s", processor_model().c_str());
    if (m_arch_type == 2) {
        a.push("-realtime", "%s", "mlock=off");
        a.push("-no-user-config");
        if (is_installing())
            a.push("-no-reboot");
    }
    set_firmware_drive_args(a);
    a.push("-tb-size", "%s", "2");
    set_rud_cdrom_args(a);
    set_boot_args(a);
    if (m_arch_type == 1) {
        set_root_port_args(a);
        set_rud_aarch64_agent_args(a);
    }
    set_rud_graphics_args(a);
    set_rud_pxe_rom_args(a);
    set_rud_agent_channel_args(a);
    set_rud_system_disk_args(a);
    set_rud_disk_device_args(a);
    set_rud_extra_disk_args(a);
    if (guest_is_linux() && m_arch_type != 1 && m_arch_type != 2)
        a.push("-watchdog-action", "%s", "poweroff");
    set_bridge_args(a);
    set_rud_network_args(a);
    set_kvm_nic_args(a);
    set_rud_serial_args(a);
    if (cfg.flag(Cfg_flag::full_screen) || cfg.flag(Cfg_flag2::intel_gvt_d))
        a.push("-full-screen");
    if (cfg.incoming) {
        a.push("-incoming", "tcp:0.0.0.0:%s", cfg.incoming.str().c_str());
        state.set_flag(State_flag::keep_images);
    }
    set_rud_aarch64_display_args(a);
    set_rud_aarch64_input_args(a);
    set_rud_vnc_args(a);
    set_rud_usb_args(a);
    set_rud_shared_memory_args(a);
    set_name_args(a);
    set_library_path();
}

}  // namespace Runtime
