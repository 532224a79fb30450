// Whether the host runs the line's KVM acceleration: stock QEMU fails on "-enable-kvm" or
// "-cpu host" without it, so the stand-in must know before it maps the line.
#include <fcntl.h>
#include <linux/kvm.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "standin.h"

namespace Standin {
namespace {

// A boot loader's first steps, at 0x1000 in real mode: load a flat GDT, switch to 32-bit
// protected mode, return through "iret" and write 0x42 to port 0x10. A KVM that only emulates
// what the hardware would run (a paravirtual one in a cloud guest, say) opens, makes virtual
// machines and starts QEMU, yet fails here as it fails the guest's SYSLINUX: its instruction
// emulator has no protected-mode "iret".
//   cli; lgdtl gdtr; mov cr0,eax; or eax,1; mov eax,cr0; ljmpl 0x08:pm
//   pm: mov ax,0x10; mov ds,ax; mov ss,ax; mov esp,0x3000; pushf; push 0x08; push after; iret
//   after: mov al,0x42; out 0x10,al; hlt
//   gdt: null, code 0-4G, data 0-4G; gdtr: limit 23, base 0x1038
const unsigned char kBootSteps[] = {
    0xfa, 0x66, 0x0f, 0x01, 0x16, 0x50, 0x00, 0x0f, 0x20, 0xc0, 0x66, 0x83, 0xc8, 0x01, 0x0f, 0x22, 0xc0, 0x66,
    0xea, 0x19, 0x10, 0x00, 0x00, 0x08, 0x00, 0x66, 0xb8, 0x10, 0x00, 0x8e, 0xd8, 0x8e, 0xd0, 0xbc, 0x00, 0x30,
    0x00, 0x00, 0x9c, 0x6a, 0x08, 0x68, 0x2f, 0x10, 0x00, 0x00, 0xcf, 0xb0, 0x42, 0xe6, 0x10, 0xf4, 0x8d, 0x74,
    0x26, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0x9a, 0xcf, 0x00,
    0xff, 0xff, 0x00, 0x00, 0x00, 0x92, 0xcf, 0x00, 0x17, 0x00, 0x38, 0x10, 0x00, 0x00};
constexpr size_t kMemory = 0x10000;
constexpr unsigned kLoad = 0x1000;

std::string failed(const char* what)
{
    return std::string("/dev/kvm: ") + what + ": " + std::strerror(errno);
}

void on_alarm(int) {}

// "" when the steps above run to their port write, else what went wrong.
std::string run_boot_steps(int kvm, int vm)
{
    ::ioctl(vm, KVM_SET_TSS_ADDR, 0xfffbd000UL);  // real mode on hosts without unrestricted guests
    void* mem = ::mmap(nullptr, kMemory, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return failed("mmap");
    std::memcpy(static_cast<char*>(mem) + kLoad, kBootSteps, sizeof kBootSteps);
    std::string reason;
    kvm_userspace_memory_region region = {};
    region.memory_size = kMemory;
    region.userspace_addr = reinterpret_cast<uintptr_t>(mem);
    const int vcpu = ::ioctl(vm, KVM_SET_USER_MEMORY_REGION, &region) == 0 ? ::ioctl(vm, KVM_CREATE_VCPU, 0) : -1;
    const int run_size = ::ioctl(kvm, KVM_GET_VCPU_MMAP_SIZE, 0);
    void* run_map = vcpu >= 0 && run_size > 0
                        ? ::mmap(nullptr, run_size, PROT_READ | PROT_WRITE, MAP_SHARED, vcpu, 0)
                        : MAP_FAILED;
    kvm_sregs sregs = {};
    kvm_regs regs = {};
    regs.rflags = 2;
    if (run_map == MAP_FAILED || ::ioctl(vcpu, KVM_GET_SREGS, &sregs) != 0) {
        reason = failed("cannot make a virtual CPU");
    } else {
        for (kvm_segment* s : {&sregs.cs, &sregs.ds, &sregs.es, &sregs.ss}) {
            s->base = kLoad;
            s->selector = kLoad >> 4;
        }
        if (::ioctl(vcpu, KVM_SET_SREGS, &sregs) != 0 || ::ioctl(vcpu, KVM_SET_REGS, &regs) != 0)
            reason = failed("cannot set the virtual CPU's registers");
    }
    if (reason.empty()) {
        // A KVM that runs the steps astray must not hold the stand-in: KVM_RUN ends on the signal.
        struct sigaction act = {}, old = {};
        act.sa_handler = on_alarm;
        ::sigaction(SIGALRM, &act, &old);
        ::alarm(5);
        const auto* run = static_cast<const kvm_run*>(run_map);
        for (int exits = 0; reason.empty(); ++exits) {
            if (::ioctl(vcpu, KVM_RUN, 0) != 0) {
                reason = failed("running a boot loader's first steps");
                break;
            }
            if (run->exit_reason == KVM_EXIT_IO && run->io.port == 0x10 && run->io.direction == KVM_EXIT_IO_OUT &&
                reinterpret_cast<const unsigned char*>(run)[run->io.data_offset] == 0x42)
                break;
            if (run->exit_reason == KVM_EXIT_INTERNAL_ERROR)
                reason = "/dev/kvm: a boot loader's first steps fail (internal error " +
                         std::to_string(run->internal.suberror) + ", the instruction emulator's)";
            else if (run->exit_reason != KVM_EXIT_IO || exits > 100)
                reason = "/dev/kvm: a boot loader's first steps end astray (exit " + std::to_string(run->exit_reason) + ")";
        }
        ::alarm(0);
        ::sigaction(SIGALRM, &old, nullptr);
    }
    if (run_map != MAP_FAILED)
        ::munmap(run_map, run_size);
    if (vcpu >= 0)
        ::close(vcpu);
    ::munmap(mem, kMemory);
    return reason;
}

}  // namespace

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
        const int vm = ::ioctl(fd, KVM_CREATE_VM, 0);
        if (vm < 0) {
            reason = failed("cannot create a virtual machine");
        } else {
            reason = run_boot_steps(fd, vm);
            ::close(vm);
        }
    }
    ::close(fd);
    return reason;
}

}  // namespace Standin
