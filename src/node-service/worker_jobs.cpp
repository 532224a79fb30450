// Background jobs of the worker, each run by an exec of the program's own binary.
#include "worker_jobs.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/gold_cleanup.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

static thread_local MAVO::Log_func flog("", "");

namespace Worker_job {

namespace {

constexpr int usage_status = 20;

// The worker's log level travels as its number, so that the job logs exactly what the worker
// would have logged.
bool parse_level(const char* text, pelor_log_level_t& level)
{
    char* end = nullptr;
    long n = strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < 0 || n >= PELOR_LOG_LAST)
        return false;
    level = static_cast<pelor_log_level_t>(n);
    return true;
}

// Arguments: the worker's log level and its multi-tenant separation ("1" or "0"), both as
// they were at the start.
int clean_cached_gold(int argc, char** argv)
{
    pelor_log_level_t level;
    if (argc != 2 || !parse_level(argv[0], level) || (strcmp(argv[1], "0") != 0 && strcmp(argv[1], "1") != 0))
        return usage_status;
    MAVO::log.set_level(level);
    // The worker had the service account resolved long before; resolving it here decides the
    // separation anew, so the worker's own value is put back afterwards.
    MAVO::Mc_user& account = MAVO::Mc_user::get();
    MAVO::Env::set_multi_tenant_separation(strcmp(argv[1], "1") == 0);
    if (MAVO::log.level_verbose()) {
        flog.ss << "in " << getpid() << ": cleaning up deleted images for " << account.name();
        flog.log(PELOR_LOG_VERBOSE);
    }
    MAVO::Util::delete_unused_gold_versions(true);
    return 0;
}

}  // namespace

pid_t start(const std::string& program, const char* job, const std::vector<std::string>& args)
{
    MAVO::Sys::Launcher launcher(program);
    launcher.push(flag);
    launcher.push(job);
    for (const std::string& a : args)
        launcher.push(a);
    launcher.set_quiet();
    const int fds[] = {0, 1, 2};
    return launcher.launch(fds, 3);
}

bool requested(int argc, char** argv) { return argc >= 3 && strcmp(argv[1], flag) == 0; }

int run(int argc, char** argv)
{
    if (!requested(argc, argv))
        return usage_status;
    if (strcmp(argv[2], cached_gold_cleanup) == 0)
        return clean_cached_gold(argc - 3, argv + 3);
    return usage_status;
}

}  // namespace Worker_job
