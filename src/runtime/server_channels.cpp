// The guest's channels on the server command line: the display agent's and folder sharing's
// virtio-serial ports, the streaming ports of GPU desktops, the virtual serial and parallel
// ports (sockets in the desktop directory) and the USB controllers with the display
// protocol's redirection channels.
#include "configuration.h"
#include "gpu_allocation.h"
#include "mavo/debug.h"
#include "mavo/session_list.h"
#include "server_command_line.h"
#include "usb_redirection.h"

namespace Runtime {

namespace {

// This version flag sits in the second flag set, Cfg_flag2, unlike the other version flags tested
// in set_usb_args.
bool kvm410() { return cfg.flag(Cfg_flag2::kvm_ver_410); }

// The number n has to agree in four places: the chardev id, the socket's file name, the port name
// the guest sees and the path kept in state.report. The caller keeps n between 0 and 13.
void push_serial_port(Qemu_args& a, int n, const std::string& dir)
{
    // With server,nowait QEMU listens on the socket and starts the guest without waiting for a
    // client.
    a.push("-chardev", "socket,id=serial%d,path=%s/serial%d,server,nowait", n, dir.c_str(), n);
    a.push("-device", "virtserialport,chardev=serial%d,name=serial%d", n, n);
    state.report.serial_port[n] = dir + "/serial" + std::to_string(n);
}

// Mode 3 builds xHCI controllers, the other modes EHCI with UHCI companions. Redirection devices
// refer to bus ids given here, such as usb.0 and usb2.0, so this has to run before
// push_redirection_channels.
void push_usb_controllers(Qemu_args& a)
{
    const int channels = cfg.native_usb_num;
    if (cfg.native_usb_mode == 3) {
        if (m_arch_type == 2) {
            a.push("-device", "%s", "nec-usb-xhci,id=xhci,bus=pci,addr=0x6");
            a.push("-device", "%s", "usb-host,id=hostdev0,bus=xhci.0");
        } else {
            a.push("-device", "%s", "nec-usb-xhci,id=usb1");
            a.push("-device", "%s", "nec-usb-xhci,id=usb2");
        }
        // The tablet below is for x86 alone; the other architectures are done once their
        // controllers are listed.
        if (m_arch_type != 0)
            return;
        // An install with os_type 4 goes without the tablet on usb1 and leaves only this note in
        // the log.
        if (is_installing() && cfg.os_type == 4) {
            MAVO::log.printf(PELOR_LOG_NOTE,
                             "cfg.session->isgold %d   os.type:%d usb runmode_installing  win10iso installling noting to add",
                             is_gold() ? 1 : 0, cfg.os_type);
            return;
        }
        a.push("-device", "%s", "usb-tablet,bus=usb1.0");
        return;
    }
    if (m_arch_type == 2) {
        a.push("-device", "%s", "ich9-usb-ehci1,id=usb,bus=pci,addr=0x4.0x7");
        // A UHCI companion serves two ports, hence the step of 2. With k = 4 the device is
        // ich9-usb-uhci3 with firstport=4 at 0x4.0x2. The companion for k = 0 is function 0 of the
        // slot and needs multifunction=on, or the guest would not look for the other functions.
        for (int k = 0; k < channels; k += 2) {
            if (k == 0)
                a.push("-device", "%s", "ich9-usb-uhci1,masterbus=usb.0,firstport=0,multifunction=on,addr=0x4");
            else
                a.push("-device", "ich9-usb-uhci%d,masterbus=usb.0,firstport=%d,bus=pci,addr=0x4.0x%d", k / 2 + 1, k,
                       k / 2);
        }
        // Ports 1 and 2 are taken here, which is why the redirection devices placed on usb.0 start
        // at port 3.
        a.push("-device", "%s", "usb-tablet,id=input0,bus=usb.0,port=1");
        a.push("-device", "%s", "usb-kbd,id=input1,bus=usb.0,port=2");
        return;
    }
    a.push("-device", "%s", "ich9-usb-ehci1,id=usb1");
    a.push("-device", "%s", "ich9-usb-ehci2,id=usb2");
    // The companions are shared out over the two EHCI buses, the second half on usb2.
    const int half = ((channels / 2 + 1) / 2) * 2;
    // With 6 channels half is 4: k = 0 and 2 become companions 1 and 2 on usb1, and k = 4 becomes
    // companion 3 on usb2.
    for (int k = 0; k < channels; k += 2) {
        const int companion = k / 2 + 1;
        const int bus = k >= half ? 2 : 1;
        // The first port counts within one EHCI bus, so it starts again from 0 on usb2: with half
        // at 4, k = 6 gives firstport=2.
        const int first = k >= half ? k - half : k;
        if (first == 0)
            a.push("-device", "ich9-usb-uhci%d,masterbus=usb%d.0,firstport=0,multifunction=on", companion, bus);
        else
            a.push("-device", "ich9-usb-uhci%d,masterbus=usb%d.0,firstport=%d", companion, bus, first);
    }
}

// The number n ties a channel's spicevmc chardev to its device. With usb_degrade set the device
// gets the filter text itself, otherwise the path of the rules file.
void push_redirection_channels(Qemu_args& a)
{
    const int degrade = cfg.flag(Cfg_flag2::usb_degrade) ? 1 : 0;
    const char* filter = cfg.usb_filter_degrade_qemu.str().c_str();
    const char* rules = cfg.usb_filter_json_path.str().c_str();
    // This case has four redirection devices whatever native_usb_num says, on explicit ports of
    // usb.0: n + 2 puts channels 1 to 4 on ports 3 to 6.
    if (m_arch_type == 2 && cfg.native_usb_mode == 2) {
        a.push("-chardev", "%s", "spicevmc,name=usbredir,id=usbredirchardev0");
        for (int n = 1; n <= 4; ++n) {
            a.push("-chardev", "spicevmc,name=usbredir,id=usbredirchardev%d", n);
            if (degrade)
                a.push("-device", "usb-redir,chardev=usbredirchardev%d,filter=%s,usb_degrade=%d,id=usbredirdev%d,bus=usb.0,port=%d",
                       n, filter, degrade, n, n + 2);
            else
                a.push("-device",
                       "usb-redir,chardev=usbredirchardev%d,filter-path=%s,usb_degrade=%d,id=usbredirdev%d,bus=usb.0,port=%d",
                       n, rules, degrade, n, n + 2);
        }
        return;
    }
    for (int n = 1; n <= cfg.native_usb_num; ++n) {
        a.push("-chardev", "spicevmc,name=usbredir,id=usbredirchardev%d", n);
        // Only the mavo_redir form names a bus: odd channels go to usb2.0 and even ones to usb1.0,
        // so neighbours land on different controllers.
        if (degrade)
            a.push("-device", "usb-redir,chardev=usbredirchardev%d,filter=%s,usb_degrade=%d,id=usbredirdev%d", n, filter,
                   degrade, n);
        else
            a.push("-device", "mavo_redir,chardev=usbredirchardev%d,filter-path=%s,usb_degrade=%d,id=usbredirdev%d,bus=usb%d.0",
                   n, rules, degrade, n, n % 2 ? 2 : 1);
    }
}

}  // namespace

void set_agent_channel_args(Qemu_args& a)
{
    if (m_arch_type == 0) {
        a.push("-device", "%s", "virtio-serial");
        a.push("-chardev", "%s", "spicevmc,name=vdagent,id=vdagent");
        a.push("-device", "%s", "virtserialport,chardev=vdagent,name=com.redhat.spice.0");
        // Folder sharing is offered on x86 only, in normal runs, over a controller of its own. Its
        // port names charchannel1 before that chardev is listed, which works because QEMU creates
        // chardevs ahead of devices.
        if (is_normal_run() && !cfg.flag(Cfg_flag2::disable_share_folder)) {
            a.push("-device", "%s", "virtio-serial-pci,id=virtio-serial0");
            a.push("-device", "%s",
                   "virtserialport,bus=virtio-serial0.0,nr=1,chardev=charchannel1,id=channel1,name=org.spice-space.webdav.0");
            a.push("-chardev", "%s", "spiceport,name=org.spice-space.webdav.0,id=charchannel1");
        }
    } else if (m_arch_type == 1) {
        // The bus pci.6 is one of the root ports from set_aarch64_root_ports, which therefore has
        // to be called earlier.
        a.push("-device", "%s", "virtio-serial,bus=pci.6,addr=0x0");
        a.push("-chardev", "%s", "spicevmc,name=vdagent,id=vdagent");
        a.push("-device", "%s", "virtserialport,chardev=vdagent,name=com.redhat.spice.0");
    } else if (m_arch_type == 2) {
        // The slot keeps clear of push_usb_controllers: in mode 3 the xHCI controller holds 0x6,
        // in the other modes the EHCI and UHCI functions hold 0x4.
        a.push("-device", "virtio-serial-pci,id=virtio-serial0,bus=pci,addr=%s",
               cfg.native_usb_mode == 3 ? "0x4" : "0x6");
        a.push("-chardev", "%s", "spicevmc,id=charchannel1,name=vdagent");
        a.push("-device", "%s", "virtserialport,bus=virtio-serial0.0,nr=2,chardev=charchannel1,id=channel1,name=com.redhat.spice.0");
    }
}

// The test reads gpu.allocated, so GPU allocation has to be settled before this call. The ids
// virtio-serial1, channel2 and channel3 differ from those in set_agent_channel_args, since QEMU
// rejects duplicate device ids.
void set_gpu_stream_args(Qemu_args& a)
{
    if (!gpu.allocated || is_installing())
        return;
    a.push("-device", "%s", "virtio-serial-pci,id=virtio-serial1");
    a.push("-device", "%s",
           "virtserialport,bus=virtio-serial1.0,nr=1,chardev=charchannel2,id=channel2,name=org.spice-space.stream.0");
    a.push("-chardev", "%s", "spiceport,id=charchannel2,name=org.spice-space.stream.0");
    a.push("-device", "%s",
           "virtserialport,bus=virtio-serial1.0,nr=2,chardev=charchannel3,id=channel3,name=org.spice-space.stream.1");
    // The guest tells its two streams apart by the port name; the SPICE side names both stream.0.
    a.push("-chardev", "%s", "spiceport,id=charchannel3,name=org.spice-space.stream.0");
}

// The serial count includes port 0, so a max_serial_num of 3 gives serial0 to serial2. The
// configured dev_serial is used only when that count is not positive and mach_type is 22.
void set_serial_parallel_args(Qemu_args& a)
{
    const std::string dir = cfg.session->dir();
    if (cfg.max_serial_num > 0)
        push_serial_port(a, 0, dir);
    else if (cfg.mach_type == 22)
        a.push("-serial", "%s", cfg.dev_serial.str().c_str());
    if (cfg.max_serial_num > 0) {
        // The cap is written back to cfg, so later readers see 14 as well; the highest port is
        // then serial13.
        if (cfg.max_serial_num > 14)
            cfg.max_serial_num = 14;
        for (int n = 1; n < cfg.max_serial_num; ++n)
            push_serial_port(a, n, dir);
    }
    if (cfg.max_parallel_num > 0) {
        for (int n = 0; n < cfg.max_parallel_num; ++n) {
            a.push("-chardev", "socket,id=parallel%d,path=%s/parallel%d,server,nowait", n, dir.c_str(), n);
            a.push("-parallel", "chardev:parallel%d", n);
        }
    } else {
        a.push("-parallel", "%s", cfg.dev_parallel.str().c_str());
    }
}

// The tablet call comes before the version test and is made in either case. Controllers and
// redirection channels need is_usb_native and one of the four version flags tested below.
void set_usb_args(Qemu_args& a)
{
    state.usb_monitor_pid = 0;
    const bool native = is_usb_native();
    MAVO::log.printf(PELOR_LOG_INFO, "KVM USB condition(set_table): kvm15=%d kvm26=%d kvm210=%d ret=%d",
                     cfg.flag(Cfg_flag::kvm_ver_15) ? 1 : 0, cfg.flag(Cfg_flag::kvm_ver_26) ? 1 : 0,
                     cfg.flag(Cfg_flag::kvm_ver_210) ? 1 : 0, native ? 1 : 0);
    set_usb_tablet_args(a);
    if (!native || !(cfg.flag(Cfg_flag::kvm_ver_15) || cfg.flag(Cfg_flag::kvm_ver_26) ||
                     cfg.flag(Cfg_flag::kvm_ver_210) || kvm410()))
        return;
    push_usb_controllers(a);
    MAVO::log.printf(PELOR_LOG_INFO, "KVM USB filter: %s", cfg.usb_filter_json_path.str().c_str());
    push_redirection_channels(a);
}

}  // namespace Runtime
