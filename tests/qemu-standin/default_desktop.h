// The runtime's golden default server line with a user-mode NIC and two 410 forwards, started
// through qemu-standin as the runtime starts QEMU: the run directory, the disks as overlays of a
// test guest, and the descriptor map (monitor pair at 0 and 1, forward listeners at 4 and 11,
// the guest-service pair at 6, the SPICE listener at 8, the event pair at 10).
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "qemu_guest.h"
#include "sandbox.h"
#include "standin_test_util.h"

namespace standin_test {

class Default_desktop {
public:
    static inline const std::string run_dir = "/var/run/mavo/users/alice/d1";

    // The test's near ends; the far ends go to QEMU.
    int monitor = -1;
    int service = -1;
    int events = -1;
    Listener spice, rdp, vnc;
    pid_t qemu = -1;

    explicit Default_desktop(const std::string& image_dir)
    {
        const std::string disks = pelor_test::service_home() + "/mavo-orgs/org-0/users/0local/alice/d1";
        pelor_test::write_file(run_dir + "/sec0.key", "");
        pelor_test::write_file("/usr/lib/mavo/etc/LINUX32.IMG", "");
        pelor_test::write_file("/usr/lib/mavo/etc/BLANK.IMG", std::string(1474560, '\0'));
        pelor_test::write_file(disks + "/.keep", "");
        pelor_test::guest::make_overlay(disks + "/SNAPSHOT.IMG", image_dir);
        pelor_test::guest::make_overlay(disks + "/USER.IMG", image_dir);
        if (spice.fd < 0 || rdp.fd < 0 || vnc.fd < 0)
            throw std::runtime_error("no loopback listener");
    }

    ~Default_desktop()
    {
        if (qemu > 0 && ::waitpid(qemu, nullptr, WNOHANG) == 0) {
            ::kill(qemu, SIGKILL);
            ::waitpid(qemu, nullptr, 0);
        }
        for (int fd : {monitor, service, events})
            if (fd >= 0)
                ::close(fd);
    }

    // Starts the line with argv[0] = via (a link to the stand-in, or the stand-in itself).
    // False when the socket pairs or the child could not be made.
    bool start(const std::string& via)
    {
        std::vector<std::string> argv = golden_line("default-210-linux");
        argv[0] = via;
        for (const char* a : {"-device", "rtl8139,netdev=hostnet1,id=net1", "-netdev",
                              "user,id=hostnet1,hostfwd=tcp::-4-:22,hostfwd=tcp::-11-:5901"})
            argv.push_back(a);
        int m[2], s[2], e[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, m) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0 ||
            ::socketpair(AF_UNIX, SOCK_STREAM, 0, e) != 0)
            return false;
        const std::vector<int> fds = {m[1], m[1], 2, -1, rdp.fd, -1, s[1], -1, spice.fd, -1, e[1], vnc.fd, -1, -1, -1};
        qemu = launch(via, argv, fds);
        for (int fd : {m[1], s[1], e[1]})
            ::close(fd);
        monitor = m[0];
        service = s[0];
        events = e[0];
        return qemu > 0;
    }
};

}  // namespace standin_test
