// The QEMU command line of a desktop that runs on a client device (the runtime started with -1
// or -2): the host's memory and processors fitted, and the stages in their fixed order.
#pragma once

#include <string>

#include "kvm_args.h"

namespace Runtime {

// The name of the virtio serial port the guest-service agent opens.
constexpr const char* guest_agent_port_name = "com.marun.mavo.serial.0";

// The host memory file that the memory stage reads; tests point it at a fixture.
extern std::string meminfo_path;

// The desktop's memory on a device of `total_mb` and `free_mb`: `cfg.max_ram_size` after the
// all-RAM and free-memory rules. Ends the process (85) when too little is left for the guest.
void fit_tevo_memory(int64_t total_mb, int64_t free_mb);
// The vCPUs on a device of `count` processors: `cfg.cpu_cores` and `cfg.max_cpu_cores`.
void fit_tevo_vcpus(int count);

// Taken once at the start of the line.
bool rud_gpu_needed();
bool rud_uefi();

// ---- graphics and display (client_display.cpp)
void set_rud_graphics_args(Qemu_args& a);          // stage 21
void set_rud_aarch64_display_args(Qemu_args& a);   // stage 33
void set_rud_vnc_args(Qemu_args& a);               // stage 34

// ---- channels, serial ports, USB (client_channels.cpp)
void set_rud_early_usb_args(Qemu_args& a);         // stage 8
void set_rud_aarch64_agent_args(Qemu_args& a);     // stage 20
void set_rud_agent_channel_args(Qemu_args& a);     // stage 23
void set_rud_serial_args(Qemu_args& a);            // stage 30
void set_rud_aarch64_input_args(Qemu_args& a);     // stage 33
void set_rud_usb_args(Qemu_args& a);               // stage 35
void set_rud_shared_memory_args(Qemu_args& a);     // stage 36

// ---- disks (client_disks.cpp)
void set_rud_cdrom_args(Qemu_args& a);             // stage 18
void set_rud_system_disk_args(Qemu_args& a);       // stage 24
void set_rud_disk_device_args(Qemu_args& a);       // stage 25
void set_rud_extra_disk_args(Qemu_args& a);        // stage 26

// ---- network (client_network.cpp)
void set_rud_pxe_rom_args(Qemu_args& a);           // stage 22
void set_rud_network_args(Qemu_args& a);           // stage 29

}  // namespace Runtime
