// The select loop's channels. The registry walks its entries in one fixed order so that the
// node-service connection is served before QEMU's channels in every pass.
#include "channels.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/host.h"
#include "mavo/pelorprod.h"
#include "mavo/unix.h"
#include "guest_io.h"
#include "nic_config.h"
#include "runtime_core.h"
#include "usb_redirection.h"

namespace Runtime {

// m_fd is looked at again here because it may have become -1 since the set was filled.
int Connection::select_proc(fd_set& set)
{
    if (m_fd >= 0 && FD_ISSET(m_fd, &set))
        return handle_io();
    return 0;
}

void Connection::fd_set_fill(fd_set& set, int& bound)
{
    // A channel built with the pause flag stays out of the read set while the vCPUs are paused;
    // its data waits in the socket and is picked up once they run again.
    if (m_pause && state.vcpus_paused)
        return;
    if (m_fd < 0)
        return;
    FD_SET(m_fd, &set);
    // `bound` is select's first argument, the highest descriptor plus one: descriptor 7 raises a
    // bound of 5 to 8.
    if (m_fd >= bound)
        bound = m_fd + 1;
}

Unix_socket_connection::~Unix_socket_connection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Drops any earlier pair first, so it can be called again for another start. The returned end
// still belongs to this object, which closes it in activate(); the caller must not close it.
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

// Call this once the child has inherited the far end. While this process keeps its own copy open,
// the child's exit does not show up as end of file on m_fd.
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
    // Unlisted names rank after the whole list.
    return std::size(walk_order);
}

}  // namespace

Connection_mgr::~Connection_mgr()
{
    // Two passes, so that each channel is deactivated while all the others still exist. The
    // registry owns its channels and deletes them here.
    for (auto& [name, c] : m_registry)
        if (c)
            c->deactivate();
    for (auto& [name, c] : m_registry)
        delete c;
}

// An unknown name gets a new empty slot, which the caller fills; the walks skip slots that are
// still null. The reference points into a vector, so adding another name can invalidate it.
Connection*& Connection_mgr::operator[](const char* name)
{
    for (auto& [n, c] : m_registry)
        if (n == name)
            return c;
    auto at = m_registry.begin();
    // Goes in before the first entry of higher rank: with "guestsvc" (4) and "vmm_io" (10)
    // present, "monitor" (7) lands between them. Equal ranks keep their order of arrival, which is
    // how unlisted names are sorted.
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

// Handlers must not add names to the registry during this walk, since an insertion invalidates the
// loop's iterators.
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

// --- Event channel ---

void Vmm_io::activate()
{
    // A new start must treat its first client as the first again, even if the previous run ended
    // without a disconnect event.
    first_connection_seen = false;
    Unix_socket_connection::activate();
}

int Vmm_io::handle_io()
{
    errno = 0;
    unsigned char byte = 0;
    // One event per call. Further bytes stay in the socket and make select report it again on the
    // next pass.
    const ssize_t n = ::read(m_fd, &byte, 1);
    if (n == 1) {
        switch (byte) {
        case 1:
            state.spice_connected = 1;
            // "First" means first since activation or since the last disconnect, as event 2 clears
            // the mark. Only such a connection resumes paused vCPUs.
            if (first_connection_seen) {
                MAVO::log.printf(PELOR_LOG_INFO, "SPICE client connection detected");
            } else {
                MAVO::log.printf(PELOR_LOG_NOTE, "SPICE client first connection detected");
                first_connection_seen = true;
                state.set_flag(State_flag::notify_clock_resumed);
                if (state.vcpus_paused)
                    kvm_cont();
            }
            kvm_renice(cfg.foreground_nice);
            if (is_tevo_mode()) {
                // Tested before the bit is set, so an immediate report is requested only when the
                // state really changes, not on a repeated connect event.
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
            msg_send_to_usbmonitor(0);
            state_reset_on_reboot();
            break;
        default:
            MAVO::log.printf(PELOR_LOG_WARN, "unknown command from VMMIO: 0x%x", byte);
        }
        return 0;
    }
    // An interrupted read or an empty socket is no disconnect; the channel stays open for the next
    // pass.
    if (n < 0 && errno == EINTR)
        return 0;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (n < 0)
        MAVO::log.printf(PELOR_LOG_ERR, "Failed to read from VMMIO: %s", strerror(errno));
    else
        MAVO::log.printf(PELOR_LOG_INFO, "VMMIO disconnect from vmm, m_fd=%d", m_fd);
    // Reached at end of file (n is 0) and on real errors. With m_fd at -1 the channel stays out of
    // the read set until new_fd() makes another pair; left open, a socket at end of file would
    // wake select on every pass.
    first_connection_seen = false;
    ::close(m_fd);
    m_fd = -1;
    return 0;
}

// --- Node service ---

int Svc_connection::handle_io()
{
    // Requests read their own answers; whatever the select loop finds is unsolicited.
    if (drain_fd(m_fd, nullptr, false) < 0) {
        // Cleared before the disconnect handler runs, so a descriptor installed through set_fd()
        // in the meantime would not be overwritten.
        m_fd = -1;  // the client owns the socket and closes it
        handle_service_disconnect();
    }
    return 0;
}

}  // namespace Runtime
