// Helpers of the node-service integration tests: the node settings, a real pelorprod started
// as a daemon (setsid) under a small runner process that collects the supervisor's exit
// status, clients that talk to it through the library's real client from other processes,
// and the stand-in daemons' logs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mavo/env.h"
#include "mavo/events.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/unix.h"
#include "sandbox.h"

namespace svc_itest {

using namespace std::chrono_literals;

inline std::string pelorprod_bin() { return std::string(PELOR_TEST_BINARY_DIR) + "/src/node-service/pelorprod"; }

// In a forked child: becomes the service program with these arguments (status 79 if it cannot).
[[noreturn]] inline void exec_pelorprod(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {pelorprod_bin()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(79);
}

// The node settings file; `extra` lines come first (the first occurrence of a key counts).
inline void write_node_settings(const std::string& extra = "")
{
    pelor_test::write_file("/var/lib/mavo/settings.node",
                           extra + "PELOR_MC_USER=marun-mavo\nPELOR_MAVO_PUBADDR=10.1.2.3\nMAVO_SERVER_UUID=node-uuid-1\n"
                           "PELOR_DBG_MOD_ALL=INFO\n");
    std::string home = pelor_test::service_home();
    if (!pelor_test::try_read_file(home + "/.mavo-local/settings.cluster"))
        pelor_test::write_file(home + "/.mavo-local/settings.cluster", "# cluster\n");
    if (!pelor_test::try_read_file(home + "/.mavo/settings.global.mc"))
        pelor_test::write_file(home + "/.mavo/settings.global.mc", "# global\n");
}

// True when the service on the instance answers a ping (its loop runs).
inline bool ping_ok(int instance)
{
    std::string path = MAVO::Svc::get_socket(instance);
    int fd = pelor_unix_connect(path, true) == 0 ? pelor_unix_connect(path, false) : -1;
    if (fd < 0)
        return false;
    pelorprod_key_t key = MAVO::Svc::make_key(path);
    std::string body;
    bool ok = MAVO::Svc::send_msg(fd, key, "mavo_cmd: ping\n", 1000) == 0 &&
              MAVO::Svc::recv_msg(fd, key, body, 2000) == 0 && body == "mavo_cmd: ping\n";
    close(fd);
    return ok;
}

inline std::string log_path(int instance) { return MAVO::Svc::get_log(instance); }
inline std::string read_log(int instance) { return pelor_test::try_read_file(log_path(instance)).value_or(""); }

inline bool log_has(int instance, const std::string& text, std::chrono::milliseconds timeout = 15s)
{
    return pelor_test::wait_until([&] { return read_log(instance).find(text) != std::string::npos; }, timeout, 50ms);
}

inline int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

inline std::string fake_log(const std::string& name)
{
    return pelor_test::try_read_file("/var/log/mavo/fake/" + name + ".log").value_or("");
}

// The stand-ins' logs and exit plans are per sandbox: clear them between tests.
inline void reset_fakes()
{
    std::string dir = "/var/log/mavo/fake";
    for (const char* n : {"mavocmd", "mavompcd", "mavosmartd", "mavobranchd", "pelor-p2pclient", "dhcpd", "pelor-runtime"}) {
        unlink((dir + "/" + n + ".log").c_str());
        unlink((std::string("/var/lib/mavo/fake/") + n + ".exit").c_str());
    }
}

inline void install_fakes()
{
    for (const char* n : {"mavocmd", "mavompcd", "mavosmartd", "mavobranchd", "pelor-p2pclient", "dhcpd", "pelor-runtime"})
        pelor_test::install_fake("fake-daemon", n);
}

inline void plan_exits(const std::string& name, const std::string& words)
{
    pelor_test::write_file("/var/lib/mavo/fake/" + name + ".exit", words + "\n");
}

// An ordinary node (instance 0) loads the tun module at start. Module loading is not confined
// by namespaces, so in this test program's private mount namespace the host's modprobe, when
// there is one, is covered by /bin/true.
inline void neutralize_modprobe()
{
    if (access("/sbin/modprobe", X_OK) == 0)
        mount("/bin/true", "/sbin/modprobe", nullptr, MS_BIND, nullptr);
}

inline pid_t read_pid_file(const std::string& path)
{
    auto text = pelor_test::try_read_file(path);
    return text ? pid_t(atol(text->c_str())) : 0;
}

inline bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// A daemonized pelorprod. The runner process is a child subreaper: the detached supervisor
// becomes its child, so the runner can wait for it and exit with the supervisor's status.
class Service {
public:
    explicit Service(int instance, std::vector<std::string> args = {}) : m_instance(instance)
    {
        std::string pidfile = MAVO::pid_file_path("pelorprod", instance);
        unlink(pidfile.c_str());
        if (instance > 0) {
            args.push_back("-test");
            args.push_back(std::to_string(instance));
        }
        m_runner = fork();
        if (m_runner == 0) {
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            pid_t launcher = fork();
            if (launcher == 0) {
                setsid();
                exec_pelorprod(args);
            }
            int st = 0;
            waitpid(launcher, &st, 0);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
                _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 99);
            pid_t sup = 0;
            for (int i = 0; i < 500 && (sup = read_pid_file(pidfile)) <= 0; ++i)
                usleep(10000);
            for (;;) {
                pid_t p = waitpid(-1, &st, 0);
                if (p < 0)
                    _exit(98);
                if (p == sup)
                    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
            }
        }
        m_ready = pelor_test::wait_until([&] { return ping_ok(instance); }, 15s, 50ms);
        m_supervisor = read_pid_file(pidfile);
    }
    ~Service() { kill_all(); }

    bool ready() const { return m_ready; }
    pid_t supervisor() const { return m_supervisor; }
    int instance() const { return m_instance; }

    // The supervisor's exit status, or -1 when it did not end within the timeout.
    int wait_exit(std::chrono::milliseconds timeout = 30s)
    {
        if (m_runner <= 0)
            return m_status;
        int st = 0;
        bool done = pelor_test::wait_until([&] { return waitpid(m_runner, &st, WNOHANG) == m_runner; }, timeout, 20ms);
        if (!done)
            return -1;
        m_runner = -1;
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return m_status;
    }

    // Ends the supervisor, the worker and the daemons at once (they share a process group).
    void kill_all()
    {
        if (m_supervisor > 0)
            kill(-m_supervisor, SIGKILL);
        pid_t worker = worker_pid();
        if (worker > 0)
            kill(-worker, SIGKILL);
        if (m_runner > 0) {
            kill(m_runner, SIGKILL);
            int st;
            waitpid(m_runner, &st, 0);
            m_runner = -1;
        }
        pelor_test::wait_until([&] { return !alive(m_supervisor); }, 5s);
        m_supervisor = 0;
    }

    // The worker: the pid the service answers in its registration reply.
    pid_t worker_pid();

private:
    int m_instance;
    pid_t m_runner = -1;
    pid_t m_supervisor = 0;
    bool m_ready = false;
    int m_status = -1;
};

// The outcome of one request sent through the library's client from a separate process.
struct Reply {
    int rc = -1000;  // send_recv's result; -1000: the client process failed
    std::string text;
    MAVO::Util::Map map;
};

// Connects as `progname` (after dropping to `uid` when given), sends `lines` with send_recv
// and hands back the result. `then_close` false keeps the client from announcing its exit.
inline Reply call(int instance, const std::string& lines, long uid = -1, const std::string& progname = "svc-itest")
{
    int p[2];
    if (pipe(p) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        if (uid >= 0 && (setgid(gid_t(uid)) != 0 || setuid(uid_t(uid)) != 0))
            _exit(3);
        MAVO::Svc::client.handles_service_disconnects();
        int rc = MAVO::Svc::client.connect(progname, instance);
        std::string out;
        if (rc == 0) {
            MAVO::Svc::Request r;
            r << lines;
            rc = r.send_recv();
            out = r.str();
            MAVO::Svc::client.disconnect(true);
        }
        std::string msg = std::to_string(rc) + "\n" + out;
        ssize_t n = write(p[1], msg.data(), msg.size());
        (void)n;
        _exit(0);
    }
    close(p[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0)
        all.append(buf, size_t(n));
    close(p[0]);
    int st;
    waitpid(pid, &st, 0);
    Reply r;
    auto nl = all.find('\n');
    if (nl == std::string::npos)
        return r;
    r.rc = atoi(all.substr(0, nl).c_str());
    r.text = all.substr(nl + 1);
    r.map.parse(r.text);
    return r;
}

inline pid_t Service::worker_pid()
{
    // The registration reply names the worker.
    Reply reg = call(m_instance, "mavo_cmd: set_peer_status\nid: svc-itest/probe\n");
    return pid_t(reg.map.as_int("pid"));
}

// The texts of the events queued in a ring file.
inline std::vector<std::string> ring_events(const std::string& path)
{
    std::vector<std::string> out;
    MAVO::Events::File f(path);
    if (f.open() < 0)
        return out;
    const MAVO::Events::storage_t* s = f.storage();
    for (uint32_t i = 0, slot = s->front; i < s->n; ++i, slot = (slot + 1) % MAVO::Events::ring_slots)
        if (s->slots[slot].uid != 0)
            out.push_back(s->slots[slot].text);
    return out;
}

inline int count_events(const std::string& path, const std::string& kind)
{
    int n = 0;
    for (auto& e : ring_events(path))
        if (e.compare(0, kind.size() + 1, kind + "|") == 0)
            ++n;
    return n;
}

// A raw connection speaking the frame by hand, for malformed input.
class Raw_client {
public:
    explicit Raw_client(int instance)
        : m_fd(pelor_unix_connect(MAVO::Svc::get_socket(instance), false)),
          m_key(MAVO::Svc::make_key(MAVO::Svc::get_socket(instance)))
    {
    }
    ~Raw_client()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int fd() const { return m_fd; }
    pelorprod_key_t key() const { return m_key; }
    bool write_bytes(const void* data, size_t len) { return ::write(m_fd, data, len) == ssize_t(len); }
    int send(const std::string& text) { return MAVO::Svc::send_msg(m_fd, m_key, text, 1000); }
    // The next message's body, or nullopt when the service closed the connection or nothing came.
    std::optional<std::string> recv(int msecs = 3000)
    {
        std::string body;
        if (MAVO::Svc::recv_msg(m_fd, m_key, body, msecs) < 0)
            return std::nullopt;
        return body;
    }
    // True once the service has closed its end.
    bool closed_by_service(std::chrono::milliseconds timeout = 3s)
    {
        return pelor_test::wait_until(
            [&] {
                char c;
                ssize_t n = ::recv(m_fd, &c, 1, MSG_DONTWAIT);
                return n == 0;
            },
            timeout, 10ms);
    }

private:
    int m_fd;
    pelorprod_key_t m_key;
};

// fake-cm on the instance's cluster-master port, recording every frame.
class Fake_cm {
public:
    // `extra`: further options of fake-cm (e.g. "-cm-fixture DIR" for the console's answers).
    Fake_cm(int instance, const std::string& dir, const std::vector<std::string>& extra = {}) : m_dir(dir)
    {
        std::filesystem::create_directories(dir);
        const std::string pidfile = dir + ".pid";
        unlink(pidfile.c_str());
        m_pid = fork();
        if (m_pid == 0) {
            std::vector<std::string> args = {std::string(PELOR_TEST_FAKES_BIN) + "/fake-cm",
                                             "-test", std::to_string(instance), "-addr", "127.0.0.1", "-record", dir,
                                             "-log", dir + ".log", "-pidfile", pidfile};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(79);
        }
        pelor_test::wait_until([&] { return pelor_test::try_read_file(pidfile).has_value(); });
        pelor_test::write_file(pelor_test::service_home() + "/.mavo-local/dbaddress", "PELOR_MAVO_CMADDR=\"127.0.0.1\"\n");
    }
    ~Fake_cm()
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        unlink((pelor_test::service_home() + "/.mavo-local/dbaddress").c_str());
    }
    // The recorded frames the node sent with that mavo_cmd, in order.
    std::vector<std::string> frames(const std::string& cmd) const
    {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(m_dir)) {
            std::string n = e.path().filename().string();
            if (n.size() > cmd.size() + 9 && n.find("-node-" + cmd + ".txt") == n.size() - cmd.size() - 10)
                names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> out;
        for (auto& n : names)
            out.push_back(pelor_test::read_file(m_dir + "/" + n));
        return out;
    }
    bool wait_frames(const std::string& cmd, size_t n, std::chrono::milliseconds timeout = 40s) const
    {
        return pelor_test::wait_until([&] { return frames(cmd).size() >= n; }, timeout, 50ms);
    }

private:
    std::string m_dir;
    pid_t m_pid = -1;
};

}  // namespace svc_itest
