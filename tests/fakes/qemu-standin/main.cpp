// qemu-standin (see standin.h): maps the line, starts the side process, executes QEMU.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "standin.h"

namespace {

// QEMU's end of the private monitor sits above the runtime's descriptor map.
constexpr int kPrivateQmpFd = 20;

void fail(const std::string& text)
{
    std::fprintf(stderr, "qemu-standin: %s\n", text.c_str());
    std::exit(1);
}

// A picked port stays reserved for QEMU's forward from the pick until QEMU's end: a socket bound
// to it with SO_REUSEADDR and never listening, which the side process holds. Neither another
// pick (of this line or of a desktop starting beside it) nor an outgoing connection's local
// port takes a port that is bound, and QEMU's own listener, also SO_REUSEADDR, binds it beside
// the reservation. A pick closed before QEMU's bind left the port free for a second or more
// while QEMU opened its disks, and a desktop started at the same time took it now and then:
// QEMU then ended at once, unable to set up its forward.
std::vector<int> reserved_ports;

std::string free_loopback_port(int)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        fail(std::string("no free loopback port: ") + std::strerror(errno));
    reserved_ports.push_back(fd);
    return std::to_string(ntohs(addr.sin_port));
}

void release_ports()
{
    for (const int fd : reserved_ports)
        ::close(fd);
    reserved_ports.clear();
}

std::string self_path(const char* argv0)
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return argv0;
    return std::string(buf, n);
}

[[noreturn]] void start_side_process(const Standin::Plan& plan, int side_qmp)
{
    std::set<int> keep = {2, side_qmp};
    if (plan.spice_on_fd8)
        keep.insert(8);
    if (plan.events_on_fd10)
        keep.insert(10);
    for (const Standin::Relay& r : plan.relays)
        keep.insert(r.fd);
    keep.insert(reserved_ports.begin(), reserved_ports.end());
    const long max = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 0; fd < max; ++fd)
        if (!keep.count(fd))
            ::close(fd);
    Standin::run_side_process(plan, side_qmp);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--relay") == 0)
        return Standin::relay_to_unix(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--relay-tcp") == 0)
        return Standin::relay_to_loopback(argv[2]);
    const std::string no_kvm = Standin::kvm_unusable_reason();
    if (argc == 2 && std::strcmp(argv[1], "--probe-accel") == 0) {
        std::printf("%s\n", no_kvm.empty() ? "kvm" : ("tcg (" + no_kvm + ")").c_str());
        return 0;
    }

    Standin::Input in;
    in.argv.assign(argv, argv + argc);
    for (int fd = 0; fd < Standin::kMapSize; ++fd) {
        struct stat st = {};
        in.socket[fd] = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    }
    in.self = self_path(argv[0]);
    const char* qemu = std::getenv("PELOR_STANDIN_QEMU");
    in.qemu = qemu && *qemu ? qemu : "/usr/bin/qemu-system-x86_64";

    in.kvm = no_kvm.empty();
    const char* dry = std::getenv("PELOR_STANDIN_DRY_RUN");
    if (dry && *dry && std::strcmp(dry, "0") != 0) {
        if (std::strcmp(dry, "kvm") == 0 || std::strcmp(dry, "tcg") == 0)
            in.kvm = dry[0] == 'k';
        in.private_qmp_fd = kPrivateQmpFd;
        in.scratch_dir = "{scratch}";
        const Standin::Plan plan = Standin::map_command_line(in);
        for (const std::string& arg : plan.argv)
            std::printf("%s\n", arg.c_str());
        return 0;
    }

    if (!in.kvm)
        std::fprintf(stderr, "qemu-standin: %s: the line's KVM acceleration runs under TCG\n", no_kvm.c_str());

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        fail(std::string("socketpair: ") + std::strerror(errno));
    if (::dup2(pair[1], kPrivateQmpFd) < 0)
        fail(std::string("dup2: ") + std::strerror(errno));
    ::close(pair[1]);
    in.private_qmp_fd = kPrivateQmpFd;
    in.pick_port = free_loopback_port;

    Standin::Plan plan = Standin::map_command_line(in);
    if (plan.private_dir.empty()) {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string scratch = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/qemu-standin.XXXXXX";
        if (!::mkdtemp(scratch.data()))
            fail(std::string("mkdtemp: ") + std::strerror(errno));
        in.scratch_dir = scratch;
        release_ports();
        plan = Standin::map_command_line(in);
    }
    if (Standin::hold_private_dir(plan.private_dir) < 0)
        fail("cannot make " + plan.private_dir + ": " + std::strerror(errno));
    if (plan.exec != in.qemu) {
        ::unlink(plan.exec.c_str());
        if (::symlink(in.qemu.c_str(), plan.exec.c_str()) != 0)
            fail("cannot link " + plan.exec + ": " + std::strerror(errno));
    }

    if (plan.side_process()) {
        const pid_t first = ::fork();
        if (first < 0)
            fail(std::string("fork: ") + std::strerror(errno));
        if (first == 0) {
            // Forked twice: the side process is not QEMU's child, and ends on its own at QEMU's end.
            if (::fork() == 0)
                start_side_process(plan, pair[0]);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(first, &status, 0);
        if (plan.spice_on_fd8)
            ::close(8);
        if (plan.events_on_fd10)
            ::close(10);
        for (const Standin::Relay& r : plan.relays)
            ::close(r.fd);
    } else {
        ::close(kPrivateQmpFd);
    }
    ::close(pair[0]);
    release_ports();

    std::vector<char*> args;
    for (std::string& arg : plan.argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    ::execv(plan.exec.c_str(), args.data());
    fail("exec " + plan.exec + ": " + std::strerror(errno));
}
