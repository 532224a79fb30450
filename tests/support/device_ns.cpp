#include "device_ns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "sandbox.h"

namespace pelor_test {

namespace {

// Runs argv (no shell) and returns its exit status; in the holder's network namespace when
// netns_pid is given.
int run_argv(const std::vector<std::string>& argv, pid_t netns_pid = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (netns_pid > 0) {
            int fd = open(("/proc/" + std::to_string(netns_pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                _exit(98);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void must(int status, const char* what)
{
    if (status != 0)
        throw std::runtime_error(std::string("device namespace: ") + what + " failed");
}

int join(pid_t holder)
{
    for (const char* ns : {"net", "mnt"}) {
        int fd = open(("/proc/" + std::to_string(holder) + "/ns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, 0) != 0)
            return -1;
        close(fd);
    }
    return chdir("/");
}

}  // namespace

Device_ns::Device_ns()
{
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
        throw std::runtime_error("device namespace: pipe");
    m_holder = fork();
    if (m_holder == 0) {
        close(ready[0]);
        close(release[1]);
        char ok = 1;
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ok = 0;
        for (const char* dir : {"/var/run/mavo", "/var/lib/mavo", "/var/log/mavo", "/usr/lib/mavo", "/home"})
            if (ok && mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
                ok = 0;
        if (ok) {
            for (const char* dir : {"/var/log/mavo/1", "/usr/lib/mavo/bin", "/usr/lib/mavo/etc"})
                mkdir(dir, 0755);
            std::string home = service_home();
            mkdir(home.c_str(), 0755);
            if (chown(home.c_str(), service_uid(), service_gid()) != 0)
                ok = 0;
        }
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(release[0], &c, 1);  // until the owner goes
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    m_release = release[1];
    char ok = 0;
    bool got = read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    if (m_holder < 0 || !got || !ok) {
        this->~Device_ns();
        throw std::runtime_error("device namespace: cannot make the namespaces");
    }
    try {
        must(run_argv({"ip", "link", "add", "smart-srv", "type", "veth", "peer", "name", "smart-dev", "netns",
                       std::to_string(m_holder)}),
             "veth");
        must(run_argv({"ip", "addr", "add", std::string(server_ip) + "/24", "dev", "smart-srv"}), "server address");
        must(run_argv({"ip", "link", "set", "smart-srv", "up"}), "server link");
        must(run_argv({"ip", "addr", "add", std::string(device_ip) + "/24", "dev", "smart-dev"}, m_holder),
             "device address");
        must(run_argv({"ip", "link", "set", "smart-dev", "up"}, m_holder), "device link");
        must(run_argv({"ip", "link", "set", "lo", "up"}, m_holder), "device loopback");
    } catch (...) {
        this->~Device_ns();
        throw;
    }
}

Device_ns::~Device_ns()
{
    if (m_release >= 0) {
        close(m_release);
        m_release = -1;
    }
    if (m_holder > 0) {
        waitpid(m_holder, nullptr, 0);
        m_holder = -1;
    }
    // The veth pair goes with the device's network namespace.
}

pid_t Device_ns::spawn(const std::function<int()>& fn) const
{
    pid_t pid = fork();
    if (pid == 0) {
        if (join(m_holder) != 0)
            _exit(98);
        int rc = 99;
        try {
            rc = fn();
        } catch (...) {
        }
        _exit(rc);
    }
    return pid;
}

int Device_ns::run(const std::function<int()>& fn) const
{
    pid_t pid = spawn(fn);
    int st = 0;
    if (pid > 0)
        waitpid(pid, &st, 0);
    return st;
}

}  // namespace pelor_test
