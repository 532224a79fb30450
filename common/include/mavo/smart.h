// The image-transfer protocol's message frame, for clients and the server alike:
//
//   offset 0   8 bytes   magic "mavosmar" (no NUL)
//          8   4 bytes   len:  bytes of the text part (unsigned, little-endian)
//         12   4 bytes   len2: bytes of the binary payload (unsigned, little-endian)
//         16   len       text: a MAVO::Util::Map record ("mavo_cmd: <name>" first in requests)
//   16 + len   len2      payload
//
// A reply's "mavo_error" (a negative PELOR_ERR_ code) reports failure; a missing field is 0, so
// an empty message means success. A text beginning with "keep_alive" (at least 10 bytes) is a
// keep-alive that readers skip.
//
// Settings:
//   PELOR_MAVOSMART_MAX_TEXT  largest text part a reader accepts, in bytes (default 64 MiB, at
//                             least 64 KiB); a longer one is refused before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "mavo/download_observer.h"
#include "mavo/map.h"
#include "mavo/smart_socket.h"

namespace MAVO {
namespace Smart {

struct mavosmart_cmd_t {
    char magic[8];
    uint32_t len;
    uint32_t len2;
};
static_assert(sizeof(mavosmart_cmd_t) == 16, "the header is 16 bytes on the wire");

constexpr const char magic[8] = {'m', 'a', 'v', 'o', 's', 'm', 'a', 'r'};
constexpr const char* max_text_key = "PELOR_MAVOSMART_MAX_TEXT";
constexpr unsigned long max_text_default = 64UL * 1024 * 1024;
constexpr unsigned long max_text_floor = 64UL * 1024;
constexpr size_t out_file_chunk = 512 * 1024;
constexpr size_t in_file_chunk = 64 * 1024;
// The largest message (header, text and payload) sent in one write: one TLS record's worth.
constexpr size_t small_message_bytes = 16 * 1024;

// A record text for the log: hide_secrets, with "pin" and "authorization" counted as secret
// words too.
std::string hide_smart_secrets(const std::string& text);

class Msg : public MAVO::Util::Map {
public:
    // Writes the binary part of an outgoing message.
    class Payload_out {
    public:
        explicit Payload_out(Download_observer* observer = nullptr) : m_observer(observer) {}
        virtual void set_len2(mavosmart_cmd_t& header) = 0;
        virtual int send(Socket& socket) = 0;
        // A small payload travels in the same write as header and text: one TLS record and one
        // segment for a small document in place of two. Appends exactly len2 bytes to `wire`
        // and gives true, or leaves it as it was and gives false (then `send` sends it).
        virtual bool append_small(std::string& /*wire*/) { return false; }
        // After an appended payload went out: what `send` would have given after its last piece.
        virtual int sent_small() { return 0; }

    protected:
        ~Payload_out() = default;
        Download_observer* m_observer;
    };
    // Receives the binary part of an incoming message (len2 bytes).
    class Payload_in {
    public:
        explicit Payload_in(Download_observer* observer = nullptr) : m_observer(observer) {}
        virtual int recv(Socket& socket, Msg& msg, size_t len2) = 0;

    protected:
        ~Payload_in() = default;
        Download_observer* m_observer;
    };

    Msg() = default;
    explicit Msg(const std::string& text) { m_os << text; }
    Msg(const Msg&) = delete;
    Msg& operator=(const Msg&) = delete;

    std::ostream& operator<<(const std::string& text)
    {
        m_os << text;
        return m_os;
    }
    operator std::ostream&() { return m_os; }
    std::string text() const { return m_os.str(); }
    // Empties the text being composed (a server reuses one Msg per session).
    void clear_text() { m_os.str(""); }
    void clear_reply() { static_cast<Map&>(*this) = Map(); }
    const std::string& cmd() const { return m_cmd; }

    // Header, text and payload: 0 or the first negative error. The composed text is consumed.
    int send(Socket& socket, Payload_out* payload = nullptr);
    // One message (keep-alives skipped) into the record, its payload into `payload`. 0 or a
    // negative error; a payload nobody receives, or one a fixed receiver does not fit, gives -1
    // and disconnects. Does not interpret "mavo_error".
    int recv_inner(Socket& socket, Payload_in* payload);
    // A reader's own bound on the text part of the messages it reads next (0: the settings' cap
    // alone). A longer text is refused with -1 before it is read, the socket left connected so
    // that the reader may answer before it closes; text_refused() tells that from a failed read.
    void set_text_limit(size_t limit) { m_text_limit = limit; }
    bool text_refused() const { return m_text_refused; }
    // recv_inner, then "mavo_error" as the result (-82 is logged as not supported).
    int recv(Socket& socket, Payload_in* payload = nullptr);
    int send_recv(Socket& socket, Payload_out* out = nullptr, Payload_in* in = nullptr);

private:
    std::ostringstream m_os;
    std::string m_cmd;
    size_t m_text_limit = 0;
    bool m_text_refused = false;
};

class Payload_out_data : public Msg::Payload_out {
public:
    Payload_out_data(const void* data, size_t len) : m_data(data), m_len(len) {}
    void set_len2(mavosmart_cmd_t& header) override;
    int send(Socket& socket) override;
    bool append_small(std::string& wire) override;

private:
    const void* m_data;
    size_t m_len;
};

// `size` bytes of an open file from its current position (0: to the end of the file), mapped
// and written in 512 KiB pieces, the observer told after each.
class Payload_out_file : public Msg::Payload_out {
public:
    Payload_out_file(FILE* file, size_t size, Download_observer* observer)
        : Payload_out(observer), m_file(file), m_size(size) {}
    void set_len2(mavosmart_cmd_t& header) override;
    int send(Socket& socket) override;
    bool append_small(std::string& wire) override;
    int sent_small() override;

private:
    FILE* m_file;
    size_t m_size;
};

// A buffer the payload must fill exactly.
class Payload_in_data : public Msg::Payload_in {
public:
    Payload_in_data(char* buffer, size_t len) : m_buffer(buffer), m_len(len) {}
    int recv(Socket& socket, Msg& msg, size_t len2) override;

private:
    char* m_buffer;
    size_t m_len;
};

// Appends the payload to an open file in 64 KiB pieces, the observer told after each.
class Payload_in_file : public Msg::Payload_in {
public:
    Payload_in_file(FILE* file, Download_observer* observer) : Payload_in(observer), m_file(file) {}
    int recv(Socket& socket, Msg& msg, size_t len2) override;

private:
    FILE* m_file;
};

// A growable buffer; it grows as bytes arrive, never ahead of them by more than one piece.
class Payload_in_vec : public Msg::Payload_in {
public:
    Payload_in_vec() = default;
    int recv(Socket& socket, Msg& msg, size_t len2) override;
    const char* data() const { return m_vec.data(); }
    size_t size() const { return m_vec.size(); }
    std::vector<char>& vec() { return m_vec; }

private:
    std::vector<char> m_vec;
};

// The RC4 form of passwords shared by the server and client devices (key: the setting
// PELOR_RC4_PASSWORD_KEY). rc4_crypt XORs buf with the keystream of a state it sets up itself
// (state is overwritten); rc4_password is that over the password's bytes, then Base64.
void rc4_key_setup(unsigned char* state);
void rc4_crypt(unsigned char* buf, int len, unsigned char* state);
std::string rc4_password(const std::string& clear);

}  // namespace Smart
}  // namespace MAVO
