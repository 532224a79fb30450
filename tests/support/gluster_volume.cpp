#include "gluster_volume.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "sandbox.h"

namespace pelor_test {

namespace {

// Under load glusterd takes its time; these bound waits for readiness, not speed.
constexpr auto ready_timeout = std::chrono::seconds(120);

// The directories glusterd and its clients write to, given a tmpfs of their own.
const char* const private_dirs[] = {"/var/lib/glusterd", "/var/log/glusterfs", "/run/gluster", "/srv"};
// glusterd's command socket defaults to /run/glusterd.socket, in a /run every node shares with
// the machine: it is moved into the node's own run directory, and the command line follows it.
const char* const command_socket = "/run/gluster/glusterd.socket";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("gluster: " + what); }

// Execs argv with stdout and stderr on out_fd (or /dev/null when -1); never returns.
[[noreturn]] void exec_argv(const std::vector<std::string>& argv, int out_fd)
{
    int fd = out_fd >= 0 ? out_fd : open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// argv in the caller's namespaces; its exit status.
int run_here(const std::vector<std::string>& argv)
{
    pid_t pid = fork();
    if (pid == 0)
        exec_argv(argv, -1);
    int st = 0;
    waitpid(pid, &st, 0);
    return exit_status(st);
}

// argv inside the node's namespaces; its exit status and what it printed.
int run_on(const Node_ns& node, const std::vector<std::string>& argv, std::string* out = nullptr)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = node.spawn([&]() -> int { exec_argv(argv, p[1]); });
    close(p[1]);
    std::string text = read_to_end(p[0]);
    close(p[0]);
    int st = 0;
    if (pid > 0)
        waitpid(pid, &st, 0);
    if (out)
        *out = text;
    return pid > 0 ? exit_status(st) : -1;
}

// tmpfs over every private directory, in the calling process's mount namespace.
bool private_mounts()
{
    for (const char* dir : private_dirs)
        if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
            return false;
    return true;
}

pid_t pid_in(const std::string& file)
{
    std::ifstream in(file);
    long pid = 0;
    return in >> pid && pid > 1 ? pid_t(pid) : -1;
}

}  // namespace

Gluster_nodes::Gluster_nodes(const std::vector<const Node_ns*>& nodes) : m_nodes(nodes)
{
    if (m_nodes.empty())
        fail("no nodes");
    // The FUSE clients run here: their logs and run files stay off the machine's directories.
    // Mounted once per test process, whose mount namespace is the sandbox's own.
    static const bool here = [] {
        for (const char* dir : {"/var/log/glusterfs", "/run/gluster"})
            if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
                return false;
        return true;
    }();
    if (!here)
        fail("cannot give the clients private log and run directories");
    for (const Node_ns* node : m_nodes) {
        int st = node->run([]() -> int {
            if (!private_mounts() || mkdir("/srv/bricks", 0755) != 0)
                return 126;
            exec_argv({"glusterd", "-p", "/run/gluster/glusterd.pid", "--log-level=WARNING", "--xlator-option",
                       std::string("management.glusterd-sockfile=") + command_socket},
                      -1);
        });
        if (exit_status(st) != 0)
            fail("glusterd does not start on " + node->name() + " (status " + std::to_string(exit_status(st)) +
                 "): " + try_read_file(node->path("/var/log/glusterfs/glusterd.log")).value_or(""));
    }
    for (size_t i = 0; i < m_nodes.size(); ++i)
        if (!wait_until([&] { return cli(i, {"pool", "list"}) == 0; }, ready_timeout, std::chrono::milliseconds(200)))
            fail("glusterd on " + m_nodes[i]->name() + " does not answer");
    for (size_t i = 1; i < m_nodes.size(); ++i)
        if (cli(0, {"peer", "probe", m_nodes[i]->ip()}) != 0)
            fail("peer probe of " + m_nodes[i]->name());
    // A brick can be placed on a peer only once the pool holds it as connected.
    auto joined = [&] {
        std::string out;
        if (run_on(*m_nodes[0], {"gluster", std::string("--glusterd-sock=") + command_socket, "--mode=script", "peer",
                                 "status"},
                   &out) != 0)
            return false;
        size_t n = 0;
        for (size_t at = 0; (at = out.find("Peer in Cluster (Connected)", at)) != std::string::npos; ++at)
            ++n;
        return n + 1 == m_nodes.size();
    };
    if (!wait_until(joined, ready_timeout, std::chrono::milliseconds(200)))
        fail("the peers do not join");
}

Gluster_nodes::~Gluster_nodes()
{
    for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it)
        run_here({"umount", "-l", *it});
    for (const auto& v : m_volumes)
        cli(0, {"volume", "stop", v, "force"});
    // glusterd itself and whatever it still runs (a self-heal daemon on its way out) by their
    // pid files; the sandbox's end takes any that slipped through.
    for (const Node_ns* node : m_nodes) {
        if (pid_t pid = pid_in(node->path("/run/gluster/glusterd.pid")); pid > 0)
            kill(pid, SIGTERM);
    }
}

int Gluster_nodes::cli(size_t i, const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {"gluster", std::string("--glusterd-sock=") + command_socket, "--mode=script"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_on(*m_nodes.at(i), argv);
}

void Gluster_nodes::create_volume(const std::string& name, const std::vector<size_t>& on)
{
    if (on.empty())
        fail("volume " + name + " without bricks");
    std::vector<std::string> args = {"volume", "create", name};
    if (on.size() > 1)
        args.insert(args.end(), {"replica", std::to_string(on.size())});
    for (size_t i : on)
        args.push_back(m_nodes.at(i)->ip() + ":/srv/bricks/" + name);
    // The bricks lie on tmpfs, which glusterd takes for the root file system.
    args.push_back("force");
    std::vector<std::string> argv = {"gluster", std::string("--glusterd-sock=") + command_socket, "--mode=script"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (run_on(*m_nodes[0], argv, &out) != 0)
        fail("volume create " + name + ": " + out);
    if (cli(0, {"volume", "start", name}) != 0)
        fail("volume start " + name);
    m_volumes.push_back(name);
}

void Gluster_nodes::mount(const std::string& volume, const std::string& dir)
{
    // The client fetches the volume's layout from the first node's glusterd.
    if (run_here({"mount", "-t", "glusterfs", m_nodes[0]->ip() + ":/" + volume, dir}) != 0)
        fail("mount of " + volume + " at " + dir);
    m_mounts.push_back(dir);
}

}  // namespace pelor_test
