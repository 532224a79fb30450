// Starting a local desktop through the launcher, the server's launch check of master
// administrators, the user-disk base, and the image links of administrators' desktops.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/safe_dir.h"
#include "mavo/session.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "mavotevod.h"

namespace {

// True when path's directory, resolved, lies in a gold directory of the service account
// ("mavo-orgs/<org>/gold/<name>"): only there may layers be moved to or removed from.
bool in_gold_area(const std::string& path)
{
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::weakly_canonical(std::filesystem::path(path).parent_path(), ec);
    if (ec)
        return false;
    std::filesystem::path orgs = std::filesystem::weakly_canonical(MAVO::Mc_user::get().home() + "/mavo-orgs", ec);
    if (ec)
        return false;
    // orgs / <org> / "gold" / <name> [/ ...]
    auto d = dir.begin();
    for (auto o = orgs.begin(); o != orgs.end(); ++o, ++d)
        if (d == dir.end() || *d != *o)
            return false;
    if (d == dir.end() || ++d == dir.end() || *d != "gold" || ++d == dir.end())
        return false;
    return true;
}

}  // namespace

int Mavotevod::desktop_launch(const std::string& name, Desktop& desktop, std::ostream& out, bool no_full_screen)
{
    MAVO::log.printf(PELOR_LOG_DBG, "Mavotevod::desktop_launch desktop:%s,config:%s", desktop.get_name().c_str(),
                     name.c_str());
    MAVO::log.printf(PELOR_LOG_INFO, "desktop_launch");
    if (MAVO::Env::is_voi_client()) {
        // The device's boot environment starts a VOI desktop.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        char* argv[] = {const_cast<char*>("reboot"), nullptr};
        int fds[3] = {-1, 2, 2};
        pid_t pid = pelor_sys_execvx(PELOR_EXEC_WITH_PATH, "reboot", argv, fds, 3, nullptr);
        if (pid > 0)
            MAVO::Sys::waitpid(pid);
        return 0;
    }
    if (desktop.get_state() == DELETED) {
        MAVO::log.printf(PELOR_LOG_ERR, "Refusing to launch deleted dt %s", name.c_str());
        return -1;
    }
    if (!desktop.has_local_image()) {
        out << "no local image to launch\n";
        return -PELOR_ERR_SESS_FILE_MISSING;
    }
    int remaining = 0;
    if (!desktop.launch_permitted(is_connected(), m_lost_connection_time, remaining)) {
        MAVO::log.printf(PELOR_LOG_ERR,
                         "Refusing to launch because of The time RUD lost connection from server expired the limit");
        return -PELOR_ERR_SESS_LAUNCH_EXPIRED;
    }
    const std::string path = program_path("pelor");
    std::string text = "Will launch [" + name + "] using [" + path + "]\n";
    out << text;
    text.pop_back();
    MAVO::log.printf(PELOR_LOG_INFO, "%s", text.c_str());

    std::vector<std::string> args = {path};
    if (!no_full_screen && !m_no_full_screen)
        args.push_back("-fullscreen");
    args.push_back("-tevo");
    args.push_back(m_tevo_drive ? "-2" : "-1");
    args.push_back("-log-level");
    args.push_back(MAVO::log.level_as_str());
    args.push_back(m_remote_user.name());
    args.push_back(name);
    if (m_remote_user.is_mc_master_admin()) {
        if (desktop.get_rud_driver_url().empty()) {
            MAVO::log.printf(PELOR_LOG_WARN, "Launch ok but rud_driver_url is empty!");
        } else {
            args.push_back("-E");
            args.push_back(desktop.get_rud_driver_url());
        }
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[3] = {-1, 2, 2};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, path.c_str(), argv.data(), fds, 3, nullptr);
    if (pid <= 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "due to fork failure skipped running %s", path.c_str());
        return -PELOR_ERR_SESS_START;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (MAVO::Sys::child_terminated(pid))
        return -PELOR_ERR_SESS_START;
    return 0;
}

int Mavotevod::should_launch_rud(Desktop& desktop)
{
    MAVO::Smart::Msg m;
    m << "mavo_cmd: should_launch_rud\ndesktop:" << desktop.get_name() << "\nusername:" << m_remote_user.name()
      << "\nmc_master_admin:" << (m_remote_user.is_mc_master_admin() ? "true" : "false")
      << "\ntevo_uuid:" << m_uuid << "\n";
    int rv = server_request(m);
    MAVO::log.printf(PELOR_LOG_DBG, "send_recv mavo_cmd should_launch_rud ,rv:%d", rv);
    if (rv == -PELOR_ERR_NOT_SUPPORTED) {
        MAVO::log.printf(PELOR_LOG_WARN,
                         "Server does not support cmd [should_launch_rud], set rud driver url to empty.");
        desktop.set_rud_driver_url("");
        return 0;
    }
    if (rv == 0 && m.as_bool("should_launch_rud")) {
        desktop.set_rud_driver_url(m["rud_driver_url"]);
        return 0;
    }
    int code = m.as_int("error_code");
    MAVO::log.printf(PELOR_LOG_WARN, "Server reported %s can not be launch! rv:%d,error_code:%d",
                     desktop.get_name().c_str(), rv, code);
    if (code != 0)
        return code;
    return rv < 0 ? rv : -PELOR_ERR_SERVER;
}

void Mavotevod::find_best_matching_user_image_base(int size_mb, std::string& base)
{
    int s = 1024;
    if (size_mb > 32768) {
        s = 32768;
    } else if (size_mb >= 1024) {
        for (int c : {32768, 16384, 8192, 4096, 2048, 1024}) {
            if (c <= size_mb) {
                s = c;
                break;
            }
        }
    }
    base = "HOME." + std::to_string(s);
}

int Mavotevod::create_image_link(Desktop& desktop)
{
    const std::string& dir = desktop.get_dir();
    MAVO::Disk_image image;
    if (dir.empty() || image.from_disk(dir, dir) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "can not create symlink");
        return -1;
    }
    const std::string head = image.head();
    const int version = image.version();
    if (version == 1)
        return 0;
    std::string backing;
    if (MAVO::Disk_image::query_backing_file(head, backing) != 0 || backing.empty()) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to query %s backing file", head.c_str());
        return -1;
    }
    // The backing file's name comes from the image file itself.
    if (!in_gold_area(backing)) {
        MAVO::log.printf(PELOR_LOG_ERR, "backing file %s of %s is outside the gold directories",
                         MAVO::Log::printable(backing).c_str(), head.c_str());
        return -1;
    }
    // The gold directories are the service account's: the backing's directory is made, and the
    // layers moved into it, without following a link swapped in on the way.
    const std::string target = backing.substr(0, backing.rfind('/'));
    if (MAVO::mkdir_p_no_follow(target, 0755) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to create %s", backing.c_str());
        return -1;
    }
    for (int k = version - 1; k >= 1; --k) {
        const std::string from = dir + "/" + MAVO::Disk_image::layer_name(k);
        if (MAVO::rename_no_follow(from, target + "/" + MAVO::Disk_image::layer_name(k)) == 0) {
            MAVO::log.printf(PELOR_LOG_DBG, "rename %s to %s", from.c_str(), target.c_str());
            continue;
        }
        if (errno == ENOENT)
            continue;  // no such layer here
        MAVO::log.printf(PELOR_LOG_ERR, "failed to rename %s to %s,%s", from.c_str(), target.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

int Mavotevod::delete_image_link(MAVO::Session& session)
{
    const bool admin = m_remote_user.is_mc_master_admin();
    const std::string dir = admin ? session.dir() : session.master_dir();
    MAVO::Disk_image image;
    if (dir.empty() || image.from_disk(dir, dir) != 0 || !image.valid())
        return -1;
    const std::string head = image.head();
    // The desktop's directory is the service account's while the daemon removes it as root: a
    // link planted at its name goes itself, its target stays.
    if (!admin) {
        MAVO::Sys::rmdir_no_follow(dir);
        MAVO::log.printf(PELOR_LOG_INFO, "Delete dir%s", dir.c_str());
        return 0;
    }
    std::string backing;
    if (MAVO::Disk_image::query_backing_file(head, backing) != 0 || backing.empty()) {
        MAVO::log.printf(PELOR_LOG_NOTE, "failed to query %s backing file", head.c_str());
        MAVO::Sys::rmdir_no_follow(head);
        return -1;
    }
    if (!in_gold_area(backing)) {
        MAVO::log.printf(PELOR_LOG_ERR, "backing file %s of %s is outside the gold directories",
                         MAVO::Log::printable(backing).c_str(), head.c_str());
        return -1;
    }
    // Both lie in the service account's directories: a link at either name goes itself, and one
    // swapped in above them takes the removal nowhere.
    MAVO::Sys::rmdir_no_follow(backing.substr(0, backing.rfind('/')));
    MAVO::Sys::rmdir_no_follow(head);
    return 0;
}
