/*
 * Collects the arguments of a QEMU process in the order the calls arrive. Formatted values pass
 * through one bounded buffer and are stored as whole elements, so spaces in them need no quoting.
 * Optional groups are kept apart until the final vector is asked for, where the enabled one
 * follows the plain arguments. Passthrough devices become plain arguments as well.
 */
#include "kvm_args.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mavo/debug.h"

static MAVO::Log_func flog("", "");

namespace Runtime {

// The closing slash matters: the device's name is appended to this directly.
std::string vfio_pci_driver_dir = "/sys/bus/pci/drivers/vfio-pci/";

namespace {

std::string vformat(const char* fmt, va_list ap)
{
    char buffer[4096];
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    return buffer;
}

}  // namespace

Qemu_args::Qemu_args(const std::string& program)
{
    m_args.reserve(128);
    m_args.push_back(program);
}

void Qemu_args::push(const std::string& arg) { m_args.push_back(arg); }

void Qemu_args::push(const std::string& option, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string value = vformat(fmt, ap);
    va_end(ap);
    m_args.push_back(option);
    m_args.push_back(std::move(value));
}

void Qemu_args::push_optional(const std::string& group, const std::string& option, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string value = vformat(fmt, ap);
    va_end(ap);
    // The first use of a group creates its list; later calls add to it in call order.
    auto& list = m_optional[group];
    list.push_back(option);
    list.push_back(std::move(value));
}

void Qemu_args::push_args(int first, int argc, char** argv)
{
    for (int i = first; i < argc; ++i)
        m_args.push_back(argv[i]);
}

void Qemu_args::push_pci_pt(PCI_PT_TYPE type, const char* list, int fixed_slot)
{
    if (!list || !*list) {
        MAVO::log.printf(PELOR_LOG_WARN, "Warning: push_pci_pt, No PCI devices for passthrough, type=%d", int(type));
        return;
    }
    std::string piece;
    std::vector<std::string> pieces;
    // The terminator is handled inside the loop so that the last address is stored too. Empty
    // pieces are dropped: "01:00.0, 02:00.0" gives two addresses, although two separators stand
    // between them.
    for (const char* p = list;; ++p) {
        if (*p == '\0' || strchr(" ,;-", *p)) {
            if (!piece.empty())
                pieces.push_back(piece);
            piece.clear();
            if (*p == '\0')
                break;
        } else {
            piece += *p;
        }
    }
    for (const std::string& address : pieces) {
        switch (type) {
        case PCI_PT_VGA:
            if (fixed_slot == 1)
                push("-device", "vfio-pci,host=%s,addr=0x8.0x0,x-vga=on", address.c_str());
            else
                push("-device", "vfio-pci,host=%s,x-vga=on,romfile=/usr/lib/mavo/etc/nvidia.rom", address.c_str());
            break;
        case PCI_PT_GPU:
        case PCI_PT_AUDIO:
        case PCI_PT_USB_CONTROLLER:
            // QEMU does not start with a vfio-pci device that is not bound to the driver, so such
            // a device is left out. The break leaves only the switch; the next address is still
            // handled.
            if (access((vfio_pci_driver_dir + "0000:" + address).c_str(), F_OK) != 0) {
                MAVO::log.printf(PELOR_LOG_INFO, "No  bind vfio-pci , ignore device %s", address.c_str());
                break;
            }
            if (fixed_slot == 1)
                push("-device", "vfio-pci,host=%s,addr=0x8.0x0", address.c_str());
            else
                push("-device", "vfio-pci,host=%s", address.c_str());
            break;
        case PCI_PT_USB_DEVICE:
            push("-usbdevice", "host:%s", address.c_str());
            break;
        }
    }
}

std::vector<std::string> Qemu_args::argv() const
{
    std::vector<std::string> out = m_args;
    // Works on a copy, so the stored arguments stay as they are and a later call gives the same
    // result. An enabled group that was never filled adds nothing.
    if (!m_enabled.empty()) {
        auto it = m_optional.find(m_enabled);
        if (it != m_optional.end())
            out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
}

std::string qemu_escape(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // "a,b" becomes "a,,b", which QEMU's option parser reads back as a single comma.
        out += c;
        if (c == ',')
            out += ',';
    }
    return out;
}

}  // namespace Runtime
