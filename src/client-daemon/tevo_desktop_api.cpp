// The local API's desktop handlers: the desktop information, the desktop operations, the
// screenshot, and the three requests that steer a running download from outside.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "api_queries.h"
#include "mavotevod.h"

static thread_local MAVO::Log_func flog("", "");

int Mavotevod::get_desktop_info(std::ostream& out)
{
    if (!require_login(out))
        return -PELOR_ERR_INVALID_USER;
    check_connection();
    int rc = refresh_local_desktop_list(nullptr);
    if (rc < 0)
        return rc;
    const bool connected = is_connected();
    int fd = -1;
    uint32_t key = 0;
    if (!m_remote_user.is_mc_master_admin())
        init_p2p_socket(fd, key);
    for (auto& [name, desktop] : m_desktops) {
        std::string p2p;
        if (fd >= 0) {
            std::ostringstream q;
            q << "querytype:" << int(P2P_QUERY_IMG_INFO) << "\nimgname:" << name << "\nusername:"
              << m_remote_user.name() << "\n";
            // A desktop the distributor cannot describe is left out of the listing.
            if (send_to_p2p(fd, key, q.str()) != 0 || recv_from_p2p(p2p, fd, key) != 0)
                continue;
            if (p2p_reply_failed(p2p)) {
                flog.ss << "send cmd: " << q.str() << " to p2p server, result:failed " << p2p;
                flog.log(PELOR_LOG_NOTE);
            }
            if (desktop.get_user_requested_p2p_download() && p2p.find("seeding") != std::string::npos &&
                p2p.find("100.0%") != std::string::npos) {
                desktop.set_user_requested_p2p_download(false);
                if (m_p2p_downloads > 0)
                    --m_p2p_downloads;
            }
        }
        desktop.show(out, connected, m_lost_connection_time, desktop.get_user_requested_p2p_download(), p2p);
        out << "\n";
    }
    if (fd >= 0)
        close(fd);
    flog.ss << "desktop_info m_asynch_op_res=" << m_asynch_op_res;
    flog.log(PELOR_LOG_DBG);
    int result = 0;
    int pending = m_asynch_op_res;
    if (pending < 0) {
        flog.ss << "desktop-info has an asynchronous operation result:" << pending;
        flog.log(PELOR_LOG_INFO);
        if (pending != -1)
            result = pending;
        m_asynch_op_res = 0;
    }
    return result;
}


int Mavotevod::disconnected_refusal(const char* text, std::ostream& out)
{
    flog.ss << text;
    flog.log(PELOR_LOG_ERR);
    out << text << "\n";
    return -PELOR_ERR_UNREACHABLE;
}

int Mavotevod::handle_desktop_op(const std::string& query, std::ostream& out)
{
    if (!require_login(out))
        return -PELOR_ERR_INVALID_USER;
    if (query.empty() || query[0] != '?') {
        out << "Invalid request " << query << "\n";
        return -PELOR_ERR_NOT_SUPPORTED;
    }
    const std::string text = query.substr(1);
    Desktop_op_query found;
    if (!parse_desktop_op(text, found)) {
        out << "Invalid request " << text << "\n";
        return -PELOR_ERR_NOT_SUPPORTED;
    }
    const std::string word = found.word;
    const std::string& name = found.name;
    if (found.op == TEVO_OP_INFO) {
        int rc = refresh_local_desktop_list(nullptr);
        if (rc < 0)
            return rc;
    }
    auto it = m_desktops.find(name);
    if (it == m_desktops.end()) {
        out << "Desktop " << name << " not found\n";
        return -PELOR_ERR_NOT_FOUND;
    }
    Desktop& desktop = it->second;
    switch (found.op) {
    case 1: {
        check_connection();
        if (is_connected() && m_remote_user.is_mc_master_admin()) {
            int rc = should_launch_rud(desktop);
            if (rc < 0) {
                out << "mcadmin image " << name << " is using by vdi. Please close it first.\n";
                return rc;
            }
        } else if (!is_connected()) {
            flog.ss << "disktop " << name << " will launch offline.";
            flog.log(PELOR_LOG_INFO);
        }
        return desktop_launch(name, desktop, out, word == "launch_nofull");
    }
    case TEVO_OP_DOWNLOAD: {
        if (!is_connected())
            return disconnected_refusal("cannot download desktop when disconnected", out);
        int rc = should_download_rud(name);
        if (rc < 0) {
            flog.ss << "image " << name << " is using by vdi, could not download";
            flog.log(PELOR_LOG_INFO);
            out << "image " << name << " is using by vdi. Please close it first\n";
            return rc;
        }
        if (!m_remote_user.is_mc_master_admin())
            desktop.set_user_requested_p2p_download(true);
        desktop.set_user_requested_download(true);
        m_update_countdown.expire_on_next_decrement();
        return 0;
    }
    case TEVO_OP_UPLOAD: {
        if (!is_connected())
            return disconnected_refusal("cannot upload desktop when disconnected", out);
        flog.ss << "[DOWNLOAD] " << name << " TEVO_OP_UPLOAD handle. ";
        flog.log(PELOR_LOG_VERBOSE);
        int rc = should_upload_rud(name);
        if (rc < 0) {
            flog.ss << "image " << name << " is using by vdi, could not upload";
            flog.log(PELOR_LOG_NOTE);
            out << "image " << name << " is using by vdi. Please close it first\n";
            return rc;
        }
        // The check above may have refreshed the map: look the record up again.
        m_upload_desktop = name;
        m_desktops[name].set_user_requested_upload(true);
        m_update_countdown.expire_on_next_decrement();
        return 0;
    }
    case TEVO_OP_UPDATE: {
        if (!is_connected())
            return disconnected_refusal("cannot update desktop when disconnected", out);
        if (m_remote_user.is_mc_master_admin()) {
            int rc = should_download_rud(name);
            if (rc < 0) {
                flog.ss << "image " << name << " is using by vdi, could not download";
                flog.log(PELOR_LOG_INFO);
                out << "image " << name << " is using by vdi. Please close it first\n";
                return rc;
            }
            flog.ss << "[DOWNLOAD] " << name << " TEVO_OP_UPDATE by download.";
            flog.log(PELOR_LOG_VERBOSE);
            desktop.set_user_requested_download(true);
        } else {
            flog.ss << "[DOWNLOAD] " << name << " TEVO_OP_UPDATE by p2p_update.";
            flog.log(PELOR_LOG_VERBOSE);
            desktop.set_user_requested_p2p_update(true);
        }
        m_update_countdown.expire_on_next_decrement();
        return 0;
    }
    case TEVO_OP_RESUME:
        if (!is_connected())
            return disconnected_refusal("cannot download desktop when disconnected", out);
        desktop_resume_download(name, desktop, out);
        desktop.set_user_requested_download(true);
        m_update_countdown.expire_on_next_decrement();
        return 0;
    case TEVO_OP_INFO:
        desktop.show(out, is_connected(), m_lost_connection_time, false, "");
        return 0;
    case TEVO_OP_DOWNLOAD_FINISHED:
        return desktop_finish_download(name, desktop, out);
    case TEVO_OP_DOWNLOAD_TERMINATED:
        return desktop_abort_download(name, desktop, out);
    case TEVO_OP_DELETE:
        cancel_job_of(desktop, "Will do desktop DELETE, cancel download ");
        if (desktop.get_state() == RUNNING) {
            flog.ss << "refusing to delete a running session";
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        break;
    case TEVO_OP_REVERT:
        cancel_job_of(desktop, "Will do REVERT, cancel download ");
        break;
    default:
        break;
    }
    // shutdown, abort, delete, revert: on the local desktop.
    MAVO::Session_rt session(m_remote_user, name, true);
    if (!session.name_ok() || session.load() != 0 || !session.exists()) {
        flog.ss << "failed to get session";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    const tevo_ops_t op = tevo_ops_t(found.op);
    int rc = tevo_operation(session, op);
    if (op == TEVO_OP_SHUTDOWN && rc == 0) {
        auto again = m_desktops.find(name);
        if (again != m_desktops.end())
            again->second.initiate_shutdown_countdown();
        m_monitor_shutdowns = true;
    }
    if (op == TEVO_OP_DELETE) {
        refresh_desktop_lists();
    } else {
        session.reload();
        refresh_local_info(session);
    }
    return rc;
}

int Mavotevod::get_screenshot_path(const std::string& desktop, std::string& path)
{
    std::string name = desktop;
    MAVO::Util::trim_org0(name);
    auto it = m_desktops.find(name);
    if (it == m_desktops.end()) {
        flog.ss << "Desktop " << name << " not found";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_NOT_FOUND;
    }
    path = it->second.get_screenshot();
    if (!MAVO::file_exists(path) && !m_screenshot_path.empty()) {
        flog.ss << "Returning default image " << m_screenshot_path;
        flog.log(PELOR_LOG_INFO);
        path = m_screenshot_path;
    }
    return 0;
}

int Mavotevod::desktop_abort_download(const std::string& name, Desktop&, std::ostream&)
{
    flog.ss << "desktop aborted";
    flog.log(PELOR_LOG_INFO);
    m_aborted = true;
    cancel_download();
    p2p_pause_torrent(name, m_remote_user.name());
    flog.ss << "desktop " << name << "username " << m_remote_user.name();
    flog.log(PELOR_LOG_INFO);
    return 0;
}

int Mavotevod::desktop_resume_download(const std::string& name, Desktop&, std::ostream&)
{
    flog.ss << "desktop resume";
    flog.log(PELOR_LOG_INFO);
    p2p_resume_torrent(name, m_remote_user.name());
    flog.ss << "desktop " << name << "username " << m_remote_user.name();
    flog.log(PELOR_LOG_INFO);
    return 0;
}

int Mavotevod::desktop_finish_download(const std::string& name, Desktop& desktop, std::ostream&)
{
    flog.ss << "desktop_finish_download";
    flog.log(PELOR_LOG_INFO);
    if (!MAVO::Env::is_voi_client())
        return 0;
    const std::string home = m_remote_user.home();
    const bool admin = MAVO::file_exists(home + "/is_mc_admin");
    const std::string local = home + "/" + name;
    const std::string gold_file = (admin ? local : desktop.get_gold_dir()) + "/mavo.gold";
    int version = 1;
    if (MAVO::file_exists(gold_file)) {
        MAVO::Env::File gold(gold_file);
        const char* v = gold.get("version");
        version = v && *v ? atoi(v) : 1;
    }
    flog.ss << "get version = " << version;
    flog.log(PELOR_LOG_INFO);
    unsigned type = 0;
    if (MAVO::file_exists(local + "/.session-info")) {
        MAVO::Env::File info(local + "/.session-info");
        const char* t = info.get("PELOR_SI_TYPE");
        type = t ? (unsigned)strtoul(t, nullptr, 16) : 0;
    }
    const bool use_delta = (type & 1024) || (type & 0x20000);
    flog.ss << "use_delta=" << (use_delta ? 1 : 0);
    flog.log(PELOR_LOG_INFO);
    const std::string layer = desktop.get_gold_dir() + "/" + MAVO::Disk_image::layer_name(version);
    if (admin) {
        flog.ss << "mcadmin user do not need create delta.img";
        flog.log(PELOR_LOG_INFO);
    } else {
        const std::string overlay = local + (use_delta ? "/DELTA.IMG" : "/SNAPSHOT.IMG");
        int gigs = 0;
        if (MAVO::Disk_image::query_size(layer, gigs) != 0) {
            flog.ss << "failed to look up size of " << layer;
            flog.log(PELOR_LOG_ERR);
        } else if (MAVO::Disk_image::create(overlay, std::to_string(gigs) + "G", "qcow2", layer) != 0) {
            flog.ss << "failed to create " << overlay;
            flog.log(PELOR_LOG_ERR);
        }
    }
    MAVO::Sys::copy_file(gold_file, home + "/mavo.gold.last", nullptr);
    const int size_mb = desktop.get_userimg_set_size();
    const bool had_user_image = MAVO::file_exists(local + "/USER.IMG");
    make_user_image(local, size_mb);
    if (had_user_image)
        MAVO::Disk_image::resize(local + "/USER.IMG", size_mb / 1024);
    flog.ss << "voi client";
    flog.log(PELOR_LOG_INFO);
    Voi_network net;
    query_voi_network(name, net);
    if (write_voisettings(local, desktop, net) < 0)
        return -1;
    make_user_image(local, size_mb);
    return 0;
}
