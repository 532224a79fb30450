// What a client device adds to the runtime: the broker hand-over to the local daemon, the local
// display client, and the way back onto the device's desktop list.
#include "mavo/debug.h"
#include "mavo/err.h"
#include "runtime_core.h"

namespace Runtime {

int connect_to_running_session()
{
    MAVO::log.printf(PELOR_LOG_ERR, "resuming a running session is not available in this runtime");
    return PELOR_ERR_SYSTEM;
}

void rud_set_broker() { MAVO::log.printf(PELOR_LOG_WARN, "set_broker: not available in this runtime"); }

void launch_spicec(const MAVO::Session_records::Monitor_state&, const std::string&)
{
    MAVO::log.printf(PELOR_LOG_WARN, "launch_spicec: not available in this runtime");
}

void set_stand_on_vmlist_for_rud(bool) {}

}  // namespace Runtime
