/*
 * Opens a VNC session in two halves: it logs in to the desktop's server as a client, then acts as
 * the server towards the viewer with a challenge of its own. The viewer is sent nothing until the
 * desktop has accepted, so a desktop failure ends the call before the viewer gets a greeting. The
 * same response routine serves both halves, once to answer a challenge and once to compute the
 * answer expected back. Reads on both sockets share one deadline.
 */
#include "vnc_security.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "relay_io.h"

namespace MAVO {
namespace Relay {

namespace {

constexpr uint8_t security_vnc_auth = 2;

std::string be32(uint32_t v)
{
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// Needs at least four bytes from `at` on. The uint8_t casts stop sign extension: a byte 0xFF held
// in a signed char would otherwise fill the upper bits too.
uint32_t be32_of(const std::string& s, size_t at = 0)
{
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
           uint8_t(s[at + 3]);
}

// The minor version of an "RFB 003.00x\n" greeting; -1 when it is none.
int rfb_minor(const std::string& v)
{
    if (v.size() != 12 || v.compare(0, 8, "RFB 003.") != 0 || v[11] != '\n')
        return -1;
    // "008" gives 8. Text that is not a number gives 0, which both callers turn down because it is
    // below their minimum.
    return std::atoi(v.substr(8, 3).c_str());
}

}  // namespace

// An empty result means failure, since a real response has 16 bytes.
std::string vnc_auth_response(const std::string& challenge, const std::string& password)
{
    unsigned char key[8] = {0};
    // A password shorter than 8 characters leaves the rest of the key zero; characters past the
    // eighth have no effect.
    for (size_t i = 0; i < 8 && i < password.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(password[i]), r = 0;
        // VNC takes each key byte with its bits mirrored: 'a' is 0x61 (01100001) and becomes 0x86
        // (10000110).
        for (int bit = 0; bit < 8; ++bit)
            if (b & (1u << bit))
                r |= static_cast<unsigned char>(0x80u >> bit);
        key[i] = r;
    }
    // RFB's single DES is triple DES with the key three times (encrypt, decrypt, encrypt under
    // one key is one encryption): OpenSSL 3 keeps single DES in its legacy provider only.
    unsigned char key3[24];
    for (int i = 0; i < 3; ++i)
        memcpy(key3 + 8 * i, key, 8);
    EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr);
    if (!des || challenge.size() != 16) {
        EVP_CIPHER_free(des);
        return "";
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char out[32];
    int len = 0, tail = 0;
    // The challenge is exactly two 8-byte blocks. Padding has to be off, or the final call would
    // add a third block and the length check below would fail.
    bool ok = EVP_EncryptInit_ex(ctx, des, nullptr, key3, nullptr) == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, out, &len, reinterpret_cast<const unsigned char*>(challenge.data()), 16) == 1 &&
              EVP_EncryptFinal_ex(ctx, out + len, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(des);
    return ok && len + tail == 16 ? std::string(reinterpret_cast<char*>(out), 16) : "";
}

int vnc_bridge_security(int viewer, int desktop, const std::string& desktop_password, const std::string& viewer_password,
                        std::string& why, int timeout_ms)
{
    // A point in time, not a time per read, so a peer that answers slowly at each step cannot
    // stretch the total wait.
    const int64_t deadline = MAVO::Sys::time_monotonic_ms() + timeout_ms;
    std::string v, count, types, challenge, result;
    // The desktop's side.
    if (!recv_exact(desktop, v, 12, deadline) || rfb_minor(v) < 8) {
        why = "the desktop's VNC server did not greet with RFB 3.8";
        return -1;
    }
    // The zero count is tested before the list is read. The cast to uint8_t keeps a count above
    // 127 from turning into a huge size where char is signed.
    if (!send_text(desktop, "RFB 003.008\n") || !recv_exact(desktop, count, 1, deadline) || count[0] == 0 ||
        !recv_exact(desktop, types, size_t(uint8_t(count[0])), deadline)) {
        why = "the desktop's VNC server offered no security type";
        return -1;
    }
    if (types.find(char(security_vnc_auth)) == std::string::npos) {
        why = "the desktop's VNC server does not ask for its password";
        return -1;
    }
    // A security result of zero means accepted; be32_of runs only after all four bytes have
    // arrived.
    if (!send_text(desktop, std::string(1, char(security_vnc_auth))) || !recv_exact(desktop, challenge, 16, deadline) ||
        !send_text(desktop, vnc_auth_response(challenge, desktop_password)) || !recv_exact(desktop, result, 4, deadline) ||
        be32_of(result) != 0) {
        why = "the desktop's VNC server refused the desktop's password";
        return -1;
    }
    // The viewer's side, as the desktop's server spoke to it before.
    if (!send_text(viewer, "RFB 003.008\n") || !recv_exact(viewer, v, 12, deadline)) {
        why = "the viewer sent no RFB version";
        return -1;
    }
    const int minor = rfb_minor(v);
    // Covers the -1 of an unreadable greeting as well as minors 0 to 2.
    if (minor < 3) {
        why = "the viewer sent no RFB version";
        return -1;
    }
    // From 3.7 on the server lists its types and the viewer picks one by a byte. Below that, the
    // server dictates the type as a 32-bit number and no choice comes back, so nothing may be read
    // here.
    const bool list_form = minor >= 7;
    if (list_form) {
        std::string choice;
        if (!send_text(viewer, std::string{char(1), char(security_vnc_auth)}) || !recv_exact(viewer, choice, 1, deadline) ||
            uint8_t(choice[0]) != security_vnc_auth) {
            why = "the viewer chose no security type the desktop offers";
            return -1;
        }
    } else if (!send_text(viewer, be32(security_vnc_auth))) {
        why = "the viewer left";
        return -1;
    }
    unsigned char random[16];
    if (RAND_bytes(random, sizeof(random)) != 1) {
        why = "no random challenge";
        return -1;
    }
    challenge.assign(reinterpret_cast<char*>(random), sizeof(random));
    std::string response;
    if (!send_text(viewer, challenge) || !recv_exact(viewer, response, 16, deadline)) {
        why = "the viewer sent no authentication response";
        return -1;
    }
    const std::string expected = vnc_auth_response(challenge, viewer_password);
    // The empty case must come first, because the comparison reads 16 bytes from both strings.
    // CRYPTO_memcmp takes the same time wherever the first difference lies.
    if (expected.empty() || CRYPTO_memcmp(expected.data(), response.data(), 16) != 0) {
        const std::string reason = "Authentication failed";
        // Only 3.8 and later expect a reason after the failure code: 4 bytes of code, 4 of length
        // (21) and the 21 characters. Older viewers get the code alone.
        send_text(viewer, be32(1) + (minor >= 8 ? be32(uint32_t(reason.size())) + reason : std::string()));
        why = "the viewer gave a wrong VNC password";
        return -1;
    }
    if (!send_text(viewer, be32(0))) {
        why = "the viewer left";
        return -1;
    }
    return 0;
}

}  // namespace Relay
}  // namespace MAVO
