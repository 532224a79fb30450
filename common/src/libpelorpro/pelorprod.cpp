// The node-service frame: header, key, scrambling and the codec both ends use.
#include "mavo/pelorprod.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mavo/debug.h"
#include "mavo/tcp.h"
#include "mavo/unix.h"
#include "svc_setting.h"

static MAVO::Log_func flog("", "");

namespace {

constexpr uint32_t svc_magic = 0x6d56536bU;
constexpr uint32_t key_salt = 0xc3a5c85cU;
constexpr uint64_t marker_mult = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t marker_salt = 0x5eed5a17c0de1234ULL;

time_t marker_check(uint32_t marker)
{
    return time_t((uint64_t(marker) * marker_mult) ^ marker_salt);
}

}  // namespace

namespace MAVO {
namespace Svc {

Msg_header::Msg_header(pelorprod_key_t key, size_t body_len)
{
    magic = svc_magic;
    marker = uint32_t(time(nullptr));
    marker2 = marker_check(marker);
    version = protocol_version;
    len = body_len;
    encrypt(key, this, sizeof(*this));
}

pelorprod_key_t make_key(const std::string& path)
{
    struct stat st{};
    uint64_t ino = stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
    uint32_t mixed = uint32_t(ino) ^ uint32_t(ino >> 32);
    return (mixed * 0x9e3779b1U) ^ key_salt;
}

void encrypt(pelorprod_key_t key, void* buf, size_t len)
{
    unsigned char* p = static_cast<unsigned char*>(buf);
    // Both halves of the wide key are the same word, so the byte order of the wide load does
    // not matter: every 32-bit word is xor-ed with key as the format asks.
    const uint64_t wide = (uint64_t(key) << 32) | key;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= wide;
        std::memcpy(p + i, &w, 8);
    }
    if (i + 4 <= len) {
        uint32_t w;
        std::memcpy(&w, p + i, 4);
        w ^= key;
        std::memcpy(p + i, &w, 4);
    }
}

size_t max_body_len() { return pelor_svc_setting::svc_max_body(); }

int decode_and_check(pelorprod_key_t key, Msg_header& header)
{
    encrypt(key, &header, sizeof(header));
    if (header.magic != svc_magic) {
        flog.ss << "Bad pelorprod magic";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (header.version != protocol_version) {
        char text[96];
        snprintf(text, sizeof(text), "Unexpected pelorprod version %d, expecting %d", int(header.version),
                 int(protocol_version));
        flog.ss << text;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (header.marker2 != marker_check(header.marker)) {
        flog.ss << "Bad pelorprod markers";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // Nothing legitimate comes near the cap; a larger length is garbage or an attack, and
    // allocating it could end the reader.
    if (header.len > max_body_len()) {
        flog.ss << "Bad pelorprod length " << header.len << ", limit " << max_body_len();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

int recv_msg(int fd, pelorprod_key_t key, std::string& body, int msecs, Recv_result* result)
{
    Recv_result local;
    Recv_result& r = result ? *result : local;
    r = Recv_result();
    body.clear();
    Msg_header header;
    size_t got = 0;
    ssize_t n = pelor_unix_recv_nb(fd, &header, sizeof(header), msecs, &got);
    if (n != ssize_t(sizeof(header))) {
        r.stage = (n == 0 && got == 0) ? Recv_result::CLOSED : Recv_result::SHORT_HEADER;
        r.got = ssize_t(got);
        r.expected = sizeof(header);
        return -1;
    }
    if (decode_and_check(key, header) < 0) {
        r.stage = Recv_result::BAD_HEADER;
        r.got = ssize_t(sizeof(header));
        r.expected = sizeof(header);
        return -1;
    }
    if (header.len == 0)
        return 0;
    body.resize(header.len);
    n = pelor_unix_recv_nb(fd, body.data(), header.len, msecs, &got);
    if (n != ssize_t(header.len)) {
        r.stage = Recv_result::SHORT_BODY;
        r.got = ssize_t(got);
        r.expected = header.len;
        body.clear();
        return -1;
    }
    encrypt(key, body.data(), body.size());
    return 0;
}

int send_msg(int fd, pelorprod_key_t key, const std::string& text, int msecs)
{
    // One write for header and body: the peer wakes once per message.
    std::vector<char> buf(sizeof(Msg_header) + text.size());
    Msg_header header(key, text.size());
    std::memcpy(buf.data(), &header, sizeof(header));
    std::memcpy(buf.data() + sizeof(header), text.data(), text.size());
    encrypt(key, buf.data() + sizeof(header), text.size());
    int budget = msecs + int(text.size() / 256);
    ssize_t n = tcp_send_timed(fd, buf.data(), buf.size(), budget);
    return n == ssize_t(buf.size()) ? 0 : -1;
}

void set(pelorprod_flags_t& flags, unsigned bits) { flags = pelorprod_flags_t(unsigned(flags) | bits); }
void clear(pelorprod_flags_t& flags, unsigned bits) { flags = pelorprod_flags_t(unsigned(flags) & ~bits); }
void set(unsigned& flags, unsigned bits) { flags |= bits; }
void clear(unsigned& flags, unsigned bits) { flags &= ~bits; }

std::string to_str(unsigned flags)
{
    static const struct {
        unsigned bit;
        const char* label;
    } labels[] = {
        {DESKTOP_INSTALLING, "    guest installation       "},
        {DESKTOP_PROVISIONED, "    provisioned desktop      "},
        {DESKTOP_DISPLAY_CONNECTED, "    display is connected     "},
        {DESKTOP_AVAILABLE, "    desktop is available     "},
        {DESKTOP_SHUTTING_DOWN, "    desktop is shutting down "},
        {DESKTOP_MIGRATING, "    desktop is migrating "},
    };
    std::string out;
    for (const auto& l : labels) {
        if (flags & l.bit) {
            char hex[16];
            snprintf(hex, sizeof(hex), "0x%04x\n", l.bit);
            out += l.label;
            out += hex;
        }
    }
    return out;
}

}  // namespace Svc
}  // namespace MAVO
