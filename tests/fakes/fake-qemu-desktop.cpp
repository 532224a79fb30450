// Stand-in desktop launcher for broker tests: runs a real QEMU (qemu-system-x86_64 under TCG,
// "-machine none") with its VNC and SPICE servers, a serial port on a unix socket and a parallel
// port on TCP, and registers the desktop's run record once those endpoints accept connections.
// A machine of type none has no guest ports, so QEMU's monitor answers on the two port sockets:
// whoever connects to them is greeted by QEMU itself.
// The launcher replaces itself with QEMU, so the pid its caller watches is QEMU's, as it is for
// the product's launcher and runtime.
//
//   fake-qemu-desktop -record FILE -user NAME -desktop NAME [-sid N] [-extra TEXT] [-qemu PATH]
//     -record FILE   where the run record goes (written to FILE.tmp, then renamed)
//     -extra TEXT    further record lines (e.g. "usb_state: USB_STAND_BY\n")
//     -qemu PATH     the QEMU binary (default qemu-system-x86_64 from PATH)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/loopback_ports.h"

namespace {

// The ports are held from their choice on by sockets QEMU inherits (bound with SO_REUSEADDR,
// never listening): its own listeners, with SO_REUSEADDR too, take them, and a desktop started
// beside this one passes them by. A port chosen and let go again could be taken by that one
// before QEMU had opened it, and QEMU would end at once.

// A loopback port of the sandbox's picked band, held.
int free_port()
{
    int held = -1;
    return pelor_test::unused_port(&held, true);
}

// A VNC display number whose port 5900 + n is free, held.
int free_vnc_display()
{
    for (int n = 10; n < 100; ++n) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(5900 + n));
        // Without SO_REUSEADDR: a port another launcher holds is passed by.
        if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
            int one = 1;
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            return n;
        }
        close(s);
    }
    return -1;
}

bool tcp_listening(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(s);
    return ok;
}

bool unix_listening(const std::string& path)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(s);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string record, user, desktop, extra, qemu = "qemu-system-x86_64";
    int sid = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "-record")
            record = argv[i + 1];
        else if (a == "-user")
            user = argv[i + 1];
        else if (a == "-desktop")
            desktop = argv[i + 1];
        else if (a == "-sid")
            sid = atoi(argv[i + 1]);
        else if (a == "-extra")
            extra = argv[i + 1];
        else if (a == "-qemu")
            qemu = argv[i + 1];
    }
    if (record.empty() || user.empty() || desktop.empty()) {
        fprintf(stderr, "fake-qemu-desktop: -record, -user and -desktop are required\n");
        return 20;
    }
    int display = free_vnc_display();
    int spice = free_port();
    int parallel = free_port();
    if (display < 0 || spice < 0 || parallel < 0) {
        fprintf(stderr, "fake-qemu-desktop: no free ports\n");
        return 85;
    }
    std::string serial = record + ".serial0";
    unlink(serial.c_str());
    pid_t self = getpid();

    // The registrar: waits until QEMU's endpoints accept, then publishes the run record.
    pid_t reg = fork();
    if (reg == 0) {
        setsid();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(tcp_listening(5900 + display) && tcp_listening(spice) && tcp_listening(parallel) &&
                 unix_listening(serial))) {
            if (kill(self, 0) < 0 || std::chrono::steady_clock::now() > deadline)
                _exit(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The broker, running as the service account, must reach the port QEMU made as root.
        chmod(serial.c_str(), 0666);
        std::string tmp = record + ".tmp";
        {
            std::ofstream out(tmp);
            out << "sid: " << sid << "\n"
                << "username: " << user << "\n"
                << "desktop: " << desktop << "\n"
                << "r_pid: " << self << "\n"
                << "v_pid: " << self << "\n"
                << "flags: 2\n"
                << "spice_port: " << spice << "\n"
                << "vnc_port: " << 5900 + display << "\n"
                << "parallel_port: " << parallel << ",0,0,0,0,0,0,0,\n"
                << "serial_port: " << serial << ",\n"
                << extra;
        }
        rename(tmp.c_str(), record.c_str());
        _exit(0);
    }

    std::string vnc = "127.0.0.1:" + std::to_string(display);
    std::string spice_opt = "port=" + std::to_string(spice) + ",addr=127.0.0.1,disable-ticketing=on";
    std::string ser = "socket,id=ser0,path=" + serial + ",server=on,wait=off";
    std::string par = "socket,id=par0,host=127.0.0.1,port=" + std::to_string(parallel) + ",server=on,wait=off";
    std::vector<std::string> args = {qemu,       "-machine", "none",          "-nodefaults", "-display", "none",
                                     "-vnc",     vnc,        "-spice",        spice_opt,     "-chardev", ser,
                                     "-mon",     "chardev=ser0,mode=readline", "-chardev",    par,       "-mon",
                                     "chardev=par0,mode=readline"};
    std::vector<char*> av;
    for (auto& a : args)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    perror("fake-qemu-desktop: exec");
    return 79;
}
