// The provisioning tables "provtab", "pooltab" and "tevo-provtab", the pool map read from them,
// the deployment of every pool's own desktop and the removal of pools that are gone.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/org.h"
#include "mavo/provision.h"
#include "mavo/pubaddr.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/vuser.h"

// Reads the tab-separated tables and keeps the pools in step with them. get() supplies the usable
// lines to the parsers here and to the desktop provisioning. get_pools() first collects the
// desktop names in use through get_desktops() and then keeps those pool lines whose name is among
// them. pools() deploys each entry of that map from its gold and afterwards removes the pool
// directories that the map no longer names. That removal depends on the `read` flag, which tells
// an absent pool table from one that was read and names no pool. tevo() is a separate lookup of
// the version for one user or device.
static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Provision {

namespace {

// The console rewrites these tables while the cluster master watches them: a bad line is an
// error of this reading, never the end of the process.
int bad_line(const char* signature, const std::string& text) {
    flog.ss << "In " << signature << ": " << text;
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_SYSTEM;
}

// A fixed log text that operators search for.
const char* const invalid_pool = "invalid pool spec: ";

std::string default_dir() { return Mc_user::get().home() + "/.mavo"; }

}  // namespace

// Appends to `lines` without clearing it. Blank lines and lines with '#' in the first column are
// dropped, so callers can split what they get without testing for them.
int get(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path);
    // Opening a directory as a stream can succeed, so the file type is checked as well; otherwise
    // a directory would look like an empty table.
    struct stat st;
    if (!in || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        flog.ss << "failed to read from " << path;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::string line;
    while (std::getline(in, line)) {
        // A line longer than max_line is cut to that length, kept, and ends the reading: the lines
        // after it are not returned.
        const bool too_long = line.size() > max_line;
        if (too_long)
            line.resize(max_line);
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
        if (too_long)
            break;
    }
    return 0;
}

// Uses the map as a set, so a name repeated in several rules appears once. A line with fewer than
// two fields is logged and passed over, but an empty name fails the whole reading.
int get_desktops(const std::string& provtab, Desktop_list_t& names) {
    std::vector<std::string> lines;
    if (int r = get(provtab, lines); r != 0)
        return r;
    for (const std::string& line : lines) {
        std::vector<std::string> f;
        Util::split(f, line, '\t');
        if (f.size() < 2) {
            flog.ss << "missing fields: " << line;
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        if (f[1].empty())
            return bad_line(__PRETTY_FUNCTION__, "gold is empty: " + line);
        // "-" is the skip rule and names no desktop.
        if (f[1] == "-")
            continue;
        Util::trim_org0(f[1]);
        names[f[1]] = 1;
    }
    return 0;
}

// An empty dir selects the service account's own table directory.
int get_pools(pool_map_t& pools, const std::string& dir) {
    const std::string d = dir.empty() ? default_dir() : dir;
    return get_pools(pools, d + "/provtab", d + "/pooltab");
}

int get_pools(pool_map_t& pools, const std::string& provtab, const std::string& pooltab) {
    bool read = false;
    return get_pools(pools, provtab, pooltab, read);
}

// `read` becomes true only after the whole pool table has been parsed. A missing table returns 0
// with `read` still false, so a caller that deletes on the strength of the map has to look at
// `read` and not just at the result. On an error `pools` may already hold the entries of earlier
// lines.
int get_pools(pool_map_t& pools, const std::string& provtab, const std::string& pooltab, bool& read) {
    read = false;
    if (MAVO::log.level_info()) {
        flog.ss << "querying pools in " << pooltab;
        flog.log(PELOR_LOG_INFO);
    }
    if (!file_exists(pooltab)) {
        if (file_missing(pooltab))
            return 0;
        // Not "no pools": the table is there but cannot be read now.
        flog.ss << "cannot examine " << pooltab << ": " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    Desktop_list_t used;
    if (int r = get_desktops(provtab, used); r != 0)
        return r;
    std::vector<std::string> lines;
    if (int r = get(pooltab, lines); r != 0)
        return r;
    for (const std::string& line : lines) {
        std::vector<std::string> f;
        Util::split(f, line, '\t');
        // Fields 0 to 6 must be present. Slots (7), storage (8) and version (9) may be left off
        // the end of the line, which is why each is guarded by its own size test.
        if (f.size() < 7) {
            flog.ss << "missing required fields: " << line;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        int slots = 0;
        if (f.size() > 7) {
            slots = atoi(f[7].c_str());
            if (slots < 0) {
                flog.ss << "invalid number of slots: " << line;
                flog.log(PELOR_LOG_ERR);
                slots = 0;
            }
        }
        // An absent storage column means the service account's home, but a column that is present
        // and empty makes the line invalid below.
        const std::string storage = f.size() > 8 ? f[8] : Mc_user::get().home();
        int version = 0;
        if (f.size() > 9) {
            version = atoi(f[9].c_str());
            if (version < 0) {
                flog.ss << "invalid version: " << line;
                flog.log(PELOR_LOG_ERR);
                version = 0;
            }
        }
        bool empty = storage.empty();
        // Field 6, the title, is not covered here: it may be empty and is then taken from the
        // pool's name.
        for (int i = 0; i < 6; ++i)
            empty = empty || f[i].empty();
        std::string name = f[0], gold = f[1];
        Util::trim_org0(name);
        Util::trim_org0(gold);
        // Pool and gold names become directories, the policy a file name.
        if (empty || Session::check_name(name, "pool") != 0 || Session::check_name(gold, "gold") != 0 ||
            name.find('/') != std::string::npos || gold.find('/') != std::string::npos ||
            (!f[2].empty() && Session::check_name(f[2], "policy") != 0) ||
            !Session::shell_safe(f[2]) || !Session::shell_safe(f[3]) || !Session::shell_safe(f[6])) {
            flog.ss << invalid_pool << line;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        // atoi() gives 0 for text that is no number; a negative count is logged and also becomes
        // 0.
        int instances = atoi(f[4].c_str());
        if (instances < 0) {
            flog.ss << "invalid number of instances: " << line;
            flog.log(PELOR_LOG_ERR);
            instances = 0;
        }
        // Pools that no desktop rule mentions stay out of the map, and pools() therefore removes
        // them. The check follows the validation, so a malformed line fails the reading even when
        // its pool is unused.
        if (!MAVO::contains(used, name)) {
            if (MAVO::log.level_info()) {
                flog.ss << name << " is not in provtab, skipping";
                flog.log(PELOR_LOG_INFO);
            }
            continue;
        }
        if (MAVO::log.level_dbg()) {
            flog.ss << "pool is used: " << name;
            flog.log(PELOR_LOG_DBG);
        }
        pool_spec_t& p = pools[name];
        p.gold = gold;
        p.version = version;
        p.instances = instances;
        p.slots = slots;
        p.policy = f[2];
        p.storage_location = storage;
        if (f[3] != "-")
            p.app_layers = f[3];
        // 0 and text that is no number both give 3, while "10" stays 10.
        const int interval = atoi(f[5].c_str());
        p.interval = interval == 0 ? 3 : interval;
        if (f[6].empty() || f[6] == "-") {
            // The default title is the pool's name without its organisation.
            std::string user, org;
            Util::separate_org(name, user, org);
            p.title = user;
        } else {
            p.title = f[6];
        }
    }
    read = true;
    return 0;
}

// Works in two phases: deploy what the tables name, then remove the rest. A failure in the first
// phase returns at once, so no pool is removed after an incomplete deployment. The map belongs to
// the caller and is filled here; entries already in it are deployed and kept too.
int pools(pool_map_t& pools) {
    const std::string dir = default_dir();
    bool read = false;
    if (int r = get_pools(pools, dir + "/provtab", dir + "/pooltab", read); r != 0)
        return r;
    ::umask(022);
    for (auto& [name, entry] : pools) {
        Session gold(Mc_user::get(), entry.gold, false);
        if (!gold.exists()) {
            flog.ss << "failed to get gold " << entry.gold;
            // The same failure is logged as a warning on a branch and as an error elsewhere; the
            // return value does not differ.
            flog.log(Config::is_branch() ? PELOR_LOG_WARN : PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        Pooled_session pool(name);
        // The table decides where the pool's images go, so its location is set before the
        // deployment uses the pool.
        pool.update_storage_location(entry.storage_location);
        if (gold.deploy_to_pool(pool, entry) < 0) {
            flog.ss << "failed to deploy " << entry.gold << " to pool " << *pool;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        // Reads the pool back from disk, so a deployment that reported success but left nothing
        // loadable is still an error.
        if (pool.reload() != 0) {
            flog.ss << "failed to load " << *pool;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
    }
    // Without a pool table nothing says which pools are gone: keep them all.
    if (!read)
        return 0;
    Session_list list(Pool_mgr::get(), false);
    // If the existing pools cannot be listed, nothing is removed and the deployment still counts
    // as a success.
    if (list.load() < 0)
        return 0;
    for (Session* s : list.items) {
        if (MAVO::log.level_dbg()) {
            flog.ss << "checking if should undeploy: " << s->basename();
            flog.log(PELOR_LOG_DBG);
        }
        if (MAVO::contains(pools, s->basename()))
            continue;
        flog.ss << "Undeploying pool " << **s;
        flog.log(PELOR_LOG_NOTE);
        if (MAVO::log.level_dbg()) {
            flog.ss << "Clear and rm dir " << s->dir();
            flog.log(PELOR_LOG_DBG);
        }
        Sys::rmdir(s->dir(), false);
        // With separate storage the pool has a second directory, and removing the first would
        // leave the images behind.
        if (s->stor_is_sep()) {
            if (MAVO::log.level_dbg()) {
                flog.ss << "Clear and rm dir " << s->imgdir();
                flog.log(PELOR_LOG_DBG);
            }
            Sys::rmdir(s->imgdir(), false);
        }
    }
    return 0;
}

// `version` is set to "unknown" before anything can fail, so the caller finds that text after an
// error as well as when no line matches. The latter still returns 0; a missing table returns -1.
int tevo(const User& user, const std::string& device_uuid, std::string& version, const std::string& path) {
    const std::string p = path.empty() ? default_dir() + "/tevo-provtab" : path;
    version = "unknown";
    if (!file_exists(p)) {
        flog.ss << p << " not found, no tevo updates for " << user.name();
        flog.log(PELOR_LOG_NOTE);
        return -1;
    }
    std::vector<std::string> lines;
    if (int r = get(p, lines); r != 0)
        return r;
    for (const std::string& line : lines) {
        std::vector<std::string> f;
        Util::split(f, line, '\t');
        if (f.size() < 2) {
            flog.ss << p << ": missing required fields: " << line;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        if (f[0].empty() || f[1].empty()) {
            flog.ss << p << ": empty field in: " << line;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        const std::string& who = f[0];
        // A line can name everybody, a group, a user or a device, and the first match in file
        // order wins. A general "*" line therefore hides the lines below it. The device uuid takes
        // part only if the caller passed one.
        const bool match = who == "*" || (who[0] == '%' && user.is_in_group(who.substr(1))) || who == user.name() ||
                           (!device_uuid.empty() && who == device_uuid);
        if (match) {
            version = f[1];
            if (MAVO::log.level_dbg()) {
                flog.ss << "tevo provisioning matched '" << who << "'";
                flog.log(PELOR_LOG_DBG);
            }
            break;
        }
    }
    if (MAVO::log.level_info()) {
        flog.ss << "TEVO provision for " << user.name() << ": " << version;
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

}  // namespace Provision
}  // namespace MAVO
