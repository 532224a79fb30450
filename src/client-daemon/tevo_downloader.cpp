// The daemon's transfer worker: one job at a time on a thread of its own, its progress posted
// to the main event loop, its end found by the tick; and the update round that picks the jobs.
#include "tevo_downloader.h"

#include <sched.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/smart_socket.h"
#include "mavo/smart_udsync.h"
#include "mavotevod.h"

static MAVO::Log_func flog("", "");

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
    boost::asio::post(m_io, [this, kind, value] { download_progress(kind, value); });
    return !m_download_canceled;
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

// Desktop jobs need the client desktop record.
void Tevo_downloader::run_desktop_job() {}
void Mavotevod::finish_desktop_job() { refresh_desktop_lists(); }
void Mavotevod::job_finished_progress() {}
bool Mavotevod::start_due_download() { return false; }
void Mavotevod::cancel_job_of(Desktop&, const char*) {}
bool Mavotevod::desktop_running(Desktop&) { return false; }
void Mavotevod::stop_desktop_of_deleted_user(const std::string&, Desktop&) {}
int Mavotevod::desktop_upload()
{
    m_upload_desktop.clear();
    return -1;
}
