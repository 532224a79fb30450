// The node-service frame reader takes bytes from any local process that can reach the socket
// (mode 01777): whatever arrives, it must fail cleanly, never allocate without bound, never crash.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mavo/debug.h"
#include "mavo/map.h"
#include "mavo/pelorprod.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MAVO::log.set_level(PELOR_LOG_DISABLED);
    return 0;
}

// Input: one mode byte, four key bytes, then the stream. Mode bit 0 set: the stream is a body
// behind a valid header (so mutation reaches the body and record paths); clear: the stream is
// taken as it is, header included.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const bool framed = data[0] & 1;
    pelorprod_key_t key;
    std::memcpy(&key, data + 1, 4);
    data += 5;
    size -= 5;
    if (size > 65536)
        size = 65536;  // stays within one socket buffer

    std::string wire;
    if (framed) {
        MAVO::Svc::Msg_header h(key, size);
        wire.assign(reinterpret_cast<const char*>(&h), sizeof(h));
        std::string body(reinterpret_cast<const char*>(data), size);
        MAVO::Svc::encrypt(key, body.data(), body.size());
        wire += body;
    } else {
        wire.assign(reinterpret_cast<const char*>(data), size);
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int bufsize = 1 << 18;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
    if (send(sv[0], wire.data(), wire.size(), MSG_DONTWAIT) != ssize_t(wire.size())) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[0], SHUT_WR);  // the reader sees the end at once instead of waiting
    std::string text;
    MAVO::Svc::Recv_result r;
    if (MAVO::Svc::recv_msg(sv[1], key, text, 100, &r) == 0) {
        MAVO::Util::Map m;
        m.parse(text, '0');
        (void)m.as_int("mavo_error");
        (void)m.as_bool("mavo_response");
        (void)m.as_uint("svc_id");
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
