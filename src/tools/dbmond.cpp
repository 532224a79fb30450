// mavo-dbmond's command line and start-up order.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db_monitor.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"

static MAVO::Log_func flog("", "");

namespace {

struct Option {
    const char* name;
    const char* arg;
    const char* help;
};

// Matched in this order: the first name that begins with the argument is taken.
const Option g_options[] = {
    {"-nodaemonize", "", "do not daemonize (for debugging)"},
    {"-verbose", "", "also implies do not daemonize (for debugging)"},
    {"-test", " <n>", "set stress test instance number"},
    {"-lock-test", " <path>", "test POSIX and symlink-based locking"},
};

}  // namespace

std::string dbmond_usage()
{
    char line[128];
    std::string out;
    snprintf(line, sizeof line, "%-90s\n", " usage: mavo-dbmond [arguments]");
    out += line;
    snprintf(line, sizeof line, "%-91s\n", " Supported arguments:");
    out += line;
    for (int i : {3, 2, 0, 1}) {
        std::string opt = std::string("   ") + g_options[i].name + g_options[i].arg;
        snprintf(line, sizeof line, "%-34s%-57s\n", opt.c_str(), g_options[i].help);
        out += line;
    }
    return out;
}

int dbmond_main(int argc, char** argv)
{
    pelor_set_paths();
    bool daemonize = true, verbose = false;
    int instance = 0;
    const char* lock_test_dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        int which = -1;
        for (int k = 0; k < 4 && which < 0; ++k)
            if (strncmp(g_options[k].name, a, strlen(a)) == 0)
                which = k;
        if (which < 0) {
            printf("unrecognized argument '%s'\n%s", a, dbmond_usage().c_str());
            return PELOR_ERR_USAGE;
        }
        if (which >= 2 && i + 1 >= argc) {
            printf("missing argument to %s\n", g_options[which].name);
            return PELOR_ERR_USAGE;
        }
        switch (which) {
        case 0: daemonize = false; break;
        case 1: daemonize = false; verbose = true; break;
        case 2: instance = atoi(argv[++i]); break;
        case 3: lock_test_dir = argv[++i]; break;
        }
    }
    if (lock_test_dir)
        return -dbmond_lock_test(lock_test_dir, verbose);

    const char* type = MAVO::env->get_empty("MAVO_DBMOND_LOCK_TYPE");
    bool posix = !type || strcmp(type, "posix") == 0;
    if (daemonize)
        MAVO::log.append_to_file(MAVO::get_dbmond_log(instance).c_str());
    MAVO::log.start(argv[0], "mavo-dbmond", PELOR_BUILD_STAMP, false);
    if (MAVO::log.level_info()) {
        flog.ss << "using " << (posix ? "POSIX" : "symlink-based") << " locks";
        flog.log(PELOR_LOG_INFO);
    }

    // The one monitor lives to the end of the process: the exit handler still needs it.
    Db_monitor* monitor = posix ? static_cast<Db_monitor*>(new Db_monitor_posix(instance, daemonize))
                                : new Db_monitor_symlink(instance, daemonize);
    if (!monitor->valid())
        return PELOR_ERR_SYSTEM;
    if (int rc = monitor->acquire(); rc < 0)
        return -rc;
    if (int rc = monitor->enable_role(); rc < 0)
        return -rc;
    if (int rc = monitor->start_database(); rc < 0)
        return -rc;
    monitor->watch();
    MAVO::Svc::client.disconnect(true);
    return 0;
}
