// The console's answer to a Samba account lookup: user name, password and switch.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mavo_samba.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string uname, passwd;
    int sw = 0;
    mavo_samba::split_answer(std::string(reinterpret_cast<const char*>(data), size), uname, passwd,
                             sw);
    if (uname.size() > mavo_samba::max_field || passwd.size() > mavo_samba::max_field)
        __builtin_trap();
    return 0;
}
