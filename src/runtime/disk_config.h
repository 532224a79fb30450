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
// The error policy of every disk the guest writes: QEMU pauses the guest at its first failed
// read or write (on a shared volume, a node that lost the storage's majority) and retries the
// request at "cont", so the guest never sees an I/O error, nothing half-written lands, and the
// runtime decides whether it goes on (its disk watch).
constexpr const char* disk_error_policy = ",werror=stop,rerror=stop";
// 0, or -1 when the rules file cannot be read.
int get_storage(const MAVO::User& user, const std::string& desktop, std::vector<std::string>& out);

// The rules file; the service user's ".mavo/locationtab" unless a caller sets another.
std::string locationtab_path();

}  // namespace Runtime
