// pelor-findsubnet: whether one of the host's interfaces has an IPv4 address in a prefix.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host_tools.h"
#include "mavo/net.h"

namespace {

// 1 means only "found"; usage and errors get their own status.
constexpr int status_error = 2;

}  // namespace

bool address_in_prefix(const std::string& address, std::string prefix)
{
    if (prefix.empty() || prefix.back() != '.')
        prefix += '.';
    return address.compare(0, prefix.size(), prefix) == 0;
}

int findsubnet_main(int argc, char** argv)
{
    if (argc != 2 || strlen(argv[1]) > 60) {
        fprintf(stderr, "usage: pelor-findsubnet <x.x.x>\n");
        return status_error;
    }
    FILE* f = fopen("/proc/net/dev", "r");
    if (!f) {
        fprintf(stderr, "pelor-findsubnet: unable to open /proc/net/dev: %s\n", strerror(errno));
        return status_error;
    }
    char line[512];
    int lineno = 0;
    int result = 0;
    while (result == 0 && fgets(line, sizeof line, f)) {
        if (++lineno <= 2)
            continue;
        char word[256];
        if (sscanf(line, " %255s", word) != 1)
            continue;
        std::string name = word;
        size_t colon = name.rfind(':');
        if (colon != std::string::npos)
            name.resize(colon);
        if (name.empty() || name.size() >= 16)
            continue;
        char addr[64] = "", netmask[64] = "", broadcast[64] = "";
        errno = 0;
        if (pelor_eth_get_params(name.c_str(), addr, netmask, broadcast) != 0) {
            if (errno == EADDRNOTAVAIL)
                continue;
            fprintf(stderr, "pelor-findsubnet: failed to get parameters for %s\n", name.c_str());
            result = status_error;
            break;
        }
        if (address_in_prefix(addr, argv[1]))
            result = 1;
    }
    fclose(f);
    return result;
}
