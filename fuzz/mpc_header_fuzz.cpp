// The display broker reads the first bytes of every viewer's connection: any bytes must decode
// to a header, a request for more bytes or a refusal, never read past what was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mavo/debug.h"
#include "mavo/mpc.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MAVO::log.set_level(PELOR_LOG_DISABLED);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> copy(data, data + size);
    MAVO::Mpc::Header h;
    int n = MAVO::Mpc::decode_header(copy.data(), copy.size(), h);
    if (n > int(size))
        __builtin_trap();
    if (n > 0 && h.version != 2) {
        // Fields read back never exceed their slots; building again either fits or is refused.
        if (h.user.size() > 240 || h.desktop.size() > 250 || h.ticket.size() > 64)
            __builtin_trap();
        mavompc_t pkt;
        (void)MAVO::Mpc::build_packet(pkt, mpc_protocol_t(h.protocol % MPC_PROTOCOL_LAST), h.user, h.desktop,
                                      h.ticket);
    }
    return 0;
}
