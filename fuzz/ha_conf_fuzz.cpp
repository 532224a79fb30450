// The node service's reading of the cluster's HA configuration, a file in the shared home that
// any node's administrator may edit: any text gives 0, -2 or -3, never a crash, and a refused
// file leaves the defaults untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_util.h"
#include "ha.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    _HaConf conf;
    const int rc = parse_ha_conf(in, conf);
    if (rc != 0 && rc != -2 && rc != -3)
        abort();
    if (rc == -2 && (conf.ha_level.global || !conf.ha_level.vm || conf.refresh_interval != 300))
        abort();
    return 0;
}
