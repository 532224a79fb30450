// The walk over desktop directory trees and the storage-location list.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include "mavo/debug.h"
#include "mavo/desktop_walk.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

bool is_desktop_dir(const std::string& path)
{
    struct stat st;
    return ::stat((path + "/.session-info").c_str(), &st) == 0;
}

// Other programs create and delete desktops while lists are built: an entry that is gone by
// the time it is examined was a desktop being removed, not a broken tree.
void log_vanished(const std::string& path)
{
    if (MAVO::log.level_info()) {
        flog.ss << path << " vanished during the walk, skipped";
        flog.log(PELOR_LOG_INFO);
    }
}

// Calls visit(path, name, stat) for each subdirectory of dir (links followed; ".", ".." and
// names starting with ',' skipped) until a visit returns a negative result, which is returned.
// A directory or entry that vanished is logged and skipped (dir itself only when inner).
int for_each_subdir(const std::string& dir, bool inner,
                    const std::function<int(const std::string&, const std::string&, const struct stat&)>& visit)
{
    DIR* d = opendir(dir.c_str());
    if (!d) {
        if (inner && errno == ENOENT) {
            log_vanished(dir);
            return 0;
        }
        flog.ss << "opendir " << dir << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    int result = 0;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name[0] == ',')
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (MAVO::stat(path, &st) != 0) {
            if (errno == ENOENT) {
                log_vanished(path);
                continue;
            }
            flog.ss << "stat " << path << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            result = -1;
            break;
        }
        if (!S_ISDIR(st.st_mode))
            continue;
        result = visit(path, name, st);
        if (result < 0)
            break;
    }
    closedir(d);
    return result;
}

}  // namespace

int Desktop_directory_iterator::traverse(const std::string& dir, const std::string& org, bool orgs)
{
    return walk(dir, org, orgs, false);
}

int Desktop_directory_iterator::walk(const std::string& dir, const std::string& org, bool orgs, bool inner)
{
    return for_each_subdir(dir, inner, [&](const std::string& path, const std::string& name, const struct stat&) {
        if (is_desktop_dir(path)) {
            if (handle_entry(dir, org, name) < 0) {
                flog.ss << "data in dir " << path << " is exception, but traverse continue";
                flog.log(PELOR_LOG_WARN);
            }
            return 0;
        }
        if (!orgs)
            return 0;
        const std::string gold = path + "/gold";
        struct stat pool;
        const bool golds = MAVO::is_directory(gold) && ::stat((gold + "/mavo.pool").c_str(), &pool) != 0;
        return walk(golds ? gold : path, name, false, true);
    });
}

// ---- desktops on one storage location

namespace {

typedef std::set<std::pair<dev_t, ino_t>> Seen_t;

int ergodic_walk(Dir_baseon_storage_list& list, const std::string& dir, Seen_t& seen, bool inner)
{
    return for_each_subdir(dir, inner, [&](const std::string& path, const std::string&, const struct stat& st) {
        // Directories are followed through symbolic links: each one is entered once, so a
        // link back up the tree neither loops nor lists a desktop twice.
        if (!seen.insert({st.st_dev, st.st_ino}).second)
            return 0;
        if (is_desktop_dir(path)) {
            Env::File info(path + "/.session-info");
            const char* loc = info.get("PELOR_STORAGE_LOCATION");
            if ((loc ? std::string(loc) : std::string()) == list.basedir)
                list.push_back(path);
            return 0;
        }
        return ergodic_walk(list, path, seen, true);
    });
}

}  // namespace

int Dir_baseon_storage_list::enumerate()
{
    if (basedir.empty())
        MAVO::log.fatal("int MAVO::Dir_baseon_storage_list::enumerate()",
              "Cannot enumerate dir base on storage location, basedir not set");
    if (MAVO::log.level_dbg()) {
        flog.ss << "Storage location is " << basedir << ", and now start enumerate";
        flog.log(PELOR_LOG_DBG);
    }
    return ergodic(Mc_user::get().home() + "/mavo-orgs");
}

int Dir_baseon_storage_list::ergodic(const std::string& dir)
{
    Seen_t seen;
    struct stat st;
    if (MAVO::stat(dir, &st) == 0)
        seen.insert({st.st_dev, st.st_ino});
    return ergodic_walk(*this, dir, seen, false);
}

}  // namespace MAVO
