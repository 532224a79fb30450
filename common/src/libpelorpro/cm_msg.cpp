#include "mavo/cm_msg.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <string_view>

#include "mavo/copy_bytes.h"
#include "mavo/debug.h"
#include "mavo/tcp.h"
#include "mavo/unix.h"
#include "svc_setting.h"

static MAVO::Log_func flog("", "");

namespace {

const char tag[8] = {'m', 'a', 'v', 'o', 'c', 'm', 0, 0};

void short_read(size_t got, size_t wanted)
{
    if (got > 0 && MAVO::log.level_info()) {
        flog.ss << "short read on MAVO CM (" << got << " < " << wanted << ")";
        flog.log(PELOR_LOG_INFO);
    }
}

}  // namespace

namespace MAVO {
namespace Cm {

void make_frame_header(unsigned char out[frame_header_size], uint64_t len)
{
    std::memcpy(out, tag, 8);
    for (int i = 0; i < 8; ++i)
        out[8 + i] = static_cast<unsigned char>(len >> (8 * i));
}

bool parse_frame_header(const unsigned char in[frame_header_size], uint64_t& len)
{
    len = 0;
    for (int i = 7; i >= 0; --i)
        len = (len << 8) | in[8 + i];
    return std::memcmp(in, tag, 6) == 0;
}

namespace {

// A frame's body is composed, sent and dropped, frame after frame: the thread keeps the last
// body's storage for the next one, so that a large body costs no fresh pages each time.
constexpr size_t kept_body_capacity = 1 << 20;
struct Spare_body {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
};
thread_local Spare_body spare_body;

}  // namespace

Body_buf::Body_buf() : m_data(std::move(spare_body.data)), m_capacity(std::exchange(spare_body.capacity, 0)) {}

Body_buf::~Body_buf()
{
    if (m_capacity <= kept_body_capacity && m_capacity > spare_body.capacity) {
        spare_body.data = std::move(m_data);
        spare_body.capacity = m_capacity;
    }
}

void Body_buf::room(size_t n)
{
    if (m_capacity - m_size >= n)
        return;
    const size_t capacity = std::max({2 * m_capacity, m_size + n, size_t(256)});
    std::unique_ptr<char[]> grown(new char[capacity]);
    MAVO::copy_bytes(grown.get(), m_data.get(), m_size);
    m_data = std::move(grown);
    m_capacity = capacity;
}

Body_buf::int_type Body_buf::overflow(int_type c)
{
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        room(1);
        m_data[m_size++] = traits_type::to_char_type(c);
    }
    return traits_type::not_eof(c);
}

std::streamsize Body_buf::xsputn(const char* s, std::streamsize n)
{
    if (n <= 0)
        return 0;
    room(size_t(n));
    MAVO::copy_bytes(m_data.get() + m_size, s, size_t(n));
    m_size += size_t(n);
    return n;
}

size_t max_body_len() { return pelor_svc_setting::cm_max_body(); }

int send_body(int fd, std::string_view head, std::string_view rest)
{
    // Only a dump needs the body in one piece.
    if (MAVO::log.level() >= PELOR_LOG_IO)
        MAVO::log.dump_multi_line("Sending to CM", std::string(head) + std::string(rest), 0, PELOR_LOG_IO);
    unsigned char header[frame_header_size];
    make_frame_header(header, head.size() + rest.size());
    const iovec parts[3] = {{header, sizeof(header)},
                            {const_cast<char*>(head.data()), head.size()},
                            {const_cast<char*>(rest.data()), rest.size()}};
    const size_t total = sizeof(header) + head.size() + rest.size();
    if (tcp_sendv_timed(fd, parts, 3, link_timeout_ms) != ssize_t(total))
        return -1;
    return 0;
}

int Msg::send(int fd)
{
    // The body is sent from the stream's own buffer.
    return send_body(fd, m_body.view());
}

int Msg::recv(int fd, std::vector<char>& buf)
{
    unsigned char header[frame_header_size];
    size_t got = 0;
    ssize_t n = pelor_unix_recv_nb(fd, header, sizeof(header), link_timeout_ms, &got);
    if (n != ssize_t(sizeof(header))) {
        short_read(got, sizeof(header));
        return -1;
    }
    uint64_t len = 0;
    if (!parse_frame_header(header, len)) {
        flog.ss << "read error on MAVO CM (" << sizeof(header) << " < " << sizeof(header) << ")";
        flog.log(PELOR_LOG_ERR);
        return -2;
    }
    // The node side has no use for bodies anywhere near this size; refusing it keeps a broken or
    // hostile peer from making the service allocate without bound. The link is then lost.
    if (len > max_body_len()) {
        flog.ss << "unexpected header.len " << len << " from CM, exceeds " << max_body_len();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    buf.resize(len);
    if (len == 0)
        return 0;
    n = pelor_unix_recv_nb(fd, buf.data(), len, link_timeout_ms, &got);
    if (n != ssize_t(len)) {
        short_read(got, len);
        buf.clear();
        return -1;
    }
    return 0;
}

}  // namespace Cm
}  // namespace MAVO
