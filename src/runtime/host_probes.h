// Facts about the host processor that the command line adapts to, and the guest's vCPU
// topology.
#pragma once

#include <string>

namespace Runtime {

bool is_ft1500();
bool is_loongson4000();
bool is_hygon_cpu();
// Sockets and cores per socket for `count` vCPUs.
void calc_smp(int count, int& sockets, int& cores);

// The processor information file; tests point it at a fixture.
extern std::string cpuinfo_path;

}  // namespace Runtime
