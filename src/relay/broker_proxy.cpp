// The display stream relay of a broker connection: forwarding to another node's broker or
// relaying to the desktop's port, the desktop-to-viewer rate limit, bandwidth reports, the
// upkeep of the node-service connection, waiting with buffering and the viewer's screen report.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "broker.h"
#include "mavo/debug.h"
#include "mavo/env_desktop.h"
#include "mavo/err.h"
#include "mavo/host.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/tcp.h"
#include "mavo/unix.h"
#include "mavo/video.h"
#include "mavo/env.h"
#include "spice_security.h"
#include "vnc_security.h"

// Carries a viewer's connection to its desktop or to another broker and back. do_proxy connects to
// the target, hands over either the v2 text or the header bytes that wait_and_buffer adds to, lets
// the VNC and SPICE bridges act on the v1 path, then polls both sockets and moves bytes through
// two Channels until one side ends. Buffering and get_rate_limit belong before do_proxy, which
// sends the header once and converts the limit once. Bandwidth reports and service upkeep run
// inside the same loop, so anything slow in them stalls the stream.
static MAVO::Log_func flog("", "");

namespace {

// Monotonic, so rate windows and report intervals survive a change of the wall clock.
int64_t now_ms() { return MAVO::Sys::time_monotonic_ms(); }

// One direction of the relay. Unthrottled, bytes move through a pipe with splice and never
// enter this process; where splice is refused (or throttled), through a buffer.
class Channel {
public:
    // The three outcomes are all zero or negative, so a positive result of move is a byte count. A
    // caller that sums results has to turn NOTHING into 0 first.
    enum { ENDED = 0, OUT_FAILED = -1, NOTHING = -2 };

    Channel() = default;
    ~Channel()
    {
        if (m_pipe[0] >= 0) {
            close(m_pipe[0]);
            close(m_pipe[1]);
        }
    }
    // A copy would own the same two pipe descriptors and close them a second time.
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void use_splice()
    {
        // If no pipe can be made, m_pipe stays at -1 and move goes through the buffer. The larger
        // pipe size is only a request: a smaller pipe just means less data per splice.
        if (pipe2(m_pipe, O_CLOEXEC) == 0)
            fcntl(m_pipe[1], F_SETPIPE_SZ, 1 << 18);
    }

    // Bytes moved from `from` to `to` (at most max), ENDED when `from` closed or failed,
    // OUT_FAILED when `to` failed, NOTHING when there was nothing to read after all.
    ssize_t move(int from, int to, char* buf, size_t max)
    {
        // The pipe is empty whenever move starts, because a successful call drains it completely.
        // The splice path takes up to 256 KiB (1 << 18) and ignores max; only the buffer path
        // honours it.
        if (m_pipe[0] >= 0) {
            ssize_t r = splice(from, nullptr, m_pipe[1], nullptr, 1 << 18, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            // The kernel cannot splice from this descriptor. Nothing has been taken from it yet,
            // so dropping the pipe and falling through to recv loses no bytes, and later calls go
            // straight to the buffer.
            if (r < 0 && (errno == EINVAL || errno == ENOSYS)) {
                close(m_pipe[0]);
                close(m_pipe[1]);
                m_pipe[0] = m_pipe[1] = -1;
            } else {
                if (r < 0 && (errno == EAGAIN || errno == EINTR))
                    return NOTHING;
                if (r <= 0)
                    return ENDED;
                // One splice may pass on only part of the pipe's content, so it repeats until all
                // r bytes are out. Bytes left behind would be counted as sent and come out late,
                // with the next call.
                for (ssize_t left = r; left > 0;) {
                    ssize_t w = splice(m_pipe[0], nullptr, to, nullptr, size_t(left), SPLICE_F_MOVE);
                    if (w < 0 && errno == EINTR)
                        continue;
                    if (w <= 0)
                        return OUT_FAILED;
                    left -= w;
                }
                return r;
            }
        }
        ssize_t r = recv(from, buf, max, 0);
        if (r < 0 && errno == EINTR)
            return NOTHING;
        if (r <= 0)
            return ENDED;
        if (pelor_tcp_send(to, buf, size_t(r)) != r)
            return OUT_FAILED;
        return r;
    }

private:
    int m_pipe[2] = {-1, -1};
};

}  // namespace

// Returns false when the target could not be reached or did not take the buffered header. Once
// past that point the result is true, even if a security bridge failed or a side disconnected. The
// viewer's fd is only shut down here, not closed; gfd is closed here.
bool Broker::do_proxy(bool forward)
{
    std::string endpoint = !unix_path.empty() ? unix_path : target_host + ":" + std::to_string(target_port);
    std::string line = "proxying " + (user ? user->name() : std::string()) + ":" + m_dt.str() + " (" + protocol +
                       ") to " + endpoint + ", client " + m_client_ipaddr;
    int gfd = -1;
    if (forward && is_v2) {
        flog.ss << line << ", (v2)";
        flog.log(PELOR_LOG_INFO);
        std::unique_ptr<MAVO::Mpc::Msg> msg;
        if (!unix_path.empty())
            msg = std::make_unique<Unix_Socket_msg>(unix_path);
        else if (connect_timeout_ms > 0)
            msg = std::make_unique<Timed_tcp_msg>(target_host, target_port, connect_timeout_ms);
        else
            msg = std::make_unique<MAVO::Mpc::Msg>(target_host, target_port);
        *msg << v2_text;
        // Without a v2 text there is nothing to forward, so no connection is tried and the failure
        // branch below is taken.
        gfd = v2_text.empty() ? -1 : msg->connect();
        if (gfd < 0) {
            flog.ss << "failed to connect to MPC on " << target_host;
            flog.log(PELOR_LOG_ERR);
            return false;
        }
    } else {
        flog.ss << line << ", " << header_size << " byte(s) buffered (v1)";
        flog.log(PELOR_LOG_INFO);
        // A Unix socket path wins over host and port, and the connect timeout applies to TCP only.
        gfd = !unix_path.empty()       ? pelor_unix_connect(unix_path, false)
              : connect_timeout_ms > 0 ? pelor_tcp_connect_timed(target_host, target_port, connect_timeout_ms)
                                       : pelor_tcp_connect(target_host, target_port);
        if (gfd < 0)
            return false;
        // These bytes were already read from the viewer and cannot be read again, so they must
        // reach the target before anything the bridges or the loop send.
        if (header_size > 0 && pelor_tcp_send(gfd, header, size_t(header_size)) != header_size) {
            close(gfd);
            return false;
        }
        // The bridges speak on both sockets and must finish before the loop starts, or the
        // Channels would carry off handshake bytes. Each returns true at once when its protocol is
        // not in use.
        if (!bridge_vnc_security(gfd) || !bridge_spice_security(gfd)) {
            shutdown(fd, SHUT_RDWR);
            close(gfd);
            return true;
        }
    }

    if (rate_limit > 0) {
        flog.ss << "socket rate limit is " << rate_limit << " Kbps";
        flog.log(PELOR_LOG_INFO);
        // From here on the member holds kilobytes per second: 8000 Kbps becomes 1000.
        rate_limit /= 8;
    }
    int64_t window_bytes = 0, report_bytes = 0;
    int64_t report_start = now_ms();
    int64_t window_start = report_start - 1;
    time_t last_second = time(nullptr);
    // Unthrottled, both directions splice; a throttled desktop side is read 1024 bytes at a time
    // so the rate stays even.
    char buf[4096];
    Channel to_guest, to_client;
    to_guest.use_splice();
    // A throttled direction must stay without a pipe, because splicing would ignore the 1024-byte
    // limit passed to move.
    if (rate_limit == 0)
        to_client.use_splice();
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {gfd, POLLIN, 0}};
        nfds_t n = 2;
        // The loop turns at least about once a second even when both sides are silent, which keeps
        // the upkeep and the termination check going.
        int timeout = 1000;
        if (rate_limit > 0) {
            // The time the bytes of this window should have taken. At 1000 KB/s, 512000 bytes give
            // 512000 * 1000 / (1000 * 1024) = 500 ms, so the desktop is left out of the poll until
            // 500 ms have passed since window_start.
            int64_t allowed_ms = window_bytes * 1000 / (int64_t(rate_limit) * 1024);
            if (allowed_ms > now_ms() - window_start) {
                n = 1;  // the desktop is ahead of its allowance: only the viewer is served
                // With the desktop not watched, a short timeout is what brings the loop back to
                // check the allowance again.
                timeout = 1;
            }
        }
        errno = 0;
        int rc = poll(fds, n, timeout);
        int poll_errno = errno;
        if (g_terminating) {
            flog.ss << "detected mavompcd exit";
            flog.log(PELOR_LOG_INFO);
            break;
        }
        if (rc > 0) {
            if (fds[0].revents) {
                // Cleared so that an orderly close, which leaves errno at 0, can be told from a
                // failed read after move returns ENDED.
                errno = 0;
                ssize_t r = to_guest.move(fd, gfd, buf, sizeof(buf));
                if (r == Channel::ENDED) {
                    if (errno != 0) {
                        flog.ss << "No net_receive function available";
                        flog.log(PELOR_LOG_ERR);
                    }
                    flog.ss << "client-side disconnect";
                    flog.log(PELOR_LOG_INFO);
                    break;
                }
                if (r == Channel::OUT_FAILED) {
                    flog.ss << "guest/server-side disconnect";
                    flog.log(PELOR_LOG_INFO);
                    break;
                }
                if (r > 0)
                    MAVO::log.printf(PELOR_LOG_VERBOSE, "Sending %ld byte(s) to guest", long(r));
            }
            if (n == 2 && fds[1].revents) {
                ssize_t r = to_client.move(gfd, fd, buf, rate_limit > 0 ? 1024 : sizeof(buf));
                if (r == Channel::ENDED) {
                    flog.ss << "guest/server-side disconnect";
                    flog.log(PELOR_LOG_INFO);
                    break;
                }
                if (r == Channel::OUT_FAILED) {
                    flog.ss << "client-side disconnect";
                    flog.log(PELOR_LOG_INFO);
                    break;
                }
                // NOTHING is -2 and would otherwise be subtracted from both byte counts.
                if (r == Channel::NOTHING)
                    r = 0;
                if (r > 0)
                    MAVO::log.printf(PELOR_LOG_VERBOSE, "Sending %ld byte(s) to client", long(r));
                window_bytes += r;
                report_bytes += r;
                int64_t now = now_ms();
                // More than 10000 ms have passed, so secs is at least 10 and never a zero divisor.
                // Bytes per second over 128 is Kbit/s: 1280000 bytes in 10 s give 128000 / 128 =
                // 1000. The check runs only when the desktop side was read, so after a quiet spell
                // the average covers the longer span.
                if (now - report_start > 10000) {
                    int64_t secs = (now - report_start) / 1000;
                    report_bandwidth(int(report_bytes / secs / 128));
                    report_bytes = 0;
                    report_start = now;
                }
            } else if (n == 2) {
                // The desktop was watched but only the viewer had something: a new window starts,
                // and with 0 bytes counted the desktop is polled again in the next round.
                window_start = now_ms();
                window_bytes = 0;
            }
        } else if (rc < 0 && poll_errno != EINTR) {
            // A failing poll returns at once; the pause keeps the loop from spinning.
            sleep(1);
        }
        time_t sec = time(nullptr);
        // Under load the loop turns many times a second; this lets the upkeep be called at most
        // once for each clock second.
        if (sec != last_second) {
            do_periodical_ops(long(sec));
            last_second = sec;
        }
    }
    shutdown(fd, SHUT_RDWR);
    shutdown(gfd, SHUT_RDWR);
    close(gfd);
    return true;
}

// The node's VNC password, as the desktops' runtimes read it: what viewers are given.
static std::string node_vnc_password() { return MAVO::env->get_def("PELOR_VNC_PASSWORD", "Tarp#MEADOW4471!"); }

// A desktop's own display password, as its runtime keeps it: 1 read, 0 when the runtime keeps
// none (errno tells why), -1 when the file is there but empty.
static int read_display_password(const std::string& path, std::string& password)
{
    // O_NOFOLLOW makes a symbolic link as the last path component fail to open, which counts as no
    // password kept.
    int pfd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0)
        return 0;
    char buf[128];
    ssize_t n = read(pfd, buf, sizeof(buf));
    close(pfd);
    if (n > 0)
        password.assign(buf, size_t(n));
    // A file holding "abc\r\n" yields "abc"; one holding only line ends yields -1, as does a
    // failed read.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    return password.empty() ? -1 : 1;
}

// Returns false only when a password file exists but cannot be used or the handshake fails;
// do_proxy then ends the connection. Other protocols and an unset file path pass with true.
bool Broker::bridge_vnc_security(int gfd)
{
    if (m_mpcprot != MPC_VNC || m_vnc_password_file.empty())
        return true;
    std::string password;
    const int got = read_display_password(m_vnc_password_file, password);
    if (got == 0) {
        // A desktop started before its runtime kept a password of its own asks for the node's.
        flog.ss << "no password of " << m_dt.str() << "'s own (" << m_vnc_password_file << "): "
                << strerror(errno) << ", relaying its VNC security as it is";
        flog.log(PELOR_LOG_WARN);
        return true;
    }
    std::string why;
    // An empty password skips the handshake altogether, so the bridge is never called without one
    // and the reason is filled in below.
    if (got < 0 || MAVO::Relay::vnc_bridge_security(fd, gfd, password, node_vnc_password(), why) < 0) {
        if (got < 0)
            why = "the desktop's password file is empty";
        flog.ss << "VNC security of " << (user ? user->name() : std::string()) << ":" << m_dt.str()
                << " failed: " << why;
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    flog.ss << "VNC security: the desktop took its own password, the viewer gave the node's";
    flog.log(PELOR_LOG_INFO);
    return true;
}

// Follows the same steps as the VNC bridge for two protocols, but hands on only the desktop's
// password; no node password takes part.
bool Broker::bridge_spice_security(int gfd)
{
    if ((m_mpcprot != MPC_SPICE && m_mpcprot != MPC_QLEX_3D) || m_spice_password_file.empty())
        return true;
    std::string password;
    const int got = read_display_password(m_spice_password_file, password);
    if (got == 0) {
        // Kept by none: a desktop whose viewers connect straight or over TLS, or one started
        // before its runtime set a password of its own.
        flog.ss << "no SPICE password of " << m_dt.str() << "'s own (" << m_spice_password_file << "): "
                << strerror(errno) << ", relaying its SPICE link as it is";
        flog.log(PELOR_LOG_INFO);
        return true;
    }
    std::string why;
    if (got < 0 || MAVO::Relay::spice_bridge_link(fd, gfd, password, why) < 0) {
        if (got < 0)
            why = "the desktop's SPICE password file is empty";
        flog.ss << "SPICE link of " << (user ? user->name() : std::string()) << ":" << m_dt.str()
                << " failed: " << why;
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    flog.ss << "SPICE link: the desktop took its own password";
    flog.log(PELOR_LOG_INFO);
    return true;
}

// Leaves the limit in rate_limit, in Kbps, with 0 for no limit; a negative setting counts as 0.
// The return value is always 0.
int Broker::get_rate_limit(MAVO::Session_rt& runtime)
{
    int prot = m_mpcprot;
    // USB channels have no setting of their own and take the limit of the session's display
    // protocol. If that is unknown (UINT32_MAX, turned into -1), the SPICE setting applies.
    if (prot == MPC_USB_CONTROL || prot == MPC_USB_DATA) {
        uint32_t p = runtime.state().user_conn().protocol;
        prot = p == UINT32_MAX ? -1 : int(p);
        flog.ss << "Corresponding display protocol: " << MAVO::Mpc::protocol_name(prot);
        flog.log(PELOR_LOG_INFO);
    }
    const char* key = (prot == MPC_RDP || prot == MPC_NX || prot == MPC_VNC) ? "MAVO_RDPNX_RATE_LIMIT"
                                                                             : "MAVO_SPICE_RATE_LIMIT";
    int value = runtime.get_env().get_int(key, 0);
    rate_limit = value < 0 ? 0 : value;
    return 0;
}

// Uses send rather than send_recv, as it is called from the relay loop and has no use for an
// answer.
void Broker::report_bandwidth(int kbps)
{
    MAVO::Svc::Request req;
    req << "mavo_cmd: set_disp_kbps\n"
        << "sid: " << sid << "\n"
        << "username: " << (user ? user->name() : std::string()) << "\n"
        << "pid: " << getpid() << "\n"
        << "kbps: " << kbps << "\n";
    req.send();
    MAVO::log.printf(PELOR_LOG_VERBOSE, "report bandwidth, sid=%d, pid=%d, kbps=%d", sid, int(getpid()), kbps);
}

void Broker::do_periodical_ops(long now)
{
    // The due time is wall-clock seconds. If the clock falls from 1000 to 400 with the next run
    // due at 1010, the upkeep would pause for 610 s; resetting the due time runs it now and next
    // at 430.
    if (now < m_last_now) {
        flog.ss << "backwards time change detected";
        flog.log(PELOR_LOG_WARN);
        m_next_due = now;
    }
    m_last_now = now;
    if (now < m_next_due)
        return;
    m_next_due = now + 30;
    // If the probe or the connect fails, the flag stays set and the next try comes with the next
    // due run, 30 s later. The relay itself goes on without the service.
    if (service_reconnect) {
        // The probe keeps a missing service from holding the relay in connect's long wait.
        if (pelor_unix_connect(MAVO::Svc::get_socket(instance), true) == 0 &&
            MAVO::Svc::client.connect("mavompcd", instance) == 0) {
            service_reconnect = false;
            set_broker();
        }
    }
    // Only marks the connection as lost; reconnecting is left to a later run. The flag also
    // prevents a health check on a connection already dropped.
    if (!service_reconnect && MAVO::Svc::client.health_check() < 0) {
        MAVO::Svc::client.silent_disconnect();
        service_reconnect = true;
    }
    MAVO::log.update_level();
}

// Returns 1 when the caller may go on waiting (time over, interrupted, or bytes buffered) and 0
// when it must stop, with the reason in error. It can return well before the given seconds are
// over.
int Broker::wait_and_buffer(int seconds)
{
    int64_t room = int64_t(sizeof(header)) - header_size;
    int rc;
    pollfd fds[2] = {{MAVO::Svc::client.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    errno = 0;
    // With a full header the viewer's socket is not polled: unread data would end each poll at
    // once, and a recv of 0 bytes would look like a disconnect. Sleeping keeps the pace, but a
    // viewer that leaves meanwhile goes unnoticed.
    if (room > 0) {
        rc = poll(fds, 2, seconds * 1000);
    } else {
        sleep(unsigned(seconds));
        rc = 0;
    }
    if (g_terminating) {
        flog.ss << "detected mavompcd exit";
        flog.log(PELOR_LOG_INFO);
        error = -PELOR_ERR_SERVER_SHUTDOWN;
        return 0;
    }
    if (rc <= 0) {
        // errno was cleared before the wait, so a plain timeout is not logged as a failure.
        if (errno != 0 && errno != EINTR) {
            flog.ss << "poll failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            sleep(unsigned(seconds));
        }
        return 1;
    }
    // Any event on the service socket counts as its exit, and it is checked before the viewer's
    // data.
    if (fds[0].revents) {
        flog.ss << "detected pelorprod exit";
        flog.log(PELOR_LOG_INFO);
        error = -PELOR_ERR_SERVER_SHUTDOWN;
        return 0;
    }
    if (fds[1].revents) {
        // Appends behind what is already held and reads at most the free room, so header_size
        // cannot pass the size of header.
        ssize_t r = recv(fd, header + header_size, size_t(room), 0);
        if (r <= 0) {
            MAVO::log.printf(PELOR_LOG_INFO, "sensed disconnect on fd %d", fd);
            error = -PELOR_ERR_CLIENT_DISCONNECTED;
            return 0;
        }
        header_size += r;
        MAVO::log.printf(PELOR_LOG_VERBOSE, "buffered %ld byte(s) from fd %d while waiting", long(r), fd);
    }
    return 1;
}

// wait_and_buffer returns early when bytes arrive, so the remaining time is worked out afresh from
// a fixed end: of 10 s with data after 3 s, 7 s are left. It also returns early on a stop, which
// the caller can see only in error.
void Broker::sleep_and_buffer(int seconds)
{
    int64_t end = MAVO::Sys::time_monotonic(false) + seconds;
    for (;;) {
        int64_t left = end - MAVO::Sys::time_monotonic(false);
        if (left <= 0 || wait_and_buffer(int(left)) == 0)
            return;
    }
}

// Returns 0 when the report went through or there was nothing to report, otherwise the negative
// result of send_recv. user must be set: it is used here without the null check made elsewhere.
int Broker::report_client_info()
{
    bool with_tz = !timezone.empty();
    bool with_res = false;
    int w = 0, h = 0, depth = 0;
    if (m_mpcprot == MPC_NX) {
        // Width, height and depth keep their initial 0 and are still sent, as with_res is set.
        with_res = true;
        flog.ss << "Updating guest resolution for NX Protocol to zero.";
        flog.log(PELOR_LOG_INFO);
    } else if ((m_mpcprot == MPC_SPICE || m_mpcprot == MPC_VNC || m_mpcprot == MPC_QLEX_3D) && width > 0 &&
               height > 0) {
        MAVO::log.printf(PELOR_LOG_INFO, "Client screen dimensions: width=%d, height=%d", width, height);
        // The request carries the w, h and depth filled in here, not the viewer's own width and
        // height.
        pelor_vidmode_guest(1, width, height, 32, &w, &h, &depth);
        MAVO::log.printf(PELOR_LOG_INFO, "requesting guest resolution: %dx%d/%d", w, h, depth);
        with_res = true;
    }
    if (!with_tz && !with_res)
        return 0;
    // The request asks for an answer (rsvp), which send_recv below waits for. Resolution and time
    // zone lines are added only when known, so a missing one is left out rather than sent empty.
    MAVO::Svc::Request req;
    req << "mavo_route: desktop\n"
        << "mavo_cmd: report_client_info\n"
        << "rsvp: true\n"
        << "username: " << user->name() << "\n"
        << "desktop: " << m_dt << "\n";
    if (with_res)
        req << "width: " << w << "\n"
            << "height: " << h << "\n"
            << "depth: " << depth << "\n";
    if (with_tz)
        req << "timezone: " << timezone << "\n"
            << "is_olson: " << (olson_timezone ? "true" : "false") << "\n";
    int rc = req.send_recv();
    if (rc < 0)
        return rc;
    flog.ss << "reported client info:";
    if (with_res)
        flog.ss << " " << w << "x" << h << "x" << depth;
    if (with_tz)
        flog.ss << " " << timezone;
    flog.log(PELOR_LOG_INFO);
    return 0;
}
