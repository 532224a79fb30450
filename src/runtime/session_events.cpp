// Session events: one text layout for every event the runtime files about its desktop.
#include <sstream>

#include "configuration_phases.h"
#include "mavo/events.h"
#include "mavo/vuser.h"

namespace Runtime {

void report_session_mssage(const std::string& type, const std::string& level, const std::string& message)
{
    if (!state.events)
        return;
    std::string name = cfg.desktop_base_name ? cfg.desktop_base_name.str() : "<unknown>";
    if (is_pool_instance())
        name += "/" + std::to_string(cfg.pool_instance);
    std::ostringstream text;
    text << "user=" << (cfg.user ? cfg.user->name() : "<unknown>") << "|dbg.gold=" << name;
    if (is_pool_instance())
        text << "|pool=" << name;
    text << "|host_uuid=" << cfg.host_uuid.str() << "|gold_uuid=" << cfg.session_uuid.str()
         << "|message=" << message;
    state.events->put(type, level, text.str());
}

void report_session_error(const std::string& message) { report_session_mssage("Session Error", "error", message); }
void report_session_warn(const std::string& message) { report_session_mssage("Session Warn", "warn", message); }
void report_session_ip_change(const std::string& message)
{
    report_session_mssage("Session IpChange", "info", message);
}

}  // namespace Runtime
