// What QEMU prints on the desktop's monitor, in pieces as reads deliver it: the line editor's
// redraws and the verdicts on "netdev_del" never crash the reader. No card is known, so a
// removal only logs that it names none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "channels.h"
#include "configuration.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Runtime::cfg.extra_nics.clear();
    Runtime::Qemu_buffer buffer;
    // The first byte chooses where the input is cut into two reads.
    const size_t cut = size ? data[0] % (size + 1) : 0;
    for (size_t i = 0; i < size; ++i) {
        buffer.queue_char(data[i]);
        if (i + 1 == cut)
            buffer.settle_at_prompt();
    }
    buffer.settle_at_prompt();
    buffer.end_of_input();
    return 0;
}
