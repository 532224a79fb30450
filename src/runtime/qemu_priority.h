// How much of the host QEMU may take: its nice value (set by the node service on request),
// the CPU limiter and the debugger, both children that live as long as one QEMU instance.
#pragma once

#include <sys/types.h>

#include <string>

namespace Runtime {

void renice_pid(pid_t pid, int nice);
void renice_qemu_pid(pid_t pid, int nice);
void gdb_start(const std::string& qemu_program);
void gdb_stop();
void gdb_wait();
void cpulimit_start();
void cpulimit_stop();
void cpulimit_wait();
// The limiter's percentage for QEMU: per-vCPU share times vCPUs, at most all processors.
int cpulimit_limit(int per_vcpu, int vcpus, long processors);

}  // namespace Runtime
