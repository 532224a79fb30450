// Client-address filters of desktops ("a.b.c.d/n", "!" to negate) come from the console: any
// text is parsed or refused, and a parsed filter judges its own network address as it says.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "mavo/net.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Refused filters are logged: keep the fuzzer fast and quiet.
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The text up to the first blank is the filter, the rest an address to judge.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t blank = input.find(' ');
    const std::string filter = input.substr(0, blank);
    const std::string address = blank == std::string::npos ? std::string() : input.substr(blank + 1);

    MAVO::Net::Subnet subnet;
    if (subnet.parse(filter) != 0)
        return 0;
    if ((subnet.m_prefix & ~subnet.m_mask) != 0 || subnet.m_mask == 0)
        abort();
    in_addr own{htonl(subnet.m_prefix)};
    if (subnet.matches(inet_ntoa(own)) != subnet.m_include)
        abort();
    (void)subnet.matches(address);
    (void)MAVO::Net::get_ipaddr(address);
    return 0;
}
