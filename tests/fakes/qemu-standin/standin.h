// qemu-standin: runs the runtime's QEMU command line on stock qemu-system-x86_64 (7.2), under KVM
// where the host's /dev/kvm works and under TCG elsewhere.
// The runtime's line is written for a QEMU build with features stock QEMU lacks (descriptor
// forms "@6" and "-N-" in hostfwd, SPICE on an inherited listener, the event bytes on descriptor
// 10, "slirp_add_exec"); the stand-in rewrites the line, starts a side process for what cannot be
// expressed as options, and executes QEMU, so pid, exit status and signals are QEMU's.
//
//   qemu-standin ARGS...             map and execute QEMU (PELOR_STANDIN_QEMU, default
//                                    /usr/bin/qemu-system-x86_64)
//   PELOR_STANDIN_DRY_RUN=1 qemu-standin ARGS...
//                                    print the mapped line, one element a line, and exit 0;
//                                    relay ports show as "{fdN}", a scratch directory as
//                                    "{scratch}"; "kvm" or "tcg" in place of 1 maps as a host
//                                    with or without working KVM would
//   qemu-standin --probe-accel       print "kvm", or "tcg (REASON)" where the line's KVM
//                                    options would run under TCG
//   PELOR_FORCE_TCG=1                TCG even where KVM works
//   qemu-standin --relay SOCKET      (QEMU runs this for a guest forward) copy standard input and
//                                    output to the unix socket SOCKET and back
//   qemu-standin --relay-tcp PORT    the same to 127.0.0.1:PORT (the guest's way to its own
//                                    QEMU's VNC display, 10.0.2.6:5900)
//
// Files in "<run dir>/qemu-standin/" (run dir: that of the "-qmp unix:" socket): "spice.sock"
// (QEMU's own SPICE listener, reached only through the side process), "qmp-test.socket" (a
// second QMP monitor for tests: screen text, keys), "qemu-kvm" (link to QEMU, when the stand-in
// is run under that name, so the process is named like the product's). A line without a run
// directory gets a fresh "$TMPDIR/qemu-standin.XXXXXX" instead (left behind: QEMU replaced us).
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace Standin {

// Descriptors 0 to 14 are the runtime's map; a listener it did not open arrives as /dev/null.
constexpr int kMapSize = 15;

struct Input {
    std::vector<std::string> argv;       // the runtime's line; argv[0] the name run
    std::array<bool, kMapSize> socket{};  // descriptor i is a socket
    std::string self;                    // this program, for the guest-forward relay command
    std::string qemu;                    // the stock QEMU to execute
    bool kvm = false;                    // the host's KVM works: the line's KVM options stay
    int private_qmp_fd = -1;             // QEMU's end of the side process's monitor, -1: none
    std::string scratch_dir;             // private files when the line names no run directory
    std::function<std::string(int fd)> pick_port;  // a free loopback port for listener fd
};

// A 410 forward: connections accepted on descriptor fd go to 127.0.0.1:port, where QEMU listens.
struct Relay {
    int fd = -1;
    std::string port;
};

struct Plan {
    std::string exec;                // what to execute
    std::vector<std::string> argv;   // its arguments, argv[0] included
    std::string run_dir;             // "" when the line has no "-qmp unix:"
    std::string private_dir;         // run_dir + "/qemu-standin", or ""
    std::vector<Relay> relays;
    bool spice_on_fd8 = false;       // the side process accepts SPICE clients on descriptor 8
    bool events_on_fd10 = false;     // the side process writes event bytes to descriptor 10
    bool side_process() const { return spice_on_fd8 || events_on_fd10 || !relays.empty(); }
};

// "" where the host's KVM works, else why the line runs under TCG (PELOR_FORCE_TCG set, no
// usable /dev/kvm).
std::string kvm_unusable_reason();

// The mapped line; pure apart from pick_port.
Plan map_command_line(const Input& in);

// The side process's work until QEMU's end of its monitor; never returns.
[[noreturn]] void run_side_process(const Plan& plan, int qmp_fd);

// Copies a_in to b and b to a_out until both directions have ended, passing each end of file on
// as a half-close. Returns when both are done or on an error.
void copy_both_ways(int a_in, int a_out, int b);

// Makes the private directory if needed and takes a shared lock on it for the QEMU about to be
// executed: the locked descriptor (not closed on exec), or -1 with errno set.
int hold_private_dir(const std::string& dir);

// At a QEMU's end: removes the private directory with its files once no QEMU holds it.
void remove_private_dir(const std::string& dir);

// The guest-forward relay: standard input and output to the unix socket at path. Exit status.
int relay_to_unix(const std::string& path);
// The same to 127.0.0.1:port.
int relay_to_loopback(const std::string& port);

}  // namespace Standin
