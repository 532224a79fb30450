// The client side of the display-connection broker's connection header, in its binary form
// (version 1, "MAVOmpc", 639 bytes) and its text form ("MAVOmp2", a 16-bit big-endian length and
// a MAVO::Util::Map text), the display-protocol numbers, and the desktop identifier mavo_dt_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

#include "mavo/map.h"

// A desktop's name, or name + "/" + instance for an instance of a pooled desktop; instance 0 is
// the bare name.
class mavo_dt_t {
public:
    mavo_dt_t() = default;
    mavo_dt_t(const std::string& text) : m_dt(text) {}
    mavo_dt_t(const char* text) : m_dt(text ? text : "") {}
    mavo_dt_t(const mavo_dt_t&) = default;
    mavo_dt_t& operator=(const mavo_dt_t&) = default;
    virtual ~mavo_dt_t() = default;

    void assign(const std::string& name, unsigned n);
    // Replaces the instance (0 removes it); returns n.
    unsigned set(unsigned n);
    std::string base() const;
    unsigned get_n() const;
    bool is_provisioned_pool_instance() const { return m_dt.find('/') != std::string::npos; }

    const std::string& str() const { return m_dt; }
    const char* c_str() const { return m_dt.c_str(); }
    bool empty() const { return m_dt.empty(); }
    operator const std::string&() const { return m_dt; }
    bool operator==(const mavo_dt_t& other) const { return m_dt == other.m_dt; }
    bool operator!=(const mavo_dt_t& other) const { return m_dt != other.m_dt; }
    bool operator<(const mavo_dt_t& other) const { return m_dt < other.m_dt; }

private:
    std::string m_dt;
};

std::ostream& operator<<(std::ostream& out, const mavo_dt_t& dt);

enum mpc_protocol_t {
    MPC_RDP = 0,
    MPC_NX = 1,
    MPC_SPICE = 2,
    MPC_USB_CONTROL = 3,
    MPC_USB_DATA = 4,
    MPC_VNC = 5,
    MPC_VNC_AUDIO = 6,
    MPC_GUAC = 7,
    MPC_SINKER_CONTROL = 8,
    MPC_SINKER_DATA = 9,
    MPC_QZD = 10,
    MPC_CAMERA = 11,
    MPC_SERIAL = 12,
    MPC_PARALLEL = 13,
    MPC_QLEX_3D = 14,
    MPC_PROTOCOL_LAST = 15,
};

// The binary header, version 1. Multi-byte numbers are big-endian except client_addr, which is
// stored as inet_addr gives it (network order).
struct __attribute__((packed)) mavompc_t {
    char magic[7];
    uint32_t protocol;
    char user[240];
    char desktop[250];
    uint32_t client_addr;
    uint16_t width;
    uint16_t height;
    uint8_t version_flag;
    uint8_t usb_version;
    char ticket[64];
    uint8_t port_num;
    char reserved[63];
};
static_assert(sizeof(mavompc_t) == 639, "the broker header is 639 bytes");

namespace MAVO {
namespace Mpc {

constexpr unsigned short broker_port = 48622;
constexpr size_t text_header_max = 65535;

// The number of a protocol name; any other name gives SPICE (2).
int protocol(const std::string& name);
// The name of 0..14, else "<unknown>".
const char* protocol_name(int n);

// 0, or -1 (and an ERR line) when a text does not fit its field; nothing is cut.
int build_packet(mavompc_t& pkt, mpc_protocol_t protocol, const std::string& user, const std::string& desktop,
                 const std::string& ticket);

// A socket to the broker on host with the version-1 header sent, or -1.
int connect_v1(const std::string& host, mpc_protocol_t protocol, const std::string& user,
               const std::string& desktop, const std::string& ticket, int height, int width);

// True when the first 7 bytes are "MAVOmpc" (binary header) or "MAVOmp2" (text header).
bool is_signature(const char* buf);
bool is_v2_signature(const char* buf);

// The user of a direct RDP connection request: the text after "mstshash=" up to the next CR LF,
// lower-cased. 0, -1 when the first len bytes hold no "mstshash=", -2 when no CR LF follows it.
int rdp_cookie_user(const char* buf, size_t len, std::string& user);

// The 9-byte prefix of a text header of len bytes; false when len does not fit 16 bits.
bool make_text_prefix(unsigned char out[9], size_t len);

// What a connection's first bytes say, as the broker reads them.
struct Header {
    int version = 0;  // the binary header's version byte, or 2 for the text form
    unsigned protocol = 0;  // the top bit (a start-tool connection) masked off
    bool from_start_tool = false;
    std::string user, desktop, ticket;
    uint32_t client_addr = 0;
    unsigned width = 0, height = 0, usb_version = 0, port_num = 0;
    MAVO::Util::Map text;  // the record of a text header
};

// Bytes consumed by one header (512 for a binary header of version 0, 639 otherwise, 9 + the
// text length for "MAVOmp2"), 0 when more bytes are needed, -1 when it is not a broker header.
// Text fields are read up to their first zero byte and never beyond their field.
int decode_header(const void* buf, size_t len, Header& out);

// A connection that begins with a text header.
class Msg {
public:
    Msg(const std::string& host, int port) : m_host(host), m_port(port) {}
    Msg(const Msg&) = delete;
    Msg& operator=(const Msg&) = delete;
    virtual ~Msg() = default;

    std::ostream& operator<<(const std::string& text)
    {
        m_os << text;
        return m_os;
    }
    operator std::ostream&() { return m_os; }

    // 0 and the connected socket in fd, or a negative code.
    virtual int open_socket(unsigned& fd);
    // The socket after the text header went out, or -1. An empty header is a programming error
    // (fatal, status 85); one longer than 65535 bytes is refused (-1).
    int connect();

    MAVO::Util::Map m_map;

protected:
    std::string m_host;
    int m_port;
    std::ostringstream m_os;
};

}  // namespace Mpc
}  // namespace MAVO
