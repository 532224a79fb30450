// One runtime process from start to exit: start-up order, QEMU supervised from launch to
// exit, the one-second select loop with its periodic jobs, signals, and the exit status.
//
// Signal handlers only record what arrived in sig_atomic_t variables; check_signals folds them
// into state.flags on the main thread, so a handler never races a read-modify-write of the
// flag word.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>

#include "configuration_phases.h"
#include "disk_provisioning.h"
#include "disk_watch.h"
#include "forwarded_services.h"
#include "gold_checks.h"
#include "guest_shares.h"
#include "host_printer.h"
#include "installation.h"
#include "io_throttle.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/events.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/mpc.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/spice_password.h"
#include "mavo/sys.h"
#include "mavo/vnc_password.h"
#include "mavo/vuser.h"
#include "migration.h"
#include "numa_placement.h"
#include "pci_passthrough.h"
#include "qemu_priority.h"
#include "qmp_io.h"
#include "runtime_core.h"
#include "timezone_tables.h"

// Expands in place, so __PRETTY_FUNCTION__ names the function that uses the macro. As a plain
// function it would log its own name in each message.
#define FATAL(text) MAVO::log.fatal(__PRETTY_FUNCTION__, (text))

namespace Runtime {

namespace {

// One variable per signal, written with a plain store in a handler and cleared on the main thread.
// Several signals of one kind that arrive between two calls of check_signals count as one.
volatile sig_atomic_t sig_term = 0, sig_int = 0, sig_usr1 = 0, sig_usr2 = 0, sig_reconnect = 0;

// Bit 2, value 4, of report.pmask. run_kvm_once sets it when SPICE is announced, and monitor_kvm
// waits for it before it starts the local viewer.
constexpr unsigned spice_bit = 1u << 2;  // mpc_protocol_t 2

// Set once, from prepare_desktop_disks. The run loop writes start_count + 1 on each turn without
// raising it here, so with 4 at start the record says 5, and still 5 after QEMU is restarted
// within this process.
int start_count = 0;

// Whether this runtime's QEMU has ended (reaped) or was sent SIGKILL: only then are the sockets
// it listened on in the runtime directory nobody's. A runtime that leaves a running QEMU behind
// leaves them to it.
bool qemu_gone = false;

// Runs as an exit handler, registered by run_kvm_once after the first launch. An exit before that
// launch therefore touches no socket. A path that is empty or cannot be unlinked is passed over
// silently.
void remove_qemu_sockets()
{
    if (!qemu_gone)
        return;
    // The displays' passwords go with their QEMU.
    for (const std::string& path :
         {cfg.vnc_socket.str(), cfg.qmp_socket.str(), MAVO::vnc_password_file(cfg.vnc_socket.str()),
          MAVO::spice_password_file(cfg.vnc_socket.str())})
        if (!path.empty() && ::unlink(path.c_str()) == 0)
            MAVO::log.printf(PELOR_LOG_INFO, "removed %s", path.c_str());
}

// Sends the signal but does not reap. Callers must waitpid before they exit, because the flag set
// here already lets the exit handler remove the sockets.
void kill_qemu_for_good()
{
    ::kill(state.qemu_pid, SIGKILL);
    qemu_gone = true;
}

// Deadlines of the periodic jobs, all 0 at start so every job runs on the first call.
struct Periodic {
    // The time of the previous call, used to notice a clock set back. It starts at 0, so the first
    // call cannot look like a backwards jump.
    time_t previous = 0;
    // Wall-clock times at which each job may run next, so a clock set back would stall them.
    // do_periodical_ops zeroes numa, io_throttle, report, ten and watchdog in that case, but not
    // ip_watch or image_watch.
    time_t numa = 0, ip_watch = 0, io_throttle = 0, report = 0, image_watch = 0, ten = 0, watchdog = 0;
    // Armed means the 600-second wait for an address is running. Done means its one check has been
    // made, after which the watch stays off for the rest of the process.
    bool ip_watch_armed = false, ip_watch_done = false;
} periodic;

void term_signal_handler(int, siginfo_t*, void*) { sig_term = 1; }
void exit_handler(int) { sig_int = 1; }
// SIGUSR1 has two meanings, chosen by the state of the service link. While a reconnection is
// pending it asks for an attempt now; otherwise it says that messages are waiting at the service.
void sigusr1_handler(int)
{
    // Under System V semantics signal() falls back to the default action once a signal is
    // delivered, and the default for SIGUSR1 ends the process. Installing the handler again covers
    // that case.
    signal(SIGUSR1, sigusr1_handler);
    // Moving the deadline is done on the main thread; here only what arrived is kept.
    if (state.reconnect_at > 0)
        sig_reconnect = 1;
    else
        sig_usr1 = 1;
}
void sigusr2_handler(int)
{
    signal(SIGUSR2, sigusr2_handler);
    sig_usr2 = 1;
}

// Collects ended children other than QEMU, whose status the loop itself waits for.
void reap_other_children()
{
    // Takes one ended child per turn until none is left, or until the one found belongs to
    // somebody else. In the latter case the remaining children wait for a later pass of the main
    // loop.
    for (;;) {
        // Zeroed because, with WNOHANG, waitid also returns 0 when no child has ended. An si_pid
        // of 0 is then what tells the two results apart.
        siginfo_t info{};
        // WNOWAIT only looks: the child stays a zombie, so its owner can still collect it. A plain
        // waitpid(-1) could swallow QEMU's status before monitor_kvm reads it.
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            return;
        // QEMU's status belongs to monitor_kvm, which derives the restart or the session error
        // from it. Children that Qmp_io owns are likewise left for it to collect.
        if (info.si_pid == state.qemu_pid || Qmp_io::owns_child(info.si_pid))
            return;
        int status;
        if (::waitpid(info.si_pid, &status, WNOHANG) <= 0)
            return;
        MAVO::log.child_terminated(info.si_pid, status, nullptr);
        // A reaped companion's pid may be reused: it must not be killed later.
        if (info.si_pid == state.gdb_pid)
            state.gdb_pid = 0;
        if (info.si_pid == state.cpulimit_pid)
            state.cpulimit_pid = 0;
    }
}

// Builds the record as name="value" lines. The spice_security line, or the comment that stands in
// for it, is left out in tevo mode. The count's name comes from get_start_count_location, so it is
// not fixed here.
std::string last_boot_text(int count)
{
    std::ostringstream out;
    if (!is_tevo_mode()) {
        if (cfg.spice_host_subject)
            out << "spice_security=\"" << cfg.spice_host_subject.str() << "\"\n";
        else
            out << "# spice_security is disabled \n";
    }
    out << "host_uuid=\"" << cfg.host_uuid.str() << "\"\n"
        << "hard_drive_type=\"" << cfg.hard_drive_type.str() << "\"\n"
        << get_start_count_location() << "=\"" << count << "\"\n";
    return out.str();
}

// Draws 50 random bytes and turns each into one character. The runtime ends with a fatal error
// rather than go on with a weaker password, and a short read counts as a failure too.
std::string random_password()
{
    // 50 Base64 characters, as a ticket text is made.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char bytes[50];
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, bytes, sizeof bytes) != (ssize_t)sizeof bytes)
        FATAL("cannot read /dev/urandom");
    ::close(fd);
    std::string out;
    // The low six bits pick the character: byte 200 gives 200 & 63 = 8, which is 'I'. As 256 is a
    // multiple of 64, four byte values lead to each character and none is favoured.
    for (unsigned char b : bytes)
        out += alphabet[b & 63];
    return out;
}

// A desktop's ticket lives as long as its machine: a viewer holding the last one must not start
// the stopped desktop again. A restart of QEMU inside this runtime keeps it, and so does a
// migration's source, which leaves without coming here while the destination goes on with it.
void delete_ticket_at_machine_end()
{
    // A run without a session object has no ticket to delete.
    if (cfg.session)
        cfg.session->delete_ticket();
}

// Ends the runtime on a signal, in a fixed order: QEMU is killed and reaped, host devices are
// handed back in tevo mode, the ticket is deleted, the service link is closed, and only then does
// exit run the exit handlers.
[[noreturn]] void end_on_signal(pelor_log_level_t level, const char* text, int status)
{
    MAVO::log.printf(level, "%s", text);
    // The pid is not positive when the signal arrives before the first launch. kill with pid 0
    // would then hit the runtime's whole process group.
    if (state.qemu_pid > 0) {
        kill_qemu_for_good();
        // The exit handlers delete the guest's throw-away layers only once QEMU has let go.
        int ended;
        // Blocks until QEMU is really gone. Another signal can interrupt the wait, so EINTR starts
        // it again; any other error means there is nothing left to wait for.
        while (::waitpid(state.qemu_pid, &ended, 0) < 0 && errno == EINTR) {
        }
    }
    if (is_tevo_mode()) {
        sleep(2);
        process_qemu_exit_for_rud();
    }
    delete_ticket_at_machine_end();
    MAVO::Svc::client.disconnect(true);
    exit(status);
}

}  // namespace

std::string vnc_password() { return MAVO::env->get_def("PELOR_VNC_PASSWORD", "Tarp#MEADOW4471!"); }

namespace {

// Keeps a display's password in `file` (0600, the service account's: the broker reads it as
// that account); false, logged, when it cannot.
bool keep_display_password(const std::string& file, const std::string& pw, const char* display)
{
    // Writing aside and renaming means a reader finds either the old password or the whole new
    // one, never half a file. A scratch file left by an earlier run is removed first, since O_EXCL
    // would fail on it.
    const std::string scratch = file + ".tmp";
    ::unlink(scratch.c_str());
    // O_EXCL and O_NOFOLLOW make sure the descriptor is a file created by this call and not
    // something already placed or linked at that name. Mode 0600 applies from creation, before the
    // password is written.
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    MAVO::Mc_user& svc = MAVO::Mc_user::get();
    // A short write counts as a failure. The owner is changed only when running as root; under
    // another account the file already belongs to the account that runs the process.
    const bool ok = fd >= 0 && ::write(fd, pw.data(), pw.size()) == ssize_t(pw.size()) &&
                    (::geteuid() != 0 || ::fchown(fd, svc.uid(), svc.gid()) == 0);
    if (fd >= 0)
        ::close(fd);
    // Reached with the descriptor closed and the owner set, so the file appears under its final
    // name complete and readable by its account.
    if (!ok || ::rename(scratch.c_str(), file.c_str()) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "cannot keep the desktop's %s password in %s: %s", display, file.c_str(),
                         strerror(errno));
        ::unlink(scratch.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Makes a new password on each call, and run_kvm_once calls it once per launch. After a restart of
// QEMU the file therefore holds a different password from before.
std::string desktop_vnc_password()
{
    // VNC authentication uses 8 characters; the node's password stays what viewers give the
    // broker, which answers the desktop with this one.
    std::string pw = random_password().substr(0, 8);
    // Without the file no viewer could answer this desktop's display: it keeps the node's.
    return keep_display_password(MAVO::vnc_password_file(cfg.vnc_socket.str()), pw, "VNC") ? pw : vnc_password();
}

std::string desktop_spice_password()
{
    // The file name is derived from the VNC socket's path, although the password is for SPICE.
    // remove_qemu_sockets derives it the same way, so the two must stay in step.
    const std::string file = MAVO::spice_password_file(cfg.vnc_socket.str());
    // Viewers of a direct connection reach the port without the broker, and over TLS the
    // broker cannot answer for them: those displays keep no password of their own.
    if (is_tevo_mode() || cfg.flag(Cfg_flag::client_direct_connection) || cfg.spice_host_subject) {
        ::unlink(file.c_str());
        // Empty tells run_kvm_once to send no set_password for SPICE. The file was unlinked first,
        // so a password from an earlier run is not left for the broker to find.
        return "";
    }
    // Not kept, it is set all the same: the display then opens to nobody (logged) rather than
    // to every account on the node.
    std::string pw = random_password();
    // When the new password could not be kept, a file from an earlier run would still hold one
    // that no longer fits, so it is removed.
    if (!keep_display_password(file, pw, "SPICE"))
        ::unlink(file.c_str());
    return pw;
}

void initialize_signal_handlers()
{
    struct sigaction sa {};
    sa.sa_sigaction = term_signal_handler;
    // SA_RESTART is not set, so a blocking system call returns EINTR on SIGTERM and the main loop
    // gets to check_signals sooner.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGINT, exit_handler);
    signal(SIGHUP, SIG_IGN);
    signal(SIGUSR1, sigusr1_handler);
    signal(SIGUSR2, sigusr2_handler);
    // Without this, a write to a socket or pipe whose other end has closed would kill the runtime.
    // Ignored, the write fails with EPIPE and the caller can handle it.
    signal(SIGPIPE, SIG_IGN);
    // The library's crash report: the stack dump taken as root, bounded in time.
    for (int sig : {SIGBUS, SIGSEGV, SIGABRT})
        signal(sig, MAVO::Sys::failure_handler);
}

// Closes inherited descriptors from 3 up to s_qemu_fd_count - 1 without asking what they are. It
// must therefore run before the runtime opens sockets or files of its own that it means to keep.
void initialize_file_descriptors()
{
    for (int fd = 3; fd < s_qemu_fd_count; ++fd)
        ::close(fd);
    ::close(1);
    ::dup2(2, 1);
    // Standard output now goes where standard error goes. Line buffering on both lets lines from
    // the two streams appear whole and promptly, even when the target is a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(stderr, nullptr, _IOLBF, 0);
}

void initialize_state()
{
    state.run_mode = 2;
    state.nic2_nat = true;
    state.tevo_mode = 0;
    // -1 means not open. Launcher gives the child /dev/null for a negative map entry, whereas a
    // default of 0 would hand it the runtime's own standard input.
    state.usb_listen_fd = state.rdp_listen_fd = state.qzd_listen_fd = state.overlay_fd = -1;
    state.spice_listen_fd = state.tap_fd = state.vnc_listen_fd = -1;
}

// Fills state.report from the configuration. It runs after configuration_phase_2 and before
// register_with_service, and it also fixes the flags to which a guest reboot returns.
void create_session_object()
{
    state.sid = -1;
    state.vncserver_port = -1;
    auto& r = state.report;
    r.r_pid = getpid();
    r.start_time = time(nullptr);
    r.username = cfg.user ? cfg.user->name() : "";
    r.is_rds = cfg.session && cfg.session->is_rds();
    r.is_nat = true;
    r.is_excl = is_tevo_mode() && (cfg.flag(Cfg_flag::tevo_all_ram) || cfg.flag(Cfg_flag::tevo_all_cpus));
    // The same ram_size goes to QEMU's balloon command, which takes megabytes, so the report is in
    // kilobytes: 4096 becomes 4194304.
    r.memsize = cfg.ram_size * 1024;
    r.max_memsize = cfg.max_ram_size * 1024;
    mavo_dt_t dt;
    // With tenants kept apart the full desktop name is used, otherwise the base name. The pool
    // instance is combined with it in either case.
    dt.assign(MAVO::Env::multi_tenant_separation() ? cfg.desktop_name.str() : cfg.desktop_base_name.str(),
              cfg.pool_instance);
    r.desktop = dt.str();
    r.id = cfg.pool_instance_id;
    r.title = cfg.title.str();
    r.uuid = cfg.session_uuid ? cfg.session_uuid.str() : "";
    r.is_migrate_session = cfg.incoming ? 1 : 0;
    // A provisioned session names the directory of its master, empty when none is configured,
    // while a published one names its own directory. For other sessions the field is left alone.
    if (cfg.session && cfg.session->is_provisioned())
        r.master = cfg.master_dir ? cfg.master_dir.str() : "";
    else if (cfg.session && cfg.session->is_published())
        r.master = cfg.dir.str();
    int flags = DESKTOP_NONE;
    if (cfg.session && cfg.session->is_provisioned())
        flags |= DESKTOP_PROVISIONED;
    if (is_installing())
        flags |= DESKTOP_INSTALLING;
    r.flags = flags;
    // Kept as the baseline. state_reset_on_reboot and the run loop copy it back into report.flags,
    // which drops any bit gathered while the guest ran.
    state.initial_flags = static_cast<pelorprod_flags_t>(flags);
}

// The gold metadata an installation needs, then the installation's own set-up.
void prepare_installing_run()
{
    const std::string gold = cfg.dir.str() + "/mavo.gold";
    // Existing metadata is kept as it is; a new file is created only when there is none, and a
    // failure to create it ends the process before the installation is set up.
    if (!MAVO::file_exists(gold)) {
        MAVO::log.printf(PELOR_LOG_WARN, "mavo.gold not exists create new.");
        state.events->put("Log Collect", "warn", "pelor-runtime mavo.gold not exists create new.");
        if (MAVO::Disk_image::create_new_mavo_gold(cfg.dir.str(), cfg.guest_img_fmt.str()) < 0)
            exit(85);
    }
    // A negative result is an error code whose sign is dropped for the exit status: -12 would exit
    // with 12.
    const int rc = setup_install();
    if (rc < 0)
        exit(-rc);
}

bool write_last_boot(int count)
{
    if (!replace_file(cfg.last_boot.str(), last_boot_text(count), 0644))
        return false;
    MAVO::Sys::touch(cfg.last_boot.str());
    return true;
}

// Gives up the link and sets the time of the next attempt. From then on a positive reconnect_at is
// the sign that the service is away: it stops the message drain in monitor_kvm and changes what
// SIGUSR1 means.
void handle_service_disconnect()
{
    MAVO::Svc::client.silent_disconnect();
    // Every request made while the service is away fails the same way; only the first loss
    // sets the deadline, or a busy desktop would push its reconnection back for ever.
    if (state.reconnect_at > 0)
        return;
    state.reconnect_at = time(nullptr) + cfg.service_reconnect_delay;
    MAVO::log.printf(PELOR_LOG_WARN, "disconnected from service, will try to reconnect at %s",
                     MAVO::Sys::time_to_str_full(state.reconnect_at).c_str());
    // The old descriptor's number may be used again for something else, so the connection must not
    // go on pointing at it. svc_conn is still null during the early part of start-up.
    if (state.svc_conn)
        state.svc_conn->set_fd(-1);
}

// Connects and then registers; success needs both. Either failure ends in the same place, with the
// link dropped and a new deadline set, so attempts go on for as long as the guest runs.
void reconnect_to_service(time_t now)
{
    MAVO::log.printf(PELOR_LOG_WARN, "attempting to reconnect to service");
    int rv = MAVO::Svc::client.connect("pelor-runtime", cfg.test_instance);
    if (rv == 0) {
        // Cleared before registering, so the service counts as present while the registration
        // runs. If that is refused, the code below sets the deadline again.
        state.reconnect_at = 0;
        state.svc_conn->set_fd(MAVO::Svc::client.fd());
        rv = register_again_with_service();
        if (rv == 0)
            return;
    }
    // The guest runs on without its service for as long as that takes: ending here would leave
    // QEMU running with nobody to stop it, holding the desktop's disks.
    MAVO::Svc::client.silent_disconnect();
    if (state.svc_conn)
        state.svc_conn->set_fd(-1);
    // Counted from this attempt: with a delay of 30, a failure at 1000 leads to the next attempt
    // at 1030. rv holds the error of whichever step failed, connecting or registering.
    state.reconnect_at = now + cfg.service_reconnect_delay;
    MAVO::log.printf(PELOR_LOG_WARN, "service not reached (%s), will try to reconnect at %s", pelor_err_to_str(rv),
                     MAVO::Sys::time_to_str_full(state.reconnect_at).c_str());
}

// The two endings differ in exit status: SIGINT gives PELOR_ERR_TERMINATED, SIGTERM gives 0 and so
// looks like an orderly end to the parent.
void on_sigint() { end_on_signal(PELOR_LOG_ERR, "terminated with SIGINT or SIGHUP", PELOR_ERR_TERMINATED); }
void on_sigterm() { end_on_signal(PELOR_LOG_WARN, "terminated with SIGTERM", 0); }

// Turns recorded signals into state changes, and may not return, since SIGINT and SIGTERM end the
// process here. Callers must not hold anything half done. If both have arrived, SIGINT wins.
void check_signals()
{
    if (sig_usr1) {
        // Cleared before the flag is set, so a signal that arrives just after is recorded again
        // and handled on the next call.
        sig_usr1 = 0;
        state.set_flag(State_flag::messages_waiting);
    }
    if (sig_reconnect) {
        sig_reconnect = 0;
        // Checked again because the link may have come back since the handler ran. One second in
        // the past makes the next periodic call try at once, while the value stays positive and so
        // still means pending.
        if (state.reconnect_at > 0)
            state.reconnect_at = time(nullptr) - 1;
    }
    if (sig_usr2) {
        sig_usr2 = 0;
        state.set_flag(State_flag::shutdown_requested);
    }
    if (sig_int)
        on_sigint();
    if (sig_term)
        on_sigterm();
    // The flag stays set after this, so the block is entered on later passes too. A paused guest
    // cannot act on a shutdown request, hence the resume; kvm_cont clears vcpus_paused, so "cont"
    // goes out once per pause.
    if (state.flag(State_flag::shutdown_requested)) {
        if (cfg.flag(Cfg_flag::fake_guest)) {
            MAVO::log.printf(PELOR_LOG_WARN, "fake guest received shutdown request, will exit in 10 seconds");
            sleep(10);
            exit(0);
        }
        if (state.vcpus_paused)
            kvm_cont();
    }
}

void kvm_cont()
{
    state.monitor->send("cont\n");
    state.vcpus_paused = false;
    state.set_flag(State_flag::vcpus_resumed);
    MAVO::log.printf(PELOR_LOG_NOTE, "VCPUs resumed in KVM");
}

// Brings the runtime's picture of the guest back to that of a fresh boot. run_kvm_once also calls
// it when QEMU has exited for a restart the guest asked for.
void state_reset_on_reboot()
{
    if (state.flag(State_flag::kill_on_reboot)) {
        // Set before the kill, so that run_kvm_once takes the coming exit as a restart and not as
        // a crash.
        state.set_flag(State_flag::restart_requested);
        MAVO::log.printf(PELOR_LOG_INFO, "sending SIGKILL to kvm process %d", (int)state.qemu_pid);
        ::kill(state.qemu_pid, SIGKILL);
    }
    state.guest_io->reset();
    // Read before the flags are overwritten on the next line; in tevo mode the bit is put back
    // afterwards.
    const bool connected = state.report.flags & DESKTOP_DISPLAY_CONNECTED;
    state.report.flags = state.initial_flags;
    if (is_tevo_mode() && connected)
        state.report.flags |= DESKTOP_DISPLAY_CONNECTED;
    if (state.shutdown_deadline) {
        MAVO::log.printf(PELOR_LOG_NOTE, "clearing the guest reboot timer");
        // A deadline left from the shutdown phase would let the ten-second job terminate the guest
        // during its new boot, and clear the restart flags as well.
        state.shutdown_deadline = 0;
    }
    state.set_flag(State_flag::report_now);
    state.set_flag(State_flag::notify_clock_resumed);
    state.clear_flag(State_flag::domain_join_acked);
    MAVO::log.printf(PELOR_LOG_INFO, "[watchdog]guest service reboot stop!");
    crash_watchdog_disarm();
    // Worked out anew rather than cleared. Outside tevo mode it is set when a user name is known
    // and is not the pool manager's own account.
    state.set_flag(State_flag::user_assigned,
                   is_tevo_mode() || (!state.user_name.empty() && state.user_name != MAVO::Pool_mgr::get().name()));
    state.report.ipv4addr = "";
    get_resolution(state.guest_resolution);
    if (cfg.flag(Cfg_flag::needs_ad_join) && state.flag(State_flag::ad_join_reported)) {
        if (cfg.flag(Cfg_flag::delta_only_for_ad_join) && state.launcher)
            state.launcher->enable("normal-life-joined");
        state.set_flag(State_flag::ad_joined);
    }
    // The reboot has used up the request. Left set, it would apply to the new boot as well.
    state.clear_flag(State_flag::shutdown_requested);
    state.clear_flag(State_flag::notify_reboot);
}

void process_qemu_exit_for_rud()
{
    restore_host_devices();
    if (cfg.flag(Cfg_flag::tevo_shutdown_host)) {
        MAVO::log.printf(PELOR_LOG_INFO, "register shutdown host");
        // Deferred to exit so that the ticket deletion and the service disconnect come first. Exit
        // handlers run in reverse order of registration, so this one runs before those registered
        // earlier.
        atexit(shutdown_host);
    } else {
        set_stand_on_vmlist_for_rud(true);
    }
}

void shutdown_host()
{
    if (pelor_sys_execlx(0, "/bin/bash", 0, 1, 2, "bash", "-c", "poweroff", nullptr) < 0)
        MAVO::log.printf(PELOR_LOG_WARN, "due to fork failure skipped running poweroff");
}

// Ends the process when the session's deployment modes do not cover the way it is being run. Gold
// desktops are exempt, and runtime_main calls it only for a normal run.
void enforce_granular_provisioning()
{
    if (is_gold())
        return;
    unsigned allowed = cfg.pelor_flags & PELOR_SFLG_ALL_DEPLOYMENT_MODES;
    // No deployment bit at all means defaults, not a refusal: VDI, plus the tevo mode when running
    // in tevo mode.
    if (allowed == 0)
        allowed = is_tevo_mode() ? (PELOR_SFLG_PROVISIONED_FOR_TEVO | PELOR_SFLG_PROVISIONED_FOR_VDI)
                                 : PELOR_SFLG_PROVISIONED_FOR_VDI;
    // A set of acceptable bits, of which one in common with allowed is enough. With tevo_mode 0
    // either the VDI bit or the virtual application bit will do; modes 1 and 2 each need their own
    // bit.
    unsigned type = PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_VIRTUAL_APP;
    if (state.tevo_mode == 1)
        type = PELOR_SFLG_PROVISIONED_FOR_TEVO_WS;
    else if (state.tevo_mode == 2)
        type = PELOR_SFLG_PROVISIONED_FOR_TEVO_DRIVE;
    if (!(allowed & type)) {
        MAVO::log.printf(PELOR_LOG_ERR, "session has not been provisioned for type 0x%x", type);
        exit(PELOR_ERR_SESS_NOT_PROVISIONED);
    }
}

// Latches: once an address and the guest state have been seen together, the answer stays true for
// the life of the process, even after a reboot blanks the address.
bool is_session_start_up_complete()
{
    static bool complete = false;
    if (complete)
        return true;
    if (!state.report.ipv4addr.empty() && state.report.guest_states.find("341") != std::string::npos) {
        complete = true;
        MAVO::log.printf(PELOR_LOG_NOTE, "ipaddr: %s and guest states: %s", state.report.ipv4addr.c_str(),
                         state.report.guest_states.c_str());
    }
    return complete;
}

// Called by monitor_kvm when the second changes. Jobs run in the order written, and one that
// aborts the guest returns early, which skips the rest for this call. The result is 0 on every
// path.
int do_periodical_ops(time_t now)
{
    // Tells whether a job may run and, if so, books its next turn. The turn is used up even when a
    // later condition in the same expression is false, so the order of the conditions matters.
    auto due = [&](time_t& deadline, int period) {
        if (now < deadline)
            return false;
        // Counted from now and not from the old deadline, so a late call causes no burst: with a
        // period of 360, a call at 1400 for a deadline of 1360 sets 1760.
        deadline = now + period;
        return true;
    };
    // 0: a backwards clock jump brings the short jobs and pending deadlines forward.
    if (now < periodic.previous) {
        MAVO::log.printf(PELOR_LOG_WARN, "backwards time change detected");
        // A deadline of 10000 seen after the clock went back to 6400 would otherwise hold its job
        // for another hour.
        periodic.numa = periodic.io_throttle = periodic.report = periodic.ten = periodic.watchdog = 0;
        if (state.reconnect_at > 0)
            state.reconnect_at = now - 1;
        if (state.shutdown_deadline > 0)
            state.shutdown_deadline = now - 1;
    }
    // Saved before it is overwritten, because check_migrate_status further down needs both ends of
    // the interval since the last call.
    const time_t previous = periodic.previous;
    periodic.previous = now;

    // 1
    if (due(periodic.numa, 360))
        migrate_pages_to_dst_node(state.qemu_pid);

    // 2: the address watch, once per process.
    if (!periodic.ip_watch_done) {
        if (!periodic.ip_watch_armed) {
            // Moved forward on each call until the address is seen empty, so the 600 seconds start
            // then. If the address is already set, the watch may arm later, for instance after a
            // reboot blanks it.
            periodic.ip_watch = now + 600;
            if (state.report.ipv4addr.empty())
                periodic.ip_watch_armed = true;
        } else if (now >= periodic.ip_watch) {
            if (state.report.ipv4addr.empty()) {
                MAVO::log.printf(PELOR_LOG_ERR, "session ip is not set in 600s");
                if (!cfg.flag(Cfg_flag::fake_guest))
                    report_session_error("session.error.ip_not_set");
            }
            // Set whether or not the address arrived, so the error is reported at most once.
            periodic.ip_watch_done = true;
        }
    }

    // 3
    io_throttle_periodic(now, due(periodic.io_throttle, 60));

    // 4
    if (due(periodic.report, 30) && state.flag(State_flag::report_due))
        update_pelorprod();

    // 5: the image watch.
    if (gold_update_checks_enabled() && due(periodic.image_watch, 20) && !check_gold_merge()) {
        // The modification time is compared for difference, not for being later, so an image
        // replaced by an older one is noticed too. guest_image_changed then keeps it from being
        // noticed again until the next monitor_kvm.
        struct stat st;
        if (!state.flag(State_flag::guest_image_changed) && cfg.tracked_path &&
            ::stat(cfg.tracked_path.c_str(), &st) == 0 && st.st_mtime != state.tracked_mtime) {
            MAVO::log.printf(PELOR_LOG_INFO, "detected guest image has changed");
            // A pool instance that nobody has been given can be dropped at once. SIGCONT goes with
            // SIGTERM because a stopped process does not act on SIGTERM until it is continued.
            if (is_pool_instance() && !state.flag(State_flag::pool_instance_assigned)) {
                MAVO::log.printf(PELOR_LOG_NOTE, "aborting unassigned pool instance");
                ::kill(state.qemu_pid, SIGCONT);
                ::kill(state.qemu_pid, SIGTERM);
                return 0;
            }
            state.set_flag(State_flag::guest_image_changed);
            createUpdateAndRollbackFile(update_and_rollback_path(), std::to_string(st.st_mtime));
        }
        if (!state.flag(State_flag::guest_image_changed) && !state.flag(State_flag::gold_updated) &&
            !is_pool_instance() && check_mavoGold_goldAndUser()) {
            MAVO::log.printf(PELOR_LOG_INFO, "detected guest image has update or rollback");
            state.set_flag(State_flag::gold_updated);
        }
    }

    // 6
    if (due(periodic.ten, 10)) {
        do_timezone_updates();
        // A destination holds the images as the source lets go of them; any other runtime
        // holds the files that replaced its images, except a migration's source: the files
        // are the destination's.
        if (!cfg.incoming && !state.flag(State_flag::migrating_out))
            hold_desktop_images();
        // Compared on the monotonic clock, so setting the wall clock neither shortens nor
        // lengthens the time a pool instance has to come up.
        if (state.pool_start_deadline && MAVO::Sys::time_monotonic() > state.pool_start_deadline) {
            MAVO::log.printf(PELOR_LOG_NOTE, "pool instance bootup taking too long, aborting");
            ::kill(state.qemu_pid, SIGCONT);
            ::kill(state.qemu_pid, SIGTERM);
            return 0;
        }
        if (is_tevo_mode() && state.flag(State_flag::guest_image_changed) && cfg.session &&
            cfg.session->tevo_deferred_shutdown_time_remaining() == 0)
            state.set_flag(State_flag::shutdown_requested);
        // The comparison is strict, which is why a backwards clock jump sets this deadline to now
        // - 1 and not to now.
        if (state.shutdown_deadline && now > state.shutdown_deadline) {
            MAVO::log.printf(PELOR_LOG_NOTE, "guest is taking too long to shutdown/abort, killing it");
            ::kill(state.qemu_pid, SIGTERM);
            state.shutdown_deadline = 0;
            // With either restart flag left set, run_kvm_once could take this forced end as a
            // restart and bring the guest up again.
            state.clear_flag(State_flag::restart_requested);
            state.clear_flag(State_flag::restart_on_exit);
        }
        // Read again every ten seconds, so a changed log level takes effect in a running desktop.
        // The guest's level follows the runtime's unless PELOR_DBG_GUEST is set.
        MAVO::log.update_level();
        const std::string guest_level = MAVO::env->get_str("PELOR_DBG_GUEST");
        state.log_level =
            guest_level.empty() ? MAVO::log.level() : MAVO::Log::level_from_str(guest_level.c_str());
    }

    // 7: the crash watchdog.
    if (due(periodic.watchdog, 2) && !disk_watch_holds_guest() && !crash_watchdog_tick()) {
        // Reached when the watchdog's tick returns false and the disk watch is not holding the
        // guest, so a guest held there is not taken for a crashed one. report_due lets the next
        // 30-second report go out.
        state.report.sess_status = 1;
        state.set_flag(State_flag::report_due);
        proc_vm_crash();
    }

    // 8: a gold desktop whose image went away was reverted under it.
    struct stat st;
    if (is_gold() && cfg.guest_img && ::stat(cfg.guest_img.c_str(), &st) != 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "%s is gone (desktop revert?), aborting", cfg.guest_img.c_str());
        kill_qemu_for_good();
        // Reaps QEMU before exit, since the exit handlers may remove its sockets and must find it
        // gone.
        int status;
        ::waitpid(state.qemu_pid, &status, 0);
        exit(PELOR_ERR_TERMINATED);
    }

    // 9
    if (cfg.flag(Cfg_flag::host_printer_enabled) && host_printer_file_is_ready())
        print_host_printer_file();

    // 10
    check_migrate_status(previous, now);

    // 11: a scheduled CD change.
    if (state.cdrom_change_at > 0 && now >= state.cdrom_change_at) {
        if (cfg.path_cdrom1) {
            state.monitor->send((m_arch_type == 0 ? "change ide1-cd0 \"" : "change drive-scsi0-0-2 \"") +
                                cfg.path_cdrom1.str() + "\"\n");
            state.monitor->send("info block\n");
        }
        // Cleared even when no CD path is configured, so the change is tried once.
        state.cdrom_change_at = 0;
    }

    // 12: reconnection to the node service.
    if (state.reconnect_at > 0 && now >= state.reconnect_at)
        reconnect_to_service(now);

    // 13: the disk watch.
    disk_watch_periodic(now);
    return 0;
}

// Watches one QEMU process from launch to end and returns its raw wait status. Signals, service
// messages and periodic jobs are all handled in this loop, on the main thread.
int monitor_kvm()
{
    state.clear_flag(State_flag::watchdog_rearm);
    if (gold_update_checks_enabled()) {
        // The baseline is taken anew for each QEMU run, so a change made before this launch is not
        // reported as one under the running guest.
        struct stat st;
        if (cfg.tracked_path && ::stat(cfg.tracked_path.c_str(), &st) == 0)
            state.tracked_mtime = st.st_mtime;
        state.clear_flag(State_flag::guest_image_changed);
        state.clear_flag(State_flag::gold_updated);
        state.clear_flag(State_flag::notify_message);
    }
    // No real time equals 0, so the periodic jobs run on the first pass.
    time_t last_second = 0;
    int status = 0;
    for (;;) {
        // 0 means QEMU is still running. An interrupted call is simply repeated on the next pass;
        // any other error ends the loop, as there is no child left to watch.
        const pid_t ended = ::waitpid(state.qemu_pid, &status, WNOHANG);
        if (ended != 0 && !(ended < 0 && errno == EINTR)) {
            // Set only here after a normal end; the exit handler may now remove the sockets.
            qemu_gone = true;
            break;
        }
        gdb_wait();
        cpulimit_wait();
        reap_other_children();
        fd_set set;
        FD_ZERO(&set);
        int bound = 0;
        state.connections.fd_set_fill(set, bound);
        // Filled in on each pass because Linux select writes the remaining time back into it. The
        // one-second limit also bounds how long QEMU's end can go unnoticed on an idle desktop.
        struct timeval tv = {1, 0};
        const int n = ::select(bound, &set, nullptr, nullptr, &tv);
        if (n < 0) {
            if (errno != EINTR)
                MAVO::log.printf(PELOR_LOG_ERR, "select failed: %s", strerror(errno));
            // After a failed select the contents of the set are undefined, so no connection is
            // served. The 50 ms pause keeps a lasting error from turning the loop into a busy one.
            pelor_sys_usleep(50000);
        } else {
            state.connections.select_proc(set);
        }
        check_signals();
        if (state.flag(State_flag::report_now))
            update_pelorprod();
        if (state.flag(State_flag::messages_waiting)) {
            // Cleared before the drain. A SIGUSR1 during it is recorded in sig_usr1 and raises the
            // flag again on the next pass, so no message is left unnoticed.
            state.clear_flag(State_flag::messages_waiting);
            // Fetches until a call returns something other than 0, or until the link is lost,
            // which handle_service_disconnect shows by setting reconnect_at.
            while (state.reconnect_at == 0 && get_one_message_from_pelorprod() == 0) {
            }
        }
        // The request is kept until the SPICE bit is in the report, so the viewer does not start
        // before its display is announced.
        if (state.flag(State_flag::start_local_viewer) && (state.report.pmask & spice_bit)) {
            if (cfg.session)
                cfg.session->delete_ticket();
            launch_spicec(state.report, state.spice_password);
            state.clear_flag(State_flag::start_local_viewer);
        }
        const time_t now = time(nullptr);
        // Tested for difference and not for being later, so a clock set back still leads to a
        // call, in which do_periodical_ops can notice it.
        if (now != last_second) {
            last_second = now;
            do_periodical_ops(now);
        }
    }
    return status;
}

// One QEMU from launch to exit: descriptors, launch, monitor commands, supervision, then the
// reading of its end. restart is set to true when the caller should launch again and is otherwise
// left as passed in.
void run_kvm_once(int& status, bool& restart)
{
    open_listener_sockets();
    // The index is the descriptor number in the child, the value the runtime's own descriptor.
    // Entries left at -1 become /dev/null there.
    std::vector<int> map(s_qemu_fd_count, -1);
    const int monitor_end = state.monitor->new_fd();
    // QEMU's monitor talks over the child's standard input and output, so one end of the channel
    // serves as both.
    map[0] = map[1] = monitor_end;
    map[2] = 2;
    map[3] = state.tap_fd;
    map[4] = state.rdp_listen_fd;
    map[6] = state.guest_io->new_fd();
    map[8] = state.spice_listen_fd;
    map[9] = state.usb_listen_fd;
    map[10] = state.vmm_io->new_fd();
    map[11] = state.vnc_listen_fd;
    map[12] = state.pulseaudio_listen_fd;
    map[13] = state.sinker_listen_fd;
    map[14] = state.qzd_listen_fd;
    // Takes the map by reference and may change it, so its size is read afterwards, at launch.
    set_kvm_nic_fds(map);
    MAVO::log.printf(PELOR_LOG_INFO, "$$pulseaudio_port:%d", state.report.pulseaudio_port);
    MAVO::log.printf(PELOR_LOG_INFO, "$$sinker_port:%d", state.report.sinker_port);
    // A termination request that came in during the set-up ends the runtime here, before there is
    // a QEMU to stop.
    check_signals();

    const bool fake = cfg.flag(Cfg_flag::fake_guest);
    state.qemu_pid = fake ? fake_guest_launch(map.data(), static_cast<int>(map.size()))
                          : state.launcher->launch(map.data(), static_cast<int>(map.size()));
    if (state.qemu_pid < 0)
        MAVO::log.fatal("void run_kvm_once(int&, bool&)",
                        "due to fork failure cannot run " + state.launcher->get_exec());
    state.report.v_pid = state.qemu_pid;
    // After a restart the previous QEMU's end has left this true. The sockets belong to the new
    // process now, and an exit that leaves it running must not remove them.
    qemu_gone = false;
    // Static because this function runs again for each restart, while the exit handler must be
    // registered once.
    static bool cleanup_registered = false;
    if (!cleanup_registered) {
        cleanup_registered = true;
        atexit(remove_qemu_sockets);
    }

    // The child holds its own copies by now. With the runtime's copies left open, the ports would
    // stay open after QEMU has ended.
    close_listener_sockets();
    kvm_renice(cfg.foreground_nice);
    if (!fake)
        state.monitor->wait_for_output();
    gdb_start(state.launcher->get_exec());
    cpulimit_start();
    state.connections.activate();

    if (cfg.vmagentcd && is_normal_run())
        state.monitor->send("change ide1-cd0 \"" + cfg.vmagentcd.str() + "\"\n");
    state.monitor->send("info block\n");
    if (!is_tevo_mode())
        state.monitor->send("balloon " + std::to_string(cfg.ram_size) + "\n");
    state.monitor->send("set_password vnc " + desktop_vnc_password() + "\n");
    // Before SPICE is announced: the broker's first viewer finds the password set.
    if (const std::string spice = desktop_spice_password(); !spice.empty())
        state.monitor->send("set_password spice " + spice + "\n");
    // desktop_spice_password returns empty in tevo mode, so this does not override a password set
    // just above. The value is kept in state for launch_spicec and reused after a restart of QEMU.
    if (is_tevo_mode() && cfg.flag(Cfg_flag::launches_spicec)) {
        if (state.spice_password.empty())
            state.spice_password = random_password();
        state.monitor->send("set_password spice " + state.spice_password + "\n");
    }

    state.set_flag(State_flag::report_now);
    crash_watchdog_disarm();

    // Decides whether SPICE is announced now. Otherwise the bit is left unset here, except for
    // Linux guests without SSO and Windows gold desktops, which are announced at once.
    bool announce = cfg.flag(Cfg_flag::immediate_spice_availability);
    if (cfg.flag(Cfg_flag::launches_spicec)) {
        check_signals();
        state.set_flag(State_flag::start_local_viewer);
    } else if (!announce) {
        if (guest_is_linux() && !cfg.flag(Cfg_flag::linux_sso_enabled)) {
            MAVO::log.printf(PELOR_LOG_INFO, "indicating SPICE availability for SSO-disabled linux guest");
            announce = true;
        } else if (guest_is_windows() && is_gold()) {
            MAVO::log.printf(PELOR_LOG_INFO, "indicating SPICE availability for windows gold");
            announce = true;
        }
    }
    if (announce) {
        MAVO::log.printf(PELOR_LOG_INFO, "reporting SPICE availability");
        // Goes out with the next report, and is also what lets monitor_kvm start the local viewer.
        state.report.pmask |= spice_bit;
        state.set_flag(State_flag::report_now);
    }

    add_hotplug_nic_list();
    provision_hot_disk_image();
    for (const auto& disk : cfg.hot_disks)
        hot_add_disk_cmd(disk);
    if (cfg.incoming) {
        // The destination's QEMU must be ready before the start of the migration is sent, so the
        // order of these two calls matters.
        wait_qemu_dst_migrate_ready(30);
        if (send_start_migrate() < 0) {
            MAVO::log.printf(PELOR_LOG_INFO, "dst migrate send start migrate failed!");
            exit(0);
        }
    }

    status = monitor_kvm();

    // Tested before the wait status. The SIGKILL sent by state_reset_on_reboot would otherwise be
    // reported as an exit by signal 9. A nonzero guest_exit_code rules the restart out.
    if (state.flag(State_flag::restart_requested) && state.guest_exit_code == 0) {
        state.clear_flag(State_flag::restart_requested);
        MAVO::log.printf(PELOR_LOG_INFO, "treating kvm exit as a restart");
        restart = true;
        return;
    }
    if (state.flag(State_flag::restart_on_exit) && state.guest_exit_code == 0) {
        state.clear_flag(State_flag::restart_on_exit);
        MAVO::log.printf(PELOR_LOG_INFO, "handling guest initiated restart");
        // The guest's restart ended QEMU, so the state is put back here, before the next launch.
        state_reset_on_reboot();
        if (cfg.flag(Cfg_flag::needs_ad_join) && state.flag(State_flag::ad_join_reported))
            MAVO::unlink(cfg.delta_img.str() + ".is_unsafe");
        restart = true;
        return;
    }
    const char* what = fake ? "fake guest" : "vm process";
    std::string error;
    if (WIFEXITED(status)) {
        // 127 is the customary status when a program could not be executed. 99 asks for a restart
        // and reports no error. A code without its own text is put into the message: 3 gives
        // "session.error.vm_exit_with_code.3".
        const int code = WEXITSTATUS(status);
        if (code == 127)
            error = "session.error.failed_execute_vm";
        else if (code == 98)
            error = "session.error.vm_out_of_memory";
        else if (code == 99)
            restart = true;
        MAVO::log.printf(PELOR_LOG_NOTE, "%s exit with status=%d", what, code);
        if (!restart && code != 0 && error.empty())
            error = "session.error.vm_exit_with_code." + std::to_string(code);
    } else if (WIFSIGNALED(status)) {
        // On Linux a segmentation fault gives "session.error.exit_with_process:Segmentation
        // fault:11".
        const int sig = WTERMSIG(status);
        MAVO::log.printf(PELOR_LOG_WARN, "%s exit with %s (%d) ", what, strsignal(sig), sig);
        if (!fake)
            error = std::string("session.error.exit_with_process:") + strsignal(sig) + ":" + std::to_string(sig);
    } else {
        MAVO::log.printf(PELOR_LOG_ERR, "unknown exit from %s", what);
        if (!fake)
            error = "session.error.unknown_exit_process";
    }
    // An exit code from the fake guest is logged but not reported as a session error.
    if (fake && WIFEXITED(status))
        error.clear();
    if (is_tevo_mode())
        process_qemu_exit_for_rud();
    if (!error.empty())
        report_session_error(error);
}

// Start-up runs in dependency order: settings, session report, registration, disks, QEMU
// arguments, connections. The loop at the end then launches QEMU until a run ends without asking
// for a restart.
int runtime_main(int argc, char** argv)
{
    // 1 for aarch64, 2 for mips64 and 0 for anything else. The CD device name and the first disk
    // index depend on it.
    m_arch_type = Get_Mach_Arch() == ARCH_TYPE_AARCH64 ? 1 : Get_Mach_Arch() == ARCH_TYPE_MIPS64 ? 2 : 0;
    initialize_signal_handlers();
    MAVO::log.buffer_until_redirect();
    MAVO::log.start("pelor-runtime", "RUNTIME", PELOR_BUILD_STAMP, false);
    initialize_file_descriptors();
    initialize_state();
    static MAVO::Events::Reporter reporter;
    state.events = &reporter;
    pelor_set_paths();

    // The start looks up some two hundred settings, and outside a batch each lookup looks at
    // every file of the desktop's chain again: five files on the shared volume, a thousand
    // looks, each a round trip to the volume's replicas per path component. The start takes
    // one state of its settings files, looked at once; the run afterwards sees their changes.
    std::optional<MAVO::Env::Lookup_batch> start_lookups(std::in_place);
    configuration_phase_1(argc, argv);
    // An image that exists but cannot be queried ends the start before anything touches it. A
    // migration's destination skips the test.
    if (!cfg.incoming && cfg.user_img && access(cfg.user_img.c_str(), F_OK) == 0) {
        std::string format;
        const int rv = MAVO::Disk_image::query(cfg.user_img.str(), "format", format);
        if (rv < 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "query user.img failed, may desktop already exist, rv=%d", rv);
            exit(PELOR_ERR_SESS_EXISTS);
        }
        MAVO::log.printf(PELOR_LOG_INFO, "query exist user.img format is %s, rv=%d", format.c_str(), rv);
    }
    // A set-up run stops here, before a session is registered or a QEMU launched.
    if (is_installation_setup()) {
        show_configuration();
        create_installation_baseline();
        MAVO::Svc::client.disconnect(true);
        exit(0);
    }
    configuration_phase_2();
    if (is_installing()) {
        // The installation writes the gold's settings.local: the lookups after it read it anew.
        start_lookups.reset();
        prepare_installing_run();
        start_lookups.emplace();
    }
    // Must come before the registration, which needs the report filled in.
    create_session_object();
    cfg.next_disk_index = m_arch_type == 0 ? 0 : m_arch_type == 1 ? 8 : cfg.next_disk_index;

    bool resuming = false;
    register_with_service(&resuming);
    // The service already knows a running session. In tevo mode this process connects to it and
    // exits with that result, without launching a QEMU of its own.
    if (resuming) {
        if (is_tevo_mode()) {
            show_configuration();
            exit(connect_to_running_session());
        }
        MAVO::log.fatal("int main(int, char**)", "session resumption is only supported on tevo");
    }
    if (is_tevo_mode() && cfg.session)
        cfg.session->tevo_deferred_shutdown_accounting();
    configuration_phase_3();
    show_configuration();
    if (is_normal_run())
        enforce_granular_provisioning();

    write_smb_conf(true);
    load_timezone_tables();
    start_count = prepare_desktop_disks();

    state.report.macaddr = cfg.session ? cfg.session->macaddr() : "";
    // Static because state.launcher keeps its address, and exit handlers can still run after this
    // function has returned.
    static Launcher launcher(cfg.qemu_kvm_exe.str());
    state.launcher = &launcher;
    if (is_tevo_mode())
        set_kvm_args_for_rud(launcher);
    else
        set_kvm_args(launcher);
    // Pushed after the composed arguments, so they stand last on the command line.
    if (cfg.extra_args_index > 0)
        launcher.push_args(cfg.extra_args_index, argc, argv);
    state.report.vcpus = cfg.cpu_cores;
    state.report.max_vcpus = cfg.max_cpu_cores;
    // From minutes to seconds: 30 becomes 1800.
    state.report.idleoff = 60 * cfg.idle_shutdown;
    state.report.max_shutdown_secs = cfg.max_shutdown_secs;
    state.report.macaddr_id = cfg.session ? cfg.session->macaddr_id() : "";
    // The final 0 keeps a TMPDIR that is already set. QEMU inherits the variable, so its temporary
    // files go to the same place.
    if (cfg.snap_dir)
        setenv("TMPDIR", cfg.snap_dir.c_str(), 0);

    state.svc_conn = new Svc_connection;
    state.svc_conn->set_fd(MAVO::Svc::client.fd());
    state.connections["pelorprod"] = state.svc_conn;
    state.connections["monitor"] = state.monitor = new Monitor;
    state.connections["guest_io"] = state.guest_io = new Guest_io;
    state.connections["user_agent"] = state.user_agent =
        new User_agent(is_tevo_mode() && cfg.user ? cfg.user->home() : cfg.mc_user_home.str());
    state.connections["vmm_io"] = state.vmm_io = new Vmm_io;
    state.connections["qmp_io"] = state.qmp_io = new Qmp_io(cfg.qmp_socket.str());
    initialize_inetd();
    setsid();
    // Outside tevo mode, a positive delay lets the runtime outlive the loss of its service. With a
    // delay of 0 this handling is not switched on.
    if (!is_tevo_mode() && cfg.service_reconnect_delay > 0)
        MAVO::Svc::client.handles_service_disconnects();
    if (is_tevo_mode()) {
        MAVO::log.printf(PELOR_LOG_DBG, "tevo set broker from pelor-runtime to pelorprod");
        rud_set_broker();
    }
    if (cfg.flag(Cfg_flag::needs_ad_join))
        launcher.enable("dynamic-ad-join");
    if (is_pool_instance()) {
        // The setting is in minutes: the default of 5 gives 300 seconds. The deadline uses the
        // monotonic clock, while the log line shows the matching wall-clock time.
        const int timeout = MAVO::env->get_int("MAVO_POOL_INSTANCE_START_TIMEOUT", 5) * 60;
        state.pool_start_deadline = MAVO::Sys::time_monotonic() + timeout;
        MAVO::log.printf(PELOR_LOG_NOTE, "instance will be aborted if not available by %s",
                         MAVO::Sys::time_to_str_short(time(nullptr) + timeout).c_str());
    }

    start_lookups.reset();
    if (m_arch_type == 1)
        sched_before_run_qemu(cfg.cpu_cores, cfg.ram_size);
    int status = 0;
    for (;;) {
        // Written before each launch, restarts included. A record that cannot be written is fatal,
        // so no QEMU runs without one.
        if (!write_last_boot(start_count + 1))
            MAVO::log.fatal("int main(int, char**)", "failed to update " + cfg.last_boot.str());
        check_signals();
        bool restart = false;
        run_kvm_once(status, restart);
        if (!restart)
            break;
        MAVO::log.printf(PELOR_LOG_NOTE, "will restart qemu");
        state.guest_io->reset();
        write_smb_conf(false);
        state.report.flags = state.initial_flags;
        // These companions were started for the QEMU that has just ended; run_kvm_once starts them
        // again for the next one.
        gdb_stop();
        cpulimit_stop();
    }
    // A wait status of 0 means QEMU exited by itself with code 0. After a signal or an error code
    // the installation is not finalized.
    if (is_installing() && status == 0)
        finalize_installation();
    delete_ticket_at_machine_end();
    MAVO::Svc::client.disconnect(true);
    MAVO::log.printf(PELOR_LOG_NOTE, "exit state.guest_exit_code = %d", state.guest_exit_code);
    // A negative guest code becomes a positive exit status, so -12 gives 12. Zero and positive
    // codes both give 0.
    return state.guest_exit_code < 0 ? -state.guest_exit_code : 0;
}

}  // namespace Runtime
