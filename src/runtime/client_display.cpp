// The display stages of the client-device command line: the device's Intel graphics, a
// discrete card of the device or the emulated adapter, the aarch64 adapter and the VNC servers.
#include "client_command_line.h"
#include "configuration.h"
#include "configuration_phases.h"
#include "host_probes.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "pci_passthrough.h"
#include "server_command_line.h"

namespace Runtime {

namespace {

// Chooses where the guest's picture comes from and appends the QEMU options for it. The choice is
// made in set_rud_graphics_args, where intel_gvt_d wins over graphics_passthrough and the emulated
// adapter is the fallback. Both passthrough paths first prepare the host and then describe the PCI
// devices from the `cfg` fields. The aarch64 adapter and the VNC servers are stages of their own
// that test related conditions again, so a change to the choice has to be carried over to them.
const char* const signature = "void set_kvm_args_for_rud(Launcher&)";

void set_intel_gvt_d_args(Qemu_args& a)
{
    prepare_graphics_passthrough();
    // Drops QEMU's default adapter, so the passed-through one is the guest's only display.
    a.push("-vga", "%s", "none");
    // An administrator's session keeps QEMU's own display side, matching the VNC server that
    // set_rud_vnc_args still opens for it.
    if (!is_mc_root_user())
        a.push("-nographic");
    // UEFI needs a ROM file that fits the processor: the newer generations take one, ids
    // containing "8086 9b" the other, and anything else is a fatal error.
    if (rud_uefi()) {
        std::string rom;
        if (is_intel_cpu_after_10th())
            rom = std::string(ETCPATH) + "/vbios_gvt_uefi_2.0.rom";
        else if (cfg.intel_pci_pt_vga_ids && cfg.intel_pci_pt_vga_ids.str().find("8086 9b") != std::string::npos)
            rom = std::string(ETCPATH) + "/vbios_gvt_uefi.rom";
        else
            MAVO::log.fatal(signature, "Error! UEFI booting is not supported on intel cpus before generation 10 !");
        a.push("-device", "vfio-pci,host=00:02.0,x-vga=on,x-igd-gms=2,multifunction=on,rombar=1,romfile=%s,bus=pci.0,addr=0x2",
               qemu_escape(rom).c_str());
    } else {
        if (is_intel_cpu_after_10th())
            MAVO::log.fatal(signature, "Error! legacy booting is not supported on intel cpus after generation 11 !");
        a.push("-device", "vfio-pci,host=%s,x-igd-gms=2,id=hostdev0,bus=pci.0,addr=0x2,x-igd-opregion=on",
               cfg.intel_pci_pt_vga_args.str().c_str());
    }
    a.push_pci_pt(PCI_PT_AUDIO, cfg.intel_pci_pt_audio_args.c_str(), 0);
}

void set_card_passthrough_args(Qemu_args& a)
{
    // Invalid ids end the runtime here, before any script runs.
    prepare_graphics_passthrough();
    std::string vendor, device;
    split_vga_ids(vendor, device);
    const char* host = cfg.pci_pt_vga_args.str().c_str();
    // On aarch64 this block is skipped; its sound device is added further down.
    if (m_arch_type != 1) {
        a.push("-vga", "%s", "none");
        a.push("-nographic");
        // The vendor id decides the form: two vendors need a ROM file, one needs multifunction,
        // and others take the general form of push_pci_pt.
        if (vendor == "1d17")
            a.push("-device", "vfio-pci,host=%s,x-vga=on,romfile=/usr/lib/mavo/etc/zx_C960-CX2VMB28.rom", host);
        else if (vendor == "10de")
            a.push("-device", "vfio-pci,host=%s,x-vga=on,romfile=/usr/lib/mavo/etc/nvidia.rom", host);
        else if (vendor == "1002")
            a.push("-device", "vfio-pci,host=%s,x-vga=on,multifunction=on", host);
        else
            a.push_pci_pt(PCI_PT_GPU, cfg.pci_pt_vga_args.c_str(), 1);
        a.push_pci_pt(PCI_PT_AUDIO, cfg.intel_pci_pt_audio_args.c_str(), 0);
        a.push_pci_pt(PCI_PT_AUDIO, cfg.pci_pt_audio_args.c_str(), 0);
    }
    if (vendor == "0731")
        a.push("-device", "%s",
               "vfio-pci,sysfsdev=/sys/bus/mdev/devices/00000000-0000-0000-9200-000000000001,display=off,bus=pci.3,addr=0x0");
    if (m_arch_type == 1) {
        a.push("-audiodev", "%s", "id=pa1,driver=pa,server=localhost");
        a.push("-device", "%s", "AC97,bus=pci.10,addr=0x0");
    }
    // Both settings hold complete `-drive` values and are passed on unchanged, first the firmware
    // code, then its variables.
    if (cfg.pci_pt_vga_ovmf != 0) {
        a.push("-drive", "%s", cfg.pci_pt_vga_ovmf_code_fd.str().c_str());
        a.push("-drive", "%s", cfg.pci_pt_vga_ovmf_vars_fd.str().c_str());
    }
}

void set_emulated_adapter_args(Qemu_args& a)
{
    if (m_arch_type == 2) {
        a.push("-device", "%s",
               "qxl-vga,id=video0,ram_size=67108864,vram_size=67108864,vram64_size_mb=0,vgamem_mb=16,bus=pci,addr=0x8");
        return;
    }
    // aarch64 gets nothing here; its adapter comes from set_rud_aarch64_display_args.
    if (m_arch_type != 0)
        return;
    a.push("-vga", "%s", cfg.vga_type.str().c_str());
    if (cfg.flag(Cfg_flag2::kvm_ver_410) && guest_is_linux())
        a.push("-global", "%s", "qxl-vga.max_outputs=4");
    // `-global` sets a property for each qxl-vga device, so it reaches the adapter that `-vga`
    // creates. This size is in MB, while the ones below are in bytes: 67108864 is 64 MiB and
    // 134217728 is 128 MiB.
    a.push("-global", "qxl-vga.vgamem_mb=%d", cfg.qxl_vga_mem);
    if (MAVO::env->get_yn("MAVO_SUPPORT_RHEL_5_5", false)) {
        a.push("-global", "%s", "qxl-vga.ram_size=67108864");
        a.push("-global", "%s", "qxl-vga.vram_size=67108864");
    } else {
        a.push("-global", "%s", "qxl-vga.revision=4");
        a.push("-global", "%s", "qxl-vga.ram_size=134217728");
        a.push("-global", "%s", "qxl-vga.vram_size=134217728");
    }
    // A second adapter of 32 MiB for guests other than Linux; a Linux guest can instead get four
    // outputs on one adapter, above.
    if (cfg.vga_type == "qxl" && !guest_is_linux())
        a.push("-device", "%s", "qxl,id=video1,vram_size=33554432");
}

}  // namespace

void set_rud_graphics_args(Qemu_args& a)
{
    if (cfg.flag(Cfg_flag2::intel_gvt_d))
        set_intel_gvt_d_args(a);
    else if (cfg.flag(Cfg_flag2::graphics_passthrough))
        set_card_passthrough_args(a);
    else
        set_emulated_adapter_args(a);
}

void set_rud_aarch64_display_args(Qemu_args& a)
{
    if (!rud_gpu_needed() && m_arch_type == 1)
        a.push("-device", "%s", "virtio-gpu-pci,id=video0,bus=pci.3,addr=0x0");
}

void set_rud_vnc_args(Qemu_args& a)
{
    const bool gvt_d = cfg.flag(Cfg_flag2::intel_gvt_d);
    // A negative port means no TCP server. QEMU adds 5900 to the number after the colon, so 3
    // listens on 5903, on the loopback address only. cfg.session must be set.
    if ((!gvt_d || is_mc_root_user()) && state.vncserver_port >= 0) {
        cfg.session->write_vncport_file(state.vncserver_port);
        a.push("-vnc", "127.0.0.1:%d,password=on", state.vncserver_port);
    }
    if (!gvt_d)
        a.push("-vnc", "unix:%s", qemu_escape(cfg.vnc_socket.str()).c_str());
}

}  // namespace Runtime
