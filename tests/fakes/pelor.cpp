// Stand-in for the desktop launcher. It appends to /var/log/mavo/fake/pelor.log
//   start pid=<pid> uid=<uid> args=<arguments after the program, blank-separated>
//   env <NAME=value>            (one line per variable, in the order of the environment)
// and then replaces itself (same process) with the runtime, translating its options into the
// runtime's: the user and desktop become -N and -C, -I, -T, -Z, -A and -g pass as they are,
// -P becomes -i; -S and -comment have no runtime option and are dropped. The runtime is the
// first line of /var/lib/mavo/fake/pelor.runtime, else pelor-runtime beside this program.
// Exits 79 when it cannot become the runtime, 20 for a command line it does not know.
//
// A client device's launch (an argument "-tevo") is only recorded: a further line
//   fds 0=<target of descriptor 0> 1=<...> 2=<...> open=<descriptors open above 2>
// and then it waits for SIGTERM, or exits 0 at once when /var/lib/mavo/fake/pelor.tevo holds
// "exit".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string fd_target(int fd)
{
    char buf[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string("closed");
}

std::string fds_line()
{
    std::string line = "fds";
    for (int fd = 0; fd < 3; ++fd)
        line += " " + std::to_string(fd) + "=" + fd_target(fd);
    int open_above = 0;
    for (int fd = 3; fd < 1024; ++fd)
        open_above += fcntl(fd, F_GETFD) != -1;
    return line + " open=" + std::to_string(open_above) + "\n";
}

bool is_device_launch(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "-tevo")
            return true;
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool device = is_device_launch(argc, argv);
    // Counted before the log file is opened.
    const std::string fds = device ? fds_line() : std::string();
    std::string line = "start pid=" + std::to_string(getpid()) + " uid=" + std::to_string(getuid()) + " args=";
    for (int i = 1; i < argc; ++i)
        line += std::string(i > 1 ? " " : "") + argv[i];
    line += "\n";
    for (char** e = environ; *e; ++e)
        line += std::string("env ") + *e + "\n";
    line += fds;
    int fd = open("/var/log/mavo/fake/pelor.log", O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd >= 0) {
        fchmod(fd, 0666);
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
        close(fd);
    }

    if (device) {
        std::string what;
        std::ifstream mode("/var/lib/mavo/fake/pelor.tevo");
        if (std::getline(mode, what) && what == "exit")
            return 0;
        for (;;)
            pause();  // SIGTERM ends it
    }

    std::string runtime;
    std::ifstream conf("/var/lib/mavo/fake/pelor.runtime");
    if (!std::getline(conf, runtime) || runtime.empty()) {
        std::string self = argv[0];
        auto slash = self.rfind('/');
        runtime = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/pelor-runtime";
    }
    std::vector<std::string> out = {runtime};
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if ((a == "-I" || a == "-T" || a == "-A" || a == "-g") && has_value) {
            out.push_back(a);
            out.push_back(argv[++i]);
        } else if (a == "-P" && has_value) {
            out.push_back("-i");
            out.push_back(argv[++i]);
        } else if (a == "-comment" && has_value) {
            ++i;
        } else if (a == "-Z") {
            out.push_back(a);
        } else if (a == "-S") {
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "pelor: unknown option %s\n", a.c_str());
            return 20;
        } else {
            names.push_back(a);
        }
    }
    if (names.size() != 2) {
        fprintf(stderr, "pelor: need a user and a desktop\n");
        return 20;
    }
    out.push_back("-N");
    out.push_back(names[0]);
    out.push_back("-C");
    out.push_back(names[1]);
    std::vector<char*> v;
    for (auto& s : out)
        v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
    execv(v[0], v.data());
    fprintf(stderr, "pelor: exec %s failed: %s\n", v[0], strerror(errno));
    return 79;
}
