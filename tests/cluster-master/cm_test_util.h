// Helpers of the cluster-master tests: the stand-in node service (tests/fakes/fake-pelorprod)
// as a child process, the cluster-master role granted and withdrawn through a held
// "enable_cm" connection, a real mavocmd child, real text-command clients on its unix socket
// and plain TCP probes of its node-link port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/unix.h"
#include "sandbox.h"

namespace cm_test {

using namespace std::chrono_literals;

inline std::string mavocmd_bin() { return std::string(PELOR_TEST_BINARY_DIR) + "/src/cluster-master/mavocmd"; }
inline std::string fake_svc_bin() { return std::string(PELOR_TEST_FAKES_BIN) + "/fake-pelorprod"; }

// An argument vector made before the fork. The child of a process whose other threads run (an
// in-process cluster master logs, allocates, locks) may take no lock before its exec: a lock
// another thread held at the fork, the allocator's among them, is held in the child for good,
// and the child never gets to its exec. exec() allocates nothing (status 79 when exec fails).
class Exec_args {
public:
    explicit Exec_args(std::vector<std::string> args) : m_args(std::move(args))
    {
        for (auto& a : m_args)
            m_argv.push_back(const_cast<char*>(a.c_str()));
        m_argv.push_back(nullptr);
    }
    [[noreturn]] void exec() const
    {
        execv(m_argv[0], m_argv.data());
        _exit(79);
    }

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_argv;
};

// argv-style exec in a forked child of a process with no other threads (it allocates).
[[noreturn]] inline void exec_args(const std::vector<std::string>& args) { Exec_args(args).exec(); }

// Runs /usr/sbin/ip with `args`, its output dropped; true when it exits 0 (the tests' own
// addresses and routes in their network namespace).
inline bool ip(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"/usr/sbin/ip"};
    all.insert(all.end(), args.begin(), args.end());
    const Exec_args argv(std::move(all));
    const int st = pelor_test::run_in_child([&]() -> int {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        argv.exec();
    });
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

inline int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// A child process; killed (SIGKILL) and reaped on destruction unless already reaped.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : m_pid(pid) {}
    Child(Child&& o) noexcept : m_pid(o.m_pid), m_status(o.m_status) { o.m_pid = -1; }
    Child& operator=(Child&& o) noexcept
    {
        std::swap(m_pid, o.m_pid);
        std::swap(m_status, o.m_status);
        return *this;
    }
    ~Child()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int st;
            waitpid(m_pid, &st, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    bool running()
    {
        reap(0ms);
        return m_pid > 0;
    }
    // The exit status (signals as 128 + n), or nullopt when it did not end within timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = 20s)
    {
        if (!reap(timeout))
            return std::nullopt;
        return m_status;
    }

private:
    bool reap(std::chrono::milliseconds timeout)
    {
        if (m_pid <= 0)
            return true;
        int st = 0;
        bool done = pelor_test::wait_until([&] { return waitpid(m_pid, &st, WNOHANG) == m_pid; }, timeout, 10ms);
        if (done) {
            m_status = exit_status(st);
            m_pid = -1;
        }
        return done;
    }
    pid_t m_pid = -1;
    int m_status = -1;
};

// The settings of a test node and the directories the service account writes to.
inline void prepare_node(const std::string& node_extra = "")
{
    pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=VERBOSE\nPELOR_DBG_NO_KVM_CHECK=1\n" + node_extra);
    for (const char* dir : {"/var/run/mavo", "/var/lib/mavo", "/var/log/mavo/1"})
        if (chown(dir, pelor_test::service_uid(), pelor_test::service_gid()) != 0)
            throw std::runtime_error(std::string("chown ") + dir);
}

// The stand-in node service of a test instance, with its log in /var/log/mavo/fake-svc.log
// and the extra arguments given.
inline Child start_fake_svc(int instance, const std::vector<std::string>& extra = {})
{
    std::string sock = MAVO::Svc::get_socket(instance);
    unlink(sock.c_str());
    std::vector<std::string> args = {fake_svc_bin(), "-test", std::to_string(instance), "-log", "/var/log/mavo/fake-svc.log"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Exec_args argv(std::move(args));
    pid_t pid = fork();
    if (pid == 0)
        argv.exec();
    Child c(pid);
    // Until its socket is there or it has ended: an instrumented program started beside a whole
    // suite may take many seconds to get there, and one that failed says so at once.
    pelor_test::wait_until([&] { return access(sock.c_str(), F_OK) == 0 || !c.running(); }, 120s);
    if (access(sock.c_str(), F_OK) != 0)
        throw std::runtime_error("the stand-in node service did not start");
    return c;
}

// One raw request to the node service on its own connection; the connection stays open as
// long as the object lives (a granted role lasts while the "enable_cm" connection is open).
class Svc_link {
public:
    explicit Svc_link(int instance)
        : m_path(MAVO::Svc::get_socket(instance)), m_fd(pelor_unix_connect(m_path, false)),
          m_key(MAVO::Svc::make_key(m_path))
    {
    }
    ~Svc_link() { close(); }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // The answer's text, or nullopt.
    std::optional<std::string> request(const std::string& text)
    {
        std::string body;
        if (m_fd < 0 || MAVO::Svc::send_msg(m_fd, m_key, text, 2000) < 0 || MAVO::Svc::recv_msg(m_fd, m_key, body, 5000) < 0)
            return std::nullopt;
        return body;
    }

private:
    std::string m_path;
    int m_fd;
    pelorprod_key_t m_key;
};

// Grants the cluster-master role to the host; it is withdrawn when the object goes.
inline std::unique_ptr<Svc_link> grant_role(int instance)
{
    auto link = std::make_unique<Svc_link>(instance);
    if (!link->request("mavo_cmd: enable_cm\nrsvp: true\n"))
        throw std::runtime_error("enable_cm was not answered");
    return link;
}

// A mavocmd child with these arguments; standard output and error go to the files
// /var/log/mavo/mavocmd.out and .err. `prefix` comes before the program (setpriv, say).
inline Child start_mavocmd(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {})
{
    std::vector<std::string> all = prefix;
    all.push_back(mavocmd_bin());
    all.insert(all.end(), args.begin(), args.end());
    const Exec_args argv(std::move(all));
    pid_t pid = fork();
    if (pid == 0) {
        int out = open("/var/log/mavo/mavocmd.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("/var/log/mavo/mavocmd.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        argv.exec();
    }
    return Child(pid);
}

inline std::string cm_log(int instance) { return pelor_test::try_read_file(MAVO::get_mavocmd_log(instance)).value_or(""); }

inline int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Waits until the cluster master's log holds `what` at least `times` times.
inline bool log_has(int instance, const std::string& what, int times = 1, std::chrono::milliseconds timeout = 20s)
{
    return pelor_test::wait_until([&] { return count_of(cm_log(instance), what) >= times; }, timeout, 20ms);
}

// A connected unix stream socket to path, or -1.
inline int unix_connect(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// A connected TCP socket to addr:port, or -1.
inline int tcp_connect(const std::string& addr, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

inline bool tcp_listening(const std::string& addr, int port)
{
    int fd = tcp_connect(addr, port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// True once the peer has closed fd (a read gives end of stream) within timeout.
inline bool closed_by_peer(int fd, std::chrono::milliseconds timeout)
{
    return pelor_test::wait_until(
        [&] {
            char c;
            return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
        },
        timeout, 10ms);
}

// A text-command client: one command per write, the answer read up to its final 0x03.
class Cmd_client {
public:
    explicit Cmd_client(const std::string& path) : m_fd(unix_connect(path)) {}
    ~Cmd_client()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // The answer with its 0x03 (so a lone 0x03 is "\x03"), or nullopt on failure or timeout.
    std::optional<std::string> raw(const std::string& command, std::chrono::milliseconds timeout = 10s)
    {
        if (m_fd < 0 || ::write(m_fd, command.data(), command.size()) != ssize_t(command.size()))
            return std::nullopt;
        std::string answer;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (answer.empty() || answer.back() != '\x03') {
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            char buf[4096];
            ssize_t n = ::recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0)
                return std::nullopt;
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return std::nullopt;
                usleep(1000);
                continue;
            }
            answer.append(buf, size_t(n));
        }
        return answer;
    }
    // The answer without its 0x03.
    std::string ask(const std::string& command)
    {
        auto a = raw(command);
        return a ? a->substr(0, a->size() - 1) : std::string("<no answer>");
    }

private:
    int m_fd;
};

}  // namespace cm_test
