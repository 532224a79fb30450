// Host devices that a client-device desktop takes over: the outside control scripts that take
// a device from the host and bind it to vfio-pci before QEMU starts, and give it back after
// QEMU has ended for good.
#pragma once

#include <string>

namespace Runtime {

void prepre_for_intel_igd_passthrough();
void prepare_for_nvidia_passthrough();
void prepare_for_jmgpu_passthrough();
void restore_to_host();
void restore_to_host_for_nvidia_passthrough();
void prepare_pci_passthrough(std::string pci_class, std::string vendor, std::string devices);
void restore_pci_passthrough(std::string pci_class, std::string vendor, std::string devices);
void process_pci_passthrough(const std::string& command, const std::string& pci_class, const std::string& vendor,
                             const std::string& devices);
// True when the host can share its Intel graphics with guests.
bool vgt_enable_check();

// The card's vendor and device from `cfg.pci_pt_vga_ids`; false when the ids are too short to
// hold both.
bool split_vga_ids(std::string& vendor, std::string& device);

// The graphics device and the USB controllers, as the command line prepared them.
void prepare_graphics_passthrough();
void prepare_usb_controller_passthrough();
// After QEMU's last exit: USB controllers, then graphics, then the USB monitor.
void restore_host_devices();

}  // namespace Runtime
