// The daemon's transfer worker: one job at a time on a thread of its own, its progress posted
// to the main event loop, its end found by the tick; and the update round that picks the jobs.
#include "tevo_downloader.h"

#include <sched.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/smart_socket.h"
#include "mavo/image_transfer.h"
#include "mavo/session_list.h"
#include "mavo/smart_udsync.h"
#include "tevo_image_download.h"
#include "mavotevod.h"

static thread_local MAVO::Log_func flog("", "");

void Tevo_downloader::operator()()
{
    // A working directory of its own: the main thread changes directories for logins and
    // settings updates, and the sync works relative to the documents directory.
    if (unshare(CLONE_FS) != 0) {
        flog.ss << "unshare(CLONE_FS) failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    } else {
        run_job();
    }
    m_daemon->flush_download_progress();
    m_daemon->worker_finished();
}

void Tevo_downloader::run_job()
{
    Mavotevod& d = *m_daemon;
    auto type = (MAVO::Smart::deployment_type_t)d.get_prov_type();
    int rc = d.is_pin_login() ? m_smart.pin_connect(type, MAVO::Smart::Mode::TEVO_NI, d.get_uuid(), nullptr, false, "")
                              : m_smart.connect(type, MAVO::Smart::Mode::TEVO_NI, d.get_uuid(), nullptr, false, "", false);
    if (rc != 0 || !m_smart.get_sock()) {
        flog.ss << "Failed to connect to mavosmartd";
        flog.log(PELOR_LOG_ERR);
        d.note_worker_unconnected();
        return;
    }
    if (m_mode == USER_DATA) {
        if (::chdir(m_docdir.c_str()) != 0) {
            flog.ss << "chdir " << m_docdir << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
        } else {
            MAVO::Composite_user user(m_user_name, true);
            MAVO::Smart::User_data::Client sync(*m_smart.get_sock(), m_smart, d, d.get_user_data_sync(), m_docdir,
                                                d.sync_filter(), user, (int)d.get_backup_copies(),
                                                (int)d.get_detailed_logs());
            flog.ss << "Worker user-data thread start in " << m_docdir;
            flog.log(PELOR_LOG_INFO);
            sync.run();
            flog.ss << "Worker user-data thread stop";
            flog.log(PELOR_LOG_DBG);
        }
    } else {
        run_desktop_job();
    }
    m_smart.disconnect();
}

bool Mavotevod::post_download_progress(MAVO::Dl_monitor_state_t kind, unsigned long value)
{
    std::lock_guard<std::mutex> g(m_progress_lock);
    Progress_batch::Event events[2];
    const int n = m_progress_batch.add(kind, value, MAVO::Sys::time_monotonic_ms(), events);
    for (int i = 0; i < n; ++i)
        boost::asio::post(m_io, [this, e = events[i]] { download_progress(e.kind, e.value); });
    return !m_download_canceled;
}

void Mavotevod::flush_download_progress()
{
    std::lock_guard<std::mutex> g(m_progress_lock);
    Progress_batch::Event e;
    if (m_progress_batch.flush(e))
        boost::asio::post(m_io, [this, e] { download_progress(e.kind, e.value); });
}

void Mavotevod::download_progress(MAVO::Dl_monitor_state_t kind, unsigned long value)
{
    if (!m_dl_monitor) {
        flog.ss << "m_dl_monitor is not set in download_progress?!";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    if (m_dl_monitor->update(kind, value) == MAVO::DL_FINISHED) {
        job_finished_progress();
        m_timer.cancel();
    }
}

int Mavotevod::cancel_download()
{
    if (m_dl_monitor) {
        flog.ss << "set download_canceled true!";
        flog.log(PELOR_LOG_INFO);
        m_download_canceled = true;
    }
    return 0;
}

void Mavotevod::start_worker(Tevo_downloader::mode_t mode, Desktop* desktop, MAVO::Download_monitor* monitor)
{
    m_downloader.set_mode(mode);
    m_downloader.set_desktop(desktop);
    m_downloader.set_smart(m_smart);
    m_downloader.set_user(m_remote_user.name());
    m_downloader.set_docdir(m_docdir);
    m_download_canceled = false;
    m_download_failed = false;
    m_worker_unconnected = false;
    {
        std::lock_guard<std::mutex> g(m_progress_lock);
        m_progress_batch.reset();
    }
    m_dl_monitor = monitor;
    m_worker_done = false;
    m_timer.cancel();
    m_worker = std::make_unique<std::thread>(Tevo_downloader(m_downloader));
}

int Mavotevod::ud_download()
{
    if (!is_connected()) {
        flog.ss << "cannot download user data when disconnected";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_UNREACHABLE;
    }
    if (m_dl_monitor) {
        flog.ss << "worker is busy";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    start_worker(Tevo_downloader::USER_DATA, nullptr, &m_user_data_sync.get_monitor());
    return 0;
}

int Mavotevod::check_worker()
{
    if (!m_worker)
        return 0;
    flog.ss << "Checking on worker " << m_worker->get_id();
    flog.log(PELOR_LOG_VERBOSE);
    if (!m_worker_done)
        return 0;
    m_worker->join();
    flog.ss << "Worker thread is done";
    flog.log(PELOR_LOG_INFO);
    if (m_dl_monitor == &m_user_data_sync.get_monitor()) {
        m_last_user_data_sync = time(nullptr);
        MAVO::Sys::touch(m_udsync_stamp);
    }
    m_dl_monitor = nullptr;
    m_worker.reset();
    if (m_downloader.get_desktop()) {
        finish_desktop_job();
    } else {
        flog.ss << "Worker user-data thread done";
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

int Mavotevod::update_start()
{
    ++m_dl_round;
    if (!m_smart.is_initialized())
        return 0;
    MAVO::Smart::Msg reply;
    login(reply, "", m_remote_user, "", "", "", "", false, {});
    if (!is_connected())
        return 0;
    if (refresh_desktop_lists() != 0)
        return 0;
    if (!m_upload_desktop.empty()) {
        flog.ss << "Will upload desktop " << m_upload_desktop;
        flog.log(PELOR_LOG_NOTE);
        desktop_upload();
    }
    return desktop_download_next();
}

int Mavotevod::desktop_download_next()
{
    if (m_gold_update && start_due_download())
        return 0;
    if (!is_connected() || !m_user_data_sync_enabled)
        return 0;
    flog.ss << "Will synchronize user data";
    flog.log(PELOR_LOG_NOTE);
    if (MAVO::Smart::User_data::Client::chdir_docdir(m_remote_user, m_docdir, m_legacy_doc_location, nullptr) != 0) {
        m_remote_user.logout("");
        return -1;
    }
    ud_download();
    return 0;
}

int Mavotevod::should_download_rud(const std::string& name)
{
    MAVO::Smart::Msg m;
    m << "mavo_cmd: should_download_rud\ndesktop:" << name << "\nusername:" << m_remote_user.name()
      << "\nmc_master_admin:" << (m_remote_user.is_mc_master_admin() ? "true" : "false") << "\ntevo_uuid:" << m_uuid
      << "\n";
    if (!m_smart.get_sock() || m.send_recv(*m_smart.get_sock()) != 0) {
        flog.ss << "faield to get rud should download";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SERVER;
    }
    return rud_answer(m, name, "should_download_rud", " be download");
}

int Mavotevod::rud_answer(const MAVO::Util::Map& reply, const std::string& name, const char* key, const char* what)
{
    bool allowed = reply.as_bool(key);
    int code = reply.as_int("error_code");
    flog.ss << "Server reported " << name << (allowed ? " can" : " can not") << what;
    flog.log(PELOR_LOG_INFO);
    if (allowed)
        return 0;
    return code != 0 ? code : -PELOR_ERR_SERVER;
}

void Tevo_downloader::run_desktop_job()
{
    Mavotevod& d = *m_daemon;
    std::string name, type, gpu;
    {
        std::lock_guard<std::recursive_mutex> g(d.desktops_lock());
        name = m_desktop->get_name();
        // A desktop not yet on the device has no local image to ask.
        if (m_mode == UPLOAD)
            type = m_desktop->get_local_img().type();
        gpu = m_desktop->get_gpu_model();
    }
    if (m_mode == UPLOAD) {
        MAVO::Smart::Image_upload upload(type, *m_smart.get_sock(), name, m_smart, d, m_tevouuid, gpu);
        flog.ss << "Worker " << name << " thread start";
        flog.log(PELOR_LOG_INFO);
        MAVO::Composite_user user(m_user_name, true);
        if (upload.run(user.home(), user.home(), "tevo-uuid", "tevo") < 0) {
            d.set_aborted();
            flog.ss << "Worker " << name << " thread set_aborted";
            flog.log(PELOR_LOG_INFO);
        }
        return;
    }
    Tevo_image_download job(*m_smart.get_sock(), name, m_smart, d, *m_desktop, m_require_image_download, m_tevouuid,
                            m_user_name);
    flog.ss << "Worker " << name << " thread start" << ", needed download images:" << (m_require_image_download ? 1 : 0)
            << ", tevouuid:" << m_tevouuid;
    flog.log(PELOR_LOG_INFO);
    int rc = job.run();
    if (!d.get_aborted()) {
        d.set_asynch_op_res(rc);
        if (rc < 0) {
            d.set_aborted();
            flog.ss << "failed to download desktop [" << name << "] ,rv=" << rc;
            flog.log(PELOR_LOG_ERR);
            if (rc != -PELOR_ERR_OUT_OF_SPACE)
                d.note_download_failed();
            if (rc == -PELOR_ERR_OUT_OF_SPACE) {
                flog.ss << "[DOWNLOAD] [" << name << "] rv PELOR_ERR_OUT_OF_SPACE, cancel_download and delete_sysimg";
                flog.log(PELOR_LOG_NOTE);
                d.request_cancel();
                d.p2p_delete_sysimg(name, m_user_name);
            }
        }
    }
    flog.ss << "[DOWNLOAD] Worker " << name << " thread stop";
    flog.log(PELOR_LOG_DBG);
}

int Mavotevod::desktop_download(Desktop& desktop)
{
    const std::string& name = desktop.get_name();
    if (desktop.get_update_state() == CURRENT) {
        flog.ss << "Desktop " << name << " is up to date";
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    if (m_worker) {
        flog.ss << "Attempt to start download of " << name << " when one is in progress";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_LOCK;
    }
    if (m_remote_user.is_mc_master_admin()) {
        m_downloader.set_require_image_download(true);
        m_downloader.set_tevouuid(m_uuid);
        m_aborted = false;
        start_worker(Tevo_downloader::DOWNLOAD, &desktop, &desktop.get_dl_monitor());
        return 0;
    }
    int fd = -1;
    uint32_t key = 0;
    if (init_p2p_socket(fd, key) < 0)
        return -1;
    flog.ss << "success connected to p2p";
    flog.log(PELOR_LOG_INFO);
    std::ostringstream request;
    if (desktop.get_user_requested_p2p_update())
        request << "querytype:" << int(P2P_QUERY_UPDATE_IMG) << "\n";
    else if (desktop.get_user_requested_p2p_download())
        request << "querytype:" << int(P2P_QUERY_DOWNLOAD_IMG) << "\n";
    request << "imgname:" << name << "\nusername:" << m_remote_user.name() << "\n";
    flog.ss << "desktop_download. send_to_p2p download_img_cmd:" << name;
    flog.log(PELOR_LOG_DBG);
    std::string reply;
    if (send_to_p2p(fd, key, request.str()) != 0 || recv_from_p2p(reply, fd, key) != 0) {
        close(fd);
        return -1;
    }
    if (p2p_reply_succeeded(reply)) {
        flog.ss << "success send cmd " << request.str() << " to p2p server";
        flog.log(PELOR_LOG_INFO);
        desktop.set_dl_round(m_dl_round);
        flog.ss << "Tevo image_download:" << name << " set dl_round:" << m_dl_round;
        flog.log(PELOR_LOG_DBG);
    } else if (p2p_reply_failed(reply)) {
        flog.ss << "failed to send cmd " << request.str() << " to p2p server";
        flog.log(PELOR_LOG_ERR);
        close(fd);
        return -1;
    }
    desktop.set_user_requested_p2p_update(false);
    close(fd);
    ++m_p2p_downloads;
    m_downloader.set_require_image_download(false);
    m_downloader.set_tevouuid(m_uuid);
    m_aborted = false;
    start_worker(Tevo_downloader::DOWNLOAD, &desktop, &desktop.get_dl_monitor());
    flog.ss << "desktop_download " << name << " start download conifg files.";
    flog.log(PELOR_LOG_DBG);
    return 0;
}

int Mavotevod::desktop_upload()
{
    std::string name = m_upload_desktop;
    m_upload_desktop.clear();
    if (!is_connected()) {
        flog.ss << "cannot upload when disconnected";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_UNREACHABLE;
    }
    if (m_dl_monitor) {
        flog.ss << "worker is busy";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    auto it = m_desktops.find(name);
    if (it == m_desktops.end()) {
        flog.ss << "desktop " << name << " not found, wont upload";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    m_downloader.set_tevouuid(m_uuid);
    start_worker(Tevo_downloader::UPLOAD, &it->second, &it->second.get_dl_monitor());
    return 0;
}

void Mavotevod::job_finished_progress()
{
    if (Desktop* d = m_downloader.get_desktop())
        d->set_user_requested_upload(false);
}

void Mavotevod::finish_desktop_job()
{
    Desktop& desktop = *m_downloader.get_desktop();
    m_downloader.set_desktop(nullptr);
    const std::string name = desktop.get_name();
    flog.ss << "Worker " << name << " thread done" << (m_aborted ? " (aborted)" : "");
    flog.log(PELOR_LOG_INFO);
    if (m_worker_unconnected && desktop.get_user_requested_download()) {
        // Nothing was transferred: the request stands for the next try.
        schedule_download_retry(name, "could not reach the server", false);
    } else if (!m_aborted && desktop.get_user_requested_download()) {
        forget_download_retry();
        desktop.deploy_app_layers(m_remote_user);
        refresh_local_desktop_list(nullptr);
        // The refresh may have dropped the record: look it up again by name.
        desktop_download_next();
        auto it = m_desktops.find(name);
        if (it != m_desktops.end()) {
            it->second.set_user_requested_download(false);
            if (m_remote_user.is_mc_master_admin())
                create_image_link(it->second);
        }
    } else if (m_aborted && desktop.get_user_requested_download() && m_download_failed &&
               m_download_retry < download_retries) {
        // The request stands: an early update cycle asks again, and the download resumes from
        // what arrived.
        ++m_download_retry;
        schedule_download_retry(name, "failed", true);
    } else if (m_aborted && desktop.get_user_requested_download()) {
        desktop.set_user_requested_download(false);
        forget_download_retry();
        flog.ss << "download is aborted, please redownload";
        flog.log(PELOR_LOG_INFO);
    } else if (m_aborted && desktop.get_user_requested_upload()) {
        flog.ss << "upload is aborted, please reupload";
        flog.log(PELOR_LOG_INFO);
    }
    refresh_desktop_lists();
}

void Mavotevod::schedule_download_retry(const std::string& name, const char* why, bool counted)
{
    m_download_retry_name = name;
    m_download_retry_wait = std::min(download_retry_wait << std::min(m_download_retry_waits, 16), download_retry_wait_max);
    ++m_download_retry_waits;
    flog.ss << "download of " << name << " " << why << ", trying again in " << m_download_retry_wait << " s";
    if (counted)
        flog.ss << " (try " << m_download_retry << " of " << download_retries << ")";
    flog.log(PELOR_LOG_NOTE);
}

void Mavotevod::forget_download_retry()
{
    m_download_retry = 0;
    m_download_retry_waits = 0;
    m_download_retry_wait = 0;
    m_download_retry_name.clear();
}

void Mavotevod::retry_download()
{
    update_start();
    if (m_worker)
        return;
    // No job started: when the server could not be reached the request waits for the next
    // try; otherwise the download is no longer due.
    auto it = m_desktops.find(m_download_retry_name);
    if (!is_connected() && !m_connection.auth_failed() && it != m_desktops.end() &&
        it->second.get_user_requested_download())
        schedule_download_retry(m_download_retry_name, "could not reach the server", false);
    else
        forget_download_retry();
}

bool Mavotevod::start_due_download()
{
    for (auto& [name, desktop] : m_desktops) {
        if (desktop.should_download(m_dl_round)) {
            desktop_download(desktop);
            return true;
        }
        flog.ss << "desktop_download_next should'nt download\xef\xbc\x8c" << "dt:" << name << ",m_dl_round:" << m_dl_round;
        flog.log(PELOR_LOG_DBG);
    }
    return false;
}

void Mavotevod::cancel_job_of(Desktop& desktop, const char* what)
{
    if (!m_dl_monitor || m_dl_monitor != &desktop.get_dl_monitor())
        return;
    if (what) {
        flog.ss << what << desktop.get_name();
        flog.log(PELOR_LOG_NOTE);
    }
    cancel_download();
}

bool Mavotevod::desktop_running(Desktop& desktop) { return desktop.get_state() == RUNNING; }

void Mavotevod::stop_desktop_of_deleted_user(const std::string& name, Desktop& desktop)
{
    if (desktop.get_state() != RUNNING)
        return;
    flog.ss << "desktop is RUNNING , stop " << m_remote_user.name() << "'s desktop " << name;
    flog.log(PELOR_LOG_DBG);
    MAVO::Session_rt session(m_remote_user, name, true);
    const int pid = session.name_ok() && session.load() == 0 ? session.state().run().r_pid : 0;
    if (pid > 0) {
        flog.ss << "do shutdown pid=" << pid;
        flog.log(PELOR_LOG_DBG);
        // Only a desktop runtime is signalled: the pid comes from a state record.
        if (signal_runtime(true, pid) != 0)
            MAVO::log.printf(PELOR_LOG_WARN, "failed to send shutdown to %d: %s", pid, strerror(errno));
    }
    desktop.set_state(NOT_RUNNING);
}

int Mavotevod::set_auto_download()
{
    if (m_remote_user.is_mc_master_admin())
        return true;
    for (auto& [name, desktop] : m_desktops) {
        if (!desktop.get_auto_download())
            continue;
        desktop.set_user_requested_p2p_download(true);
        flog.ss << "set auto_download, desktop :" << name;
        flog.log(PELOR_LOG_INFO);
        desktop.set_user_requested_download(true);
        flog.ss << "set auto_download, desktop :" << name;
        flog.log(PELOR_LOG_INFO);
    }
    return true;
}

int Mavotevod::set_auto_update()
{
    if (m_remote_user.is_mc_master_admin())
        return true;
    std::string names;
    for (auto& [name, desktop] : m_desktops)
        if (desktop.get_auto_update())
            names += name + "|";
    if (names.empty())
        return true;
    int fd = -1;
    uint32_t key = 0;
    if (init_p2p_socket(fd, key) < 0)
        return false;
    flog.ss << "success connect to p2p, fd=" << fd;
    flog.log(PELOR_LOG_INFO);
    std::ostringstream request;
    request << "querytype:" << int(P2P_SET_GOLD_LIST) << "\ngoldlist:" << names << "\n";
    flog.ss << "set auto_update, gold:" << names;
    flog.log(PELOR_LOG_INFO);
    std::string reply;
    if (send_to_p2p(fd, key, request.str()) != 0 || recv_from_p2p(reply, fd, key) != 0) {
        close(fd);
        return false;
    }
    if (p2p_reply_succeeded(reply)) {
        flog.ss << "success send cmd to p2p server";
        flog.log(PELOR_LOG_INFO);
    } else if (p2p_reply_failed(reply)) {
        flog.ss << "failed to send cmd auto update to p2p server";
        flog.log(PELOR_LOG_ERR);
        close(fd);
        return false;
    }
    close(fd);
    return true;
}

int Mavotevod::should_upload_rud(const std::string& name)
{
    if (refresh_remote_desktop_list() != 0)
        return -PELOR_ERR_SYSTEM;
    Desktop& desktop = m_desktops[name];
    desktop.compute_update_state(is_connected(), "");
    if (desktop.get_update_state() == UNDEPLOYED) {
        flog.ss << name << " could not be upload in undeployed state";
        flog.log(PELOR_LOG_NOTE);
        return -PELOR_ERR_SESS_PUBLISHED;
    }
    if (desktop.check_images_valid() && desktop.get_local_img().version() < desktop.get_remote_img().version()) {
        flog.ss << "local version:" << desktop.get_local_img().version() << " < "
                << "remote version:" << desktop.get_remote_img().version();
        flog.log(PELOR_LOG_NOTE);
        return -PELOR_ERR_SERVER_VER_HIGHER_THAN_LOCAL;
    }
    MAVO::Smart::Msg m;
    m << "mavo_cmd: should_upload_rud\ndesktop:" << name << "\nusername:" << m_remote_user.name()
      << "\ntevo_uuid:" << m_uuid << "\n";
    if (!m_smart.get_sock() || m.send_recv(*m_smart.get_sock()) != 0) {
        flog.ss << "failed to get rud should upload";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SERVER;
    }
    return rud_answer(m, name, "should_upload_rud", " be upload");
}

void Mavotevod::forget_desktops()
{
    for (auto it = m_desktops.begin(); it != m_desktops.end();)
        it = job_record(it->second) ? std::next(it) : m_desktops.erase(it);
    if (!m_worker)
        m_downloader.set_desktop(nullptr);
}
