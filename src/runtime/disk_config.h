// Data disks from the policy's disks file, their QEMU arguments, the device text of system and
// user disks, and the storage rules that give Windows XP users their storage disks.
#pragma once

#include <string>
#include <vector>

namespace MAVO {
class User;
}

namespace Runtime {

class Qemu_args;

void load_disk_info();
// `serial` may be null (no serial).
std::string block_device_spec(const std::string& device, const std::string& drive, const std::string& bus,
                              const std::string& ver, const std::string& unit, const char* serial, int bootindex);
void set_multidisk_args(Qemu_args& kvm_args);
// 0, or -1 when the rules file cannot be read.
int get_storage(const MAVO::User& user, const std::string& desktop, std::vector<std::string>& out);

// The rules file; the service user's ".mavo/locationtab" unless a caller sets another.
std::string locationtab_path();

}  // namespace Runtime
