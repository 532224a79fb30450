#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace pelor_test {

namespace {

int run_and_wait(const char* const argv[])
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

Xvfb::Xvfb(const std::string& screen)
{
    // Xvfbs started at the same moment (ctest -j, other test programs) can settle on the same
    // free number; the loser exits at once without reporting one, and starting again finds
    // the winner's lock file.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (start(screen))
            return;
    }
    throw std::runtime_error("Xvfb did not report its display");
}

bool Xvfb::start(const std::string& screen)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("Xvfb: pipe failed");
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("Xvfb: fork failed");
    if (pid_ == 0) {
        // The write end under a fixed number, without close-on-exec, for -displayfd.
        dup2(fds[1], 9);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", "9", "-nolisten", "tcp", "-screen", "0", screen.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the display number once it takes connections; the deadline only bounds a
    // server that never comes up.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (number.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return false;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
}

Xvfb::~Xvfb()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

bool Xvfb::screenshot(const std::string& path) const
{
    const char* argv[] = {"import", "-display", display_.c_str(), "-window", "root", path.c_str(), nullptr};
    const int status = run_and_wait(argv);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace pelor_test
