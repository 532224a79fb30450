// Organisation suffixes of user and gold names, the image table and a few path helpers.
#include "mavo/org.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Util {

const char* const org0 = "org-0";
const char* const pool_mgr_name = "pool-mgr";

namespace {

std::string default_settings_dir(std::string& dir) {
    if (dir.empty()) {
        dir = MAVO::mc_user.home() + "/.mavo";
    }
    return dir + "/imagetab";
}

// The table as it is now, null when it does not exist. Every desktop that is loaded or listed
// asks the table for its gold: a reading serves until the file's stamp no longer proves it
// unchanged.
std::shared_ptr<MAVO::Env::File> table_now(const std::string& table) {
    static std::mutex* lock = new std::mutex();
    static auto* readings = new std::map<std::string, std::shared_ptr<MAVO::Env::File>>();
    std::lock_guard<std::mutex> g(*lock);
    auto it = readings->find(table);
    if (it != readings->end() && it->second->unchanged())
        return it->second;
    if (!MAVO::file_exists(table)) {
        if (it != readings->end())
            readings->erase(it);
        return nullptr;
    }
    if (readings->size() >= 64 && it == readings->end())
        readings->clear();  // tables of many directories: keep only the recent ones
    auto reading = std::make_shared<MAVO::Env::File>(table);
    (*readings)[table] = reading;
    return reading;
}

// The storage location that the table in dir holds for key; `shown` names the gold in log lines.
std::string storage_location_of(const std::string& key, const std::string& shown, std::string& dir) {
    std::string table = default_settings_dir(dir);
    std::string result;
    const std::shared_ptr<MAVO::Env::File> file = table_now(table);
    if (!file) {
        flog.ss << "File " << table << " is not exist";
        flog.log(PELOR_LOG_ERR);
        return result;
    }
    const char* value = file->get(key.c_str());
    result = value ? value : "";
    if (result.empty()) {
        flog.ss << "Storage location of " << shown << " is not set in file " << table
                << ", normal when operation is clone";
        flog.log(PELOR_LOG_WARN);
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "Storage location of " << shown << " is " << result;
        flog.log(PELOR_LOG_DBG);
    }
    return result;
}

}  // namespace

void separate_org(const std::string& name, std::string& user, std::string& org) {
    std::string::size_type hash = name.find('#');
    if (hash == std::string::npos) {
        user = name;
        org = MAVO::Env::multi_tenant_separation() ? org0 : "";
        return;
    }
    std::string::size_type slash = name.find('/', hash + 1);
    org = name.substr(hash + 1, slash == std::string::npos ? std::string::npos : slash - hash - 1);
    user = name.substr(0, hash);
}

std::string get_org(const std::string& name) {
    std::string user;
    std::string org;
    separate_org(name, user, org);
    return org;
}

std::string::size_type trim_org0(std::string& name) {
    std::string::size_type hash = name.find('#');
    if (hash == std::string::npos) {
        return hash;
    }
    std::string::size_type slash = name.find('/', hash + 1);
    std::string org = name.substr(hash + 1, slash == std::string::npos ? std::string::npos : slash - hash - 1);
    if (org != org0) {
        return hash;
    }
    if (slash == std::string::npos) {
        name.erase(hash);
    } else {
        name.erase(hash, slash - hash);
    }
    return hash;
}

std::string trimmed_org0(const std::string& name) {
    std::string copy = name;
    trim_org0(copy);
    return copy;
}

std::string trimmed_org0_and_pool_mgr(const std::string& name) {
    static const std::string prefix = std::string(pool_mgr_name) + "#";
    if (name.compare(0, prefix.size(), prefix) == 0) {
        return pool_mgr_name;
    }
    return trimmed_org0(name);
}

std::string additional_org(const std::string& name, const std::string& org) {
    if (name.find('#') != std::string::npos || org == org0) {
        return name;
    }
    std::string out = name;
    std::string::size_type slash = out.find('/');
    if (slash == std::string::npos) {
        out += "#" + org;
    } else {
        out.insert(slash, "#" + org);
    }
    return out;
}

void replace_org(std::string& name, const std::string& org) {
    std::string user;
    std::string old_org;
    separate_org(name, user, old_org);
    // A name without "#" keeps its "/" part in `user`; the result drops it in every case.
    std::string::size_type slash = user.find('/');
    if (slash != std::string::npos) {
        user.erase(slash);
    }
    name = org == org0 ? user : user + "#" + org;
}

std::string cacheio_dir(int instance) {
    std::string dir = MAVO::env->get_def("MAVO_CACHEIO_DIR", "/var/lib/mavo/cacheio");
    if (instance > 0) {
        dir += "." + to_str(instance);
    }
    return dir;
}

std::string gold_storage_location(const std::string& gold, std::string& dir) {
    return storage_location_of(trimmed_org0(gold), gold, dir);
}

std::string gold_storage_location_by_org(const std::string& gold, const std::string& org, std::string& dir) {
    return storage_location_of(additional_org(gold, org), gold + " and " + org, dir);
}

void all_gold_storage_location(std::vector<std::string>& out, std::string& dir) {
    out.clear();
    std::string table = default_settings_dir(dir);
    if (!MAVO::file_exists(table)) {
        if (MAVO::log.level_info()) {
            flog.ss << "File " << table << " is not exist";
            flog.log(PELOR_LOG_INFO);
        }
        return;
    }
    std::ifstream in(table);
    if (!in.good()) {
        flog.ss << "Failed to read from " << table;
        flog.log(PELOR_LOG_ERR);
        return;
    }
    static const size_t max_line = 16383;
    std::string line;
    while (std::getline(in, line)) {
        bool too_long = line.size() > max_line;
        if (too_long) {
            line.resize(max_line);
        }
        if (!line.empty() && line[0] != '#') {
            std::string::size_type first = line.find('"');
            std::string::size_type last = line.rfind('"');
            if (first != std::string::npos && last != first) {
                std::string location = line.substr(first + 1, last - first - 1);
                bool known = false;
                for (const std::string& seen : out) {
                    if (seen == location) {
                        known = true;
                        break;
                    }
                }
                if (!known) {
                    if (MAVO::log.level_dbg()) {
                        flog.ss << "Gold storage location has " << location;
                        flog.log(PELOR_LOG_DBG);
                    }
                    out.push_back(location);
                }
            }
        }
        if (too_long) {
            break;  // the rest of the table is not read after an over-long line
        }
    }
}

std::string assembly_path(const std::string& base, const std::string& sub) {
    std::string path = sub.empty() ? base : base + "/" + sub;
    if (geteuid() != 0 && !MAVO::dir_exists(path)) {
        if (MAVO::mkdir_p_helper(path, false, nullptr) == 0 && MAVO::log.level_dbg()) {
            flog.ss << "Dir " << path << " is not exist, then create it";
            flog.log(PELOR_LOG_DBG);
        }
    }
    return path;
}

std::string to_str(int value) {
    return std::to_string(value);
}

}  // namespace Util

std::string fs_time_marker(const std::string& dir)
{
    const char* uuid = MAVO::env->get("MAVO_SERVER_UUID");
    return dir + "/.mavo.time." + (uuid ? uuid : "") + "." + std::to_string(static_cast<long>(getpid()));
}

time_t get_fs_time(const std::string& dir) { return get_fs_time_at(fs_time_marker(dir)); }

time_t get_fs_time_at(const std::string& marker) {
    // The usual case in four calls: a marker created now carries the file system's time. A
    // marker left behind, or one that cannot be made, takes the long way with its messages.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        struct stat st;
        int rc = ::fstat(fd, &st);
        ::unlink(marker.c_str());
        ::close(fd);
        if (rc == 0) {
            if (MAVO::log.level_verbose()) {
                MAVO::log.printf(PELOR_LOG_VERBOSE, "Computed file system time %ld at actual time %ld",
                                 static_cast<long>(st.st_mtime), static_cast<long>(time(nullptr)));
            }
            return st.st_mtime;
        }
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        cwd[0] = '\0';
    }
    if (MAVO::Sys::touch(marker) != 0) {
        flog.ss << "in " << cwd << ": will use time(0) instead of file system time";
        flog.log(PELOR_LOG_WARN);
        return time(nullptr);
    }
    struct stat st;
    int rc = ::stat(marker.c_str(), &st);
    int err = errno;
    ::unlink(marker.c_str());
    if (rc != 0) {
        flog.ss << "in " << cwd << ": stat " << marker << " failed: " << strerror(err) << ", will use time(0) instead";
        flog.log(PELOR_LOG_ERR);
        return time(nullptr);
    }
    if (MAVO::log.level_verbose()) {
        MAVO::log.printf(PELOR_LOG_VERBOSE, "Computed file system time %ld at actual time %ld",
                         static_cast<long>(st.st_mtime), static_cast<long>(time(nullptr)));
    }
    return st.st_mtime;
}

}  // namespace MAVO
