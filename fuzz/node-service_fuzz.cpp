// The node service's reading of the cluster master's address file, which another daemon writes:
// any first page must give an address of at most 31 characters (cut there) or none, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "svc.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string address = cm_address_from_line(text);
    if (address.size() > 31 || text.find(address) == std::string::npos)
        abort();
    return 0;
}
