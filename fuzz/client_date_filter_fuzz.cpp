// Desktops' client date filters (comma-separated ranges of local times or "@H1-H2" daily
// windows, "!" to invert) come from the console: any text is judged or skipped, never a
// crash, and an inverted range always gives the opposite answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "session_list_cmd.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Skipped ranges are logged: keep the fuzzer fast and quiet.
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string filter(reinterpret_cast<const char*>(data), size);
    const time_t now = 1800000000;
    (void)date_filter_matches(filter, now);
    (void)addr_filter_matches(filter, "192.168.1.5");
    if (!filter.empty() && filter[0] != '!') {
        const int plain = date_matches(filter, now);
        const int inverted = date_matches("!" + filter, now);
        if ((plain < 0) != (inverted < 0) || (plain >= 0 && plain + inverted != 1))
            abort();
    }
    return 0;
}
