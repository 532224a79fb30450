// The additional desktop network cards as QEMU arguments and inherited descriptors: each gets
// one number N (15 and up) that is its descriptor inside QEMU, "hostnetN" and "netN".
#pragma once

#include <string>

#include "kvm_args.h"

namespace Runtime {

// The model a card runs: its own unless empty or "auto", else the machine type's default.
std::string nic_model_or_default(const std::string& type);

void set_kvm_nic_args(Qemu_args& kvm_args);
void push_nic_device_args(Qemu_args* kvm_args, int n, const char* mac, const char* type);

}  // namespace Runtime
