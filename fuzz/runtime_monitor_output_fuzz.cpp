// What QEMU prints on the desktop's monitor, in pieces as reads deliver it: the line editor's
// redraws never crash the reader, and a removal it reports names a card.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "channels.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Runtime::Qemu_buffer buffer;
    // The first byte chooses where the input is cut into two reads.
    const size_t cut = size ? data[0] % (size + 1) : 0;
    const char* text = reinterpret_cast<const char*>(data);
    buffer.queue_bytes(text, cut);
    for (const std::string& id : buffer.take_netdev_removals())
        if (id.empty())
            abort();
    buffer.queue_bytes(text + cut, size - cut);
    for (const std::string& id : buffer.take_netdev_removals())
        if (id.empty())
            abort();
    return 0;
}
