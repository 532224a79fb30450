// Deployment: a master desktop (a gold of the service account, or a pool's own desktop) becomes
// a desktop of a user without copying its image. The user's desktop gets its own directory
// with a ".session-info" naming the master, the rule's filters and limits, the application
// lists and, last, the policy file; undeployment removes these files again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "mavo/app_layer.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/safe_open.h"
#include "mavo/session.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

// unlink(2), or rmdir(2) with AT_REMOVEDIR, of the name itself in its directory, walked to: the
// desktop's directories are the service account's, and one swapped for a link would have root
// remove the same names where it points (another user's disk among them). 0, or -1 with errno.
int remove_no_follow(std::string path, int flags = 0) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const auto [dir, name] = split_dir_name(path);
    const int dfd = open_dir_no_follow(dir);
    if (dfd < 0)
        return -1;
    const int rc = ::unlinkat(dfd, name.c_str(), flags);
    const int err = errno;
    ::close(dfd);
    errno = err;
    return rc;
}

// A directory of the desktop's own, made in the desktop's directory open as `dfd`: the service
// account can write the desktop's directory, and a link planted at the name, or the desktop's
// directory swapped for one, would have root's copies land wherever it points. Whatever else
// stands at the name goes. The made directory's descriptor, or -1.
int make_own_dir(int dfd, const char* name) {
    struct stat st;
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        ::unlinkat(dfd, name, 0);
    ::mkdirat(dfd, name, 0755);
    return ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A source file below the master user's home (the service account's), opened without following
// a link and checked on its descriptor: a link planted there would have root copy what it points
// at into the user's desktop. The descriptor, or -1 for no regular file there.
int open_source(const std::string& path) {
    const int fd = open_no_follow(path, O_RDONLY | O_NONBLOCK, 0);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int Session::deploy(Session& target, const std::string& policy, int flags, const std::string& app_layers,
                    const std::string& addr_filter, const std::string& date_filter, int version,
                    const std::string& allow_num, const std::string& allow_apply,
                    const std::string& dispatch_list) {
    if (target == *this) {
        flog.ss << "cannot deploy " << m_user_desktop << " to itself";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    // Policy and list names become paths below the master user's home.
    if (!policy.empty() && check_name(policy, "policy") != 0)
        return -PELOR_ERR_USAGE;
    if (dispatch_list != "-" && check_name(dispatch_list, "dispatch list") != 0)
        return -PELOR_ERR_USAGE;
    if (!target.name_ok())
        return -PELOR_ERR_USAGE;
    if (!shell_safe(policy) || !shell_safe(app_layers)) {
        flog.ss << "refusing to deploy " << m_user_desktop << ": the policy or the app layers hold a quote, '$', '`', '\\' or a line end";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_BAD_VALUE;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "deploying " << m_user_desktop << " to " << *target << " with policy " << policy << ", app_layers "
                << app_layers << ", filter " << addr_filter << ", data_filter " << date_filter << ", allow_num "
                << allow_num << ", allow_apply " << allow_apply;
        flog.log(PELOR_LOG_INFO);
    }
    flags |= static_cast<int>(m_flags & PELOR_SFLG_VDAGENT);
    if (int r = target.update_provisioned_session_info(flags, m_dir, target.org(), addr_filter, date_filter,
                                                       allow_num, allow_apply, version);
        r < 0)
        return r;
    if (int r = target.reload(); r != 0) {
        flog.ss << "loading of deployed desktop " << *target << " failed";
        flog.log(PELOR_LOG_ERR);
        return r;
    }

    std::string text;
    std::string list;
    if (!policy.empty())
        text += "PELOR_POLICY=\"" + policy + "\"\n";
    if (!app_layers.empty() && app_layers != "-") {
        text += "MAVO_APP_LAYERS=\"" + app_layers + "\"\n";
        list = app_layers;
    }

    const std::string apps_dir = m_user.home() + "/.mavo-apps";
    if (int r = AppLayer::deploy(list, apps_dir, target.dir(), target.get_user()); r < 0)
        return r;

    // The desktop's directory is opened once and the lists are made relative to it, so that it
    // swapped for a link meanwhile takes none of them elsewhere.
    const int ddir = open_dir_no_follow(target.dir());
    if (ddir < 0) {
        flog.ss << "open " << target.dir() << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    if (dispatch_list != "-") {
        const std::string appdisp = target.dir() + "/appdisp";
        const int adir = make_own_dir(ddir, "appdisp");
        const std::string source = apps_dir + "/policy_assignment_app/" + dispatch_list;
        const int src = adir >= 0 ? open_source(source) : -1;
        if (src >= 0) {
            copy_policy_assignment_apps_file_at(src, source, adir, "remote.csv", appdisp + "/remote.csv");
            ::close(src);
        }
        if (adir >= 0)
            ::close(adir);
    }

    const std::string appctrl = target.dir() + "/appctrl/";
    const int cdir = make_own_dir(ddir, "appctrl");
    const std::string rules = m_user.home() + "/.mavo/rule/" + policy + ".xml";
    const int src = policy.empty() || cdir < 0 ? -1 : open_source(rules);
    struct stat st;
    if (src >= 0) {
        std::string data;
        if (!Sys::read_all(src, data) || ::fstat(src, &st) != 0 ||
            replace_file_at(cdir, "remote.xml", data, st.st_mode & 07777) != 0) {
            flog.ss << "copy " << rules << " to " << appctrl << "remote.xml failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
        }
        ::close(src);
    } else if (cdir >= 0 && ::fstatat(cdir, "remote.xml", &st, AT_SYMLINK_NOFOLLOW) == 0) {
        Sys::rmdir_no_follow(target.dir() + "/appctrl");
    }
    if (cdir >= 0)
        ::close(cdir);
    ::close(ddir);

    if (text.empty()) {
        if (MAVO::log.level_info()) {
            flog.ss << "Deployed " << m_dir << " to " << target.dir() << ", no policy";
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    }

    const std::string& policy_path = target.policy_path().empty() ? target.dir() + "/settings.local.policy"
                                                                  : target.policy_path();
    const std::string scratch = policy_path + ".tmp." + std::to_string(getpid());
    // Made afresh in the directory opened once, and renamed there: a link planted at the scratch
    // name is removed, never written through, nor one swapped in for the desktop's directory.
    const auto [pdir, pname] = split_dir_name(policy_path);
    const std::string sname = pname + ".tmp." + std::to_string(getpid());
    const int pfd = open_dir_no_follow(pdir);
    if (pfd >= 0)
        ::unlinkat(pfd, sname.c_str(), 0);
    const int fd = pfd >= 0 ? ::openat(pfd, sname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)
                            : -1;
    // The policy file is 0644 whatever the tool's umask.
    FILE* fp = fd >= 0 && ::fchmod(fd, 0644) == 0 ? fdopen(fd, "w") : nullptr;
    if (!fp) {
        flog.ss << "fopen " << scratch << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        if (fd >= 0) {
            ::close(fd);
            ::unlinkat(pfd, sname.c_str(), 0);
        }
        if (pfd >= 0)
            ::close(pfd);
        return -PELOR_ERR_SYSTEM;
    }
    const bool wrote = fwrite(text.data(), 1, text.size(), fp) == text.size();
    if (fclose(fp) != 0 || !wrote) {
        flog.ss << "write " << scratch << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        ::unlinkat(pfd, sname.c_str(), 0);
        ::close(pfd);
        return -PELOR_ERR_SYSTEM;
    }
    if (int r = target.get_user().will_own(scratch); r < 0) {
        ::unlinkat(pfd, sname.c_str(), 0);
        ::close(pfd);
        return r;
    }
    if (::renameat(pfd, sname.c_str(), pfd, pname.c_str()) != 0) {
        flog.ss << "rename " << scratch << "," << policy_path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        ::unlinkat(pfd, sname.c_str(), 0);
        ::close(pfd);
        return -PELOR_ERR_SYSTEM;
    }
    ::close(pfd);
    if (MAVO::log.level_info()) {
        flog.ss << "Deployed " << m_dir << " to " << target.dir() << ", policy in " << policy_path;
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

int Session::deploy_to_pool(Pooled_session& pool_desktop, const Provision::pool_spec_t& pool) {
    const int r = deploy(pool_desktop, pool.policy, PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_POOLED_GOLD,
                         pool.app_layers, "-", "-", pool.version, "0", "0", "-");
    if (r < 0)
        return r;
    pool_desktop.store_pool_settings(pool);
    if (int rr = pool_desktop.reload(); rr != 0) {
        flog.ss << "loading of deployed desktop " << *pool_desktop << " failed";
        flog.log(PELOR_LOG_NOTE);
        return rr;
    }
    return 0;
}

int Pooled_session::deploy(Session& target, const std::string& addr_filter, const std::string& date_filter,
                           const std::string& allow_num, const std::string& allow_apply) {
    if (int r = target.update_provisioned_session_info(PELOR_SFLG_PROVISIONED_POOL, m_basename, m_org, addr_filter,
                                                       date_filter, allow_num, allow_apply, 0);
        r < 0)
        return r;
    if (MAVO::log.level_info()) {
        flog.ss << "Deployed " << m_dir << " to " << target.dir();
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

int Session::undeploy(bool user_disk_only) {
    if (!m_name_ok || m_dir.empty())
        return -PELOR_ERR_USAGE;
    if (is_gold() && !m_is_tevo)
        return -PELOR_ERR_SYSTEM;
    if (m_is_tevo && user_disk_only) {
        remove_no_follow(m_imgdir + "/USER.IMG");
        return 0;
    }
    if (is_provisioned_pool_instance()) {
        // After taking over its pool's paths the desktop's own directory is instance_path.
        const std::string& idir = m_instance_path.empty() ? m_instance_dir : m_instance_path;
        Sys::rmdir_no_follow(idir);
        return 0;
    }
    if (remove_no_follow(m_dir + "/.session-info") != 0 && errno != ENOENT) {
        flog.ss << "unlink " << m_dir << "/.session-info failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    remove_no_follow(m_dir + "/settings.local.policy");
    remove_no_follow(m_dir + "/mavo.gold.gpu");
    if (m_is_tevo) {
        for (const char* f : {"mavo.gold", "settings.local", "settings.local.dl", "screenshot.png", "macaddr"})
            remove_no_follow(m_dir + "/" + f);
        remove_no_follow(m_imgdir + "/USER.IMG");
    }
    Sys::rmdir_no_follow(m_dir + "/apps.provisioned");
    // The runtime directory is removed as root: both names must be plain names, never a path.
    // Removals here never follow a link planted at the name: the desktop's directories are the
    // service account's.
    const std::string dt = m_dt.base();
    if (check_name(m_user.name(), "user") == 0 && check_name(dt) == 0 && dt.find('/') == std::string::npos) {
        const std::string runtime = "/var/run/mavo/users/" + m_user.name() + "/" + dt + "/apps.runtime";
        Sys::rmdir_no_follow(runtime);
    }
    remove_no_follow(m_dir, AT_REMOVEDIR);
    return 0;
}

}  // namespace MAVO
