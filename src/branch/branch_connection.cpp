// The data-centre connection: its settings file, the login and what the login reply sets.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "branchd.h"
#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/host.h"
#include "mavo/pelorprod.h"
#include "mavo/vuser.h"

namespace Branch {

static MAVO::Log_func flog("", "");

static constexpr int branch_protocol_version = 100;

int Branchd::load_smart_connection_info(bool quiet)
{
    std::string path = local_dir + "/settings.branch";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            flog.ss << "Did not find " << path << ", i.e. system is not a branch downloader, exiting";
            flog.log(PELOR_LOG_ERR);
            MAVO::Svc::client.disconnect(true);
            return -9;
        }
        return -1;
    }
    // A rewrite within the same second is a change too.
    if (st.st_mtim.tv_sec < settings_mtime ||
        (st.st_mtim.tv_sec == settings_mtime && st.st_mtim.tv_nsec <= settings_mtime_nsec)) {
        settings_modified = false;
        return -1;
    }
    settings_mtime = st.st_mtim.tv_sec;
    settings_mtime_nsec = st.st_mtim.tv_nsec;
    settings_modified = true;
    flog.ss << "Branch settings file: " << path << " update at " << MAVO::Sys::time_to_str_full(st.st_mtim.tv_sec);
    flog.log(PELOR_LOG_INFO);

    MAVO::Env::File settings(path);
    auto required = [&](const char* key, std::string& value) {
        value = settings.get_str(key);
        if (value.empty()) {
            flog.ss << "Missing " << key << " in " << path;
            flog.log(PELOR_LOG_ERR);
            return false;
        }
        return true;
    };
    std::string addr, password;
    if (!required("CLOUD_ADDR", addr) || !required("CLOUD_USERNAME", cloud_username) ||
        !required("CLOUD_PASSWORD", password))
        return -1;
    std::string sync_time = settings.get_str("PELOR_BRANCH_USER_DATA_SYNC_TIME");
    if (!sync_time.empty())
        user_data_sync_time = sync_time;
    same_as_center = settings.get_yn("SAME_AS_CENTER", true);
    storage_location.clear();
    if (!same_as_center)
        storage_location = settings.get_def("STORAGE_LOCATION", home.c_str());
    available = settings.get_yn("AVAILABLE", false);
    std::string plain;
    if (MAVO::Util::decrypt(password, plain) != 0)
        return -1;
    // Both travel as lines of request texts: a line end would add keys of its own.
    if (plain.find_first_of("\r\n") != std::string::npos || cloud_username.find_first_of("\r\n") != std::string::npos) {
        flog.ss << "refusing a user name or password with a line end in " << path;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    cloud_password = plain;
    flog.ss << "Load from settings file: " << path;
    flog.log(PELOR_LOG_INFO);
    flog.ss << "Loaded connection info: " << cloud_username << ", " << addr;
    flog.log(PELOR_LOG_INFO);

    MAVO::Composite_user user(cloud_username, false);
    {
        std::lock_guard<std::mutex> hold(main_conn_mutex);
        main_conn.set(addr, user, cloud_password, "");
    }
    cloud_addr = addr;
    if (!quiet)
        report_modify();
    return 0;
}

bool Branchd::check_connection()
{
    if (main_conn.check_connection())
        return true;
    connection.set_disconnected();
    return false;
}

int Branchd::smart_connect()
{
    if (check_connection())
        return 0;
    MAVO::Smart::Msg reply;
    int rc;
    {
        // The login settles the protocol version, which the control thread's copy takes too.
        std::lock_guard<std::mutex> hold(main_conn_mutex);
        rc = main_conn.connect(MAVO::Smart::TYPE_NONE, mavosmart_mode, uuid, &reply, false, "", false, {});
    }
    put_event(rc);
    if (rc == -23) {
        connection.set_auth_failed();
        flog.ss << "Connection to " << cloud_addr << " failed authorization";
        flog.log(PELOR_LOG_WARN);
        return -23;
    }
    if (rc < 0) {
        connection.set_disconnected();
        flog.ss << "Connection to " << cloud_addr << " failed, server unreachable";
        flog.log(PELOR_LOG_WARN);
        return rc;
    }
    flog.ss << "Main connection to " << cloud_addr << " established, fd "
            << (main_conn.get_sock() ? main_conn.get_sock()->native() : -1);
    flog.log(PELOR_LOG_NOTE);
    set_connected(reply);
    return on_connect();
}

void Branchd::set_connected(MAVO::Smart::Msg& reply)
{
    connection.set_connected();
    int interval = reply.as_int("sync_interval");
    if (interval < 1) {
        MAVO::log.printf(PELOR_LOG_WARN, "Bad sync interval (%d), will set to 300", interval);
        interval = 300;
    }
    int server_version = reply.as_int("protocol_version");
    update_countdown.reset(uint32_t(interval));
    protocol_version = server_version;
    if (protocol_version > branch_protocol_version) {
        if (protocol_version > 1000) {
            flog.ss << "Bad protocol version " << protocol_version << " from " << cloud_addr;
            flog.log(PELOR_LOG_ERR);
        }
        protocol_version = branch_protocol_version;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "server: %s, protocol version: server=%d, branch=%d, will use %d; update period: %d seconds",
                     cloud_addr.c_str(), server_version, branch_protocol_version, protocol_version, interval);
    resend_events = true;
}

}  // namespace Branch
