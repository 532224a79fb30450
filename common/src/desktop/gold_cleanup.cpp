// Removal of set-aside gold versions. A whole-directory checkin moves the previous version of
// a gold aside (a directory whose name begins with ","), because running desktops may still
// use its base image; this walk removes such a version once no process holds a lock on it.
#include "mavo/gold_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace {

// lstat only: a link planted in a gold area is never taken for what it points to.
bool lexists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_dir(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool gold_image_in_use(const std::string& path) {
    // A link is opened as nothing (O_NOFOLLOW) and so counts as in use: the version stays.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return true;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    const bool busy = ::fcntl(fd, F_SETLK, &fl) != 0;
    ::close(fd);  // drops the probe's lock
    return busy;
}

void traverse_for_deletion(const std::string& dir, bool descend) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        flog.ss << "opendir " << dir << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return;
    }
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            flog.ss << "stat " << path << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            continue;  // files and links (also links to directories) are left alone
        if (name[0] == ',') {
            if (lexists(path + "/do_not_cleanup"))
                continue;
            const std::string info = path + "/.session-info";
            const std::string image = path + "/GUEST.IMG";
            struct stat ist;
            if (::lstat(info.c_str(), &ist) != 0 || !S_ISREG(ist.st_mode))
                continue;
            if (lexists(image) && gold_image_in_use(image))
                continue;
            flog.ss << "X " << path;
            flog.log(PELOR_LOG_NOTE);
            MAVO::Sys::rmdir(path, false);
        } else if (descend) {
            const std::string gold = path + "/gold";
            if (is_real_dir(gold))
                traverse_for_deletion(gold, false);
        }
    }
    ::closedir(d);
}

namespace MAVO {
namespace Util {

void delete_unused_gold_versions(bool cache) {
    const bool separation = Env::multi_tenant_separation();
    if (MAVO::log.level_verbose()) {
        flog.ss << "will delete unused gold image versions";
        flog.log(PELOR_LOG_VERBOSE);
    }
    if (cache) {
        const char* v = MAVO::env->get_def("MAVO_CACHEIO_DIR", "");
        const std::string dir = v ? v : "";
        if (!dir.empty())
            traverse_for_deletion(dir, separation);
        return;
    }
    const std::string home = Mc_user::get().home();
    if (home.empty())
        return;
    if (separation)
        traverse_for_deletion(home + "/mavo-orgs", true);
    else
        traverse_for_deletion(home, false);
}

}  // namespace Util
}  // namespace MAVO
