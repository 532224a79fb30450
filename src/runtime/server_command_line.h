// The QEMU command line of a desktop on a server node.
#pragma once

#include <string>

#include "kvm_args.h"

namespace Runtime {

// Fills the virtual machine's arguments; ends the process with 100 when a GPU desktop cannot
// get its device and with 79 when the installation's placeholder disk cannot be made.
void set_kvm_args(Qemu_args& kvm_args);

// Values shared by the stages.
const char* io_mode();                // "threads" or "native"
bool no_version_flag();               // none of the version flags but 212
extern const char* const ide_version;  // "0.12.1"
std::string hard_drive_prefix();       // "virtio" or "ide" (any other type warns, IDE)
struct Drive_naming {
    std::string prefix = "virtio";
    std::string model = "virtio-blk-pci";
    std::string bus = "pci";
};
Drive_naming drive_naming();           // from the hard drive type
bool old_style(const Drive_naming& n); // the system disk as "-hda"

// The disk key file that "sec0" reads: written (mode 0600) before each start of QEMU, removed
// when the runtime ends. Its path.
std::string disk_key_path();
void write_disk_key_file();

// ---- display (server_display.cpp)
void set_display_args(Qemu_args& kvm_args);         // stage 20
void set_aarch64_graphics_args(Qemu_args& kvm_args); // stage 33
void set_vnc_args(Qemu_args& kvm_args);             // stage 34

// ---- disks (server_disks.cpp)
// The placeholder disk of a Windows installation (DUMMY.IMG in the run directory; exit 79 when
// it cannot be made), its device options followed by device_extra; and the floppy drives.
void push_install_dummy_disk(Qemu_args& kvm_args, const char* aio, const char* device_extra);
void push_floppies(Qemu_args& kvm_args, const char* aio);
void set_gpu_install_cdrom();                       // before the stages
void set_cdrom_args(Qemu_args& kvm_args);           // stage 18
void set_system_disk_args(Qemu_args& kvm_args);     // stage 23
void set_disk_device_args(Qemu_args& kvm_args);     // stage 26

// ---- guest channels, network, serial ports and USB (server_stages_pending.cpp until built)
void set_agent_channel_args(Qemu_args& kvm_args);   // stage 22
void set_gpu_stream_args(Qemu_args& kvm_args);      // stage 25
void set_network_args(Qemu_args& kvm_args);         // stage 29
void set_serial_parallel_args(Qemu_args& kvm_args); // stage 30
void set_usb_args(Qemu_args& kvm_args);             // stage 36

}  // namespace Runtime
