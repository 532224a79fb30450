// Helpers of the broker tests: one node (the stand-in node service with its QEMU launcher and
// the real broker daemon as children), desktops of a test user, broker headers, socket reads
// with deadlines, and the node service's recorded requests.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../libpelorpro/svc_test_util.h"
#include "gtest/gtest.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/mpc.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace relay_test {

using namespace std::chrono_literals;

inline std::string bin(const std::string& name)
{
    return std::string(PELOR_TEST_BINARY_DIR) + "/src/relay/" + name;
}

// A TCP connection to 127.0.0.1:port (or from a given local address), -1 on failure.
inline int tcp_connect(int port, const std::string& host = "127.0.0.1", const std::string& from = "")
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
            close(s);
            return -1;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
        close(s);
        return -1;
    }
    return s;
}

inline bool port_open(int port, const std::string& host = "127.0.0.1")
{
    int s = tcp_connect(port, host);
    if (s < 0)
        return false;
    close(s);
    return true;
}

// Reads until n bytes arrived, the peer closed or the deadline passed.
inline std::string recv_n(int fd, size_t n, std::chrono::milliseconds timeout = 30s)
{
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            break;
        char buf[65536];
        ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (r <= 0)
            break;
        out.append(buf, size_t(r));
    }
    return out;
}

// Everything until the peer closes; `closed` tells whether it did within the time.
inline std::string recv_to_close(int fd, bool& closed, std::chrono::milliseconds timeout = 30s)
{
    std::string out;
    closed = false;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return out;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            return out;
        char buf[4096];
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) {
            closed = true;
            return out;
        }
        out.append(buf, size_t(r));
    }
}

inline bool send_all(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t r = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        off += size_t(r);
    }
    return true;
}

// "MAVOmp2", the 16-bit length and the text.
inline std::string v2_header(const std::string& text)
{
    std::string out = "MAVOmp2";
    out += char((text.size() >> 8) & 0xff);
    out += char(text.size() & 0xff);
    return out + text;
}

// A version 1 record of 512 bytes (version_flag 0) or 639 bytes.
inline std::string v1_header(uint32_t protocol, const std::string& user, const std::string& desktop,
                             const std::string& ticket, bool long_form, uint8_t usb_version = 1,
                             uint8_t port = 0, uint32_t client_addr = 0)
{
    mavompc_t pkt;
    memset(&pkt, 0, sizeof(pkt));
    memcpy(pkt.magic, "MAVOmpc", 7);
    pkt.protocol = htonl(protocol);
    strncpy(pkt.user, user.c_str(), sizeof(pkt.user) - 1);
    strncpy(pkt.desktop, desktop.c_str(), sizeof(pkt.desktop) - 1);
    pkt.client_addr = client_addr;
    pkt.width = htons(1280);
    pkt.height = htons(800);
    pkt.version_flag = long_form ? 1 : 0;
    pkt.usb_version = usb_version;
    strncpy(pkt.ticket, ticket.c_str(), sizeof(pkt.ticket) - 1);
    pkt.port_num = port;
    return std::string(reinterpret_cast<const char*>(&pkt), long_form ? sizeof(pkt) : 512);
}

// The RFB 3.8 handshake with security type None; the server's init message.
inline std::string vnc_handshake(int s)
{
    std::string version = recv_n(s, 12);
    if (version != "RFB 003.008\n")
        return "version: " + version;
    send_all(s, "RFB 003.008\n");
    std::string count = recv_n(s, 1);
    if (count.size() != 1 || count[0] == 0)
        return "no security types";
    std::string types = recv_n(s, size_t(static_cast<unsigned char>(count[0])));
    if (types.find('\x01') == std::string::npos)
        return "no security type None";
    send_all(s, std::string(1, '\x01'));
    std::string result = recv_n(s, 4);
    if (result != std::string(4, '\0'))
        return "security result failed";
    send_all(s, std::string(1, '\x01'));  // shared
    std::string init = recv_n(s, 24);
    if (init.size() != 24)
        return "short ServerInit";
    uint32_t name_len = (uint32_t(uint8_t(init[20])) << 24) | (uint32_t(uint8_t(init[21])) << 16) |
                        (uint32_t(uint8_t(init[22])) << 8) | uint8_t(init[23]);
    if (recv_n(s, name_len).size() != name_len)
        return "short desktop name";
    return "ok";
}

// A TCP listener on loopback that stands for an in-guest endpoint; accept() hands out clients.
class Listener {
public:
    explicit Listener(int port = 0, const std::string& host = "127.0.0.1")
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        sa.sin_port = htons(uint16_t(port));
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || listen(m_fd, 16) < 0)
            throw std::runtime_error("listener: " + std::string(strerror(errno)));
        socklen_t len = sizeof(sa);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
    }
    ~Listener() { close(m_fd); }
    int port() const { return m_port; }
    // An accepted connection within the time, else -1.
    int accept(std::chrono::milliseconds timeout = 30s)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, int(timeout.count())) <= 0)
            return -1;
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// One node: the stand-in node service (-test instance) and the real broker daemon.
class Node {
public:
    explicit Node(int instance, const std::string& dir) : m_instance(instance), m_dir(dir)
    {
        for (const char* d : {"sessions", "record", "cm", "fixture"})
            MAVO::mkdir_p(m_dir + "/" + d, nullptr);
        // The broker runs as the service account and reaches the serial sockets in sessions/.
        chmod(m_dir.substr(0, m_dir.rfind('/')).c_str(), 0755);
        chmod(m_dir.c_str(), 0755);
        chmod((m_dir + "/sessions").c_str(), 0777);
    }
    ~Node() { stop(); }

    int instance() const { return m_instance; }
    int port() const { return m_instance > 0 ? 49600 + m_instance : 48622; }
    std::string sessions() const { return m_dir + "/sessions"; }
    std::string broker_log_path() const { return m_dir + "/broker.log"; }
    std::string broker_log() const { return pelor_test::try_read_file(broker_log_path()).value_or(""); }
    std::string service_log() const { return pelor_test::try_read_file(m_dir + "/svc.log").value_or(""); }
    pid_t broker_pid() const { return m_broker; }
    // The test collected the broker itself.
    void forget_broker() { m_broker = -1; }

    // The cluster master's answer to X (the lines after the request's own), and a node-service
    // request's error code.
    void cm_reply(const std::string& cmd, const std::string& lines)
    {
        pelor_test::write_file(m_dir + "/cm/" + cmd + ".reply", lines);
    }
    void fail(const std::string& cmd, int code)
    {
        pelor_test::write_file(m_dir + "/fixture/" + cmd + ".error", std::to_string(code) + "\n");
    }
    void launch_extra(const std::string& lines)
    {
        pelor_test::write_file(m_dir + "/fixture/launch_desktop.extra", lines);
    }

    void stop_service()
    {
        if (m_svc)
            m_svc->stop();
        m_svc.reset();
    }
    void clear_requests()
    {
        if (DIR* d = opendir((m_dir + "/record").c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    unlink((m_dir + "/record/" + e->d_name).c_str());
            closedir(d);
        }
    }

    bool start_service()
    {
        std::vector<std::string> args = {"-test",     std::to_string(m_instance),
                                         "-sessions", sessions(),
                                         "-record",   m_dir + "/record",
                                         "-cm-fixture", m_dir + "/cm",
                                         "-fixture",  m_dir + "/fixture",
                                         "-launcher", std::string(PELOR_TEST_FAKES_BIN) + "/fake-qemu-desktop",
                                         "-level",    "IO"};
        std::string sock = m_instance > 0 ? "/var/run/mavo/pelorprod-socket." + std::to_string(m_instance)
                                          : "/var/run/mavo/pelorprod-socket";
        m_svc = std::make_unique<svc_test::Fake_service>(sock, args, m_dir + "/svc.log");
        return m_svc->ready();
    }

    // The broker with extra environment settings; waits until its port accepts.
    // in_child runs in the broker's process before it executes; the port is then awaited on host.
    bool start_broker(const std::vector<std::string>& env = {}, const std::vector<std::string>& extra_args = {},
                      bool noredirect = true, const std::function<void()>& in_child = nullptr,
                      const std::string& host = "127.0.0.1")
    {
        m_broker = fork();
        if (m_broker == 0) {
            if (in_child)
                in_child();
            int log = open(broker_log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
            dup2(log, 1);
            dup2(log, 2);
            for (auto& e : env)
                putenv(strdup(e.c_str()));
            setenv("PELOR_TICKET_MISMATCH_WAIT_TIME", "10", 0);
            setenv("PELOR_DBG_MOD_ALL", "VERBOSE", 0);
            std::vector<std::string> args = {bin("mavompcd")};
            if (noredirect)
                args.push_back("-noredirect");
            if (m_instance > 0) {
                args.push_back("-test");
                args.push_back(std::to_string(m_instance));
            }
            args.insert(args.end(), extra_args.begin(), extra_args.end());
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(79);
        }
        return pelor_test::wait_until([&] { return port_open(port(), host); }, 30s);
    }

    bool start(const std::vector<std::string>& env = {})
    {
        return start_service() && start_broker(env);
    }

    void stop_broker()
    {
        if (m_broker > 0) {
            kill(m_broker, SIGTERM);
            int st;
            if (!pelor_test::wait_until([&] { return waitpid(m_broker, &st, WNOHANG) == m_broker; }, 20s)) {
                kill(-m_broker, SIGKILL);
                waitpid(m_broker, &st, 0);
            }
            m_broker = -1;
        }
    }

    void stop()
    {
        stop_broker();
        if (m_svc)
            m_svc->stop();
        m_svc.reset();
        kill_desktops();
    }

    // Ends every desktop process the run records name.
    void kill_desktops()
    {
        for (auto& rec : run_records()) {
            MAVO::Util::Map st;
            st.parse(rec.second, '1');
            int pid = st.as_int("r_pid");
            if (pid > 1 && pid != getpid())
                kill(pid, SIGKILL);
        }
    }

    std::map<std::string, std::string> run_records() const
    {
        std::map<std::string, std::string> out;
        if (DIR* d = opendir(sessions().c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n[0] == '.' || n.find(".serial") != std::string::npos || n.find(".tmp") != std::string::npos ||
                    n.find(".partial") != std::string::npos)
                    continue;
                if (auto t = pelor_test::try_read_file(sessions() + "/" + n))
                    out[n] = *t;
            }
            closedir(d);
        }
        return out;
    }

    // A run record of a desktop that is "running" without QEMU (endpoints of the test's own).
    void plant_record(const std::string& name, const std::string& lines)
    {
        pelor_test::write_file(sessions() + "/" + name, lines);
    }

    // The recorded requests whose name holds `cmd`, in arrival order.
    std::vector<std::string> requests(const std::string& cmd) const
    {
        std::vector<std::string> names, out;
        if (DIR* d = opendir((m_dir + "/record").c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                std::string tail = "-local-" + cmd + ".txt";
                if (n[0] != '.' && n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
                    names.push_back(n);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (auto& n : names)
            out.push_back(pelor_test::read_file(m_dir + "/record/" + n));
        return out;
    }

    bool wait_request(const std::string& cmd, size_t count = 1, std::chrono::milliseconds timeout = 60s) const
    {
        return pelor_test::wait_until([&] { return requests(cmd).size() >= count; }, timeout);
    }

    bool broker_log_has(const std::string& text, std::chrono::milliseconds timeout = 30s) const
    {
        return pelor_test::wait_until([&] { return broker_log().find(text) != std::string::npos; }, timeout);
    }

private:
    int m_instance;
    std::string m_dir;
    std::unique_ptr<svc_test::Fake_service> m_svc;
    pid_t m_broker = -1;
};

// The sandbox's service account settings, and a user with desktops.
class Desktops {
public:
    explicit Desktops(const std::string& user = "tina") : m_user(user)
    {
        pelor_test::write_service_settings();
        MAVO::mkdir_p(pelor_test::service_home() + "/mavo-orgs", nullptr);
        MAVO::Mc_user::get();
        MAVO::Env::set_multi_tenant_separation(true);
        m_owner = std::make_unique<MAVO::Composite_user>(user, false);
    }

    MAVO::User& owner() { return *m_owner; }
    const std::string& user() const { return m_user; }

    // A provisioned desktop (static, for VDI) owned by the service account; its directory.
    std::string create(const std::string& name, const std::string& session_info_extra = "")
    {
        MAVO::Session desk(*m_owner, name, false);
        MAVO::mkdir_p(desk.dir(), nullptr);
        pelor_test::write_file(desk.dir() + "/.session-info", "PELOR_SI_TYPE=\"1420\"\nPELOR_STORAGE_LOCATION=\"" + pelor_test::service_home() + "\"\n" + session_info_extra);
        chown_tree(pelor_test::service_home());
        return desk.dir();
    }

    // A fresh ticket of the desktop.
    std::string ticket(const std::string& name)
    {
        MAVO::Session desk(*m_owner, name, false);
        std::string t;
        EXPECT_EQ(desk.set_ticket(t), 0);
        return t;
    }

    std::string dir(const std::string& name)
    {
        MAVO::Session desk(*m_owner, name, false);
        return desk.dir();
    }

    static void chown_tree(const std::string& path)
    {
        std::vector<std::string> args = {"chown", "-R", pelor_test::service_user() + ":", path};
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp("chown", argv.data());
            _exit(79);
        }
        int st;
        waitpid(pid, &st, 0);
    }

private:
    std::string m_user;
    std::unique_ptr<MAVO::Composite_user> m_owner;
};

}  // namespace relay_test
