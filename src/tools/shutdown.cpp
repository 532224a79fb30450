// pelor-shutdown: how the node service ends a desktop runtime.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_tools.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/sys.h"

static MAVO::Log_func flog("", "");

namespace {

bool exists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

int usage()
{
    flog.ss << "usage: pelor-shutdown [-a] [-s] [-t <timeout>] <pid>";
    flog.log(PELOR_LOG_NOTE);
    return PELOR_ERR_USAGE;
}

}  // namespace

int shutdown_main(int argc, char** argv)
{
    pelor_set_paths();
    MAVO::log.start(argv[0], "pelor-shutdown", PELOR_BUILD_STAMP, false);
    bool forced = false;
    int timeout = 0;
    int c;
    while ((c = getopt(argc, argv, "ast:c:")) != -1) {
        switch (c) {
        case 'a': forced = true; break;
        case 's': forced = false; break;
        case 't': timeout = atoi(optarg); break;
        case 'c': break;
        default: return usage();
        }
    }
    if (optind >= argc)
        return usage();
    pid_t pid = atoi(argv[optind]);
    if (pid <= 1)
        return usage();

    if (forced) {
        if (kill(pid, SIGTERM) != 0) {
            flog.ss << "failed to kill " << pid << ": " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return PELOR_ERR_SYSTEM;
        }
        int checks = 0;
        while (exists(pid) && checks < 20) {
            sleep(1);
            ++checks;
        }
        if (exists(pid))
            kill(pid, SIGKILL);
        return 0;
    }
    if (kill(pid, SIGUSR2) != 0) {
        flog.ss << "failed to shutdown " << pid << ": " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return PELOR_ERR_SYSTEM;
    }
    if (timeout > 0) {
        for (int i = 0; i < timeout && exists(pid); ++i)
            sleep(1);
        if (exists(pid)) {
            std::string pid_text = std::to_string(pid);
            execlp(argv[0], argv[0], "-a", pid_text.c_str(), (char*)nullptr);
            flog.ss << "exec failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return PELOR_ERR_SYSTEM;
        }
    }
    return 0;
}
