// mavocmon-ni: the non-interactive client of the cluster master's text command interface.
#include "cmon_ni.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"
#include "mavo/unix.h"

namespace {

constexpr char end_marker = 3;

void write_all(int fd, const char* buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        buf += n;
        len -= size_t(n);
    }
}

bool send_all(int fd, const std::string& text)
{
    return pelor_unix_send(fd, text.data(), text.size()) == ssize_t(text.size());
}

}  // namespace

void cmon_read_answer(int fd, int out_fd)
{
    char buf[4096];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        int rc = poll(&pfd, 1, 30000);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fprintf(stderr, "failed to read: %s\n", strerror(errno));
            return;
        }
        if (n == 0) {
            fprintf(stderr, "mavocmd disconnected\n");
            return;
        }
        bool last = buf[n - 1] == end_marker;
        write_all(out_fd, buf, size_t(last ? n - 1 : n));
        if (last)
            return;
    }
}

int cmon_main(int argc, char** argv)
{
    pelor_set_paths();
    bool verbose = false, have_c = false;
    int instance = 0;
    std::string command;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-v") {
            verbose = true;
        } else if (a == "-c") {
            if (i + 1 >= argc) {
                printf("missing argument to -c\n");
                return 1;
            }
            command = argv[++i];
            have_c = true;
        } else if (a.size() >= 2 && std::string("-test").compare(0, a.size(), a) == 0) {
            if (i + 1 >= argc) {
                printf("missing argument to -test\n");
                return 1;
            }
            instance = atoi(argv[++i]);
        } else if (!have_c) {
            command = a;
            while (++i < argc)
                command += std::string(" ") + argv[i];
        } else {
            fprintf(stderr, "unrecognized argument '%s'\n", a.c_str());
            fprintf(stderr, "usage: %s [-v] [-c <command>] [-t stress-test-instance]\n", argv[0]);
            return 1;
        }
    }
    if (verbose)
        MAVO::log.start(argv[0], "mavocmon-ni", "", false);
    signal(SIGPIPE, SIG_IGN);
    std::string path = MAVO::get_mavocmd_socket(instance);
    if (access(path.c_str(), F_OK) != 0) {
        fprintf(stderr, "%s not found, is this CM candidate active?\n", path.c_str());
        return 85;
    }
    int fd = pelor_unix_connect(path, false);
    if (fd < 0) {
        fprintf(stderr, "failed to connect to %s\n", path.c_str());
        return 85;
    }
    if (verbose && !command.empty()) {
        if (send_all(fd, "verbose on"))
            cmon_read_answer(fd, 1);
    }
    if (send_all(fd, command.empty() ? "hello" : command))
        cmon_read_answer(fd, 1);
    close(fd);
    return 0;
}
