// The two standard network cards of a server desktop: the node's tap on descriptor 3
// ("hostnet0") and QEMU's user-mode network ("hostnet1"), through which the runtime's inherited
// listeners reach the guest's services; the additional cards follow.
#include "configuration.h"
#include "gpu_allocation.h"
#include "host_probes.h"
#include "mavo/session_list.h"
#include "nic_args.h"
#include "server_command_line.h"

namespace Runtime {

namespace {

// Host side of each forwarding: the listener the runtime hands QEMU, written between dashes.
std::string forwarding_suffix()
{
    std::string s;
    if (is_normal_run()) {
        if (cfg.guest_port > 0)
            s += ",hostfwd=tcp::-4-:" + std::to_string(cfg.guest_port);
        if (cfg.alt_display_port > 0)
            s += ",hostfwd=tcp::-14-:" + std::to_string(cfg.alt_display_port);
        s += ",hostfwd=tcp::-9-:48666";
    }
    s += ",hostfwd=tcp::-11-:5901,hostfwd=tcp::-12-:48888,hostfwd=tcp::-13-:48889";
    return s;
}

std::string user_netdev(const char* restrict_word)
{
    std::string v = "user,id=hostnet1";
    if (cfg.user_net_restrict)
        v += std::string(",restrict=") + restrict_word;
    if (cfg.flag(Cfg_flag2::kvm_ver_410))
        v += forwarding_suffix();
    return v;
}

bool starts_with_virtio(const std::string& model) { return model.compare(0, 6, "virtio") == 0; }

}  // namespace

std::string nic_model_or_default(const std::string& type)
{
    return !type.empty() && type != "auto" ? type : cfg.nic1_default_model.str();
}

void set_network_args(Qemu_args& a)
{
    const std::string mac = cfg.session->macaddr();
    const bool user_net = !cfg.user_net_disabled;
    if (m_arch_type == 1) {
        a.push("-netdev", "%s", "tap,fd=3,id=hostnet0");
        a.push("-device", "virtio-net-pci,netdev=hostnet0,id=net0,mac=%s,bus=pci.5,addr=0x0", mac.c_str());
        if (user_net) {
            a.push("-netdev", "%s", user_netdev("y").c_str());
            a.push("-device", "%s", "virtio-net-pci,netdev=hostnet1,id=net1,bus=pci.7,addr=0x0");
        }
    } else if (m_arch_type == 2) {
        a.push("-netdev", "%s", "tap,fd=3,id=hostnet0");
        a.push("-device", "virtio-net-pci,netdev=hostnet0,id=net0,mac=%s,bus=pci,addr=0x7", mac.c_str());
        if (user_net) {
            a.push("-netdev", "%s", cfg.user_net_restrict ? "user,id=hostnet1,restrict=y" : "user,id=hostnet1");
            a.push("-device", "%s", "virtio-net-pci,netdev=hostnet1,id=net1,bus=pci,addr=0x10");
        }
    } else {
        std::string model = nic_model_or_default(state.net_state.type);
        if (starts_with_virtio(model) && gpu.server_gpu_image) {
            a.push("-device", "virtio-net-pci,mac=%s,netdev=hostnet0,id=net0,bus=pci.1,addr=00.0", mac.c_str());
            if (user_net)
                a.push("-device", "%s", "virtio-net-pci,netdev=hostnet1,id=net1,bus=pci.2,addr=00.0");
        } else {
            if (starts_with_virtio(model))
                model = "virtio-net-pci";
            a.push("-device", "%s,netdev=hostnet0,id=net0,mac=%s", model.c_str(), mac.c_str());
            if (user_net) {
                const std::string nic1 = cfg.nic1_model == "virtio" ? "virtio-net-pci" : cfg.nic1_model.str();
                a.push("-device", "%s,netdev=hostnet1,id=net1", nic1.c_str());
            }
        }
        a.push("-netdev", "%s", is_hygon_cpu() ? "tap,fd=3,id=hostnet0" : "tap,fd=3,id=hostnet0,vhost=on");
        if (user_net)
            a.push("-netdev", "%s", user_netdev("on").c_str());
    }
    set_kvm_nic_args(a);
}

}  // namespace Runtime
