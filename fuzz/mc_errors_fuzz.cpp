// A failing console answer is read as an error list before it is logged: any body the console
// (or whatever answers on its port) sends must be logged without a crash or an escaping
// exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cm_console.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_mc_errors(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
