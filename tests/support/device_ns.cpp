#include "device_ns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "sandbox.h"

namespace pelor_test {

namespace {

// Runs argv (no shell) and returns its exit status; in the holder's network namespace when
// netns_pid is given.
int run_argv(const std::vector<std::string>& argv, pid_t netns_pid = -1, bool quiet = false)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null, 1);
            dup2(null, 2);
        }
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

int setns_uts(pid_t holder)
{
    int fd = open(("/proc/" + std::to_string(holder) + "/ns/uts").c_str(), O_RDONLY | O_CLOEXEC);
    int rc = fd >= 0 ? setns(fd, CLONE_NEWUTS) : -1;
    if (fd >= 0)
        close(fd);
    return rc;
}

// fn in a child that joined the holder's namespaces (its host name's too with `uts`); the
// child's exit status is fn's value, 98 when it could not join, 99 when fn threw.
pid_t spawn_joined(pid_t holder, bool uts, const std::function<int()>& fn)
{
    // The child runs library code (its log) without an exec: a stream that another thread of
    // this process was writing at the fork would reach the child half-updated. Held across the
    // fork, the standard streams are whole in the child.
    flockfile(stdout);
    flockfile(stderr);
    pid_t pid = fork();
    funlockfile(stderr);
    funlockfile(stdout);
    if (pid == 0) {
        if (join(holder) != 0 || (uts && setns_uts(holder) != 0))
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

// The wait status of pid, or 0 when no child was started.
int wait_status(pid_t pid)
{
    int st = 0;
    if (pid > 0)
        waitpid(pid, &st, 0);
    return st;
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
        run_argv({"ip", "link", "del", "smart-srv"}, -1, true);  // left by an earlier test of this process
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
        // A process the test started inside (a daemon still on its way out) keeps the namespace,
        // and with it the veth pair, alive; the next test's pair needs the name.
        run_argv({"ip", "link", "del", "smart-srv"}, -1, true);
        waitpid(m_holder, nullptr, 0);
        m_holder = -1;
    }
}

pid_t Device_ns::spawn(const std::function<int()>& fn) const { return spawn_joined(m_holder, false, fn); }

int Device_ns::run(const std::function<int()>& fn) const { return wait_status(spawn(fn)); }

Node_ns::Node_ns(const std::string& name, const std::string& bridge, const std::string& address,
                 const std::string& gateway)
    : m_name(name), m_link("v" + name), m_ip(address.substr(0, address.find('/')))
{
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
        throw std::runtime_error("node namespace: pipe");
    m_holder = fork();
    if (m_holder == 0) {
        close(ready[0]);
        close(release[1]);
        char ok = unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  sethostname(name.c_str(), name.size()) == 0;
        for (const char* dir : {"/var/run/mavo", "/var/lib/mavo", "/var/log/mavo"})
            ok = ok && mount("tmpfs", dir, "tmpfs", 0, "mode=0755") == 0;
        ok = ok && mkdir("/var/log/mavo/1", 0755) == 0;
        for (const char* dir : {"/var/run/mavo", "/var/lib/mavo", "/var/log/mavo/1"})
            ok = ok && chown(dir, service_uid(), service_gid()) == 0;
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
        this->~Node_ns();
        throw std::runtime_error("node namespace: cannot make the namespaces of " + name);
    }
    try {
        run_argv({"ip", "link", "del", m_link}, -1, true);  // left by an earlier test of this process
        must(run_argv({"ip", "link", "add", m_link, "type", "veth", "peer", "name", "eth0", "netns",
                       std::to_string(m_holder)}),
             "veth");
        must(run_argv({"ip", "link", "set", m_link, "master", bridge}), "bridge port");
        must(run_argv({"ip", "link", "set", m_link, "up"}), "bridge-side link");
        must(run_argv({"ip", "link", "set", "lo", "up"}, m_holder), "node loopback");
        must(run_argv({"ip", "addr", "add", address, "dev", "eth0"}, m_holder), "node address");
        must(run_argv({"ip", "link", "set", "eth0", "up"}, m_holder), "node link");
        if (!gateway.empty())
            must(run_argv({"ip", "route", "add", "default", "via", gateway}, m_holder), "node route");
    } catch (...) {
        this->~Node_ns();
        throw;
    }
}

Node_ns::~Node_ns()
{
    if (m_release >= 0) {
        close(m_release);
        m_release = -1;
    }
    if (m_holder > 0) {
        // Processes the test started inside keep the namespaces alive; the veth goes with the
        // last of them, so it is removed here.
        run_argv({"ip", "link", "del", m_link}, -1, true);
        waitpid(m_holder, nullptr, 0);
        m_holder = -1;
    }
}

void Node_ns::ensure_bridge(const std::string& bridge, const std::string& address)
{
    if (run_argv({"ip", "link", "show", bridge}, -1, true) == 0)
        return;
    must(run_argv({"ip", "link", "add", bridge, "type", "bridge"}), "bridge");
    must(run_argv({"ip", "addr", "add", address, "dev", bridge}), "bridge address");
    must(run_argv({"ip", "link", "set", bridge, "up"}), "bridge link");
}

pid_t Node_ns::spawn(const std::function<int()>& fn) const { return spawn_joined(m_holder, true, fn); }

int Node_ns::run(const std::function<int()>& fn) const { return wait_status(spawn(fn)); }

bool Node_ns::in_net(const std::function<void()>& fn) const
{
    bool joined = false;
    std::thread t([&] {
        // A network namespace is a thread's own: joining it here leaves the test's other
        // threads where they are.
        int fd = open(("/proc/" + std::to_string(m_holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
        if (joined)
            fn();
    });
    t.join();
    return joined;
}

bool Node_ns::set_link(bool up) const { return run_argv({"ip", "link", "set", m_link, up ? "up" : "down"}) == 0; }

}  // namespace pelor_test
