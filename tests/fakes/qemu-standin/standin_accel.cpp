// Whether the host runs the line's KVM acceleration: stock QEMU fails on "-enable-kvm" or
// "-cpu host" without it, so the stand-in must know before it maps the line.
#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "standin.h"

namespace Standin {

std::string kvm_unusable_reason()
{
    const char* force = std::getenv("PELOR_FORCE_TCG");
    if (force && *force && std::strcmp(force, "0") != 0)
        return "PELOR_FORCE_TCG is set";
    const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::string("/dev/kvm: ") + std::strerror(errno);
    std::string reason;
    const int version = ::ioctl(fd, KVM_GET_API_VERSION, 0);
    if (version < 0) {
        reason = std::string("/dev/kvm: ") + std::strerror(errno);
    } else if (version != KVM_API_VERSION) {
        reason = "/dev/kvm: KVM API version " + std::to_string(version);
    } else {
        // A node that opens is not yet a KVM that works (a device cgroup, a disabled module
        // parameter): QEMU's own first step is to make a virtual machine.
        const int vm = ::ioctl(fd, KVM_CREATE_VM, 0);
        if (vm < 0)
            reason = std::string("/dev/kvm: cannot create a virtual machine: ") + std::strerror(errno);
        else
            ::close(vm);
    }
    ::close(fd);
    return reason;
}

}  // namespace Standin
