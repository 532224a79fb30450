// What the guest-service agent tells about the users inside the guest and the domain join: the
// new-style user agent's registration and departure, the users of a multi-user desktop, and the
// join's outcome. Every command is answered at once, before it acts.
#include <cstdlib>

#include "configuration.h"
#include "guest_io.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "runtime_core.h"

namespace Runtime {

namespace {

// The decimal port, or false for a text that is not one.
bool parse_port(const std::string& text, int& port)
{
    // The whole text must be a decimal number from 0 to 65535: "5000" gives true, while "80x"
    // stops at the x and "70000" is out of range, so both give false. On false the port is 0, so
    // the caller can use it without looking at the result; "0" also gives 0, but with true.
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    port = 0;
    if (text.empty() || !end || *end != '\0' || value < 0 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

bool is_rds_desktop() { return state.report.is_rds; }

// The first user of the multi-user list with that session id, or null.
const std::string* rds_user_of_uid(const std::string& uid)
{
    // The map is keyed by name, so a uid takes a walk through the entries. The result points at
    // the map's own key and is valid only until that entry is erased.
    for (const auto& [name, user] : state.report.rds_users.info())
        if (user.uid == uid)
            return &name;
    return nullptr;
}

}  // namespace

// The argument must not refer to the map's own key: it is still read for the log line and the
// logout event after the erase has destroyed that key.
void Guest_io::user_log_out(const std::string& user)
{
    state.report.rds_users.info().erase(user);
    state.set_flag(State_flag::report_now);
    MAVO::log.printf(PELOR_LOG_NOTE, "removed RDS user %s", user.c_str());
    send_session_logout_event(user);
}

int Guest_io::new_user_agent(const MAVO::Util::Map& record)
{
    const std::string locale = record["locale"], user = record["username"], text = record["port"],
                      uid = record["uid"];
    empty_text_answer();
    int port = 0;
    const bool valid = parse_port(text, port);
    // A repeated hello with the stored port changes nothing. An unreadable port counts as 0, so it
    // also ends here while no agent port is stored.
    if (port == state.user_agent_port) {
        MAVO::log.printf(PELOR_LOG_DBG, "User agent send hello as PING!");
        return 0;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "user agent port change from %d to %d", state.user_agent_port, port);
    state.user_agent_port = port;
    if (port != 0 && state.user_agent)
        state.user_agent->set_updates_popup_triggered(false);
    if (port == 0) {
        // An agent that no longer names a port has gone: the runtime carries on without it.
        MAVO::log.printf(PELOR_LOG_ERR, "In void Guest_io::new_user_agent(const MAVO::Util::Map&): bad new user agent "
                                        "port: %s%s",
                         text.c_str(), valid ? "" : " (not a number)");
        if (state.user_agent)
            state.user_agent->disconnected();
        return 0;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "new user agent connection for %s listening on port %d", user.c_str(), port);
    if (state.spice_connected == 1)
        state.spice_connected = 2;
    if (!is_rds_desktop()) {
        if (state.user_agent)
            state.user_agent->get_guest_locale(locale);
        return 0;
    }
    // The name is found by uid, so add_instance_user_ack must have stored that uid before;
    // otherwise no login event is sent.
    if (const std::string* name = rds_user_of_uid(uid))
        send_session_login_event(*name);
    else
        MAVO::log.printf(PELOR_LOG_WARN, "no matching username for new user uid %s", uid.c_str());
    return 0;
}

int Guest_io::user_logged_out(const MAVO::Util::Map& record)
{
    const int port = record.as_int("port");
    const std::string uid = record["uid"];
    empty_text_answer();
    MAVO::log.printf(PELOR_LOG_NOTE, "user %s on port %d has logged out", uid.c_str(), port);
    if (is_rds_desktop()) {
        // The copy keeps the name alive while user_log_out erases the entry it came from.
        if (const std::string* name = rds_user_of_uid(uid))
            user_log_out(std::string(*name));
        else
            MAVO::log.printf(PELOR_LOG_WARN, "no matching username for logged out uid %s", uid.c_str());
        return 0;
    }
    // Only a logout naming the stored port clears it: with 5001 stored, a late logout from port
    // 5000 is just logged and the newer agent stays.
    if (port == state.user_agent_port) {
        state.user_agent_port = 0;
        if (state.user_agent)
            state.user_agent->disconnected();
        return 0;
    }
    MAVO::log.printf(PELOR_LOG_ERR, "disconnected port %d different from user agent port %d", port,
                     state.user_agent_port);
    return 0;
}

int Guest_io::add_instance_user_ack(const MAVO::Util::Map& record)
{
    const std::string user = record["username"], uid = record["uid"];
    empty_text_answer();
    auto& users = state.report.rds_users.info();
    const auto at = users.find(user);
    // The acknowledgement adds no user; it only fills in the uid by which the login and logout
    // handlers later find the name.
    if (at == users.end()) {
        MAVO::log.printf(PELOR_LOG_INFO, "%s not in rds_users", user.c_str());
        return 0;
    }
    at->second.uid = uid;
    MAVO::log.printf(PELOR_LOG_INFO, "uid for %s: %s", user.c_str(), uid.c_str());
    return 0;
}

int Guest_io::logoff_ack(const MAVO::Util::Map& record)
{
    const std::string user = record["username"];
    empty_text_answer();
    // A user already removed, for instance by user_logged_out, ends here, so no second logout
    // event goes out.
    if (state.report.rds_users.info().count(user) == 0) {
        MAVO::log.printf(PELOR_LOG_INFO, "%s not in rds_users", user.c_str());
        return 0;
    }
    user_log_out(user);
    return 0;
}

int Guest_io::domain_join_ack(const MAVO::Util::Map& record)
{
    const int error = record.as_int("mavo_error");
    empty_text_answer();
    if (error == 0) {
        state.set_flag(State_flag::domain_join_acked);
        return 0;
    }
    // A non-zero error becomes both the exit code and the report's message, set before report_now
    // is raised.
    state.guest_exit_code = error;
    state.report.message = pelor_err_to_str(error);
    state.set_flag(State_flag::report_now);
    if (is_pool_instance())
        set_termination_timer();
    return 0;
}

}  // namespace Runtime
