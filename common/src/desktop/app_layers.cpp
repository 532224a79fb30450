// Application layers of a desktop ("apps.provisioned") and the application dispatch list
// ("appdisp/remote.csv") that deployment refreshes from a policy's list.
#include "mavo/app_layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/safe_open.h"
#include "mavo/session.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace {

bool has_quote_or_line_end(const std::string& v) {
    return v.find_first_of("\"\r\n") != std::string::npos;
}

}  // namespace

AppLayer::AppLayer(const std::string& text) : id(text) { set_uuid_and_version(); }

void AppLayer::set_uuid_and_version() {
    const auto slash = id.find('/');
    uuid.clear();
    version.clear();
    if (slash == std::string::npos)
        return;
    uuid = id.substr(0, slash);
    version = id.substr(slash + 1);
}

bool AppLayer::names_one_directory() const {
    auto one = [](const std::string& name) {
        return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\0", 2)) == std::string::npos;
    };
    return one(uuid) && one(version);
}

int AppLayer::deploy(const std::string& list, const std::string& apps_dir, const std::string& desktop_dir,
                     MAVO::User& user) {
    const std::string path = desktop_dir + "/apps.provisioned";
    MAVO::Sys::rmdir_no_follow(path);
    if (list.empty())
        return 0;
    // The file is sourced as settings: a quote or line end in a value would add lines.
    if (!MAVO::Session::shell_safe(list) || !MAVO::Session::shell_safe(apps_dir)) {
        flog.ss << "refusing to write " << path << ": the layer list or the packages directory holds a quote, '$', '`', '\\' or a line end";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_BAD_VALUE;
    }
    // The desktop's directory is the service account's and root deploys into it: the file is
    // made afresh (the rmdir above took whatever stood at its name), never through a link.
    const int fd = MAVO::open_no_follow(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    FILE* fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!fp) {
        flog.ss << "fopen(" << path << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const bool ok = fprintf(fp, "MAVO_APP_LAYERS=\"%s\"\n", list.c_str()) > 0 &&
                    fprintf(fp, "APPS_DIR=\"%s\"\n", apps_dir.c_str()) > 0;
    if (fclose(fp) != 0 || !ok) {
        flog.ss << "write " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        MAVO::Sys::rmdir_no_follow(path);
        return -1;
    }
    return user.will_own(path);
}

namespace MAVO {

void Session::copy_policy_assignment_apps_file(const std::string& policy_list, const std::string& desktop_list) {
    const auto [dir, name] = split_dir_name(desktop_list);
    const int dfd = open_dir_no_follow(dir);
    if (dfd < 0) {
        flog.ss << "open " << dir << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return;
    }
    const int pfd = ::open(policy_list.c_str(), O_RDONLY | O_CLOEXEC);
    if (pfd < 0) {
        flog.ss << "Failed to open " << policy_list;
        flog.log(PELOR_LOG_ERR);
    } else {
        copy_policy_assignment_apps_file_at(pfd, policy_list, dfd, name, desktop_list);
        ::close(pfd);
    }
    ::close(dfd);
}

void Session::copy_policy_assignment_apps_file_at(int policy_fd, const std::string& policy_list, int dir_fd,
                                                  const std::string& name, const std::string& desktop_list) {
    std::string policy;
    if (!MAVO::Sys::read_all(policy_fd, policy)) {
        flog.ss << "read " << policy_list << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return;
    }
    // In the desktop's directory, which the service account can write: a link at the name is
    // neither read nor written through, it counts as no list of the desktop's own.
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        struct stat pst;
        const mode_t mode = ::fstat(policy_fd, &pst) == 0 ? (pst.st_mode & 07777) : 0644;
        if (replace_file_at(dir_fd, name, policy, mode) != 0) {
            flog.ss << "copy " << policy_list << " to " << desktop_list << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
        }
        return;
    }
    // The fifth column is the desktop's own; remember it per key (a later line wins).
    MAVO::map<std::string, std::string> kept;
    {
        std::string own;
        const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || !MAVO::Sys::read_all(fd, own)) {
            flog.ss << "Failed to open " << desktop_list;
            flog.log(PELOR_LOG_ERR);
        }
        if (fd >= 0)
            ::close(fd);
        std::istringstream in(own);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            Util::split(f, line, ',');
            if (f.size() < 5)
                continue;  // no fifth column to keep
            if (has_quote_or_line_end(f[4])) {
                flog.ss << "not keeping the value of " << f[0] << " in " << desktop_list << ": it holds a quote or a line end";
                flog.log(PELOR_LOG_ERR);
                kept.erase(f[0]);
                continue;
            }
            kept[f[0]] = f[4];
        }
    }
    std::ostringstream out;
    {
        std::istringstream in(policy);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            Util::split(f, line, ',');
            auto it = f.empty() ? kept.end() : kept.find(f[0]);
            if (it != kept.end() && f.size() >= 6) {
                out << f[0] << "," << f[1] << "," << f[2] << "," << f[3] << "," << it->second << "," << f[5];
            } else {
                // A short line cannot take the kept column: it stays as the policy gives it.
                out << line;
            }
            out << "\n";
        }
    }
    if (replace_file_at(dir_fd, name, out.str(), 0644) != 0) {
        flog.ss << "write " << desktop_list << ".tmp failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "copy_policy_assignment_apps_file wrote " << desktop_list;
        flog.log(PELOR_LOG_INFO);
    }
}

}  // namespace MAVO
