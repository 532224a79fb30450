// Facts about the host processor that the command line adapts to, the guest's vCPU
// topology, and free ports for devices QEMU serves on local sockets.
#pragma once

#include <string>

namespace Runtime {

bool is_ft1500();
bool is_loongson4000();
bool is_hygon_cpu();
bool is_intel_cpu_after_10th();
// Sockets and cores per socket for `count` vCPUs.
void calc_smp(int count, int& sockets, int& cores);

// A TCP port that was free when asked; it is not reserved, so QEMU must bind it soon.
bool getAvaliablePort(int& port);

// The processor information file; tests point it at a fixture.
extern std::string cpuinfo_path;

}  // namespace Runtime
