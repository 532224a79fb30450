/*
 * Turns the additional desktop cards in state.net_states into QEMU arguments and later into
 * entries of the descriptor table QEMU starts with. set_kvm_nic_args draws a number for each card
 * it places from the shared counter s_qemu_fd_count and keeps it in the card's opt_fd, while
 * push_nic_device_args writes the argument pair. set_kvm_nic_fds reads opt_fd back as the table
 * index, so it has to run after the arguments were built.
 */
#include "nic_args.h"

#include "configuration.h"
#include "gpu_allocation.h"
#include "mavo/debug.h"
#include "runtime_core.h"

namespace Runtime {

namespace {

constexpr int kind_desktop_nic = 1;

// A model shorter than the prefix simply compares unequal, so no length check is needed first.
bool starts_with_virtio(const std::string& model) { return model.compare(0, 6, "virtio") == 0; }

// A graphics gold made for server desktops puts its virtio cards on the GPU root ports.
bool server_gpu_gold()
{
    bool is_rud = false, is_gpu = false;
    std::string vid, pid, model;
    get_mavo_gold_gpu(is_rud, is_gpu, vid, pid, model);
    return is_gpu && !is_rud;
}

}  // namespace

// Machine type 1 and the last branch keep a non-virtio model as it is, while type 2 runs
// virtio-net-pci whatever model was asked for.
void push_nic_device_args(Qemu_args* a, int n, const char* mac, const char* type)
{
    // std::string cannot be built from a null pointer, hence the test on type.
    std::string model = nic_model_or_default(type ? type : "");
    if (m_arch_type == 1) {
        if (starts_with_virtio(model))
            model = "virtio-net-pci";
        a->push("-netdev", "tap,fd=%d,id=hostnet%d,vhost=on", n, n);
        a->push("-device", "%s,netdev=hostnet%d,id=net%d,mac=%s", model.c_str(), n, n, mac);
    } else if (m_arch_type == 2) {
        a->push("-netdev", "tap,fd=%d,id=hostnet%d", n, n);
        a->push("-device", "virtio-net-pci,netdev=hostnet%d,id=net%d,mac=%s", n, n, mac);
    } else {
        if (starts_with_virtio(model) && server_gpu_gold()) {
            a->push("-device", "virtio-net-pci,mac=%s,netdev=hostnet%d,id=net%d", mac, n, n);
        } else {
            if (starts_with_virtio(model))
                model = "virtio-net-pci";
            a->push("-device", "%s,netdev=hostnet%d,id=net%d,mac=%s", model.c_str(), n, n, mac);
        }
        a->push("-netdev", "tap,fd=%d,id=hostnet%d,vhost=on", n, n);
    }
}

void set_kvm_nic_args(Qemu_args& a)
{
    MAVO::log.printf(PELOR_LOG_INFO, "Enter set_kvm_nic_args");
    // Only the first six cards in tap-name order can be given to QEMU, whatever their kind.
    int budget = 6;
    for (auto& [tap, s] : state.net_states.info()) {
        MAVO::log.printf(PELOR_LOG_INFO, "set kvm nic args: count=%d", budget);
        const bool place = budget-- > 0;
        if (!place || s.kind != kind_desktop_nic)
            continue;
        s.opt_fd = s_qemu_fd_count++;
        push_nic_device_args(&a, s.opt_fd, s.mac.c_str(), s.type.c_str());
        MAVO::log.printf(PELOR_LOG_INFO, "set kvm nic args: fd=%d,mac=%stype=%s", s.opt_fd, s.mac.c_str(),
                         s.type.c_str());
    }
}

void set_kvm_nic_fds(std::vector<int>& fds)
{
    MAVO::log.printf(PELOR_LOG_INFO, "Enter set_kvm_nic_fds");
    for (const auto& [tap, s] : state.net_states.info()) {
        MAVO::log.printf(PELOR_LOG_INFO, "set kvm nic fds: s.opt_fd=%d", s.opt_fd);
        // An opt_fd of -1 means the card has no slot, and the size test keeps the write inside the
        // table. With opt_fd 15 and fd 42, fds[15] becomes 42.
        if (s.kind != kind_desktop_nic || s.opt_fd == -1 || s.opt_fd >= static_cast<int>(fds.size()))
            continue;
        fds[s.opt_fd] = s.fd;
        MAVO::log.printf(PELOR_LOG_INFO, "set kvm nic fds: fds[%d]=%d", s.opt_fd, s.fd);
    }
}

}  // namespace Runtime
