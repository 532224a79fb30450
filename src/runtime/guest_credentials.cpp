// The guest-service agent's single sign-on ("$") and share ("@") requests: the user's login
// name, password and display protocol from the node service, the share credentials from the
// client-device daemon or the console. The guest gets the passwords in plain text to log the
// user on; the log never shows them.
#include <cstring>

#include "configuration.h"
#include "guest_io.h"
#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/mc.h"
#include "mavo/org.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/vuser.h"
#include "runtime_core.h"
#include "tevo_connection.h"

namespace Runtime {

namespace {

constexpr size_t sso_answer_size = 512;
constexpr uint32_t sso_answer_code = '$' + GUEST_REPLY_BASE;
constexpr uint32_t share_answer_code = '@' + GUEST_REPLY_BASE;

// The password as the node service holds it; false when the service could not be asked.
bool fetch_password(bool& found, std::string& password, std::string& suffix)
{
    MAVO::Svc::Request request;
    if (is_tevo_mode()) {
        request << "mavo_cmd: get_tevo_password\n"
                << "username: " << state.user_name << "\n";
    } else {
        request << "mavo_route: cm\n"
                << "rsvp: true\n"
                << "mavo_cmd: get_user_password\n"
                << "username: " << state.user_name << "\n";
    }
    const int rc = request.send_recv();
    if (rc < 0) {
        if (rc == -PELOR_ERR_NOT_CONNECTED)
            MAVO::log.printf(PELOR_LOG_WARN, "failed to get user password for single sign-on not connected");
        MAVO::log.printf(PELOR_LOG_WARN, "failed to get user password for single sign-on");
        found = false;
        password = state.sso_password;
        suffix = state.upn_suffix;
        return false;
    }
    found = request.as_bool("found");
    password.clear();
    if (found && MAVO::Util::decrypt(request["password"], password) < 0)
        MAVO::log.printf(PELOR_LOG_WARN, "the single sign-on password of %s cannot be decrypted",
                         state.user_name.c_str());
    suffix = request["upn_suffix"];
    state.sso_password = password;
    state.upn_suffix = suffix;
    return true;
}

uint8_t fetch_protocol()
{
    if (is_tevo_mode())
        return 2;
    MAVO::Svc::Request request;
    request << "mavo_cmd: get_protocol\n"
            << "username: " << state.user_name << "\n"
            << "desktop: " << state.report.desktop << "\n";
    const int rc = request.send_recv();
    if (rc >= 0)
        return static_cast<uint8_t>(request.as_int("protocol"));
    uint8_t protocol = 2;
    if (rc == -PELOR_ERR_NOT_CONNECTED) {
        MAVO::log.printf(PELOR_LOG_WARN, "failed to get protocol for not connected");
        protocol = state.client_protocol;
    }
    MAVO::log.printf(PELOR_LOG_WARN, "failed to get protocol");
    return protocol;
}

}  // namespace

void Guest_io::handle_dollar()
{
    char answer[sso_answer_size] = {};
    if (is_gold()) {
        MAVO::log.printf(PELOR_LOG_WARN, "guest is gold, sending an empty response to '$'");
        send_to_guest(sso_answer_code, answer, sizeof answer);
        return;
    }
    bool found = false;
    std::string password, suffix;
    fetch_password(found, password, suffix);
    state.client_protocol = fetch_protocol();

    std::string name, org;
    MAVO::Util::separate_org(state.user_name, name, org);
    std::string login = name;
    if (!suffix.empty()) {
        const MAVO::Composite_user user(name, is_tevo_mode());
        login = user.simple_name() + "@" + suffix;
        state.ad_names[state.user_name] = login;
    }
    put_text(answer, 254, login);
    answer[254] = static_cast<char>(state.client_protocol);
    answer[255] = found ? 1 : 0;
    put_text(answer + 256, 256, password);
    send_to_guest(sso_answer_code, answer, sizeof answer);
    MAVO::log.printf(PELOR_LOG_INFO, "CG: ($) sending plaintext info: %s, pw hidden, len=%ld", login.c_str(),
                     static_cast<long>(password.size()));
}

void Guest_io::handle_samba2()
{
    std::string text;
    int rv = -1;
    if (is_tevo_mode())
        rv = Tevo_connection().sambainfo(state.user_name, text);
    if (rv < 0) {
        MAVO::log.printf(PELOR_LOG_NOTE, "get samba info for Mc::sambainfo");
        text.clear();
        rv = MAVO::Mc::sambainfo(state.user_name, text);
    }
    Share_info info;
    if (rv < 0) {
        // A lost service is the reconnection's business: the guest still gets its answer.
        MAVO::log.printf(PELOR_LOG_WARN, "failed to get samba password for single sign-on");
    } else {
        MAVO::log.printf(PELOR_LOG_INFO, "get samba info %s result: %s", state.user_name.c_str(),
                         hide_share_password(text).c_str());
        info = parse_share_info(text);
    }
    std::string host, port;
    if (is_tevo_mode())
        MAVO::Mc::get_addr(host, port);
    else
        MAVO::Config::management_ipaddr(0, host);
    char block[cloud_disk_block_size];
    fill_share_block(block, info, host);
    send_to_guest(share_answer_code, block, sizeof block);
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (@) sending samba plaintext info: %s, pw hidden, len=%ld, smb_host: %s",
                     info.user.c_str(), static_cast<long>(info.password.size()), host.c_str());
}

}  // namespace Runtime
