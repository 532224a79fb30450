// Local clients naming themselves, display brokers attached to desktops, and the client
// device's user and connection state.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/pubaddr.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

const char* const debug_build_marker = "/home/liveuser/Desktop/TEVO-debug-terminal.desktop";
const char* const debug_terminal_link = "/home/liveuser/Desktop/terminal";
const char* const terminal_program = "/usr/bin/gnome-terminal";

bool starts_with(const std::string& text, const char* prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

int Svc::set_peer_status(int sfd, const MAVO::Util::Map& request)
{
    if (request.as_bool("disconnecting")) {
        peers[sfd].disconnecting = true;
        return 0;
    }
    Peer& p = peers[sfd];
    p.set(request["id"]);
    bool quiet = starts_with(p.name, "mavo-util") || starts_with(p.name, "pelor-sessions") ||
                 starts_with(p.name, "mavo-print-get");
    pelor_log_level_t level = quiet ? PELOR_LOG_VERBOSE : PELOR_LOG_INFO;
    if (MAVO::log.level() >= level) {
        flog.ss << peer(sfd) << " connected";
        flog.log(level);
    }
    Msg msg(*this);
    msg << request.str();
    if (!request.str().empty() && request.str().back() != '\n')
        msg << "\n";
    msg << "pid: " << getpid() << "\n";
    return msg.send(sfd, 0);
}

MAVO::Session_records::State* Svc::session_lookup_by_sid(int sid)
{
    for (auto& s : sessions)
        if (s.second.sid() == sid)
            return &s.second;
    return nullptr;
}

int Svc::set_broker(int sfd, const MAVO::Util::Map& request)
{
    Broker& b = brokers[sfd];
    b.sid = request.as_int("sid");
    b.username = request["username"];
    b.client_ipv4 = request["client_ipv4"];
    b.client_mac = request["client_mac"];
    update_broker(b, true);
    return 0;
}

void Svc::update_broker(Broker& broker, bool connected)
{
    MAVO::Session_records::State* state = session_lookup_by_sid(broker.sid);
    if (!state) {
        if (MAVO::log.level_info()) {
            flog.ss << "sfd=" << broker.sid << " is gone, cannot update broker for it";
            flog.log(PELOR_LOG_INFO);
        }
        return;
    }
    bool rds = state->run().is_rds != 0;
    auto& conn = rds ? state->rds_conn(broker.username) : state->user_conn();
    const char* event = nullptr;
    if (connected) {
        if (conn.broker_refcnt == 0) {
            if (!rds)
                state->set_display_connected();
            event = "Session Connect";
        }
        ++conn.broker_refcnt;
    } else {
        --conn.broker_refcnt;
        if (conn.broker_refcnt == 0) {
            if (!rds)
                state->set_display_disconnected();
            MAVO::log.printf(PELOR_LOG_INFO, "last broker disconnected for sid=%d", broker.sid);
            event = "Session Disconnect";
        } else if (conn.broker_refcnt < 0) {
            flog.ss << "should never have a negative broker refcount";
            flog.log(PELOR_LOG_WARN);
            conn.broker_refcnt = 0;
        }
    }
    if (MAVO::log.level_info()) {
        flog.ss << "updated broker: sid " << broker.sid << ", refcnt " << conn.broker_refcnt << ", client ip "
                << broker.client_ipv4 << ", client mac " << broker.client_mac;
        flog.log(PELOR_LOG_INFO);
    }
    if (!event)
        return;
    const std::string& desktop = state->desktop();
    bool pool_instance = desktop.find('/') != std::string::npos;
    if (connected) {
        state->clear_expiration();
    } else if (pool_instance && state->is_available() && !state->username().empty() &&
               state->username() != MAVO::Util::pool_mgr_name) {
        int minutes = MAVO::env->get_int("MAVO_DISCONNECTED_SESSION_EXPIRATION", 5);
        state->set_expiration(minutes * 60, "disconnect");
    }
    report_session_to_cm(*state);
    std::string user, org;
    MAVO::Util::separate_org(broker.username, user, org);
    std::string text = "user=" + user + "|user_org=" + org + "|dbg.gold=" + desktop + "|gold_uuid=" + state->uuid() +
                       "|host_uuid=" + host_uuid() + "|client_addr=" + broker.client_ipv4 +
                       "|client_mac=" + broker.client_mac;
    if (pool_instance)
        text += "|pool=" + desktop;
    file_event(event, text);
}

int Svc::set_tevo_debugging(int, const MAVO::Util::Map& request)
{
    bool enable = request.as_bool("enable");
    if (MAVO::file_exists(debug_build_marker)) {
        flog.ss << "this is a debug build, another terminal symlink is not needed";
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    struct stat st{};
    bool present = lstat(debug_terminal_link, &st) == 0;
    if (enable) {
        if (present)
            return 0;
        if (symlink(terminal_program, debug_terminal_link) != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "symlink %s failed: %s", debug_terminal_link, strerror(errno));
            return -1;
        }
        flog.ss << "enabled tevo debugging";
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    if (!present)
        return 0;
    if (unlink(debug_terminal_link) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "unlink %s failed: %s", debug_terminal_link, strerror(errno));
        return -1;
    }
    flog.ss << "disabled tevo debugging";
    flog.log(PELOR_LOG_WARN);
    return 0;
}

int Svc::set_tevo_info(int, const MAVO::Util::Map& request)
{
    tevo_connected = request.as_bool("connected");
    tevo_user = request["username"];
    tevo_password = request["password"];
    tevo_upn_suffix = request["upn_suffix"];
    if (!request["url"].empty() && MAVO::Tevo::update_repo_url(request) < 0) {
        flog.ss << "failed to update tevo repo url";
        flog.log(PELOR_LOG_ERR);
    }
    if (MAVO::log.level_info()) {
        flog.ss << "tevo status: user " << tevo_user << " has " << (tevo_connected ? "connected" : "disconnected");
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

int Svc::get_tevo_password(int sfd, const MAVO::Util::Map& request)
{
    Msg msg(*this);
    if (!MAVO::Env::is_tevo()) {
        flog.ss << "get_tevo_password only supported on tevo";
        flog.log(PELOR_LOG_ERR);
        return msg.send(sfd, -PELOR_ERR_SYSTEM);
    }
    auto s = sessions.find(sfd);
    if (s == sessions.end()) {
        flog.ss << peer(sfd) << " asking for pwd without a registered desktop";
        flog.log(PELOR_LOG_ERR);
        return msg.send(sfd, -PELOR_ERR_SYSTEM);
    }
    const std::string& user = request["username"];
    // The password is the device user's: only that user's own desktop may have it.
    if (user != tevo_user || s->second.username() != tevo_user) {
        flog.ss << peer(sfd) << " asking for pwd of non-tevo " << user << ", tevo_user is " << tevo_user;
        flog.log(PELOR_LOG_ERR);
        return msg.send(sfd, -PELOR_ERR_SYSTEM);
    }
    msg << "password: " << tevo_password << "\n" << "upn_suffix: " << tevo_upn_suffix << "\n" << "found: true\n";
    return msg.send(sfd, 0);
}

int Svc::check_tevo_connection_state(int sfd, const MAVO::Util::Map& request)
{
    Msg msg(*this);
    bool connected = tevo_connected && request["username"] == tevo_user;
    msg << "connected: " << (connected ? "true" : "false") << "\n";
    return msg.send(sfd, 0);
}
