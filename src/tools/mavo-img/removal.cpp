#include "removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/pelorprod.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "markers.h"
#include "mavo_img.h"

static MAVO::Log_func flog("", "");

void unlink_if_exists(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (MAVO::unlink(path) != 0) {
        flog.ss << "unlink " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
    }
}

namespace {

const char* shred_program()
{
    if (MAVO::file_exists("/usr/bin/shred"))
        return "/usr/bin/shred";
    if (MAVO::file_exists("/usr/sbin/shred"))
        return "/usr/sbin/shred";
    return "shred";
}

void shred_file(const std::string& path)
{
    flog.ss << "shred -u -z " << path;
    flog.log(PELOR_LOG_NOTE);
    const char* program = shred_program();
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = pelor_sys_execlx(PELOR_EXEC_WITH_PATH, program, null_fd, 1, 2, program, "-u", "-z", path.c_str(),
                                 static_cast<const char*>(nullptr));
    if (null_fd >= 0)
        ::close(null_fd);
    int status = pid < 0 ? -1 : MAVO::Sys::waitpid(pid);
    if (status != 0) {
        flog.ss << "shred -u -z " << path << " failed";
        flog.log(PELOR_LOG_WARN);
    }
}

}  // namespace

int remove_tree(const std::string& path, bool shred)
{
    if (path.empty() || path == "/") {
        flog.ss << "refusing to rm dir " << path;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        flog.ss << "opendir " << path << " failed";
        flog.log(PELOR_LOG_WARN);
        return -2;
    }
    // Entries are examined and unlinked relative to the open directory, so a tree of many
    // files costs no more path lookups than necessary.
    const int fd = dirfd(dir);
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            flog.ss << "lstat " << path << "/" << e->d_name << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            remove_tree(path + "/" + e->d_name, shred);
        } else if (shred) {
            shred_file(path + "/" + e->d_name);
        } else if (unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
            flog.ss << "unlink " << path << "/" << e->d_name << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
        }
    }
    closedir(dir);
    MAVO::Sys::rmdir(path, false);
    return 0;
}

Path_cleanup::~Path_cleanup()
{
    for (const auto& path : m_paths) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            flog.ss << "deleting dir " << path;
            flog.log(PELOR_LOG_INFO);
            if (::rmdir(path.c_str()) != 0) {
                flog.ss << "rmdir " << path << " failed: " << strerror(errno);
                flog.log(PELOR_LOG_ERR);
            }
        } else {
            flog.ss << "deleting " << path;
            flog.log(PELOR_LOG_INFO);
            if (::unlink(path.c_str()) != 0) {
                flog.ss << "unlink " << path << " failed: " << strerror(errno);
                flog.log(PELOR_LOG_ERR);
            }
        }
    }
}

// ---- the removal operations

void Mavo_img::remove_desktop_markers(MAVO::Session& desktop, bool both_homes)
{
    MAVO::User& owner = desktop.get_user();
    remove_markers(owner.home(), desktop.basename());
    if (both_homes)
        remove_markers(MAVO::Util::assembly_path(desktop.storlocprefix(), owner.data_home()), desktop.basename());
}

void Mavo_img::report_gold_images()
{
    MAVO::Svc::Request req;
    req << "mavo_cmd: report_gold_images\n";
    req.send();
}

int Mavo_img::delete_desktop()
{
    int r = check_desktop(*m_session, CHECK_NOT_RUNNING);
    if (r < 0)
        return r;
    MAVO::Session& s = *m_session;
    const bool by_recycle_bin = m_oper == "recycle-bin";
    if (!by_recycle_bin) {
        unlink_if_exists(s.guest_img());
        unlink_if_exists(s.settings_local());
    }
    unlink_if_exists(s.dir() + "/.session-info");
    // A gold of the service account is seeded from its torrent directory until that goes too.
    const bool service_gold = s.is_gold() && MAVO::mc_user.is_same_as(s.get_user());
    const std::string torrents = MAVO::mc_user.home() + "/torrent/" + s.basename();
    if (!by_recycle_bin) {
        unlink_if_exists(torrents + ".torrent");
        if (service_gold && MAVO::is_directory(torrents))
            MAVO::Sys::rmdir(torrents, false);
    }
    remove_desktop_markers(s, s.stor_is_sep());
    if (!s.cache_dir().empty() && MAVO::is_directory(s.cache_dir()))
        MAVO::Sys::rmdir(s.cache_dir(), false);
    MAVO::Sys::rmdir(s.dir(), false);
    if (s.stor_is_sep())
        MAVO::Sys::rmdir(s.imgdir(), false);
    if (!by_recycle_bin)
        report_gold_images();
    return 0;
}

int Mavo_img::abort()
{
    int r = check_desktop(*m_session, CHECK_NOT_RUNNING);
    if (r < 0)
        return r;
    MAVO::Session& s = *m_session;
    for (const std::string& path :
         {s.guest_img(), s.settings_local(), s.last_boot_path(), s.policy_path(), s.ticket_path(),
          s.dir() + "/macaddr", s.dir() + "/.session-info", s.imgdir() + "/pelor.txt", s.dir() + "/screenshot.jpg",
          s.dir() + "/log.smbd.txt"})
        unlink_if_exists(path);
    remove_desktop_markers(s, s.stor_is_sep());
    report_gold_images();
    return 0;
}

int Mavo_img::delete_gold()
{
    if (m_storage_location.empty())
        return print_error("operation requires --storage-location");
    m_session->update_storage_location(m_storage_location);
    int r = check_desktop(*m_session, CHECK_NOT_RUNNING);
    if (r < 0)
        return r;
    MAVO::Sys::rmdir(m_session->dir(), false);
    return 0;
}

int Mavo_img::remove_server_vm()
{
    int r = check_desktop(*m_session, CHECK_NOT_RUNNING);
    if (r < 0) {
        flog.ss << "server vm is not offline!";
        flog.log(PELOR_LOG_ERR);
        return r;
    }
    const bool shred = m_delete_flag == "1";
    MAVO::Session& s = *m_session;
    flog.ss << "begin delete server vm:" << m_desktop << " isshred:" << m_delete_flag;
    flog.log(PELOR_LOG_INFO);
    const std::string home = s.get_user().home();
    for (const char* kind : {"/,failed-", "/,install-"}) {
        const std::string marker = home + kind + s.basename();
        if (MAVO::is_directory(marker)) {
            flog.ss << "delete " << marker;
            flog.log(PELOR_LOG_INFO);
            remove_tree(marker, shred);
        }
    }
    flog.ss << "delete " << s.dir();
    flog.log(PELOR_LOG_INFO);
    remove_tree(s.dir(), shred);
    if (!s.imgdir().empty() && s.imgdir() != s.dir()) {
        flog.ss << "delete " << s.imgdir();
        flog.log(PELOR_LOG_INFO);
        remove_tree(s.imgdir(), shred);
    }
    return 0;
}

int Mavo_img::delete_server()
{
    const std::string detail = "|desktopname=" + m_desktop;
    // Once removed, the machine's settings no longer say which domain it was.
    m_status.resolve_domain_uuid();
    int r = remove_server_vm();
    m_status.put_domain_task(r != 0 ? "failed" : "success", detail, 0);
    m_status.send_pelor_event(0, "virtualserver delete", detail);
    return 0;
}

namespace {

// "0local/" + name for a local user, domain + "/" + name for "name@domain".
std::string user_part(const std::string& name)
{
    const size_t at = name.find('@');
    if (at == std::string::npos)
        return "0local/" + name;
    return name.substr(at + 1) + "/" + name.substr(0, at);
}

std::vector<std::string> split_users(const std::string& list)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < list.size()) {
        size_t bar = list.find('|', start);
        if (bar == std::string::npos) {
            out.push_back(list.substr(start));
            break;
        }
        out.push_back(list.substr(start, bar - start));
        start = bar + 1;
    }
    return out;
}

}  // namespace

int Mavo_img::delete_policy_file()
{
    if (m_delete_user.empty() || m_desktop.empty())
        return 0;
    if (m_storage_location.empty())
        return print_error("operation requires --storage-location");
    for (const auto& name : split_users(m_delete_user)) {
        const std::string rel = "/mavo-orgs/" + m_org + "/users/" + user_part(name) + "/" + m_desktop;
        sweep_image_files(m_storage_location + rel);
        reset_start_count(MAVO::mc_user.home() + rel + "/mavo.last_boot");
    }
    return 0;
}

int Mavo_img::delete_user_file()
{
    if (m_delete_user.empty())
        return -1;
    return sweep_image_files(MAVO::mc_user.home() + "/mavo-orgs/" + m_org + "/users/" + user_part(m_delete_user));
}

// The names of delete-policy-file and delete-user-file, each with its domain, become path parts.
std::vector<std::string> img_delete_user_names(const std::string& list)
{
    return split_users(list);
}
