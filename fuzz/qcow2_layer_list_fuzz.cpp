// The layer sizes and times of a qcow2 image come from the image server: any text must give one
// number per "-"-separated piece, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"

#include "mavo/qcow2_download.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t pieces = 1;
    for (char c : text)
        pieces += c == '-';
    if (MAVO::Smart::Qcow2_download::parse_list(text).size() != pieces)
        abort();
    return 0;
}
