// A manifest lies in the user's home, beside documents the user controls, and may have been cut
// short by a broken run: any content must load or be refused without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_util.h"
#include "mavo/debug.h"
#include "mavo/smart_socket.h"
#include "ud_server.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MAVO::log.set_level(PELOR_LOG_DISABLED);
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!fp)
        return 0;
    MAVO::Smart::Socket socket;
    Ud_server server(socket);
    (void)server.load_manifest(fp);
    fclose(fp);
    return 0;
}
