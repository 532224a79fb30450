// The document child: forked at start-up, it waits for the daemon's go byte (sent once the first
// update has settled where users' documents live), then once a day synchronises the documents of
// every user who logged in on the branch, one grandchild per user.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "branchd.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/pelorprod.h"
#include "mavo/smart_udsync.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

namespace Branch {

static MAVO::Log_func flog("", "");

namespace {

bool setting_present(const char* key) { return MAVO::env->get(key) != nullptr; }

}  // namespace

// A little past the boundary, so that a wake-up rounded down by the kernel's timer still lands
// in the new minute; wait() checks that anyway.
int Sync_minutes::ms_to_next_minute(const timespec& now)
{
    long into = long(now.tv_sec % 60) * 1000 + now.tv_nsec / 1000000;
    return int(60000 - into) + 20;
}

bool Sync_minutes::wait(const std::function<timespec()>& clock, const std::function<int(int)>& sleep, time_t& minute)
{
    for (;;) {
        if (sleep(ms_to_next_minute(clock())) != 0)
            return false;
        // A clock set back (time synchronisation) must not bring the round's minute round again.
        time_t start = clock().tv_sec / 60 * 60;
        if (start > m_last) {
            m_last = start;
            minute = start;
            return true;
        }
    }
}

bool parse_sync_time(const std::string& text, int& hour, int& minute)
{
    return sscanf(text.c_str(), "%d:%d", &hour, &minute) == 2 && hour >= 0 && hour <= 23 && minute >= 0 &&
           minute <= 59;
}

int Branchd::start_udsync_process()
{
    if (user_data_sync_time == "NEVER") {
        flog.ss << "user data sync is disabled";
        flog.log(PELOR_LOG_NOTE);
        user_data_sync_enabled = false;
    }
    if (setting_present("PELOR_DBG_DONT_FORK")) {
        flog.ss << "Not forking, PELOR_DBG_DONT_FORK is set";
        flog.log(PELOR_LOG_WARN);
        user_data_sync_enabled = false;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        MAVO::log.fatal("int Branchd::start_udsync_process()", std::string("Failed to create socket: ") + strerror(errno));
    udsync_peer_fd = fds[0];
    notify_fork(boost::asio::io_context::fork_prepare);
    pid_t pid = 1;
    if (user_data_sync_enabled) {
        pid = fork();
        if (pid < 0) {
            flog.ss << "fork failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            notify_fork(boost::asio::io_context::fork_parent);
            close(fds[0]);
            close(fds[1]);
            udsync_peer_fd = -1;
            return -1;
        }
    }
    if (pid > 0) {
        notify_fork(boost::asio::io_context::fork_parent);
        close(fds[1]);
        if (user_data_sync_enabled)
            background_children.insert(pid);
        return 0;
    }
    notify_fork(boost::asio::io_context::fork_child);
    close(fds[0]);
    udsync_peer_fd = -1;
    unsigned char byte = 0;
    ssize_t n;
    while ((n = read(fds[1], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1 || byte == 0) {
        flog.ss << "Instructed to not perform user data sync";
        flog.log(PELOR_LOG_WARN);
        _exit(0);
    }
    MAVO::log.printf(PELOR_LOG_INFO, "Peer notified : %d", int(byte));
    close(fds[1]);
    _exit(periodical_user_data_sync(uuid));
}

int Branchd::periodical_user_data_sync(const std::string& cluster)
{
    init_forked_child();
    // The inherited connection is the daemon's: leaving it unannounced keeps the daemon registered.
    MAVO::Svc::client.silent_disconnect();
    MAVO::Svc::client.connect("mavobranchd", 0);
    {
        Branch_user_data_sync uds(*this, cluster, main_conn, user_data_sync_time, legacy_doc_location);
        uds.run();
    }
    if (MAVO::Svc::client.connected())
        MAVO::Svc::client.disconnect(true);
    return 0;
}

Branch_user_data_sync::Branch_user_data_sync(Branchd& o, const std::string& c, MAVO::Smart::Client& from,
                                             std::string& t, bool legacy)
    : owner(o), client(from), cluster(c), sync_time(t), legacy_doc_location(legacy)
{
}

void Branch_user_data_sync::run()
{
    if (sync_time.empty()) {
        flog.ss << "PELOR_BRANCH_USER_DATA_SYNC_TIME must be set, will not synchronize user data";
        flog.log(PELOR_LOG_ERR);
        _exit(0);
    }
    bool test_mode = setting_present("PELOR_DBG_BRANCH_TEST_UDSYNC");
    if (test_mode) {
        flog.ss << "Will also perform user data sync every minute starting at "
                << MAVO::Sys::time_to_str(time(nullptr) + 60, false, false, false);
        flog.log(PELOR_LOG_NOTE);
    }
    Sync_minutes minutes;
    auto clock = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts;
    };
    auto sleep = [](int ms) { return MAVO::Svc::client.msleep(ms); };
    for (;;) {
        time_t minute;
        if (!minutes.wait(clock, sleep, minute)) {
            flog.ss << "Detected pelorprod exit, exiting";
            flog.log(PELOR_LOG_WARN);
            _exit(0);
        }
        reload();
        if (!test_mode) {
            struct tm local {};
            localtime_r(&minute, &local);
            if (local.tm_hour != sync_hour || local.tm_min != sync_minute)
                continue;
            MAVO::log.printf(PELOR_LOG_NOTE, "It is now %02d:%02d, will perform a user data sync", local.tm_hour,
                             local.tm_min);
        }
        if (chdir(login_dir.c_str()) != 0) {
            if (errno == ENOENT) {
                flog.ss << "No users to sync";
                flog.log(PELOR_LOG_INFO);
            } else {
                flog.ss << "chdir(" << login_dir << ") failed: " << strerror(errno);
                flog.log(PELOR_LOG_ERR);
            }
            continue;
        }
        std::vector<std::string> users;
        if (get_users(users) != 0)
            continue;
        if (users.empty()) {
            flog.ss << "No users to sync";
            flog.log(PELOR_LOG_INFO);
            continue;
        }
        if (setting_present("PELOR_DBG_DONT_FORK")) {
            flog.ss << "Not forking, PELOR_DBG_DONT_FORK is set";
            flog.log(PELOR_LOG_WARN);
            sync_one(users.front());
            continue;
        }
        for (std::string& user : users) {
            if (!MAVO::Svc::client.is_cm_enabled_blocking(false))
                break;
            // The document child has one thread (a fork keeps only the forking one, and the
            // child starts none), so the grandchild may go on with ordinary code.
            owner.notify_fork(boost::asio::io_context::fork_prepare);
            pid_t pid = fork();
            if (pid < 0) {
                owner.notify_fork(boost::asio::io_context::fork_parent);
                flog.ss << "fork failed: " << strerror(errno);
                flog.log(PELOR_LOG_ERR);
                return;
            }
            if (pid == 0) {
                owner.notify_fork(boost::asio::io_context::fork_child);
                sync_one(user);
                _exit(0);
            }
            owner.notify_fork(boost::asio::io_context::fork_parent);
            MAVO::Sys::waitpid(pid);
        }
    }
}

void Branch_user_data_sync::reload()
{
    owner.load_smart_connection_info(true);
    if (m_loaded && !owner.is_settings_modified())
        return;
    m_loaded = true;
    client = owner.get_main_conn();
    sync_time = owner.get_sync_time();
    if (!parse_sync_time(sync_time, sync_hour, sync_minute)) {
        flog.ss << "incorrect time sync format: " << sync_time;
        flog.log(PELOR_LOG_ERR);
        _exit(0);
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "Will perform user data sync at %02d:%02d", sync_hour, sync_minute);
}

int Branch_user_data_sync::get_users(std::vector<std::string>& users)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::string> found;
    for (fs::recursive_directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec))
        found.push_back(it->path().lexically_relative(".").string());
    if (ec) {
        flog.ss << "In get_users: " << ec.message();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // The walk's own order depends on the file system; name order keeps rounds repeatable.
    std::sort(found.begin(), found.end());
    for (const std::string& name : found) {
        flog.ss << "user data sync candidate: " << name;
        flog.log(PELOR_LOG_INFO);
        users.push_back(name);
    }
    return 0;
}

void Branch_user_data_sync::sync_one(std::string& user)
{
    init_forked_child();
    std::unique_ptr<MAVO::User> u(MAVO::User::create(user, false));
    if (!u || !u->is_valid()) {
        flog.ss << "No information on user " << user << ", will not synchronize data files for them";
        flog.log(PELOR_LOG_WARN);
        return;
    }
    client.set_impersonated_user(u->name());
    MAVO::Smart::Msg reply;
    if (client.connect(MAVO::Smart::TYPE_NONE, MAVO::Smart::Mode::BRANCH_UDS, cluster, &reply, false, "", false, {}) !=
        0) {
        flog.ss << "Failed to connect to mavosmartd for user data sync as " << user;
        flog.log(PELOR_LOG_ERR);
        client.disconnect();
        return;
    }
    load_response(reply);
    std::string docdir;
    if (MAVO::Smart::User_data::Client::chdir_docdir(*u, docdir, legacy_doc_location, nullptr) != 0) {
        client.disconnect();
        return;
    }
    flog.ss << "Document sync for " << user << " in " << docdir;
    flog.log(PELOR_LOG_NOTE);
    {
        MAVO::Smart::User_data::Sync status;
        MAVO::Smart::User_data::Client uds(*client.get_sock(), client, *this, status, docdir, sync_filter, *u, 1,
                                           detailed_logs);
        uds.set_branch_mode(true);
        uds.run();
    }
    client.disconnect();
}

int Branch_user_data_sync::load_response(MAVO::Smart::Msg& reply)
{
    if (!reply["sync_filter"].empty())
        sync_filter = reply["sync_filter"];
    if (!legacy_doc_location && reply.as_bool("use_legacy_doc_location")) {
        legacy_doc_location = true;
        flog.ss << "Using legacy doc location";
        flog.log(PELOR_LOG_WARN);
    }
    if (reply.has("detailed_logs"))
        detailed_logs = reply.as_int("detailed_logs");
    return 0;
}

bool Branch_user_data_sync::post_download_progress(MAVO::Dl_monitor_state_t, unsigned long bytes)
{
    if (MAVO::log.level_verbose()) {
        flog.ss << "post_download_progress: bytes = " << bytes;
        flog.log(PELOR_LOG_VERBOSE);
    }
    return true;
}

}  // namespace Branch
