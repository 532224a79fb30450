// The transfer queues (uploads, then layers, then golds), starting one transfer on the worker
// thread, the desktop files of a gold, and the desktop upload.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "branchd.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/events.h"
#include "mavo/image_transfer.h"
#include "mavo/org.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/vuser.h"

namespace Branch {

bool gold_name_is_safe(const std::string& name);

static MAVO::Log_func flog("", "");

bool Branchd::more_to_sync() const { return !to_download.empty() || !apps_to_sync.empty() || !to_upload.empty(); }

void Branchd::launch_one_download()
{
    if (!more_to_sync())
        return;
    if (!to_upload.empty()) {
        upload_one();
    } else if (!apps_to_sync.empty()) {
        launch_one_app_download();
    } else {
        auto it = to_download.begin();
        std::string name = it->first, type = it->second;
        to_download.erase(it);
        download_one(name, type);
    }
}

int Branchd::start_transfer(int mode, const std::string& name, const std::string& type)
{
    // The worker asks the node service (desktop state, check-ins, events) while the main thread
    // may be waiting hours on is_cm_enabled: it gets a connection of its own, made here because
    // connecting arms the process's alarm.
    auto own = std::make_shared<MAVO::Svc::Client>();
    if (MAVO::Svc::client.connected()) {
        own->handles_service_disconnects();
        int rc = own->connect_instance(MAVO::Svc::client.progname(), MAVO::Svc::client.sockfile());
        if (rc < 0) {
            flog.ss << "no node-service connection for the worker: " << rc;
            flog.log(PELOR_LOG_ERR);
            return rc;
        }
    }
    sync.set(mode, name, type, main_conn);
    cancel_upload = false;
    timer.cancel();
    auto done = std::make_shared<std::atomic<bool>>(false);
    worker_done = done;
    worker = std::make_unique<std::thread>([this, done, own] {
        {
            std::unique_ptr<MAVO::Svc::Thread_client> mine;
            if (own->connected())
                mine = std::make_unique<MAVO::Svc::Thread_client>(*own);
            sync();
        }
        own->disconnect(true);
        *done = true;
    });
    return 0;
}

void Branchd::upload_one()
{
    auto it = to_upload.begin();
    std::string request = it->second;
    current_upload = it->first;
    to_upload.erase(it);
    MAVO::Util::Map parsed;
    parsed.parse(request);
    flog.ss << "Will upload " << parsed["desktop"];
    flog.log(PELOR_LOG_INFO);
    if (start_transfer(1, request, "NOT USED") < 0) {
        to_upload.emplace(current_upload, request);  // tried again on the next tick
        current_upload.clear();
    }
}

int Branchd::download_one(const std::string& name, const std::string& type)
{
    if (!main_conn.is_connected()) {
        flog.ss << "Not connected";
        flog.log(PELOR_LOG_ERR);
        updating = false;
        return -PELOR_ERR_SYSTEM;
    }
    if (worker) {
        flog.ss << "Worker is busy";
        flog.log(PELOR_LOG_ERR);
        updating = false;
        return -PELOR_ERR_LOCK;
    }
    flog.ss << "Will download " << name;
    flog.log(PELOR_LOG_INFO);
    int rc = download_desktop_files(name);
    if (rc < 0) {
        updating = false;
        return rc;
    }
    if ((rc = start_transfer(0, name, type)) < 0) {
        updating = false;
        return rc;
    }
    current_upload.clear();
    return 0;
}

int Branchd::download_desktop_files(const std::string& name)
{
    if (!main_conn.is_connected()) {
        flog.ss << "Trying to check branch updates while not connected";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    if (!gold_name_is_safe(name))
        return -PELOR_ERR_SYSTEM;
    MAVO::Smart::Msg m;
    m << "mavo_cmd: download_desktop_files\n"
      << "name:  " << name << "\n";
    if (m.send_recv(*main_conn.get_sock()) != 0)
        return -1;
    std::string dir = staging_dir(name, true);
    int rc = MAVO::mkdir_p(dir, nullptr);
    if (rc < 0)
        return rc;
    if (chdir(dir.c_str()) != 0) {
        flog.ss << "chdir " << dir << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    flog.ss << "will unpack into " << dir;
    flog.log(PELOR_LOG_INFO);
    rc = MAVO::Smart::Client::unpack_files(m.inner());
    if (chdir(staging_location.c_str()) != 0) {
        flog.ss << "chdir " << staging_location << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    }
    return rc;
}

void Branchd::desktop_upload(const std::string& request, MAVO::Smart::Client& client)
{
    MAVO::Util::Map req;
    req.parse(request);
    std::string operation = req["operation"], desktop = req["desktop"], username = req["username"], op_id = req["op_id"];
    MAVO::Util::trim_org0(desktop);
    MAVO::Util::trim_org0(username);
    std::unique_ptr<MAVO::User> user(MAVO::User::create(username, false));
    Operation op(op_id, "");
    if (!user || !user->is_valid()) {
        flog.ss << "user " << username << " does not exist";
        flog.log(PELOR_LOG_ERR);
        op.gen_event(-PELOR_ERR_INVALID_USER);
        return;
    }
    if (MAVO::Session::check_name(desktop) != 0) {
        op.gen_event(-PELOR_ERR_SYSTEM);
        return;
    }
    std::string imgdir, dir, type;
    {
        MAVO::Session_rt session(*user, desktop, false);
        if (session.load() != 0) {
            flog.ss << username << ":" << desktop << " not found";
            flog.log(PELOR_LOG_ERR);
            op.gen_event(-PELOR_ERR_SYSTEM);
            return;
        }
        if (session.is_running()) {
            flog.ss << username << ":" << desktop << " is running, cannot upload it";
            flog.log(PELOR_LOG_ERR);
            op.gen_event(-PELOR_ERR_SESS_RUNNING);
            return;
        }
        imgdir = session.imgdir();
        dir = session.dir();
    }
    MAVO::Disk_image image(imgdir, dir);
    if (!image.valid()) {
        flog.ss << "bad desktop directory " << dir;
        flog.log(PELOR_LOG_ERR);
        op.gen_event(-PELOR_ERR_SYSTEM);
        return;
    }
    type = image.type();
    if (type != "raz3" && !image.is_checked_out()) {
        flog.ss << dir << " is not a checked-out directory";
        flog.log(PELOR_LOG_ERR);
        op.gen_event(-PELOR_ERR_SYSTEM);
        return;
    }
    flog.ss << "will upload " << type << " " << desktop << " for " << username;
    flog.log(PELOR_LOG_INFO);
    MAVO::Smart::Image_upload upload(type, *client.get_sock(), desktop, client, *this, "", "");
    flog.ss << "Worker " << desktop << " thread start";
    flog.log(PELOR_LOG_INFO);
    std::string base = user->home(), data_dir = user->home();
    if (type != "raz3") {
        std::string settings_dir;
        std::string location = MAVO::Util::gold_storage_location(desktop, settings_dir);
        if (MAVO::Mc_user::get().is_same_as(*user)) {
            std::string short_name, org;
            MAVO::Util::separate_org(desktop, short_name, org);
            base = data_dir = location + "/mavo-orgs/" + (org.empty() ? std::string("org-0") : org) + "/gold/";
        } else {
            data_dir = location + "/" + user->data_home();
        }
    }
    int rc = upload.run(base, data_dir, uuid, op_id);
    if (rc < 0) {
        set_aborted();
        op.gen_event(rc);
        return;
    }
    if (operation != "checkin")
        return;
    MAVO::Smart::Msg checkin;
    checkin << "mavo_cmd: branch_checkin\n"
            << "cluster: " << uuid << "\n"
            << request;
    rc = checkin.send_recv(*client.get_sock());
    if (rc != 0) {
        // The data centre has not filed the operation's outcome: file it here.
        flog.ss << "branch_checkin of " << username << ":" << desktop << " failed: " << rc;
        flog.log(PELOR_LOG_ERR);
        set_aborted();
        op.gen_event(rc < 0 ? rc : -PELOR_ERR_SYSTEM);
        return;
    }
    MAVO::Session mine(*user, desktop, false);
    if (mine.load() != 0) {
        flog.ss << username << ":" << desktop << " not found, can't do local ci";
        flog.log(PELOR_LOG_WARN);
        return;
    }
    MAVO::Session gold(MAVO::Mc_user::get(), desktop, false);
    gold.load();
    if (mine.checkin(gold) != 0) {
        flog.ss << username << ":" << desktop << ": local ci failed";
        flog.log(PELOR_LOG_WARN);
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    boost::asio::post(io, [this] { report_gold(false); });
}

}  // namespace Branch
