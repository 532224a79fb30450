// The broker's SPICE link step reads what a viewer and a desktop's SPICE server send before
// either is trusted: any bytes from either side must end the step with a result, within its time,
// never a read past what arrived.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "spice_security.h"

namespace {

void give(int fd, const uint8_t* data, size_t n)
{
    if (n > 0 && write(fd, data, n) < 0) {
    }
    shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte splits the rest: the desktop's bytes, then the viewer's.
    if (size == 0 || size > 8192)
        return 0;
    const size_t split = std::min<size_t>(data[0] * 8, size - 1);
    int d[2], v[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, d) != 0)
        return 0;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, v) != 0) {
        close(d[0]);
        close(d[1]);
        return 0;
    }
    give(d[1], data + 1, split);
    give(v[1], data + 1 + split, size - 1 - split);
    std::string why;
    int rc = MAVO::Relay::spice_bridge_link(v[0], d[0], "dsk-spice-1", why, 200);
    if (rc != 0 && why.empty())
        __builtin_trap();
    for (int fd : {d[0], d[1], v[0], v[1]})
        close(fd);
    return 0;
}
