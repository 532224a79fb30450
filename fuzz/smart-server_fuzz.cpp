// What a login carries comes from any client that reaches the image-transfer ports: the frames
// are read as a session reads them (a login's text at most before it, then payloads only as
// large as their request carries), and every field a login or PIN login interprets before
// asking anyone (version, mode, device type, name, uuid, both password forms, the new password
// and the key) must be taken apart without a crash and without reading past its bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/org.h"
#include "mavo/smart.h"
#include "mavo/smart_mode.h"
#include "smart_server.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MAVO::log.set_level(PELOR_LOG_DISABLED);
    pelor_fuzz::quiet_log();
    return 0;
}

namespace {

void take_login_apart(const MAVO::Smart::Msg& request)
{
    (void)request.as_int("protocol_version");
    (void)MAVO::Smart::Mode::from_str(request["mode"]).to_str();
    (void)type_provisioning_flag(from_str(request["type"]));
    std::string name = request["user"];
    MAVO::Util::trim_org0(name);
    (void)is_safe_uuid(request["uuid"]);
    for (const char* key : {"password", "new_password", "pin"}) {
        const std::string& text = request[key];
        std::string plain;
        (void)MAVO::Util::decrypt(text, plain);
        (void)decrypt_uefi_client(text, plain);
    }
}

}  // namespace

// Input: the byte stream of one connection, at most one socket buffer of it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        size = 65536;
    int sv[2];
    if (!pelor_fuzz::socket_input(data, size, sv))
        return 0;

    MAVO::Smart::Socket socket;
    socket.tcp().assign(boost::asio::ip::tcp::v4(), sv[0]);
    socket.set_connected(true);
    bool logged_in = false;
    Request_payload payload(logged_in);
    for (int i = 0; i < 16 && socket.is_connected(); ++i) {
        MAVO::Smart::Msg request;
        request.set_text_limit(logged_in ? 0 : login_text_max);
        payload.reset();
        if (request.recv_inner(socket, &payload) < 0)
            break;
        take_login_apart(request);
        // What follows a login is bounded by its request.
        logged_in = logged_in || request["mavo_cmd"] == "login";
    }
    close(sv[1]);
    return 0;
}
