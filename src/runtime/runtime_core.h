// The life of one runtime process: start-up, the supervision of QEMU (or the fake guest), the
// one-second select loop with its periodic jobs, signals, and the exit status; the link to the
// node service with the requests it queues for the desktop; and what a client device adds.
#pragma once

#include <sys/types.h>

#include <string>

#include "configuration.h"
#include "kvm_args.h"
#include "mavo/map.h"

namespace Runtime {

// Start-up and supervision.
int runtime_main(int argc, char** argv);
void run_kvm_once(int& status, bool& restart);
int monitor_kvm();
int do_periodical_ops(time_t now);
void handle_service_disconnect();
// One attempt to reach the node service again and register; a failure schedules the next one.
void reconnect_to_service(time_t now);
void check_signals();
void kvm_cont();
void initialize_signal_handlers();
void initialize_file_descriptors();
void initialize_state();
void create_session_object();
void state_reset_on_reboot();
void process_qemu_exit_for_rud();
void enforce_granular_provisioning();
bool is_session_start_up_complete();
void shutdown_host();
[[noreturn]] void on_sigint();
[[noreturn]] void on_sigterm();
// The last-boot record of one turn of the run loop, written aside and renamed into place.
bool write_last_boot(int start_count);
// The VNC password the monitor gives QEMU (node setting, with the product default).
std::string vnc_password();
// A fresh password for this QEMU's VNC display, kept in the desktop's runtime directory (0600)
// for the broker; the node's password when it cannot be kept.
std::string desktop_vnc_password();
// A fresh password for this QEMU's SPICE display, kept beside it (0600) for the broker; empty
// when the display keeps none (a client device, a direct connection, TLS).
std::string desktop_spice_password();

// Service link.
void register_with_service(bool* resuming);
// The registration of a runtime whose guest already runs: 0, or the service's refusal.
int register_again_with_service();
void update_pelorprod();
int get_one_message_from_pelorprod();
int dispatch_message(const MAVO::Util::Map& request);
int hot_add_disk_cmd(const _DiskCfg& disk);
void do_timezone_updates();
std::string url_decode(const std::string& text);
int hex2char(char c);
int session_terminate(const MAVO::Util::Map& request);
int add_instance_user(const MAVO::Util::Map& request);
int report_client_info(const MAVO::Util::Map& request);
int password_rewrite(const MAVO::Util::Map& request);
int message_push(const MAVO::Util::Map& request);
int monitor_cmd(const MAVO::Util::Map& request);
int qmp_cmd(const MAVO::Util::Map& request);
int start_migrate(const MAVO::Util::Map& request);
int migrate_status(const MAVO::Util::Map& request);
int finish_migrate(const MAVO::Util::Map& request);

// Machine composition, the least the loop needs.
// A child program's argument vector started with a fixed map of inherited descriptors.
class Launcher : public Qemu_args {
public:
    using Qemu_args::Qemu_args;
    // Entry i of `fds` becomes the child's descriptor i ("/dev/null" for a negative entry);
    // nothing at or above n is inherited. The child's pid, or -1.
    pid_t launch(const int* fds, int n);
    // The command line as logged: the word after "-w" masked.
    static std::string logged(const std::vector<std::string>& argv);
};

extern int s_qemu_fd_count;
void set_kvm_args(Launcher& launcher);
void set_kvm_args_for_rud(Launcher& launcher);
void set_kvm_nic_fds(std::vector<int>& map);
pid_t fake_guest_launch(const int* map, int count);
void kvm_renice(int nice);
int hot_add_nic_cmd(_NetCardCfg& nic);
int hot_del_nic_cmd(const std::string& id);
// QEMU reported the NIC gone (its "netdev_del" echo).
int remove_extra_nic(const std::string& id);
void add_hotplug_nic_list();

// Client-device mode.
int connect_to_running_session();
void rud_set_broker();
void launch_spicec(const MAVO::Session_records::Monitor_state& report, const std::string& password);
void set_stand_on_vmlist_for_rud(bool on);
bool load_valgrind_arg(std::string& options, std::string& log_file);
std::vector<std::string> spicec_args(const MAVO::Session_records::Monitor_state& report, const std::string& password,
                                     bool usb);
// The hand-off file, written through a scratch file that never follows a link, mode 0666.
bool write_handoff_file(const ConfigurationFile& file);

}  // namespace Runtime
