#include "log_setting.h"

#include "mavo/env.h"

// The log reads its settings through the process-wide chain like everything else, so a level
// set in the node file is seen and a changed file takes effect at the next update_level().
// The chain is usable before main (it is constant-initialised and creates its providers on
// first use).
std::string pelor_log_setting(const char* key)
{
    return MAVO::env->get_def(key, "");
}
