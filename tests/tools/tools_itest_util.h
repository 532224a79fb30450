// Helpers of the host-tool tests: running the built programs with captured output, and "nodes":
// mount namespaces of their own inside the sandbox (own /var/run/mavo and /var/log/mavo) that
// share the service account's home, as cluster nodes share storage.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mavo/unix.h"
#include "sandbox.h"

namespace tools_test {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

inline std::string tool(const std::string& name) { return std::string(PELOR_TEST_BINARY_DIR) + "/src/tools/" + name; }
inline std::string fake(const std::string& name) { return std::string(PELOR_TEST_FAKES_BIN) + "/" + name; }

// The built mavo-mc-runas as it is installed: set-uid root, group the service group, at
// /var/lib/mavo/bin on a mount of its own (the sandbox's /var/lib/mavo is nosuid). Once per
// test process; returns the path.
inline const std::string& install_setuid_runner()
{
    static const std::string runner = "/var/lib/mavo/bin/mavo-mc-runas";
    static bool done = false;
    if (done)
        return runner;
    mkdir("/var/lib/mavo/bin", 0755);
    if (mount("tmpfs", "/var/lib/mavo/bin", "tmpfs", MS_NODEV, "mode=0755") != 0)
        throw std::runtime_error("mount /var/lib/mavo/bin");
    pelor_test::write_file(runner, pelor_test::read_file(tool("mavo-mc-runas")), 0750);
    if (chown(runner.c_str(), 0, pelor_test::service_gid()) != 0 || chmod(runner.c_str(), 04750) != 0)
        throw std::runtime_error("chown/chmod runner");
    done = true;
    return runner;
}

// In a forked child: the environment additions, standard output and error, then the program.
[[noreturn]] inline void exec_with(const std::vector<std::string>& argv, const Env& env, int out_fd, int err_fd)
{
    for (auto& [k, v] : env)
        setenv(k.c_str(), v.c_str(), 1);
    if (out_fd >= 0)
        dup2(out_fd, 1);
    if (err_fd >= 0)
        dup2(err_fd, 2);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

struct Ran {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out, err;
};

// A program started in the background, its output going to files.
class Process {
public:
    // `output`, when given, takes both standard output and error in place of the files (a pipe
    // that the test reads as a caller would).
    Process(const std::vector<std::string>& argv, const Env& env = {},
            const std::function<void()>& in_child = nullptr, int output = -1)
    {
        m_out = m_dir / "out";
        m_err = m_dir / "err";
        int out = output >= 0 ? dup(output) : open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = output >= 0 ? dup(output) : open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        fflush(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            if (in_child)
                in_child();
            exec_with(argv, env, out, err);
        }
        close(out);
        close(err);
    }
    ~Process()
    {
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return m_pid; }
    std::string out() const { return pelor_test::try_read_file(m_out).value_or(""); }
    std::string err() const { return pelor_test::try_read_file(m_err).value_or(""); }
    // The exit status once it has ended within the timeout (-1 for a signal); nullopt otherwise.
    std::optional<int> wait(std::chrono::milliseconds timeout = 60s)
    {
        if (!m_status) {
            pelor_test::wait_until(
                [&] {
                    int st;
                    if (waitpid(m_pid, &st, WNOHANG) != m_pid)
                        return false;
                    m_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                    return true;
                },
                timeout);
        }
        return m_status;
    }
    Ran result(std::chrono::milliseconds timeout = 60s)
    {
        auto st = wait(timeout);
        return Ran{st.value_or(-2), out(), err()};
    }

private:
    pelor_test::Temp_dir m_dir{"tools-proc"};
    std::string m_out, m_err;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

inline Ran run(const std::vector<std::string>& argv, const Env& env = {})
{
    Process p(argv, env);
    return p.result();
}

// Collects a descendant that was orphaned to this process (a detached daemon: the test process
// is a child subreaper). Its exit status (-1 for a signal), or nullopt when it has not ended.
inline std::optional<int> wait_orphan(pid_t pid, std::chrono::milliseconds timeout)
{
    std::optional<int> status;
    pelor_test::wait_until(
        [&] {
            int st;
            if (waitpid(pid, &st, WNOHANG) != pid)
                return false;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            return true;
        },
        timeout);
    return status;
}

inline bool alive(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return false;
    // A zombie no longer runs.
    auto stat = pelor_test::try_read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return false;
    size_t paren = stat->rfind(')');
    return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] != 'Z';
}

// One node: a mount namespace held by a sleeping process, with tmpfs over /var/run/mavo and
// /var/log/mavo (with 1/). Everything else, the service account's home included, is shared.
class Node {
public:
    Node(const std::string& uuid, const std::string& pubaddr) : m_uuid(uuid), m_pubaddr(pubaddr)
    {
        int ready[2];
        if (pipe(ready) != 0)
            throw std::runtime_error("pipe");
        fflush(nullptr);
        m_holder = fork();
        if (m_holder == 0) {
            close(ready[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount("tmpfs", "/var/run/mavo", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 &&
                      mount("tmpfs", "/var/log/mavo", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 &&
                      mkdir("/var/log/mavo/1", 0755) == 0;
            char c = ok ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            close(ready[1]);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c = 0;
        bool ok = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        if (!ok)
            throw std::runtime_error("node namespace");
    }
    ~Node()
    {
        kill(m_holder, SIGKILL);
        waitpid(m_holder, nullptr, 0);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    const std::string& uuid() const { return m_uuid; }
    const std::string& pubaddr() const { return m_pubaddr; }
    // A path of this node's file system as seen from the test. Below /proc/<pid>/root an
    // absolute symbolic link (/var/run -> /run) would lead back into the test's own mounts, so
    // the first component that is one is resolved here.
    std::string path(std::string p) const
    {
        char target[256] = {};
        if (p.rfind("/var/run/", 0) == 0 && readlink("/var/run", target, sizeof target - 1) > 0 && target[0] == '/')
            p = std::string(target) + p.substr(8);
        return "/proc/" + std::to_string(m_holder) + "/root" + p;
    }
    std::string file(const std::string& p) const { return pelor_test::try_read_file(path(p)).value_or(""); }
    // The node's identity, and a log level that shows the steps.
    Env env(const Env& extra = {}) const
    {
        Env e = {{"MAVO_SERVER_UUID", m_uuid}, {"PELOR_MAVO_PUBADDR", m_pubaddr}, {"PELOR_DBG_MOD_ALL", "INFO"}};
        for (auto& [k, v] : extra)
            e[k] = v;
        return e;
    }
    // Runs argv inside the node.
    std::unique_ptr<Process> start(const std::vector<std::string>& argv, const Env& extra = {}, int output = -1) const
    {
        std::string ns = "/proc/" + std::to_string(m_holder) + "/ns/mnt";
        return std::make_unique<Process>(
            argv, env(extra),
            [ns] {
                int fd = open(ns.c_str(), O_RDONLY);
                if (fd < 0 || setns(fd, CLONE_NEWNS) != 0)
                    _exit(126);
                close(fd);
            },
            output);
    }
    // The stand-in node service of the instance, listening once this returns.
    std::unique_ptr<Process> start_service(const std::vector<std::string>& extra_args = {}, int instance = 0) const
    {
        std::vector<std::string> argv = {fake("fake-pelorprod"), "-test", std::to_string(instance), "-events",
                                         "/var/log/mavo/events.txt", "-log", "/var/log/mavo/fake-pelorprod.txt"};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        auto p = start(argv);
        std::string sock = path(instance ? "/var/run/mavo/pelorprod-socket." + std::to_string(instance)
                                         : "/var/run/mavo/pelorprod-socket");
        if (!pelor_test::wait_until([&] { return pelor_unix_connect(sock, true) == 0; }, 30s))
            throw std::runtime_error("the stand-in service does not listen: " + std::to_string(p->wait(1ms).value_or(-2)) +
                                     " " + p->err() + file("/var/log/mavo/fake-pelorprod.txt"));
        return p;
    }

private:
    std::string m_uuid, m_pubaddr;
    pid_t m_holder = -1;
};

}  // namespace tools_test
