// The frame of the link between a node service and its cluster master: 8 bytes "mavocm\0\0",
// the body length as an unsigned 64-bit little-endian number, and the body, one plain
// MAVO::Util::Map text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>  // callers compose with string streams beside it
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "mavo/map.h"

namespace MAVO {
namespace Cm {

constexpr size_t frame_header_size = 16;
// The cluster master's reader discards a frame whose length is 0 or larger than this.
constexpr size_t cm_reader_max_body = 204800;
// The node side's per-transfer deadline, in milliseconds.
constexpr int link_timeout_ms = 7500;

// The 16 header bytes for a body of len bytes.
void make_frame_header(unsigned char out[frame_header_size], uint64_t len);
// True when the first six bytes are the tag; the length is decoded into len.
bool parse_frame_header(const unsigned char in[frame_header_size], uint64_t& len);

// One frame whose body is `head` followed by `rest`, sent from where they lie (the IO-level
// dump shows the body whole). 0 when it all went out, -1 otherwise.
int send_body(int fd, std::string_view head, std::string_view rest = {});

// The largest body the node side accepts (PELOR_CM_MAX_MSG_LEN, default 16 MiB).
size_t max_body_len();

// The body's text as it is composed: appended to one block, which grows geometrically and is
// sent from where it lies. (A string stream's buffer grows one overflow at a time and copies the
// text at each step.)
class Body_buf : public std::streambuf {
public:
    Body_buf();
    ~Body_buf() override;
    Body_buf(const Body_buf&) = delete;
    Body_buf& operator=(const Body_buf&) = delete;

    std::string_view view() const { return {m_data.get(), m_size}; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    void room(size_t n);

    std::unique_ptr<char[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

class Msg : public MAVO::Util::Map {
public:
    Msg() = default;
    Msg(const Msg&) = delete;
    Msg& operator=(const Msg&) = delete;

    std::ostream& operator<<(const std::string& text)
    {
        m_os << text;
        return m_os;
    }
    operator std::ostream&() { return m_os; }
    std::string text() const { return std::string(m_body.view()); }
    // The body so far, without a copy.
    std::string_view view() const { return m_body.view(); }

    // 0 when header and body went out, -1 otherwise.
    int send(int fd);
    // 0 with the body in buf; -1 on a short read, a closed link or a length above the cap;
    // -2 on a foreign tag.
    int recv(int fd, std::vector<char>& buf);

private:
    Body_buf m_body;
    std::ostream m_os{&m_body};
};

}  // namespace Cm
}  // namespace MAVO
