// The configuration phases of the runtime: phase 1 (command line, identity, paths and the
// desktop's settings), phase 2 (machine type, QEMU program, images, CD-ROMs, domain-join
// decisions, extra session information) and phase 3 (MAC address, network, gold and delta
// checks, run image, serial and uuid), and the listeners that the virtual machine inherits.
// Every failure ends the process with the status its step gives.
#pragma once

#include <string>

#include "configuration.h"

namespace MAVO {
class Environment;
}

namespace Runtime {

// ---- phase 1 (configuration_phase_1.cpp)
void configuration_phase_1(int argc, char** argv);
void configuration_phase_1_helper(const std::string& user, const std::string& desktop, bool redirect,
                                  const std::string& policy, const std::string& pool_instance,
                                  const std::string& log_level);
void load_from_env(MAVO::Environment& env);
void help();
void show_runmode();
void show_configuration();
const char* os_type_to_str(int type);
const char* dump_bool(uint64_t value);

// ---- phases 2 and 3 (configuration_phases.cpp)
void configuration_phase_2();
void configuration_phase_3();
void configure_by_mach_type();
void set_kvm_ver(int version);
std::string get_binfile(const char* name);
void get_mavo_vm_config();
void create_settings_local_policy_if_installing();
void reassign_img_file_position(bool pool);
void reassign_log_file_position(bool pool);
void compute_cdrom_paths();
bool is_mc_root_user();
std::string get_policy_uuid();
int configure_extra_sessioninfo();
int load_netcfg();
bool is_gold_change(const std::string& gold_dir);
// The part of a gold "mtime" or "details" text after its last "-" (all of it without one).
std::string after_last_dash(const std::string& text);
void create_mavo_gold_last(const std::string& gold_dir);
bool should_delete_delta(const std::string& marker);
void configure_snapshot();
// Serial number and uuid of the virtual machine from the path of the user image.
void compute_serial_and_uuid();
// The extra session information without a policy: 0, -2 (not JSON), -3 (a member of the wrong
// type).
int parse_extra_session_info(const std::string& text);

// ---- listeners (listeners.cpp)
int assign_socket_fd(int& port, int wildcard);
void open_listener_sockets();
void close_listener_sockets();

// ---- network cards (nic_config.cpp)
void configure_nic2();
int configure_extra_nic(_NetCardCfg& nic);
int configure_nicx(_NetCardCfg& nic);
int get_nic_info_by_id(std::string& id, _NetCardCfg& nic, std::string& policy_uuid);

// ---- session events (session_events.cpp)
void report_session_error(const std::string& message);
void report_session_warn(const std::string& message);
void report_session_ip_change(const std::string& message);
void report_session_mssage(const std::string& type, const std::string& level, const std::string& message);

}  // namespace Runtime
