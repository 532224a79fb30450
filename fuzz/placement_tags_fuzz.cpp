// The console's extra session information arrives as any text during placement: every byte
// string gives network tags built of "NETWORK:" and a bridge, each at most once and never the
// NAT bridge, or no tags, and never a crash. The policy here names no NIC file, so the
// desktop NICs are skipped and only the NIC list is read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "mavo/map.h"
#include "placement_requirements.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string info(reinterpret_cast<const char*>(data), size);
    std::string tags;
    int rc = tags_from_extra_sessioninfo(tags, info, "", "fuzz");
    if (rc != 0 && rc != -1)
        abort();
    if (rc != 0 && !tags.empty())
        abort();
    std::vector<std::string> parts;
    std::set<std::string> seen;
    size_t at = 0;
    while (!tags.empty() && at <= tags.size()) {
        size_t end = tags.find(", NETWORK:", at);
        std::string tag = tags.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (tag.rfind("NETWORK:", 0) != 0 || tag == "NETWORK:mavoinat0" || !seen.insert(tag).second)
            abort();
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    return 0;
}
