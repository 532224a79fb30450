// The test sandbox. Every test program's main (test_main.cpp) puts the process into private
// mount, PID, network and UTS namespaces before any test runs:
//   - pid 1 of the new PID namespace is a tiny init that reaps orphans; the tests run in its child;
//   - a fresh /proc, lo up, the ports the kernel picks by itself above every fixed port (and
//     unused_port(): loopback_ports.h), host name "pelor-test" (in /etc/hosts as 127.0.0.1);
//   - empty tmpfs over /var/run/mavo, /var/lib/mavo, /var/log/mavo (with 1/), /usr/lib/mavo
//     (with bin/, etc/, doc/, GPL/bin/) and /home;
//   - the service account (PELOR_MC_USER, default "marun-mavo") in bind-mounted copies of
//     /etc/passwd and /etc/group, its home directory under /home owned by it;
//   - the source and build trees reachable at their own paths by every account: bound back
//     where a mount above hides them (a checkout under /home), and each directory above them
//     that other accounts cannot pass (a home of mode 0700: root's, a user's) opened by an
//     overlay in this mount namespace only, so that the programs a test runs as another account
//     start and read the fixtures wherever the checkout lies.
// So tests never see or touch the machine's own copies of those directories, and several test
// programs can run side by side (ctest -j).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelor_test {

// Sets up the namespaces described above. Returns only in the process that runs the tests;
// the other processes exit with the test process's status. Exits 1 with a message when not root.
void enter_sandbox();

// True when enter_sandbox() has set this process up.
bool in_sandbox();

// An O_PATH descriptor of the machine's own root directory, opened before the private mounts
// were made: paths looked up from it (with openat/fstatat, no absolute symlinks) see the
// machine's real files, not the sandbox's. -1 outside the sandbox.
int host_root_fd();

// The service account of the sandbox.
const std::string& service_user();
std::string service_home();
uid_t service_uid();
gid_t service_gid();

// Copies the built stand-in PELOR_TEST_FAKES_BIN/<name> to /usr/lib/mavo/bin/<as> (default:
// the same name), mode 0755; returns the installed path. Throws std::runtime_error on failure.
std::string install_fake(const std::string& name, const std::string& as = "");

// Writes a whole file (creating missing parent directories) with the given mode.
// Throws std::runtime_error on failure.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);

// Reads a whole file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string& path);
// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> try_read_file(const std::string& path);
// Reads fd (a pipe's end, say) until its end or an error; fd stays open.
std::string read_to_end(int fd);

// The node settings naming the service account (node_extra appended), and empty cluster and
// console-global settings, so that lookups of unset keys run quietly through the chain.
void write_service_settings(const std::string& node_extra = "");

// Runs fn in a forked child and returns the wait status word (use WIFEXITED/WEXITSTATUS).
// The child exits with fn's return value (an escaping exception gives 99) without running
// atexit handlers or static destructors.
int run_in_child(const std::function<int()>& fn);

// A tap of the sandbox's network namespace, as the node service passes one to a desktop: the
// open descriptor, or -1.
int open_tap(const std::string& name);

// Polls pred every `poll` until it is true (returns true) or the timeout passes (false).
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10));

// Mounts an empty tmpfs (mode 1777) over /tmp in this process's mount namespace, for programs
// whose fixed scratch names must not meet the machine's /tmp. The source and build trees stay
// reachable at their own paths when they lie under /tmp (a checkout in /tmp is common): they are
// bind-mounted back, and so is every directory of also_keep. Throws std::runtime_error on failure.
// tests/support/private-tmp.sh does the same for shell scripts.
void mount_private_tmp(const std::vector<std::string>& also_keep = {});

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class Temp_dir {
public:
    explicit Temp_dir(const std::string& prefix = "pelor-test");
    ~Temp_dir();
    Temp_dir(const Temp_dir&) = delete;
    Temp_dir& operator=(const Temp_dir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + rel
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

}  // namespace pelor_test
