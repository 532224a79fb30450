// USB of desktops: the scheme words, the USB monitor that a client device runs beside QEMU
// (its rule files, its start and end, its command queue), the older rule file of the local
// USB redirection server, and the tablet devices of the server command line.
#pragma once

#include <string>

#include "kvm_args.h"

namespace MAVO {
class Environment;
namespace Config {
// One line "<rule> 1" per comma-separated piece of the chain's PELOR_DEV_USB_LIST; an empty or
// "NONE" list deletes the file. True when the file was written.
bool gen_usb_filter_file(const std::string& path, MAVO::Environment& env);
}  // namespace Config
}  // namespace MAVO

namespace Runtime {

// The monitor's program, its command queue and its message type.
extern const char* const usb_monitor_path;
constexpr int usb_monitor_msg_type = 1234;
constexpr int usb_monitor_msg_size = 16;
// Where the "forbid" scheme's rule list goes: the desktop's private runtime directory.
std::string forbid_rule_file();

bool is_usb_forbid();
bool is_usb_native();
bool is_usb_standalone();

bool gen_usb_filter_file(const std::string& path);
bool exec_usb_monitor(const std::string& rule_file, const std::string& scheme);
void kill_usb_monitor();
// 1: the guest system runs; 0: the machine was reset. Never blocks: a full queue drops it.
void msg_send_to_usbmonitor(char command);
void set_usb_tablet_args(Qemu_args& kvm_args);
// The client-device builder's USB step: writes the rule file the scheme needs and starts the
// monitor (or none).
void start_usb_monitor_for_rud();

// The rule array written when a client device passes its controllers through but still
// redirects single devices.
extern const char* const default_usb_rules;

}  // namespace Runtime
