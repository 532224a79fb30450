// The node service's reading of the SR-IOV report that a product script prints: any JSON array
// must give records with a bus id and a physical function, each free, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <json/json.h>

#include "fuzz_util.h"
#include "svc.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    Json::Value root;
    std::string errors;
    bool parsed = false;
    // As the node service reads the report: nesting past the reader's limit throws, and is no report.
    try {
        parsed = Json::parseFromStream(builder, in, &root, &errors);
    } catch (const Json::Exception&) {
        parsed = false;
    }
    if (!parsed || !root.isArray())
        return 0;
    std::map<std::string, Sriov_Iface_Info> table;
    parse_sriov_ifaces(root, table);
    for (auto& [busid, info] : table)
        if (busid != info.sriov_busid || info.sriov_physfn.empty() || !info.vm_uuid.empty())
            abort();
    return 0;
}
