// Lines of the static network settings file are written outside the system: any line is read
// or skipped, and an entry's key is the lower-cased user, "," and the desktop.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mavo/netcfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::string key;
    Netcfg_info_t info;
    if (!netcfg_parse_line(line, key, info))
        return 0;
    size_t comma = key.find(',');
    if (comma == 0 || comma == std::string::npos || key[0] == '#' || !info.macaddr.empty())
        abort();
    for (size_t i = 0; i < comma; ++i)
        if (isupper((unsigned char)key[i]))
            abort();
    if (key.find_first_of("\r\n") != std::string::npos || info.dns2.find_first_of("\r\n") != std::string::npos)
        abort();
    return 0;
}
