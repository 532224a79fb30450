// Account hand-over between nodes: passwords deposited with the cluster master and fetched by
// another node, and the operator's request that a desktop's password be rewritten.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "cm.h"
#include "mavo/err.h"
#include "mavo/org.h"

void Cm::set_user_password(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    const std::string& name = request["username"];
    auto at = m_users.try_emplace(name, name).first;
    at->second.set_password(request["password"]);
    MAVO::log.printf(PELOR_LOG_INFO, "password set for %s on %d#%s", name.c_str(), int(req.id), *req.node);
    Msg msg(*this);
    msg << request_head(request.str()) << "mavo_response: true\n";
    msg.send(req.slot, 0);
}

void Cm::get_user_password(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    const std::string& name = request["username"];
    Msg msg(*this);
    msg << request_head(request.str()) << "mavo_response: true\n";
    auto at = m_users.find(name);
    if (at == m_users.end()) {
        MAVO::log.printf(PELOR_LOG_WARN, "get password: user %s not found", name.c_str());
        msg.send(req.slot, -PELOR_ERR_NO_SESS_FOR_USER);
        return;
    }
    std::string password;
    if (at->second.get_password(password) < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "get password: none found for %s", name.c_str());
        msg.kv("found", "false");
        msg.send(req.slot, 0);
        return;
    }
    std::string suffix = upn_suffix(name);
    msg.kv("password", password);
    msg.kv("found", "true");
    if (!suffix.empty())
        msg.kv("upn_suffix", suffix);
    MAVO::log.printf(PELOR_LOG_INFO, "password retrieved for %s on %d#%s, encrypted len=%zu, upn suffix=%s",
                     name.c_str(), int(req.id), *req.node, password.size(), suffix.c_str());
    msg.send(req.slot, 0);
}

void Cm::cmd_password_rewrite(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "passwdrewrite <username> <dt> [<timeout-seconds>]");
        return;
    }
    std::string user = MAVO::Util::trimmed_org0_and_pool_mgr(argv[1]);
    mavo_dt_t dt(MAVO::Util::trimmed_org0(argv[2]));
    unsigned timeout = 0;
    if (argc > 3 && sscanf(argv[3], "%u", &timeout) != 1) {
        out << "syntax error: <timeout-seconds> must be 0-" << UINT_MAX << "\n";
        return;
    }
    Slot_t slot = get_node_by_user_dt(user, dt);
    if (slot < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "cannot passwdrewrite %s:%s: not found", user.c_str(), dt.c_str());
        out << "no such desktop " << user << ":" << dt.str() << "\n";
        return;
    }
    Msg msg(*this);
    msg << "mavo_cmd: password_rewrite\n";
    msg.kv("username", user).kv("desktop", dt.str()).kv("timeout", (long long)timeout).kv("reason", "command from mc");
    msg.send(slot, 0);
    MAVO::log.printf(PELOR_LOG_NOTE, "sent: passwdrewrite %s:%s", user.c_str(), dt.c_str());
    out << "(ACK) sent passwdrewrite request for " << user << ":" << dt.str() << "\n";
}
