// The start of the desktop runtime: the log, the product paths, the event sink and the host
// architecture, then the configuration phases. The supervision loop builds on this.
#include "runtime_main.h"

#include "configuration_phases.h"
#include "mavo/debug.h"
#include "mavo/events.h"
#include "mavo/host.h"
#include "mavo/sys.h"

namespace Runtime {

int runtime_main(int argc, char** argv)
{
    MAVO::log.start("pelor-runtime", "pelor-runtime", "", false);
    MAVO::log.buffer_until_redirect();
    pelor_set_paths();
    static MAVO::Events::Reporter reporter;
    state.events = &reporter;
    m_arch_type = Get_Mach_Arch() == ARCH_TYPE_AARCH64 ? 1 : Get_Mach_Arch() == ARCH_TYPE_MIPS64 ? 2 : 0;

    configuration_phase_1(argc, argv);
    if (!is_installation_setup())
        configuration_phase_2();
    show_configuration();
    return 0;
}

}  // namespace Runtime
