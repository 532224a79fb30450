// The network of client-device desktops: the node's tap on descriptor 3 ("hostnet0"), QEMU's
// user-mode network ("hostnet1") with the forwardings of the inherited listeners, and the
// network boot ROM.
#include "client_command_line.h"
#include "configuration.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "nic_args.h"
#include "server_command_line.h"

namespace Runtime {

namespace {

// Builds the network options of the VM. `hostnet0` is present on every architecture and expects
// the tap to be open on descriptor 3 when QEMU starts, while `hostnet1` is left out if
// cfg.user_net_disabled is set. The numbers between dashes in the forwardings are inherited
// descriptors too, so they must match what the launching side opens. The architecture branches
// differ in PCI places, in the forwardings and in vhost.
bool kvm2018x() { return cfg.flag(Cfg_flag::kvm_ver_20181) || cfg.flag(Cfg_flag::kvm_ver_20183); }

// Host side of each forwarding: the listener the runtime hands QEMU, written between dashes.
std::string forwarding_suffix()
{
    // Each entry starts with its own comma, so the result can be appended to any netdev value. In
    // a normal run with guest_port 3389 and no alternative port it begins
    // ",hostfwd=tcp::-4-:3389,hostfwd=tcp::-9-:48666".
    std::string s;
    if (is_normal_run()) {
        if (cfg.guest_port > 0)
            s += ",hostfwd=tcp::-4-:" + std::to_string(cfg.guest_port);
        if (cfg.alt_display_port > 0)
            s += ",hostfwd=tcp::-14-:" + std::to_string(cfg.alt_display_port);
        s += ",hostfwd=tcp::-9-:48666";
    }
    if (!kvm2018x())
        s += ",hostfwd=tcp::-11-:5901";
    return s + ",hostfwd=tcp::-12-:48888,hostfwd=tcp::-13-:48889";
}

std::string user_netdev(const char* restrict_word, bool forwardings)
{
    std::string v = "user,id=hostnet1";
    if (cfg.user_net_restrict)
        v += std::string(",restrict=") + restrict_word;
    // Without kvm_ver_410 no forwarding is written, whatever the caller asks for.
    if (forwardings && cfg.flag(Cfg_flag2::kvm_ver_410))
        v += forwarding_suffix();
    return v;
}

}  // namespace

void set_rud_pxe_rom_args(Qemu_args& a)
{
    // load_from_env clears this flag, so it has to be set after the settings are loaded.
    if (!cfg.flag(Cfg_flag::pxe_boot))
        return;
    const char* sub = cfg.flag(Cfg_flag2::kvm_ver_410)                      ? "/pc-bios-2.6/pxe/pxe-"
                      : kvm2018x() || cfg.flag(Cfg_flag2::intel_gvt_d) ? ""
                                                                           : "/pc-bios/pxe/pxe-";
    a.push("-option-rom", "%s%s%s.bin", ETCPATH, sub, cfg.nic2_model.str().c_str());
}

void set_rud_network_args(Qemu_args& a)
{
    const std::string mac = cfg.session->macaddr();
    // Only `hostnet0` carries the session's MAC address; the second card gets QEMU's default one.
    const bool user_net = !cfg.user_net_disabled;
    if (m_arch_type == 1) {
        a.push("-netdev", "%s", "tap,fd=3,id=hostnet0");
        a.push("-device", "virtio-net-pci,netdev=hostnet0,id=net0,mac=%s,bus=pci.5,addr=0x0", mac.c_str());
        if (user_net) {
            a.push("-netdev", "%s", user_netdev("y", true).c_str());
            a.push("-device", "%s", "virtio-net-pci,netdev=hostnet1,id=net1,bus=pci.7,addr=0x0");
        }
        return;
    }
    if (m_arch_type == 2) {
        a.push("-netdev", "%s", "tap,fd=3,id=hostnet0");
        a.push("-device", "virtio-net-pci,netdev=hostnet0,id=net0,mac=%s,bus=pci,addr=0x7", mac.c_str());
        if (user_net) {
            // Passes false: this architecture gets the user network without forwardings.
            a.push("-netdev", "%s", user_netdev("y", false).c_str());
            a.push("-device", "%s", "virtio-net-pci,netdev=hostnet1,id=net1,bus=pci,addr=0x10");
        }
        return;
    }
    std::string model = nic_model_or_default(state.net_state.type);
    // Any model starting with "virtio" becomes the PCI device name, while the second card below is
    // mapped only for exactly "virtio".
    if (model.compare(0, 6, "virtio") == 0)
        model = "virtio-net-pci";
    a.push("-device", "%s,netdev=hostnet0,id=net0,mac=%s", model.c_str(), mac.c_str());
    if (user_net) {
        const std::string nic1 = cfg.nic1_model == "virtio" ? "virtio-net-pci" : cfg.nic1_model.str();
        a.push("-device", "%s,netdev=hostnet1,id=net1", nic1.c_str());
    }
    a.push("-netdev", "%s", "tap,fd=3,id=hostnet0,vhost=on");
    if (user_net)
        a.push("-netdev", "%s", user_netdev("on", true).c_str());
}

}  // namespace Runtime
