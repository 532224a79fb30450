// The argument vector of the virtual machine's QEMU process as the command-line builders fill
// it: plain arguments, named optional groups of which one may be enabled, and the vfio
// devices of host PCI passthrough.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Runtime {

enum PCI_PT_TYPE {
    PCI_PT_VGA = 0,
    PCI_PT_GPU = 1,
    PCI_PT_AUDIO = 2,
    PCI_PT_USB_CONTROLLER = 3,
    PCI_PT_USB_DEVICE = 4,
};

class Qemu_args {
public:
    explicit Qemu_args(const std::string& program);

    void push(const std::string& arg);
    // The option, then the formatted value as one element (cut at 4095 characters).
    void push(const std::string& option, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void push_optional(const std::string& group, const std::string& option, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void enable(const std::string& group) { m_enabled = group; }
    void push_args(int first, int argc, char** argv);
    void push_pci_pt(PCI_PT_TYPE type, const char* list, int fixed_slot);

    const std::string& get_exec() const { return m_args[0]; }
    const std::vector<std::string>& args() const { return m_args; }
    const std::map<std::string, std::vector<std::string>>& optional_args() const { return m_optional; }
    const std::string& enabled_group() const { return m_enabled; }
    // What a start runs: the plain arguments, then those of the enabled group.
    std::vector<std::string> argv() const;

private:
    std::vector<std::string> m_args;
    std::map<std::string, std::vector<std::string>> m_optional;
    std::string m_enabled;
};

// Where a host PCI device shows that it is bound to the vfio driver ("0000:" and the address
// follow). Tests point it into their sandbox.
extern std::string vfio_pci_driver_dir;

// A value that QEMU parses as an option list: every "," doubled, so a path or a title cannot
// add options of its own.
std::string qemu_escape(const std::string& value);

}  // namespace Runtime
