// The image-transfer frame reader takes bytes from any client that reaches the server's ports:
// whatever arrives, it must fail cleanly, never allocate ahead of the bytes, never crash.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "mavo/debug.h"
#include "mavo/smart.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MAVO::log.set_level(PELOR_LOG_DISABLED);
    return 0;
}

// Input: one mode byte, then the stream. Mode bit 0 set: the messages' payloads go to a
// growable receiver (as the server's sessions do); clear: no receiver. Bit 1: a fixed 64-byte one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    data += 1;
    size -= 1;
    if (size > 65536)
        size = 65536;  // stays within one socket buffer

    int sv[2];
    if (!pelor_fuzz::socket_input(data, size, sv))
        return 0;

    MAVO::Smart::Socket socket;
    socket.tcp().assign(boost::asio::ip::tcp::v4(), sv[0]);
    socket.set_connected(true);
    MAVO::Smart::Payload_in_vec vec;
    char fixed_buf[64];
    MAVO::Smart::Payload_in_data fixed(fixed_buf, sizeof(fixed_buf));
    MAVO::Smart::Msg::Payload_in* receiver = (mode & 2) ? static_cast<MAVO::Smart::Msg::Payload_in*>(&fixed)
                                             : (mode & 1) ? static_cast<MAVO::Smart::Msg::Payload_in*>(&vec)
                                                          : nullptr;
    for (int i = 0; i < 64; ++i) {
        MAVO::Smart::Msg msg;
        if (msg.recv(socket, receiver) == -1 && !socket.is_connected())
            break;
        (void)msg["mavo_cmd"];
    }
    close(sv[1]);
    return 0;
}
