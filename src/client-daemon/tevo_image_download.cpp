// The desktop download job on the worker thread. Every touch of the desktop record holds the
// daemon's lock over the records: the main thread refreshes the lists meanwhile.
#include "tevo_image_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "mavo/app_layer.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/image_transfer.h"
#include "mavo/safe_dir.h"
#include "mavo/safe_open.h"
#include "mavo/session.h"
#include "mavo/smart.h"
#include "mavo/vuser.h"
#include "mavotevod.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

const char* const settings_files[] = {"settings.local", "mavo-gen-smbconf.sh", "settings.local.policy"};

// Empties `dir` (the directory stays); links inside are removed, never followed.
void empty_directory(const std::string& dir)
{
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        std::filesystem::remove_all(it->path(), ec);
}

}  // namespace

Tevo_image_download::Tevo_image_download(MAVO::Smart::Socket& socket, const std::string& name,
                                         MAVO::Smart::Client& session, Mavotevod& daemon, Desktop& desktop,
                                         bool require_image_download, std::string tevouuid, std::string user)
    : m_socket(socket), m_name(name), m_session(session), m_daemon(daemon), m_desktop(desktop),
      m_require_image_download(require_image_download), m_tevouuid(std::move(tevouuid)), m_user(std::move(user))
{
}

std::string Tevo_image_download::scratch_gold_dir(const std::string& name)
{
    return MAVO::Mc_user::get().home() + "/mavo-orgs/org-0/.gold/" + name;
}

std::string Tevo_image_download::master_gold_dir(const std::string& name)
{
    return MAVO::Mc_user::get().home() + "/mavo-orgs/org-0/gold/" + name;
}

int Tevo_image_download::app_layers(const std::string& home)
{
    std::string spec;
    {
        std::lock_guard<std::recursive_mutex> g(m_daemon.desktops_lock());
        spec = m_desktop.get_app_layer_spec();
    }
    if (spec.empty())
        return 0;
    MAVO::map<std::string, AppLayer> needed;
    int rc = AppLayer::build_needed_apps_list(spec, home, needed);
    if (rc < 0)
        return rc;
    if (!needed.empty()) {
        const std::string staging = m_daemon.get_staging();
        if (MAVO::mkdir_p_no_follow(staging, 0755) != 0) {
            flog.ss << "mkdir " << staging << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_CREATE;
        }
        if (AppLayer::prepare_app_layer_dirs(home) != 0)
            return -PELOR_ERR_CREATE;
        for (auto& [name, layer] : needed) {
            if (layer.download_and_install(staging, home + "/.mavo-apps", m_session, m_daemon) != 0) {
                flog.ss << "failed to download " << name;
                flog.log(PELOR_LOG_ERR);
            }
        }
    }
    MAVO::Composite_user user(m_user, true);
    std::lock_guard<std::recursive_mutex> g(m_daemon.desktops_lock());
    m_desktop.check_needed_app_layers(user);
    return 0;
}

int Tevo_image_download::run()
{
    MAVO::Composite_user user(m_user, true);
    const std::string home = user.home();
    int rc = app_layers(home);
    if (rc < 0)
        return rc;
    int flags = 32 | (m_daemon.is_tevo_drive() ? 16384 : 8192);
    std::string type;
    int version;
    {
        std::lock_guard<std::recursive_mutex> g(m_daemon.desktops_lock());
        // The server may list a desktop whose image it cannot describe: nothing to fetch.
        if (!m_desktop.get_remote_img().valid()) {
            flog.ss << "no valid image of " << m_name << " on the server";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_NOT_FOUND;
        }
        type = m_desktop.get_remote_img().type();
        version = m_desktop.provisioned_version();
    }
    MAVO::Smart::Image_download download(type, m_socket, m_name, m_session, m_daemon, false, version,
                                         m_require_image_download, m_tevouuid);
    rc = download.run(home, flags);
    if (rc < 0) {
        flog.ss << "Image_download run rv=" << rc;
        flog.log(PELOR_LOG_DBG);
        return rc;
    }
    Update_state_t state;
    {
        std::lock_guard<std::recursive_mutex> g(m_daemon.desktops_lock());
        state = m_desktop.get_update_state();
    }
    // Every way out of a run that opened the desktop puts the metadata it fetched in place: a
    // ".dl" left there would lie beside the whole file for good.
    if (state == SETTINGS_SYNC_NEEDED) {
        rc = commit_image_metadata();
        if (rc == 0)
            rc = finalize_gold_files();
        if (rc == 0) {
            update_session_info_flags();
            std::lock_guard<std::recursive_mutex> g(m_daemon.desktops_lock());
            m_desktop.set_update_state(CURRENT);
        }
        return rc;
    }
    if (state == APP_LAYER_SYNC_NEEDED) {
        flog.ss << "[DOWNLOAD] Tevo_image_download::run, Image_download run end, " << m_name
                << " APP_LAYER_SYNC_NEEDED update_state to CURRENT";
        flog.log(PELOR_LOG_VERBOSE);
        if ((rc = commit_image_metadata()) < 0)
            return rc;
        std::lock_guard<std::recursive_mutex> g(m_daemon.desktops_lock());
        m_desktop.set_update_state(CURRENT);
        return 0;
    }
    std::string dir;
    {
        std::lock_guard<std::recursive_mutex> g(m_daemon.desktops_lock());
        dir = m_desktop.get_dir();
    }
    // A RAZ3 image that needed no block leaves no replica to install: the image in place is
    // the server's, and a failed commit would end a download that found nothing to do.
    const bool up_to_date = type == "raz3" && !MAVO::file_exists(dir + "/GUEST.IMG.dl") &&
                            MAVO::file_exists(dir + "/GUEST.IMG");
    if (!up_to_date) {
        rc = download.commit();
        if (rc < 0)
            return rc;
    }
    // A RAZ3 commit puts only the image in place; without its metadata the next list refresh
    // would find no local image and download it again.
    if ((rc = commit_image_metadata()) < 0)
        return rc;
    // The server describes a RAZ3 image in the open reply and sends no "mavo.gold" for it (only
    // qcow2 has one to send), yet the local image is found through that file: write the one
    // that names the format, or every later refresh sees no image and every round fetches it.
    if (type == "raz3" && !MAVO::file_exists(dir + "/mavo.gold")) {
        rc = MAVO::Disk_image::create_new_mavo_gold(dir, type);
        if (rc < 0)
            return rc;
    }
    // The name is one path component (the lists check it); anything else removes nothing.
    if (!m_name.empty() && m_name.find('/') == std::string::npos && m_name != "." && m_name != "..")
        empty_directory(scratch_gold_dir(m_name));
    rc = finalize_gold_files();
    if (rc < 0)
        return rc;
    update_session_info_flags();
    return hand_over_to_p2p();
}

int Tevo_image_download::hand_over_to_p2p()
{
    int fd = -1;
    uint32_t key = 0;
    if (m_daemon.init_p2p_socket(fd, key) < 0)
        return -1;
    flog.ss << "success connected to p2p";
    flog.log(PELOR_LOG_INFO);
    flog.ss << "Tevo_image_download::run, success connected to p2p, " << m_name << " update_state to CURRENT";
    flog.log(PELOR_LOG_VERBOSE);
    int round = m_daemon.get_dl_round();
    bool due;
    {
        std::lock_guard<std::recursive_mutex> g(m_daemon.desktops_lock());
        m_desktop.set_update_state(CURRENT);
        if (m_require_image_download)
            m_desktop.update_image_info(false);
        due = m_desktop.should_download(round);
    }
    int result = 0;
    if (due) {
        std::ostringstream request;
        request << "querytype:" << int(P2P_QUERY_DOWNLOAD_IMG) << "\nimgname:" << m_name << "\nusername:" << m_user
                << "\n";
        flog.ss << "Tevo_image_download send_to_p2p download_img_cmd:" << m_name;
        flog.log(PELOR_LOG_DBG);
        std::string reply;
        if (m_daemon.send_to_p2p(fd, key, request.str()) != 0 || m_daemon.recv_from_p2p(reply, fd, key) != 0) {
            result = -1;
        } else if (p2p_reply_succeeded(reply)) {
            flog.ss << "success send cmd " << request.str() << " to p2p server";
            flog.log(PELOR_LOG_INFO);
            std::lock_guard<std::recursive_mutex> g(m_daemon.desktops_lock());
            m_desktop.set_dl_round(round);
            flog.ss << "Tevo_image_download:" << m_name << " set_dl_round:" << round;
            flog.log(PELOR_LOG_DBG);
        } else if (p2p_reply_failed(reply)) {
            flog.ss << "failed to send cmd " << request.str() << " to p2p server";
            flog.log(PELOR_LOG_ERR);
            result = -1;
        }
    } else {
        flog.ss << "Tevo_image_download should'nt download\xef\xbc\x8c" << "dt:" << m_name << ",dl_round:" << round;
        flog.log(PELOR_LOG_DBG);
    }
    close(fd);
    return result;
}

int Tevo_image_download::commit_image_metadata()
{
    std::string dir;
    {
        std::lock_guard<std::recursive_mutex> g(m_daemon.desktops_lock());
        dir = m_desktop.get_dir();
    }
    // The desktop's directory is the service account's: opened once by the walk, the renames
    // are made in it, never through a link swapped in for it or above it.
    const int dfd = MAVO::open_dir_no_follow(dir);
    if (dfd < 0) {
        flog.ss << "failed to open " << dir << ": " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    for (const char* f : {"mavo.gold", "mavo.gold.gpu"}) {
        const std::string dl = std::string(f) + ".dl";
        if (::renameat(dfd, dl.c_str(), dfd, f) != 0 && errno != ENOENT) {
            flog.ss << "failed to rename " << dir << "/" << dl << " to " << dir << "/" << f << ": " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            ::close(dfd);
            return -1;
        }
    }
    ::close(dfd);
    return 0;
}

int Tevo_image_download::finalize_gold_files()
{
    std::string dir;
    {
        std::lock_guard<std::recursive_mutex> g(m_daemon.desktops_lock());
        dir = m_desktop.get_dir();
    }
    const int dfd = MAVO::open_dir_no_follow(dir);
    if (dfd < 0) {
        flog.ss << "failed to open " << dir << ": " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    for (const char* f : settings_files) {
        const std::string dl = std::string(f) + ".dl";
        // The new copy replaces the old in one step; the old one goes only when there is none,
        // so a failed rename keeps the desktop's settings.
        if (::renameat(dfd, dl.c_str(), dfd, f) == 0)
            continue;
        if (errno != ENOENT) {
            flog.ss << "failed to rename " << dir << "/" << dl << ", " << dir << "/" << f << ": " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            ::close(dfd);
            return -1;
        }
        ::unlinkat(dfd, f, 0);
    }
    ::close(dfd);
    return 0;
}

void Tevo_image_download::update_session_info_flags()
{
    std::lock_guard<std::recursive_mutex> g(m_daemon.desktops_lock());
    const std::string dir = m_desktop.get_dir();
    const std::string settings = dir + "/settings.local";
    m_desktop.set_settings_hash(settings);
    std::string other, macaddr, seqnum;
    if (MAVO::file_exists(settings)) {
        MAVO::Env::File f(settings);
        auto value = [&](const char* key) {
            const char* v = f.get(key);
            return std::string(v ? v : "");
        };
        other = value("PELOR_SFLG_OTHER");
        macaddr = value("macaddr");
        seqnum = value("seqnum");
    }
    unsigned flags = other.empty() ? 0x7200 : (unsigned)strtoul(other.c_str(), nullptr, 16);
    const std::string info = dir + "/.session-info";
    // The master is where the session's image lies. An image this job fetched from the server
    // (an administrator's) was installed in the desktop's own directory, which is also where the
    // list refresh reads it and what the server's session information records for an
    // administrator; the gold directory holds only what the distributor brings.
    const std::string master = m_require_image_download ? dir : master_gold_dir(m_name);
    if (MAVO::Session::create_session_info(info, flags, "", m_desktop.provisioned_version(), master, "", "-", "-",
                                           "0", "0") != 0) {
        flog.ss << "failed to update session flags in " << info;
        flog.log(PELOR_LOG_ERR);
    }
    if (!macaddr.empty())
        m_desktop.store_property("macaddr", macaddr.c_str());
    if (!seqnum.empty())
        m_desktop.store_property("seqnum", seqnum.c_str());
}
