// Stand-in for the product's smbd build, which serves the unix socket that the runtime's
// forwarded-service listener hands it. Stock smbd only serves TCP peers, so this records its
// arguments (one a line, to /var/log/mavo/fake/smbd.argv), runs the real /usr/sbin/smbd with
// the same arguments on one end of a loopback TCP connection and relays bytes between that
// connection and the unix socket it got as descriptors 0 and 1.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

bool pump(int from, int to)
{
    char buf[65536];
    const ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0)
        return false;
    for (ssize_t at = 0; at < n;) {
        const ssize_t w = write(to, buf + at, n - at);
        if (w <= 0)
            return false;
        at += w;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    mkdir("/var/log/mavo/fake", 0755);
    {
        std::ofstream out("/var/log/mavo/fake/smbd.argv");
        for (int i = 1; i < argc; ++i)
            out << argv[i] << "\n";
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 1;
    const int near = socket(AF_INET, SOCK_STREAM, 0);
    if (near < 0 || connect(near, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return 1;
    const int far = accept(listener, nullptr, nullptr);
    if (far < 0)
        return 1;
    close(listener);
    const pid_t pid = fork();
    if (pid == 0) {
        // Its own session: Samba's daemons signal their whole process group when they end.
        setsid();
        for (int fd = 0; fd < 3; ++fd)
            dup2(far, fd);
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        argv[0] = const_cast<char*>("/usr/sbin/smbd");
        execv(argv[0], argv);
        _exit(79);
    }
    close(far);
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {near, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if ((fds[0].revents && !pump(0, near)) || (fds[1].revents && !pump(near, 1)))
            break;
    }
    close(near);
    close(0);
    close(1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
