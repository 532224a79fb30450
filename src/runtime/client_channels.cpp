// The guest's channels on the client-device command line: the display agent's and folder
// sharing's ports, the virtual serial port, the guest-service channel on inherited descriptor
// 6, the parallel port, the USB controllers and input devices, the QMP socket of the USB
// monitor, and the shared-memory device.
#include "client_command_line.h"
#include "configuration.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/session_list.h"
#include "pci_passthrough.h"
#include "server_command_line.h"
#include "usb_redirection.h"

namespace Runtime {

namespace {

bool any_version_flag()
{
    return cfg.flag(Cfg_flag::kvm_ver_212) || cfg.flag(Cfg_flag2::kvm_ver_410) || cfg.flag(Cfg_flag::kvm_ver_20181) ||
           cfg.flag(Cfg_flag::kvm_ver_20183);
}

bool controller_ids_have_1d17()
{
    return cfg.pci_pt_usb_controller_ids && cfg.pci_pt_usb_controller_ids.str().find("1d17") != std::string::npos;
}

void push_agent_port(Qemu_args& a)
{
    a.push("-device", "virtserialport,chardev=mavoserial,name=%s", guest_agent_port_name);
}

void push_ehci_inputs(Qemu_args& a)
{
    a.push("-device", "%s", "usb-mouse,id=input0,bus=usbehci.0,port=1");
    a.push("-device", "%s", "usb-kbd,id=input1,bus=usbehci.0,port=2");
    a.push("-device", "%s", "usb-tablet,id=input2,bus=usbehci.0,port=3");
}

const char* const qmp_for_usb_monitor = "tcp:127.0.0.1:48906,server,nowait";

void set_passed_controller_args(Qemu_args& a)
{
    prepare_usb_controller_passthrough();
    const std::string& blacklist = cfg.pci_pt_usb_controller_blacklist.str();
    MAVO::log.printf(PELOR_LOG_DBG, "usb set standalone, blacklist_pci :%s", blacklist.c_str());
    if (controller_ids_have_1d17()) {
        if (cfg.pci_pt_usb_controller_args.str().find(":0e.") != std::string::npos) {
            a.push("-bios", "%s", "/usr/lib/mavo/etc/zx-echi-seabios.bin");
        } else if (cfg.pci_pt_usb_controller_blacklist && !blacklist.empty()) {
            MAVO::log.printf(PELOR_LOG_DBG, " zx mult usb controllers set passthrough and native.");
            a.push("-usb");
            a.push("-device", "%s", "usb-ehci,id=usbehci,bus=pci.0,addr=0x12");
            a.push("-device", "%s", "nec-usb-xhci,id=xhci,bus=pci.0,addr=0x13");
            push_ehci_inputs(a);
            a.push("-qmp", "%s", qmp_for_usb_monitor);
            start_usb_monitor_for_rud();
        }
    }
    MAVO::log.printf(PELOR_LOG_DBG, "usb set standalone, passthrough %s", cfg.pci_pt_usb_controller_args.str().c_str());
    a.push_pci_pt(PCI_PT_USB_CONTROLLER, cfg.pci_pt_usb_controller_args.c_str(), 0);
}

}  // namespace

void set_rud_early_usb_args(Qemu_args& a)
{
    if (rud_gpu_needed() || guest_is_linux())
        return;
    a.push("-usb");
    if (cfg.flag(Cfg_flag::disable_tablet) || m_arch_type == 1)
        return;
    if (m_arch_type == 2) {
        if (cfg.native_usb_mode == 3 || !is_usb_native()) {
            a.push("-device", "%s", "usb-tablet");
            a.push("-device", "%s", "nec-usb-xhci,id=usb1,bus=pci,addr=0x11");
            a.push("-device", "%s", "usb-kbd,id=input0,bus=usb1.0,port=1");
        }
    } else {
        a.push("-device", "%s", "usb-tablet");
    }
}

void set_rud_aarch64_agent_args(Qemu_args& a)
{
    a.push("-device", "%s", "virtio-serial,bus=pci.6,addr=0x0");
    a.push("-chardev", "%s", "spicevmc,name=vdagent,id=vdagent");
    a.push("-device", "%s", "virtserialport,chardev=vdagent,name=com.redhat.spice.0");
}

void set_rud_agent_channel_args(Qemu_args& a)
{
    // aarch64 got its channel with the root ports.
    if (rud_gpu_needed() || m_arch_type == 1)
        return;
    if (m_arch_type == 0) {
        a.push("-device", "%s", "virtio-serial");
        a.push("-chardev", "%s", "spicevmc,name=vdagent,id=vdagent");
        a.push("-device", "%s", "virtserialport,chardev=vdagent,name=com.redhat.spice.0");
        if (is_normal_run() && !cfg.flag(Cfg_flag2::disable_share_folder)) {
            a.push("-device", "%s", "virtio-serial-pci,id=virtio-serial0");
            a.push("-device", "%s",
                   "virtserialport,bus=virtio-serial0.0,nr=1,chardev=charchannel1,id=channel1,name=org.spice-space.webdav.0");
            a.push("-chardev", "%s", "spiceport,name=org.spice-space.webdav.0,id=charchannel1");
        }
    } else if (m_arch_type == 2) {
        a.push("-device", "virtio-serial-pci,id=virtio-serial0,bus=pci,addr=%s",
               cfg.native_usb_mode == 3 ? "0x4" : "0x6");
        a.push("-chardev", "%s", "spicevmc,id=charchannel1,name=vdagent");
        a.push("-device", "%s",
               "virtserialport,bus=virtio-serial0.0,nr=2,chardev=charchannel1,id=channel1,name=com.redhat.spice.0");
    }
}

void set_rud_serial_args(Qemu_args& a)
{
    if (cfg.max_serial_num >= 1) {
        const std::string dir = cfg.session->dir();
        a.push("-chardev", "socket,id=serial%d,path=%s/serial%d,server,nowait", 0, qemu_escape(dir).c_str(), 0);
        a.push("-device", "virtserialport,chardev=serial%d,name=serial%d", 0, 0);
        state.report.serial_port[0] = dir + "/serial0";
    } else {
        a.push("-serial", "%s", cfg.dev_serial.str().c_str());
    }
    if (MAVO::env->get_int("MAVO_WITHOUT_COM2", 0) == 0) {
        const bool com_port = guest_is_winxp() || cfg.mach_type == 22;
        if (any_version_flag()) {
            if (com_port) {
                a.push("-serial", "%s", "pipe:@6");
            } else {
                if (m_arch_type != 1)
                    a.push("-device", "%s", "virtio-serial");
                a.push("-chardev", "%s", "pipe,path=@6,id=mavoserial");
                push_agent_port(a);
            }
        } else if (com_port) {
            a.push("-serial", "%s", "@6");
        } else {
            a.push("-device", "%s", "virtio-serial");
            a.push("-chardev", "%s", "path=@6,id=mavoserial");
            push_agent_port(a);
        }
    }
    a.push("-parallel", "%s", cfg.dev_parallel.str().c_str());
}

void set_rud_aarch64_input_args(Qemu_args& a)
{
    if (rud_gpu_needed() || m_arch_type != 1)
        return;
    a.push("-device", "%s", "qemu-xhci,id=usb0,bus=pci.4,addr=0x0");
    if (is_installing())
        a.push("-device", "%s", "usb-mouse,id=input0,bus=usb0.0,port=1");
    a.push("-device", "%s", "usb-kbd,id=input1,bus=usb0.0,port=2");
    a.push("-device", "%s", "usb-tablet,id=input2,bus=usb0.0,port=3");
}

void set_rud_usb_args(Qemu_args& a)
{
    state.usb_monitor_pid = 0;
    if (is_usb_standalone() && m_arch_type != 1) {
        set_passed_controller_args(a);
        return;
    }
    if (m_arch_type == 0) {
        a.push("-device", "%s", "usb-ehci,id=usbehci,bus=pci.0,addr=0x12");
        a.push("-device", "%s", "nec-usb-xhci,id=xhci,bus=pci.0,addr=0x13");
        a.push("-qmp", "%s", qmp_for_usb_monitor);
        if (controller_ids_have_1d17())
            push_ehci_inputs(a);
    } else if (m_arch_type == 1) {
        if (rud_gpu_needed())
            a.push("-device", "%s", "qemu-xhci,id=usb0,bus=pci.4,addr=0x0");
        a.push("-qmp", "%s", qmp_for_usb_monitor);
    }
    start_usb_monitor_for_rud();
}

void set_rud_shared_memory_args(Qemu_args& a)
{
    if (!cfg.flag(Cfg_flag::naa_enabled))
        return;
    const char* uuid = cfg.uuid.str().c_str();
    a.push("-object", "memory-backend-file,size=%dM,share,mem-path=%s/%s-%s,id=%s-%s", 8, "/dev/shm", "nu_fsec", uuid,
           "nu_fsec", uuid);
    a.push("-device", "ivshmem-plain,memdev=%s-%s,bus=pci.0,addr=0x1f,master=on", "nu_fsec", uuid);
}

}  // namespace Runtime
