// The gold-image checks of the 20-second job. The marker outlives the runtime: it is the
// desktop's memory of the gold version it has told its user about, so an older gold (a
// rollback) counts as a change just like a newer one.
#include "gold_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "configuration.h"
#include "configuration_phases.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/safe_open.h"

static MAVO::Log_func flog("", "");

namespace Runtime {

namespace {

// The gold metadata file, or empty (with the warning) when it is not there.
std::string gold_metadata()
{
    const std::string path = cfg.tracked_path.str();
    if (path.empty() || !MAVO::file_exists(path)) {
        flog.ss << "file " << path << " is not exist";
        flog.log(PELOR_LOG_WARN);
        return "";
    }
    return path;
}

}  // namespace

std::string update_and_rollback_path() { return cfg.dir.str() + "/updateAndRollback"; }

bool createUpdateAndRollbackFile(const std::string& path, const std::string& mtime)
{
    // The desktop's directory is the service account's; on a client device we write there as
    // root, so the marker is made afresh beside it and renamed into place, never written
    // through a link at its name.
    if (MAVO::replace_file_no_follow(path, "MAVO_GOLD_MTIME=\"" + mtime + "\"\n", 0644) != 0) {
        flog.ss << "update " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
        return false;
    }
    return true;
}

bool check_gold_merge()
{
    const std::string path = gold_metadata();
    if (path.empty())
        return false;
    MAVO::Env::File gold(path);
    const std::string merge = gold.get_str("merge");
    flog.ss << "merge in " << path << " is " << merge;
    flog.log(PELOR_LOG_DBG);
    return !merge.empty();
}

bool check_mavoGold_goldAndUser()
{
    const std::string path = gold_metadata();
    if (path.empty())
        return false;
    MAVO::Env::File gold(path);
    const std::string mtime = after_last_dash(gold.get_str("mtime"));
    const std::string marker = update_and_rollback_path();
    if (MAVO::file_exists(marker)) {
        MAVO::Env::File seen(marker);
        const std::string recorded = seen.get_str("MAVO_GOLD_MTIME");
        if (recorded == mtime)
            return false;
        flog.ss << "mtime in " << path << " is " << mtime << " and mtime in " << marker << " is " << recorded;
        flog.log(PELOR_LOG_DBG);
    } else {
        flog.ss << "file " << marker << "is not exist";
        flog.log(PELOR_LOG_DBG);
    }
    return createUpdateAndRollbackFile(marker, mtime);
}

}  // namespace Runtime
