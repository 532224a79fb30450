#include "mavo/mpc.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/tcp.h"

static MAVO::Log_func flog("", "");

namespace {

const char* const protocol_names[MPC_PROTOCOL_LAST] = {
    "RDP", "NX", "SPICE", "USB_CONTROL", "USB_DATA", "VNC", "VNC_AUDIO", "GUAC",
    "SINKER_CONTROL", "SINKER_DATA", "QZD", "CAMERA", "SERIAL", "PARALLEL", "QLEX_3D",
};

// Stores the descriptor only on success; a negative code otherwise.
int tcp_connect(const std::string& host, int port, unsigned& fd)
{
    int rc = pelor_tcp_connect(host, static_cast<unsigned short>(port));
    if (rc < 0)
        return rc;
    pelor_tcp_setnb(rc, 0);
    fd = unsigned(rc);
    return 0;
}

bool send_all(int fd, const void* buf, size_t len)
{
    return pelor_tcp_send(fd, buf, len) == ssize_t(len);
}

}  // namespace

void mavo_dt_t::assign(const std::string& name, unsigned n)
{
    m_dt = n == 0 ? name : name + "/" + std::to_string(n);
}

unsigned mavo_dt_t::set(unsigned n)
{
    size_t slash = m_dt.find('/');
    if (slash != std::string::npos)
        m_dt.erase(slash);
    if (n != 0)
        m_dt += "/" + std::to_string(n);
    return n;
}

std::string mavo_dt_t::base() const { return m_dt.substr(0, m_dt.find('/')); }

unsigned mavo_dt_t::get_n() const
{
    size_t slash = m_dt.find('/');
    if (slash == std::string::npos)
        return 0;
    return unsigned(atoi(m_dt.c_str() + slash + 1));
}

std::ostream& operator<<(std::ostream& out, const mavo_dt_t& dt) { return out << dt.str(); }

namespace MAVO {
namespace Mpc {

int protocol(const std::string& name)
{
    for (int i = 0; i < MPC_PROTOCOL_LAST; ++i)
        if (name == protocol_names[i])
            return i;
    return MPC_SPICE;
}

const char* protocol_name(int n)
{
    if (n < 0 || n >= MPC_PROTOCOL_LAST)
        return "<unknown>";
    return protocol_names[n];
}

int build_packet(mavompc_t& pkt, mpc_protocol_t protocol, const std::string& user, const std::string& desktop,
                 const std::string& ticket)
{
    std::memset(&pkt, 0, sizeof(pkt));
    std::memcpy(pkt.magic, "MAVOmpc", sizeof(pkt.magic));
    pkt.protocol = htonl(uint32_t(protocol));
    pkt.version_flag = 1;
    pkt.client_addr = 0xffffffffU;
    if (user.size() >= sizeof(pkt.user)) {
        flog.ss << "username longer than mpc header field";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::memcpy(pkt.user, user.data(), user.size());
    if (!desktop.empty()) {
        mavo_dt_t dt;
        dt.assign(desktop, 0);
        if (dt.str().size() >= sizeof(pkt.desktop)) {
            flog.ss << "desktop name longer than mpc header field";
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        std::memcpy(pkt.desktop, dt.str().data(), dt.str().size());
    }
    if (!ticket.empty()) {
        if (ticket.size() >= sizeof(pkt.ticket)) {
            flog.ss << "ticket longer than mpc header field";
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        std::memcpy(pkt.ticket, ticket.data(), ticket.size());
    }
    return 0;
}

int connect_v1(const std::string& host, mpc_protocol_t protocol, const std::string& user,
               const std::string& desktop, const std::string& ticket, int height, int width)
{
    mavompc_t pkt;
    if (build_packet(pkt, protocol, user, desktop, ticket) < 0)
        return -1;
    pkt.width = htons(uint16_t(width));
    pkt.height = htons(uint16_t(height));
    unsigned fd = 0;
    if (tcp_connect(host, broker_port, fd) < 0)
        return -1;
    if (!send_all(int(fd), &pkt, sizeof(pkt))) {
        close(int(fd));
        return -1;
    }
    return int(fd);
}

bool make_text_prefix(unsigned char out[9], size_t len)
{
    if (len > text_header_max)
        return false;
    std::memcpy(out, "MAVOmp2", 7);
    out[7] = static_cast<unsigned char>(len >> 8);
    out[8] = static_cast<unsigned char>(len & 0xff);
    return true;
}

namespace {

std::string field(const char* p, size_t size) { return std::string(p, strnlen(p, size)); }

}  // namespace

int rdp_cookie_user(const char* buf, size_t len, std::string& user)
{
    static const char cookie[] = "mstshash=";
    static const char crlf[] = "\r\n";
    const char* end = buf + len;
    const char* at = std::search(buf, end, cookie, cookie + sizeof(cookie) - 1);
    if (at == end)
        return -1;
    const char* start = at + sizeof(cookie) - 1;
    const char* stop = std::search(start, end, crlf, crlf + 2);
    if (stop == end)
        return -2;
    user.assign(start, stop);
    for (char& c : user)
        c = char(tolower(static_cast<unsigned char>(c)));
    return 0;
}

bool is_signature(const char* buf) { return std::memcmp(buf, "MAVOmpc", 7) == 0; }

bool is_v2_signature(const char* buf) { return std::memcmp(buf, "MAVOmp2", 7) == 0; }

int decode_header(const void* buf, size_t len, Header& out)
{
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    out = Header();
    if (len == 0)
        return 0;  // nothing yet; memcmp must not see a null buffer
    if (len < 7)
        return std::memcmp(p, "MAVOmp2", len) == 0 || std::memcmp(p, "MAVOmpc", len) == 0 ? 0 : -1;
    if (std::memcmp(p, "MAVOmp2", 7) == 0) {
        if (len < 9)
            return 0;
        size_t text_len = (size_t(p[7]) << 8) | p[8];
        if (len < 9 + text_len)
            return 0;
        out.version = 2;
        out.text.parse(reinterpret_cast<const char*>(p + 9), text_len, '0');
        return int(9 + text_len);
    }
    if (std::memcmp(p, "MAVOmpc", 7) != 0)
        return -1;
    constexpr size_t short_size = offsetof(mavompc_t, ticket) + 1;  // ends after usb_version
    static_assert(short_size == 512);
    if (len < short_size)
        return 0;
    mavompc_t pkt;
    std::memset(&pkt, 0, sizeof(pkt));
    std::memcpy(&pkt, p, std::min(len, sizeof(pkt)));
    out.version = pkt.version_flag;
    size_t size = pkt.version_flag == 0 ? short_size : sizeof(pkt);
    if (len < size)
        return 0;
    if (pkt.version_flag == 0)
        std::memset(reinterpret_cast<char*>(&pkt) + offsetof(mavompc_t, ticket), 0,
                    sizeof(pkt) - offsetof(mavompc_t, ticket));
    uint32_t proto = ntohl(pkt.protocol);
    out.from_start_tool = (proto & 0x80000000U) != 0;
    out.protocol = proto & 0x7fffffffU;
    out.user = field(pkt.user, sizeof(pkt.user));
    out.desktop = field(pkt.desktop, sizeof(pkt.desktop));
    out.ticket = field(pkt.ticket, sizeof(pkt.ticket));
    out.client_addr = pkt.client_addr;
    out.width = ntohs(pkt.width);
    out.height = ntohs(pkt.height);
    out.usb_version = pkt.usb_version;
    out.port_num = pkt.port_num;
    return int(size);
}

int Msg::open_socket(unsigned& fd) { return tcp_connect(m_host, m_port, fd); }

int Msg::connect()
{
    const std::string text = m_os.str();
    unsigned char prefix[9];
    // Checked before connecting: a header that cannot be framed must not open a connection.
    if (!text.empty() && !make_text_prefix(prefix, text.size())) {
        flog.ss << "mpc header of " << text.size() << " bytes exceeds " << text_header_max << " bytes";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    unsigned fd = 0;
    if (open_socket(fd) < 0)
        return -1;
    if (text.empty()) {
        flog.ss << "In socket_t MAVO::Mpc::Msg::connect(): cannot send an empty MPC header";
        flog.log(PELOR_LOG_ERR);
        MAVO::log.stack_trace();
        exit(PELOR_ERR_SYSTEM);
    }
    int sfd = int(fd);
    if (!send_all(sfd, prefix, sizeof(prefix))) {
        close(sfd);
        return -1;
    }
    MAVO::log.dump_multi_line("Sending", text, 0, PELOR_LOG_IO);
    if (!send_all(sfd, text.data(), text.size())) {
        close(sfd);
        return -1;
    }
    return sfd;
}

}  // namespace Mpc
}  // namespace MAVO
