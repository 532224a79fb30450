// Desktops in-process: real processes standing in for a runtime and its QEMU, the fixture that
// registers them over socket pairs, and a held TCP port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "svc_server.h"

namespace svc_test {

// A runtime stand-in (a child of the test) with its own child playing QEMU.
class Family {
public:
    explicit Family(bool qemu_ignores_term = false)
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        runtime = fork();
        if (runtime == 0) {
            pid_t q = fork();
            if (q == 0) {
                signal(SIGTERM, qemu_ignores_term ? SIG_IGN : SIG_DFL);
                for (;;)
                    pause();
            }
            signal(SIGUSR1, SIG_IGN);
            ssize_t n = write(p[1], &q, sizeof(q));
            (void)n;
            for (;;)
                pause();
        }
        close(p[1]);
        EXPECT_EQ(read(p[0], &qemu, sizeof(qemu)), ssize_t(sizeof(qemu)));
        close(p[0]);
    }
    ~Family()
    {
        kill(qemu, SIGKILL);
        kill(runtime, SIGKILL);
        waitpid(runtime, nullptr, 0);
    }
    bool qemu_alive() const
    {
        // The orphaned QEMU is reaped by the sandbox's init; until then /proc shows a zombie.
        std::ifstream in("/proc/" + std::to_string(qemu) + "/stat");
        std::string text;
        if (!std::getline(in, text))
            return false;
        auto close = text.rfind(')');
        return close != std::string::npos && text.compare(close, 3, ") Z") != 0;
    }
    pid_t runtime = 0;
    pid_t qemu = 0;
};

class Desktops : public Server {
protected:
    // A connection whose peer is the runtime of `f`.
    int runtime_conn(const Family& f, long uid = 0)
    {
        int sfd = connect(uid);
        svc.peer_creds[sfd].pid = f.runtime;
        return sfd;
    }
    // Registers user:desktop from f's runtime; the answer.
    std::string register_desktop(int sfd, const Family& f, const std::string& user, const std::string& desktop,
                                 const std::string& extra = "")
    {
        send(sfd, "mavo_cmd: register_new_session\nusername: " + user + "\ndesktop: " + desktop + "\nr_pid: " +
                      std::to_string(f.runtime) + "\nv_pid: " + std::to_string(f.qemu) + "\n" + extra);
        return answer(sfd).value_or("<none>");
    }
    std::vector<std::string> ring(const std::string& kind)
    {
        std::uint64_t last = 0;
        std::ostringstream out;
        svc.events.serialize(out, true, last);
        std::istringstream in(out.str());
        std::vector<std::string> found;
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, kind.size() + 1, kind + "|") == 0)
                found.push_back(line);
        return found;
    }
};

// Holds a TCP port bound on any address while it lives.
struct Held_port {
    explicit Held_port(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << port;
    }
    ~Held_port() { close(fd); }
    int fd;
};


}  // namespace svc_test
