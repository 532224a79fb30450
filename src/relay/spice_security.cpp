#include "spice_security.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>

#include "relay_io.h"

namespace MAVO {
namespace Relay {

namespace {

// The link header: "REDQ", major and minor version, size of the message that follows.
constexpr size_t header_bytes = 16;
// The client's link message up to its capabilities: connection id, channel type and id, the
// numbers of common and channel capability words and their offset.
constexpr size_t link_mess_bytes = 18;
// The server's reply up to its capabilities: error, public key, the same three words.
constexpr size_t public_key_bytes = 162;
constexpr size_t link_reply_bytes = 4 + public_key_bytes + 12;
// Real messages carry a few capability words; anything far larger is no SPICE peer.
constexpr uint32_t largest_message = 4096;
// Common capability bits: the client names its authentication; SPICE's own ticket.
constexpr uint32_t cap_auth_selection = 1u << 0;
constexpr uint32_t auth_spice = 1;

uint32_t le32_of(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | (uint32_t(uint8_t(s[at + 1])) << 8) | (uint32_t(uint8_t(s[at + 2])) << 16) |
           (uint32_t(uint8_t(s[at + 3])) << 24);
}

std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// A link header and its message; false when what came is none or too large.
bool recv_link(int fd, std::string& header, std::string& body, size_t least, int64_t deadline)
{
    if (!recv_exact(fd, header, header_bytes, deadline) || header.compare(0, 4, "REDQ") != 0)
        return false;
    const uint32_t size = le32_of(header, 12);
    return size >= least && size <= largest_message && recv_exact(fd, body, size, deadline);
}

// The first common capability word of a message whose counts and offset sit at `counts`;
// false when they point outside it.
bool common_caps(const std::string& body, size_t counts, uint32_t& caps)
{
    const uint64_t common = le32_of(body, counts), channel = le32_of(body, counts + 4),
                   offset = le32_of(body, counts + 8);
    if (offset < counts + 12 || offset + 4 * (common + channel) > body.size())
        return false;
    caps = common > 0 ? le32_of(body, size_t(offset)) : 0;
    return true;
}

}  // namespace

std::string spice_encrypt_ticket(const std::string& public_key, const std::string& password)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(public_key.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, long(public_key.size()));
    if (!key)
        return "";
    std::string out;
    EVP_PKEY_CTX* ctx = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    const std::string plain = password + '\0';
    size_t len = 0;
    if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1) {
        out.assign(len, '\0');
        if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1)
            out.resize(len);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

int spice_bridge_link(int viewer, int desktop, const std::string& desktop_password, std::string& why, int timeout_ms)
{
    const int64_t deadline = MAVO::Sys::time_monotonic_ms() + timeout_ms;
    std::string header, mess, reply, mechanism, ticket, result;
    uint32_t viewer_caps = 0, desktop_caps = 0;
    if (!recv_link(viewer, header, mess, link_mess_bytes, deadline) || !common_caps(mess, 6, viewer_caps)) {
        why = "the viewer sent no SPICE link message";
        return -1;
    }
    if (!send_text(desktop, header + mess)) {
        why = "the desktop's SPICE server left";
        return -1;
    }
    if (!recv_link(desktop, header, reply, 4, deadline)) {
        why = "the desktop's SPICE server sent no link reply";
        return -1;
    }
    if (!send_text(viewer, header + reply)) {
        why = "the viewer left";
        return -1;
    }
    if (le32_of(reply, 0) != 0)
        return 0;  // refused before authentication (a version, a channel): the viewer has its answer
    if (reply.size() < link_reply_bytes || !common_caps(reply, 4 + public_key_bytes, desktop_caps)) {
        why = "the desktop's SPICE link reply holds no key";
        return -1;
    }
    const std::string key = reply.substr(4, public_key_bytes);
    // A client names its authentication when both sides can; the server expects the name
    // whenever the client said it can.
    const bool viewer_names = (viewer_caps & cap_auth_selection) != 0;
    if (viewer_names && (desktop_caps & cap_auth_selection)) {
        if (!recv_exact(viewer, mechanism, 4, deadline)) {
            why = "the viewer named no authentication";
            return -1;
        }
        if (le32_of(mechanism, 0) != auth_spice) {
            why = "the viewer chose an authentication other than the SPICE ticket";
            return -1;
        }
    }
    const std::string encrypted = spice_encrypt_ticket(key, desktop_password);
    if (encrypted.empty()) {
        why = "the desktop's SPICE key takes no ticket";
        return -1;
    }
    // The viewer's own ticket, under the same key and so of the same size, opens nothing here.
    if (!recv_exact(viewer, ticket, encrypted.size(), deadline)) {
        why = "the viewer sent no SPICE ticket";
        return -1;
    }
    if (!send_text(desktop, (viewer_names ? le32(auth_spice) : std::string()) + encrypted) ||
        !recv_exact(desktop, result, 4, deadline)) {
        why = "the desktop's SPICE server sent no link result";
        return -1;
    }
    if (!send_text(viewer, result)) {
        why = "the viewer left";
        return -1;
    }
    if (le32_of(result, 0) != 0) {
        why = "the desktop's SPICE server refused the desktop's password";
        return -1;
    }
    return 0;
}

}  // namespace Relay
}  // namespace MAVO
