#include "run-command.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int bp_run_command(const std::vector<std::string>& args, const std::string* input)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The command's own lines follow ours in the same order on a shared output.
    std::fflush(stdout);
    std::fflush(stderr);

    int in[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
        if (pipe2(in, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    }
    // posix_spawn shares the caller's memory until the exec instead of copying it, as a fork
    // would, for each of the thousands of commands a large profile gives.
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (input)
        close(in[0]);
    if (rc != 0) {
        std::fprintf(stderr, "cannot run %s : %s \n", argv[0], std::strerror(rc));
        if (input)
            close(in[1]);
        return -1;
    }
    if (input) {
        // A command that ends without reading must not end the caller through SIGPIPE.
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old);
        size_t done = 0;
        while (done < input->size()) {
            const ssize_t n = write(in[1], input->data() + done, input->size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        close(in[1]);
        sigaction(SIGPIPE, &old, nullptr);
    }
    int status = -1;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}
