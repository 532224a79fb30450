/*
 * Runs a session as a loop that reads one message, checks it against the login state and either
 * relays it or calls the handler found in g_cmds. While a message is read, Request_payload::recv
 * limits its binary part by login state and command. The request and payload objects are reused
 * for each message, so the loop clears them before every read. A handler's non-zero result ends a
 * TLS session, while a plain connection goes on to the next request. Periodic work has no timer of
 * its own: it runs when a request arrives.
 */
#include "smart_server.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "mavo/zur.h"

static MAVO::Log_func flog("", "");

namespace {

// Marks of the periodic work; one session per process, so per session.
time_t g_last_call = 0;
// Earliest times of the next 60 and 30 second work; 0 makes it due at the next call.
time_t g_next_60 = 0;
time_t g_next_30 = 0;

// The only target a client may reach through the relay.
constexpr const char* relay_route = "cm";

// Lines a client must not smuggle into the node service's conversation.
bool is_reserved_relay_key(const std::string& key)
{
    return key == "mavo_response" || key == "svc_id" || key == "mavo_error";
}

// The request's text without reserved lines; the "__DATA__" section is passed unchanged.
std::string relay_body(const std::string& text)
{
    // Works line by line: "a: 1", " svc_id : 7", "b: 2" becomes "a: 1", "b: 2". Keys are trimmed
    // of blanks and tabs before the comparison, so padding does not hide a reserved one.
    std::istringstream in(text);
    std::string out;
    std::string line;
    bool data = false;
    while (std::getline(in, line)) {
        // From this marker on lines are copied without a look at their keys, so a data line that
        // reads like a reserved one survives.
        if (!data && line == "__DATA__")
            data = true;
        if (!data) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string key = line.substr(0, colon);
                size_t b = key.find_first_not_of(" \t");
                size_t e = key.find_last_not_of(" \t");
                // A line with no colon, or with only blanks before it, has no key to compare and
                // is kept.
                if (b != std::string::npos && is_reserved_relay_key(key.substr(b, e - b + 1)))
                    continue;
            }
        }
        out += line;
        // getline reaches end of file on a last line without a newline, so none is added there and
        // the text keeps its original ending.
        if (!in.eof())
            out += '\n';
    }
    return out;
}

}  // namespace

// A bound of 0 still lets a message without payload through, because the caller refuses only
// lengths above the bound. A new command that takes binary data needs a case here, or its payload
// is refused.
size_t request_payload_bound(bool logged_in, const MAVO::Util::Map& request)
{
    // Relayed messages go on as text only.
    if (!logged_in || !request["mavo_route"].empty())
        return 0;
    const std::string& cmd = request["mavo_cmd"];
    if (cmd == "upload_block")
        return MAVO::Zur::BLOCK_BYTES;
    // The payload is a list of uint32_t values, so a limit of N blocks allows 4 * N bytes.
    if (cmd == "download_some_blocks")
        return (size_t)MAVO::Zur::RAZ3_MAX_BLOCKS * sizeof(uint32_t);
    // Documents are taken whole (a client's sync log too); the frame bounds them.
    if (cmd == "user_file_from_client" || cmd == "user_data_sync_log")
        return UINT32_MAX;
    return 0;
}

// Called while run() is receiving a message, when the text part is already readable and the binary
// part is not yet taken. A length equal to the bound is accepted.
int Request_payload::recv(MAVO::Smart::Socket& socket, MAVO::Smart::Msg& msg, size_t len2)
{
    // m_logged_in refers to the session's own flag, so a successful login raises the bound for the
    // next message without any further call.
    const size_t bound = request_payload_bound(m_logged_in, msg);
    if (len2 > bound) {
        flog.ss << "payload of " << len2 << " bytes is above the " << bound << " bytes that '"
                << MAVO::Log::printable(msg["mavo_cmd"]) << "' may carry" << (m_logged_in ? "" : " before login");
        flog.log(PELOR_LOG_ERR);
        // Lets run() tell a refusal, which still gets a failure reply, from a broken connection,
        // which gets none.
        m_refused = true;
        return -1;
    }
    return Payload_in_vec::recv(socket, msg, len2);
}

// A handler can be reached from the wire only through an entry here. The login check is in run()
// and not in the table, so a new entry requires login unless run() is changed too.
const std::map<std::string, Smart_server::handler_t> Smart_server::g_cmds = {
    {"login", &Smart_server::login}, {"get_update", &Smart_server::get_update}, {"tevo_config", &Smart_server::tevo_config}, {"tevo_status", &Smart_server::tevo_status}, {"get_app_layer", &Smart_server::get_app_layer}, {"get_mavo_custom", &Smart_server::get_mavo_custom},
    {"event", &Smart_server::event}, {"events", &Smart_server::events}, {"open_desktop_for_read", &Smart_server::open_desktop_for_read}, {"obtain_desktop_uuid_chain", &Smart_server::obtain_desktop_uuid_chain}, {"open_desktop_for_write", &Smart_server::open_desktop_for_write},
    {"open_ufs_desktop_for_write", &Smart_server::open_ufs_desktop_for_write}, {"close_desktop", &Smart_server::close_desktop}, {"close_ufs_desktop", &Smart_server::close_ufs_desktop}, {"get_gold_versions", &Smart_server::get_gold_versions},
    {"download_desktop_files", &Smart_server::download_desktop_files}, {"download_torrent", &Smart_server::download_torrent}, {"download_version_map", &Smart_server::download_version_map}, {"get_desktop_list", &Smart_server::get_desktop_list},
    {"get_voi_desktop_list", &Smart_server::get_voi_desktop_list}, {"download_all_blocks", &Smart_server::download_all_blocks}, {"download_some_blocks", &Smart_server::download_some_blocks}, {"download_layer", &Smart_server::download_layer},
    {"obtain_virtual_size", &Smart_server::obtain_virtual_size}, {"upload_layer", &Smart_server::upload_layer}, {"user_data_sync", &Smart_server::user_data_sync}, {"user_data_sync_done", &Smart_server::user_data_sync_done},
    {"user_data_sync_log", &Smart_server::user_data_sync_log}, {"user_file_to_client", &Smart_server::user_file_to_client}, {"user_file_from_client", &Smart_server::user_file_from_client}, {"image_upload_setup", &Smart_server::image_upload_setup},
    {"upload_block", &Smart_server::upload_block}, {"branch_checkin", &Smart_server::branch_checkin}, {"branch_register", &Smart_server::branch_register}, {"get_tevo_session_info", &Smart_server::get_tevo_session_info}, {"get_session_info", &Smart_server::get_session_info},
    {"should_download_rud", &Smart_server::should_download_rud}, {"should_upload_rud", &Smart_server::should_upload_rud}, {"should_launch_rud", &Smart_server::should_launch_rud}, {"report_img_state", &Smart_server::report_img_state},
    {"is_upload_finished", &Smart_server::is_upload_finished}, {"pin_login", &Smart_server::pin_login}, {"get_desktop_config", &Smart_server::get_desktop_config},
    {"get_driver_config", &Smart_server::get_driver_config},
    {"client_change_password", &Smart_server::client_change_password},
    {"mc_admin_users", &Smart_server::mc_admin_users}, {"sambainfo", &Smart_server::sambainfo}, {"mpc_voi_desktops", &Smart_server::mpc_voi_desktops},
    {"voi_update_client_status", &Smart_server::voi_update_client_status}, {"voi_get_client_task", &Smart_server::voi_get_client_task}, {"voi_get_sys_recover_rule", &Smart_server::voi_get_sys_recover_rule},
    {"get_zor_policy_config", &Smart_server::get_zor_policy_config}, {"get_zor_network_config", &Smart_server::get_zor_network_config}, {"voi_get_share_disk", &Smart_server::voi_get_share_disk}, {"voi_update_task_status", &Smart_server::voi_update_task_status},
    {"get_default_desktop", &Smart_server::get_default_desktop},
};

// The socket is kept by reference and must outlive the session; the two strings are copied.
Smart_server::Smart_server(MAVO::Smart::Socket& socket, const std::string& peer_address, bool legacy_doc_location,
                           const std::string& iso_server)
    : m_socket(socket),
      m_legacy_doc_location(legacy_doc_location),
      m_detailed_logs(MAVO::env->get_int("PELOR_TEVO_DETAILED_LOGS", 5)),
      m_peer_address(peer_address),
      m_iso_server(iso_server)
{
}

// The code goes on the wire and the result is a plain -1, so a handler can end with "return
// failed(...)". The write's own result is ignored, since the request has failed anyway.
int Smart_server::failed(int code, const std::string& response_str, const std::string& cmd)
{
    MAVO::Smart::Msg reply;
    reply << "mavo_error: " << code << "\n";
    reply << "response_str: " << response_str << "\n";
    if (!cmd.empty())
        reply << "mavo_cmd: " << cmd << "\n";
    reply.send(m_socket);
    return -1;
}

// Success is told by the absence of a "mavo_error" line. Returning the write's result turns a
// reply that could not be sent into a handler failure.
int Smart_server::success(const std::string& response_str, const std::string& cmd)
{
    MAVO::Smart::Msg reply;
    reply << "response_str: " << response_str << "\n";
    if (!cmd.empty())
        reply << "mavo_cmd: " << cmd << "\n";
    return reply.send(m_socket);
}

int Smart_server::send_success()
{
    MAVO::Smart::Msg reply;
    return reply.send(m_socket);
}

// Returns 0 where failed() returns -1, so a client may probe for a command without losing its TLS
// session.
int Smart_server::not_supported()
{
    MAVO::Smart::Msg reply;
    reply << "mavo_error: " << -PELOR_ERR_NOT_SUPPORTED << "\n";
    reply.send(m_socket);
    return 0;
}

// The order of the checks matters: the login limit applies to every kind of connection. After
// login a client device gets 5 * 120 = 600 with the default setting, another TLS peer no limit,
// and a plain connection 60.
int Smart_server::read_timeout() const
{
    // Nobody may hold a child forever before logging in.
    if (!m_logged_in)
        return MAVO::Smart::Socket::get_timeout_interval();
    if (m_mode.is_tevo())
        return MAVO::env->get_int("PELOR_TEVO_STATUS_INTERVAL", 5) * 120;
    return m_socket.is_ssl() ? 0 : 60;
}

// The result is that of the last step taken: on a plain connection a later success overwrites an
// earlier handler failure.
int Smart_server::run()
{
    MAVO::log.set_prefix("[%-8d]", (int)getpid());
    MAVO::log.set_prefix_severe("[%-8d from %s]", (int)getpid(), m_peer_address.c_str());
    int rv = 0;
    time_t last_second = 0;
    // One request and the time-out of the read that follows it take one look at each settings
    // file (a request of a sync run makes several lookups); the wait for the next request lies
    // outside, so that a file changed meanwhile is seen by that request.
    std::optional<MAVO::Env::Lookup_batch> cycle;
    for (;;) {
        m_request.clear_reply();
        // A request without payload must not see the previous request's bytes.
        m_payload.reset();
        m_socket.set_next_timeout(read_timeout());
        cycle.reset();
        if (!m_socket.is_connected())
            break;
        // Until the peer has logged in it is owed no more memory than a login takes.
        m_request.set_text_limit(m_logged_in ? 0 : login_text_max);
        int got = m_request.recv_inner(m_socket, &m_payload);
        cycle.emplace();
        if (got < 0) {
            // Only a refused message is answered. The loop ends in either case; after a refusal
            // the unread payload is still in the stream, where the next message would be expected.
            if (m_request.text_refused() || m_payload.refused())
                failed(-PELOR_ERR_SYSTEM, "", "");
            rv = got;
            break;
        }
        time_t now = time(nullptr);
        // Limits the periodic check to once per second, however fast requests such as block
        // transfers come in.
        if (now != last_second) {
            do_periodical_ops(now);
            last_second = now;
        }
        // Tested before mavo_cmd, so a message that carries both is relayed and its command is not
        // run here.
        if (!m_request["mavo_route"].empty()) {
            if (!m_logged_in) {
                flog.ss << "must first log in";
                flog.log(PELOR_LOG_ERR);
                rv = failed(-PELOR_ERR_SYSTEM, "", "");
                break;
            }
            // A negative relay result ends the session on plain connections as well, unlike a
            // handler's failure.
            rv = mavo_route();
            if (rv < 0)
                break;
            continue;
        }
        const std::string& cmd = m_request["mavo_cmd"];
        if (cmd.empty()) {
            flog.ss << "request is missing mavo_cmd";
            flog.log(PELOR_LOG_ERR);
            rv = failed(-PELOR_ERR_SYSTEM, "", "");
            if (m_socket.is_ssl())
                break;
            continue;
        }
        auto it = g_cmds.find(cmd);
        if (it == g_cmds.end()) {
            flog.ss << "unrecognized protocol command [" << MAVO::Log::printable(cmd) << "]";
            flog.log(PELOR_LOG_WARN);
            if (!m_socket.is_connected())
                break;
            rv = not_supported();
            continue;
        }
        // Comes after the table look-up, so before login an unknown command is answered as not
        // supported, while a known one ends the session on either kind of connection.
        if (!m_logged_in && cmd != "login" && cmd != "pin_login") {
            flog.ss << "must first log in";
            flog.log(PELOR_LOG_ERR);
            rv = failed(-PELOR_ERR_SYSTEM, "", "");
            break;
        }
        if (!m_socket.is_connected())
            break;
        // The handler reads m_request and m_payload and sends its own reply, so nothing is sent
        // here for a failure. Over TLS any non-zero value ends the loop, positive ones included.
        rv = (this->*(it->second))();
        if (rv != 0 && m_socket.is_ssl())
            break;
    }
    cycle.reset();
    if (rv == 0 && m_socket.is_ssl()) {
        flog.ss << "client disconnected";
        flog.log(PELOR_LOG_INFO);
    }
    if (m_socket.get_rv() != 0) {
        flog.ss << "smartd disconnected, rv=" << m_socket.get_rv();
        flog.log(PELOR_LOG_DBG);
    }
    return rv;
}

int Smart_server::mavo_route()
{
    const std::string& route = m_request["mavo_route"];
    // Both the target and the session mode must fit: "cm" from a client device is refused, and so
    // is any other target from a branch.
    if (route != relay_route || !(m_mode.is_branch() || m_mode.is_cacheio())) {
        flog.ss << "refusing to relay to '" << MAVO::Log::printable(route) << "' for a " << m_mode.to_str()
                << " session";
        flog.log(PELOR_LOG_WARN);
        return failed(-PELOR_ERR_REFUSED, "", "");
    }
    MAVO::Svc::Request request;
    request << relay_body(m_request.str());
    // Without "rsvp" the client expects no answer, so the message is sent on and nothing is
    // written back, not even a confirmation.
    if (!m_request.as_bool("rsvp")) {
        request.send();
        return 0;
    }
    int rv = request.send_recv();
    // When the answer holds a "mavo_error" the service itself has spoken, and its text goes to the
    // client unchanged. Only a failure without one is replaced by the general error.
    if (rv != 0 && !request.has("mavo_error")) {
        flog.ss << "Failed to forward message to service";
        flog.log(PELOR_LOG_WARN);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    MAVO::Smart::Msg reply;
    reply << request.str();
    return reply.send(m_socket);
}

void Smart_server::do_periodical_ops(time_t now)
{
    // After the clock is set back the due times would lie too far ahead. With 1060 as the next
    // time and the clock moved from 1000 to 400, nothing would run until 1061; zeroing both makes
    // the work due at once.
    if (now < g_last_call) {
        flog.ss << "backwards time change detected";
        flog.log(PELOR_LOG_WARN);
        g_next_60 = 0;
        g_next_30 = 0;
    }
    g_last_call = now;
    if (g_next_60 < now) {
        g_next_60 = now + 60;
        // Only marks the check as due. It is not made here, so that this call stays short and
        // sends nothing to the client.
        if (m_mode == MAVO::Smart::Mode::TEVO)
            m_reauth_due = true;
    }
    if (g_next_30 < now) {
        // Repeats the log level update during a long session, at most about every 30 seconds and
        // only while requests arrive.
        g_next_30 = now + 30;
        MAVO::log.update_level();
    }
}
