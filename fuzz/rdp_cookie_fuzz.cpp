// A direct RDP client's first bytes reach the broker unauthenticated: any bytes must give a user
// name taken from within them, or a refusal, never a read past what was given.
#include <cstddef>
#include <cstdint>
#include <string>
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
    std::vector<char> copy(data, data + size);
    std::string user;
    int rc = MAVO::Mpc::rdp_cookie_user(copy.data(), copy.size(), user);
    if (rc == 0 && (user.size() + 11 > size || user.find("\r\n") != std::string::npos))
        __builtin_trap();
    if (rc != 0 && rc != -1 && rc != -2)
        __builtin_trap();
    return 0;
}
