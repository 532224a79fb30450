// The console's extra session information of a desktop: any text gives 0, -2 (not JSON) or -3
// (a member of the wrong type), never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "configuration_phases.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int rc = Runtime::parse_extra_session_info(text);
    if (rc != 0 && rc != -2 && rc != -3)
        abort();
    return 0;
}
