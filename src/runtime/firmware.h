// QEMU's firmware directories by QEMU version, and the UEFI variables files of desktops.
#pragma once

#include <string>

namespace MAVO {
namespace Config {

std::string bios_path();
std::string bios_path_15();
std::string bios_path_21();
std::string bios_path_23();
std::string bios_path_26();
std::string bios_path_210();
std::string bios_bin_path_23();

}  // namespace Config
}  // namespace MAVO

namespace Runtime {

std::string prepare_arm_uefi_vars();
bool move_old_uefi_vars(const std::string& new_path, const std::string& old_path);
// The variables file of an x86-64 UEFI desktop, made as 131072 zero bytes when installing or
// missing.
std::string prepare_x86_uefi_vars();

}  // namespace Runtime
