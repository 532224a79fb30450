// The node side of the cluster-master link reads whatever the peer sends: a foreign tag, a huge
// length or a cut body must end as a lost link, never as a crash or an unbounded allocation.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/map.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MAVO::log.set_level(PELOR_LOG_DISABLED);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        size = 65536;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int bufsize = 1 << 18;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
    if (size && send(sv[0], data, size, MSG_DONTWAIT) != ssize_t(size)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[0], SHUT_WR);
    // Several frames may follow one another, as on the link.
    for (int i = 0; i < 8; ++i) {
        MAVO::Cm::Msg msg;
        std::vector<char> buf;
        if (msg.recv(sv[1], buf) < 0)
            break;
        MAVO::Util::Map m;
        m.parse(std::string(buf.begin(), buf.end()), '0');
        (void)m.as_uint("svc_id");
        (void)m.as_bool("mavo_response");
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
