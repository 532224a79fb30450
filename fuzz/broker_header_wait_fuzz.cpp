// The broker's accept loop judges the first bytes of every connection before any child reads
// them: any bytes must give a complete header, a count of bytes to wait for that is more than
// those held, or a refusal, never a read past what was given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "header_wait.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses direct RDP; the rest, in an exact-size copy, are the peer's bytes.
    const bool rdesktop = data[0] & 1;
    std::vector<char> copy(data + 1, data + size);
    size_t want = 0;
    Header_progress p = header_progress(copy.data(), copy.size(), rdesktop, want);
    if (p == Header_progress::more && (want <= copy.size() || want > 4096))
        __builtin_trap();
    return 0;
}
