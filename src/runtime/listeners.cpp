// The listening sockets that the virtual machine inherits on every start: the display
// server, VNC, PulseAudio, Sinker and, for a normal run, the guest display ports and USB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "configuration_phases.h"
#include "mavo/debug.h"

static MAVO::Log_func flog("", "");

#define FATAL(text) MAVO::log.fatal(__PRETTY_FUNCTION__, (text))

namespace Runtime {

// Returns a listening descriptor, or -1 when the port cannot be bound or listened on, so that a
// caller can try another. The port goes both ways: 0 lets the kernel choose, and the chosen number
// is written back; any other value is kept.
int assign_socket_fd(int& port, int wildcard)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        FATAL(std::string("socket AF_INET failed: ") + strerror(errno));
    // Lets a restart bind a fixed port while old connections on it are still in TIME_WAIT.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        FATAL(std::string("setsockopt failed: ") + strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A fixed port listens on every interface. A kernel-chosen one stays on loopback, unless the
    // caller asks for the wildcard and clients connect directly.
    const bool any = port > 0 || (wildcard == 1 && cfg.flag(Cfg_flag::client_direct_connection));
    addr.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The error is put into the message before the close, which could overwrite errno.
        flog.ss << "bind " << port << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        ::close(fd);
        return -1;
    }
    // On Linux, two sockets with SO_REUSEADDR can both bind a port while neither listens, so a
    // port in use may show itself only here.
    if (::listen(fd, 1) != 0) {
        flog.ss << "listen " << port << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        ::close(fd);
        return -1;
    }
    // The address still holds port 0 after the bind; the kernel has to be asked for the number it
    // chose.
    if (port == 0) {
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            FATAL(std::string("getsockname failed: ") + strerror(errno));
        port = ntohs(addr.sin_port);
    }
    return fd;
}

void open_listener_sockets()
{
    auto& report = state.report;
    bool placed = false;
    if (cfg.flag(Cfg_flag::client_direct_connection)) {
        // The first port that works wins: with 6001 and 6002 taken, the display server gets 6003.
        for (int port = 6001; port <= 6099 && !placed; ++port) {
            int p = port;
            const int fd = assign_socket_fd(p, 1);
            if (fd >= 0) {
                state.spice_listen_fd = fd;
                report.spice_port = port;
                placed = true;
                flog.ss << "direct connection port:" << port;
                flog.log(PELOR_LOG_INFO);
            }
        }
        if (!placed) {
            flog.ss << "direct connection get port failed, always qemu is running";
            flog.log(PELOR_LOG_INFO);
        }
    }
    // Reached without direct connection, or when the whole range was taken; the report's own port
    // value then decides between a fixed and a kernel-chosen port.
    if (!placed)
        state.spice_listen_fd = assign_socket_fd(report.spice_port, 1);

    report.vnc_socket = cfg.vnc_socket.str();
    state.vnc_listen_fd = assign_socket_fd(report.vnc_port, 0);
    flog.ss << "vnc_port(x11vnc):" << report.vnc_port;
    flog.log(PELOR_LOG_INFO);
    state.pulseaudio_listen_fd = assign_socket_fd(report.pulseaudio_port, 0);
    state.sinker_listen_fd = assign_socket_fd(report.sinker_port, 0);

    if (!is_normal_run())
        return;
    if (cfg.guest_port) {
        // Set to 0 so that the kernel chooses a new port on loopback. A number left in the report
        // would be asked for again, and on every interface.
        report.alt_proto_port = 0;
        state.rdp_listen_fd = assign_socket_fd(report.alt_proto_port, 0);
    }
    if (cfg.alt_display_port) {
        report.alt_qzd_port = 0;
        state.qzd_listen_fd = assign_socket_fd(report.alt_qzd_port, 0);
    }
    state.usb_listen_fd = assign_socket_fd(report.usb_port, 0);
    fprintf(stderr,
            "  SPICE port:               %d\n  USB host port:            %d\n  RDP/NX host port:         %d\n"
            "  VNC port:                 %d\n  PulseAudio port:          %d\n  Sinker port:          %d\n"
            "  Camera port:          %d\n  QZD host port:         %d\n\n",
            report.spice_port, report.usb_port, report.alt_proto_port, report.vnc_port, report.pulseaudio_port,
            report.sinker_port, report.camera_port[0], report.alt_qzd_port);
}

void close_listener_sockets()
{
    for (int* fd : {&state.spice_listen_fd, &state.usb_listen_fd, &state.rdp_listen_fd, &state.vnc_listen_fd,
                    &state.pulseaudio_listen_fd, &state.sinker_listen_fd, &state.qzd_listen_fd}) {
        // Descriptor 0 is not closed, and the -1 makes a second call harmless to descriptors
        // opened since under the same numbers. The port numbers in the report stay.
        if (*fd > 0)
            ::close(*fd);
        *fd = -1;
    }
}

}  // namespace Runtime
