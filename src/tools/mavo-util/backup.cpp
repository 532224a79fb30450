// The flat backup of one desktop directory: its files (not its subdirectories) go to a backup
// directory, and with combine the user's own data (user disk, delta image, optionally the
// desktop log) to a separate directory under the service account's data home.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/vuser.h"
#include "util_options.h"

static MAVO::Log_func flog("", "");

namespace {

const char* const delta_image = "DELTA.IMG";
const char* const user_image = "USER.IMG";
const char* const desktop_log = "pelor.txt";

void lstat_failed(const std::string& path)
{
    flog.ss << "lstat " << path << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
}

// Makes `dir` or, when it exists and `clean` is set, removes what is not a directory in it;
// names holding ".tmpbackup" belong to a backup in progress and stay. 0 or -1.
int prepare_directory(const std::string& dir, bool clean)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        MAVO::mkdir_p(dir, nullptr);
        return 0;
    }
    if (!clean)
        return 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        flog.ss << "failed to open directory " << dir;
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name.find(".tmpbackup") != std::string::npos)
            continue;
        const std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) != 0) {
            lstat_failed(path);
            continue;
        }
        if (S_ISDIR(st.st_mode))
            continue;
        flog.ss << "will unlink file " << path;
        flog.log(PELOR_LOG_INFO);
        MAVO::unlink(path);
    }
    closedir(d);
    return 0;
}

}  // namespace

int Util_options::backup_vm_directory()
{
    if (sourcepath.empty())
        return print_error("operation requires --sourcepath");
    if (destinationpath.empty())
        return print_error("operation requires --destinationpath");
    if (needcombine.empty())
        return print_error("operation requires --needcombine");
    if (needclean.empty())
        return print_error("operation requires --needclean");
    if (needdelta.empty())
        return print_error("operation requires --needdelta");
    const bool combine = needcombine == "yes", clean = needclean == "yes", delta = needdelta == "yes";

    std::string backup_dir = destinationpath, data_dir;
    if (combine) {
        MAVO::Mc_user& account = MAVO::Mc_user::get();
        // The account's data home is derived from the node settings only when asked for.
        account.init_data_home();
        if (!account.data_home().empty())
            data_dir = account.data_home() + destinationpath;
        backup_dir = account.home() + destinationpath;
    }
    if (prepare_directory(backup_dir, clean) != 0)
        return -1;
    if (!data_dir.empty() && prepare_directory(data_dir, clean) != 0)
        return -1;

    const bool log_is_data = MAVO::env->get_yn("PELOR_USER_LOG_AS_DATA", false);
    DIR* d = opendir(sourcepath.c_str());
    if (d == nullptr) {
        flog.ss << "failed to open directory " << sourcepath;
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    int rv = 0;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string source = sourcepath + "/" + name;
        struct stat st;
        if (lstat(source.c_str(), &st) != 0) {
            lstat_failed(source);
            continue;
        }
        if (S_ISDIR(st.st_mode) || name == "DELTA_SNAPSHOT.IMG" || name == "USER_SNAPSHOT.IMG")
            continue;
        if (excludeFiles.find(name + ",") != std::string::npos) {
            flog.ss << "will not copy backup file " << name;
            flog.log(PELOR_LOG_INFO);
            continue;
        }
        if (name == delta_image && !delta)
            continue;
        std::string target = backup_dir + "/" + name;
        if (!data_dir.empty() &&
            (name == delta_image || name == user_image || (log_is_data && name.rfind(desktop_log, 0) == 0)))
            target = data_dir + "/" + name;
        flog.ss << "will copy backup file " << source << " to " << target;
        flog.log(PELOR_LOG_INFO);
        if (MAVO::Sys::copy_file(source, target, nullptr) != 0) {
            flog.ss << "failed to copy backup file " << source << " to " << target;
            flog.log(PELOR_LOG_ERR);
            rv = -1;
            break;
        }
        flog.ss << "copied backup file " << source << " to " << target;
        flog.log(PELOR_LOG_INFO);
    }
    closedir(d);
    return rv;
}
