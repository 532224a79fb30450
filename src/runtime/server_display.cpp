// The display stages of the server command line: the emulated adapter or the allocated
// graphics device, the aarch64 adapter and the VNC servers.
#include "configuration.h"
#include "gpu_allocation.h"
#include "mavo/env.h"
#include "mavo/session_list.h"
#include "server_command_line.h"

namespace Runtime {

namespace {

bool mode_is(const char* m) { return gpu.usage_mode == m; }
bool shows_emulated_adapter() { return mode_is("disable") || mode_is("qxlCompatible"); }

void push_vga_for_install(Qemu_args& a)
{
    if (guest_is_windows())
        a.push("-vga", "%s", cfg.vga_type.str().c_str());
    else
        a.push("-vga", "%s", "std");
}

void push_vga_for_mediated(Qemu_args& a)
{
    if (is_installing())
        push_vga_for_install(a);
    else if (shows_emulated_adapter())
        a.push("-vga", "%s", cfg.vga_type.str().c_str());
    else
        a.push("-vga", "%s", "none");
}

void push_qxl_memory(Qemu_args& a)
{
    const bool versioned = cfg.flag(Cfg_flag::kvm_ver_21) || cfg.flag(Cfg_flag::kvm_ver_15) ||
                           cfg.flag(Cfg_flag::kvm_ver_26) || cfg.flag(Cfg_flag::kvm_ver_210) ||
                           cfg.flag(Cfg_flag2::kvm_ver_410);
    if (!versioned) {
        a.push("-global", "%s", "qxl-vga.vram_size=33554432");
    } else if (MAVO::env->get_yn("MAVO_SUPPORT_RHEL_5_5", false)) {
        a.push("-global", "qxl-vga.vgamem_mb=%d", cfg.qxl_vga_mem);
        a.push("-global", "%s", "qxl-vga.ram_size=67108864");
        a.push("-global", "%s", "qxl-vga.vram_size=67108864");
    } else {
        a.push("-global", "qxl-vga.vgamem_mb=%d", cfg.qxl_vga_mem);
        a.push("-global", "%s", "qxl-vga.revision=4");
        a.push("-global", "%s", "qxl-vga.ram_size=134217728");
        a.push("-global", "%s", "qxl-vga.vram_size=134217728");
    }
}

}  // namespace

void set_display_args(Qemu_args& a)
{
    const bool gpu_arch = m_arch_type == 0 || m_arch_type == 1;
    if (gpu.vgpu_desktop) {
        push_vga_for_mediated(a);
        if (!mode_is("disable"))
            a.push("-device", "vfio-pci,sysfsdev=%s,addr=0x8.0x0,rombar=0", gpu.mdev_path.c_str());
    } else if (gpu.mxgpu_desktop) {
        push_vga_for_mediated(a);
        if (!mode_is("disable") && (is_normal_run() || (is_installing() && guest_is_windows())))
            a.push_pci_pt(PCI_PT_GPU, gpu.address.c_str(), 1);
    } else if (gpu.passthrough_image() && gpu_arch && !shows_emulated_adapter()) {
        if (!is_installing()) {
            a.push("-vga", "%s", "none");
            if (gpu.kind == Gpu_kind::amd_passthrough || gpu.kind == Gpu_kind::nvidia_passthrough ||
                gpu.kind == Gpu_kind::vendor_1ec8 || gpu.kind == Gpu_kind::jm_gpu)
                a.push_pci_pt(PCI_PT_GPU, gpu.address.c_str(), 1);
        } else if (m_arch_type == 0) {
            push_vga_for_install(a);
            a.push_pci_pt(PCI_PT_GPU, gpu.address.c_str(), 1);
        }
    } else if (gpu.passthrough_image() && gpu_arch && mode_is("qxlCompatible")) {
        if (m_arch_type == 0 || gpu.kind == Gpu_kind::jm_gpu) {
            a.push("-vga", "%s", cfg.vga_type.str().c_str());
            a.push_pci_pt(PCI_PT_GPU, gpu.address.c_str(), 1);
        }
    } else if (m_arch_type == 2) {
        a.push("-device", "%s",
               "qxl-vga,id=video0,ram_size=67108864,vram_size=67108864,vram64_size_mb=0,vgamem_mb=16,bus=pci,addr=0x8");
        a.push("-device", "%s", "virtio-balloon-pci,id=balloon0,bus=pci,addr=0x9");
    } else if (m_arch_type != 1) {
        a.push("-vga", "%s", cfg.vga_type.str().c_str());
        if (cfg.flag(Cfg_flag2::kvm_ver_410) && guest_is_linux())
            a.push("-global", "%s", "qxl-vga.max_outputs=4");
        push_qxl_memory(a);
        if (cfg.vga_type == "qxl" && guest_is_windows())
            a.push("-device", "%s", "qxl,id=video1,vram_size=33554432");
    }
}

void set_aarch64_graphics_args(Qemu_args& a)
{
    if (m_arch_type != 1)
        return;
    if (!gpu.server_gpu_image || is_installing() || shows_emulated_adapter())
        a.push("-device", "%s", "virtio-gpu-pci,id=video0,max_outputs=2,bus=pci.3,addr=0x0");
}

void set_vnc_args(Qemu_args& a)
{
    if (state.vncserver_port >= 0) {
        if (!cfg.incoming)
            cfg.session->write_vncport_file(state.vncserver_port);
        a.push("-vnc", "127.0.0.1:%d,password=on", state.vncserver_port);
    }
    const std::string socket = qemu_escape(cfg.vnc_socket.str());
    a.push("-vnc", "unix:%s", socket.c_str());
}

}  // namespace Runtime
