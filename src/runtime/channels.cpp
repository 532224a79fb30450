// The select loop's channels. The registry walks its entries in one fixed order so that the
// node-service connection is served before QEMU's channels in every pass.
#include "channels.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/host.h"
#include "mavo/pelorprod.h"
#include "mavo/unix.h"
#include "runtime_core.h"

namespace Runtime {

int Connection::select_proc(fd_set& set)
{
    if (m_fd >= 0 && FD_ISSET(m_fd, &set))
        return handle_io();
    return 0;
}

void Connection::fd_set_fill(fd_set& set, int& bound)
{
    if (m_pause && state.vcpus_paused)
        return;
    if (m_fd < 0)
        return;
    FD_SET(m_fd, &set);
    if (m_fd >= bound)
        bound = m_fd + 1;
}

Unix_socket_connection::~Unix_socket_connection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int Unix_socket_connection::new_fd()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (peer_fd >= 0)
        ::close(peer_fd);
    m_fd = peer_fd = -1;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0)
        MAVO::log.fatal("int Unix_socket_connection::new_fd()",
                        std::string("Failed to create socket: ") + strerror(errno));
    pelor_unix_setnb(pair[0], 1);
    pelor_unix_setnb(pair[1], 1);
    m_fd = pair[0];
    peer_fd = pair[1];
    return peer_fd;
}

void Unix_socket_connection::activate()
{
    if (peer_fd > 0) {
        ::close(peer_fd);
        peer_fd = -1;
    }
}

namespace {

// Walk order: the guest-forwarded listeners first, then the main channels.
const char* const walk_order[] = {"nosvc-5-445", "nosvc-5-139", "smbd-4-445", "smbd-4-139", "guestsvc",
                                  "guestsvc2",   "pelorprod",   "monitor",    "guest_io",   "user_agent",
                                  "vmm_io",      "qmp_io"};

size_t rank(const std::string& name)
{
    for (size_t i = 0; i < std::size(walk_order); ++i)
        if (name == walk_order[i])
            return i;
    return std::size(walk_order);
}

}  // namespace

Connection_mgr::~Connection_mgr()
{
    for (auto& [name, c] : m_registry)
        delete c;
}

Connection*& Connection_mgr::operator[](const char* name)
{
    for (auto& [n, c] : m_registry)
        if (n == name)
            return c;
    auto at = m_registry.begin();
    while (at != m_registry.end() && rank(at->first) <= rank(name))
        ++at;
    return m_registry.insert(at, {name, nullptr})->second;
}

void Connection_mgr::fd_set_fill(fd_set& set, int& bound)
{
    for (auto& [n, c] : m_registry)
        if (c)
            c->fd_set_fill(set, bound);
}

void Connection_mgr::select_proc(fd_set& set)
{
    for (auto& [n, c] : m_registry)
        if (c)
            c->select_proc(set);
}

void Connection_mgr::activate()
{
    for (auto& [n, c] : m_registry)
        if (c)
            c->activate();
}

// --- Monitor ---

void Qemu_buffer::queue_bytes(const char* data, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        const char ch = data[i];
        // The line editor redraws with ESC "[" <digits> <letter>.
        if (in_escape) {
            if (isalpha(static_cast<unsigned char>(ch)))
                in_escape = false;
            continue;
        }
        if (ch == '\33') {
            in_escape = true;
            continue;
        }
        if (ch == '\r')
            continue;
        if (ch == '\n') {
            end_line();
            continue;
        }
        line += ch;
    }
}

void Qemu_buffer::end_line()
{
    auto value_after = [&](const char* label, std::string& into) {
        const size_t n = strlen(label);
        if (line.compare(0, n, label) == 0)
            into = line.substr(n);
    };
    std::string text = line;
    if (text.compare(0, 8, "(qemu) ") == 0 || text.compare(0, 7, "(qemu) ") == 0)
        text = text.substr(7);
    line = text;
    value_after("Migration status: ", migrate_status);
    value_after("total ram: ", migrate_total);
    value_after("transferred ram: ", migrate_processed);
    value_after("remaining ram: ", migrate_remaining);
    output += line + " ";
    line.clear();
}

void Qemu_buffer::flush_line() { output.clear(); }

std::string Monitor::masked(const std::string& command)
{
    for (const char* secret : {"set_password vnc", "set_password spice"})
        if (command.compare(0, strlen(secret), secret) == 0)
            return std::string(secret) + " ***";
    return command;
}

long Monitor::printf(const char* format, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return send(buf);
}

long Monitor::send(const std::string& command)
{
    std::string shown = masked(command);
    while (!shown.empty() && shown.back() == '\n')
        shown.pop_back();
    MAVO::log.printf(PELOR_LOG_VERBOSE, "Sending to monitor: %s", shown.c_str());
    if (command.empty())
        return 0;
    const ssize_t n = pelor_unix_send(m_fd, command.data(), command.size());
    if (n > 0)
        MAVO::log.printf(PELOR_LOG_INFO, "%ld/%ld bytes to monitor: %s", (long)n, (long)command.size(),
                         shown.c_str());
    return n;
}

ssize_t Monitor::drain()
{
    if (m_fd < 0)
        return -1;
    ssize_t total = 0;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n > 0) {
            qemu.queue_bytes(buf, n);
            total += n;
            continue;
        }
        if (n == 0)
            return total > 0 ? total : -1;
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? total : -1;
    }
}

int Monitor::handle_io()
{
    qemu.flush_line();
    const ssize_t n = drain();
    MAVO::log.printf(PELOR_LOG_VERBOSE, "monitor out: %s", qemu.get_output_str().c_str());
    if (n < 0) {
        // QEMU closed its monitor: it is ending; stop polling until the next start.
        ::close(m_fd);
        m_fd = -1;
    }
    return 0;
}

int Monitor::wait_for_output()
{
    for (;;) {
        if (drain() != 0)
            break;
        check_signals();
        siginfo_t info{};
        if (state.qemu_pid > 0 && ::waitid(P_PID, state.qemu_pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == state.qemu_pid)
            return 1;
        pelor_sys_usleep(50000);
    }
    pelor_sys_usleep(100000);
    return static_cast<int>(drain());
}

// --- Event channel ---

void Vmm_io::activate()
{
    first_connection_seen = false;
    Unix_socket_connection::activate();
}

int Vmm_io::handle_io()
{
    errno = 0;
    unsigned char byte = 0;
    const ssize_t n = ::read(m_fd, &byte, 1);
    if (n == 1) {
        switch (byte) {
        case 1:
            state.spice_connected = 1;
            if (first_connection_seen) {
                MAVO::log.printf(PELOR_LOG_INFO, "SPICE client connection detected");
            } else {
                MAVO::log.printf(PELOR_LOG_NOTE, "SPICE client first connection detected");
                first_connection_seen = true;
                state.set_flag(State_flag::notify_clock_resumed);
                if (state.vcpus_paused) {
                    state.monitor->send("cont\n");
                    state.vcpus_paused = false;
                }
            }
            kvm_renice(cfg.foreground_nice);
            if (is_tevo_mode()) {
                if (!(state.report.flags & DESKTOP_DISPLAY_CONNECTED))
                    state.set_flag(State_flag::report_now);
                state.report.flags |= DESKTOP_DISPLAY_CONNECTED;
            }
            break;
        case 2:
            state.spice_connected = 0;
            MAVO::log.printf(PELOR_LOG_NOTE, "SPICE client disconnect detected");
            if (is_tevo_mode()) {
                if (state.report.flags & DESKTOP_DISPLAY_CONNECTED)
                    state.set_flag(State_flag::report_now);
                state.report.flags &= ~DESKTOP_DISPLAY_CONNECTED;
            }
            first_connection_seen = false;
            state.clear_flag(State_flag::notify_clock_resumed);
            kvm_renice(cfg.background_nice);
            break;
        case 3:
            MAVO::log.printf(PELOR_LOG_NOTE, "VM reset (reboot) detected");
            state_reset_on_reboot();
            break;
        default:
            MAVO::log.printf(PELOR_LOG_WARN, "unknown command from VMMIO: 0x%x", byte);
        }
        return 0;
    }
    if (n < 0 && errno == EINTR)
        return 0;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (n < 0)
        MAVO::log.printf(PELOR_LOG_ERR, "Failed to read from VMMIO: %s", strerror(errno));
    else
        MAVO::log.printf(PELOR_LOG_INFO, "VMMIO disconnect from vmm, m_fd=%d", m_fd);
    first_connection_seen = false;
    ::close(m_fd);
    m_fd = -1;
    return 0;
}

// --- Channels whose protocols come later: drop what arrives, close at end of file ---

namespace {
int discard(int& fd)
{
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
    }
    return 0;
}
}  // namespace

int Guest_io::handle_io() { return discard(m_fd); }
int User_agent::handle_io() { return discard(m_fd); }
void User_agent::new_fd(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

// --- Node service ---

int Svc_connection::handle_io()
{
    char byte;
    const ssize_t n = ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return 0;  // an answer's bytes belong to the request that waits for them
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    m_fd = -1;
    handle_service_disconnect();
    return 0;
}

}  // namespace Runtime
