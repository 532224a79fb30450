// Sync rules arrive from settings and, on a client device, from the server's configuration
// reply: any text must build a rule list (invalid rules dropped) whose decisions and text forms
// neither crash nor read past their bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "mavo/debug.h"
#include "mavo/smart_udsync_filter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MAVO::log.set_level(PELOR_LOG_DISABLED);
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    MAVO::Smart::User_data::Filter rules(text, nullptr);
    (void)std::string(rules);
    for (const char* dir : {"./", "a/b/", "RECYCLER/", "Music/x/"})
        for (size_t bytes : {(size_t)0, (size_t)1023, (size_t)104857600, (size_t)1 << 40})
            (void)rules.disposition(dir, "name.tmp", bytes);
    (void)MAVO::Smart::User_data::glob_to_regex(text);
    return 0;
}
