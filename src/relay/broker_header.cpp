// The connection header of a broker connection: version 1 records, version 2 texts and direct
// RDP requests; the completion record for a start tool and the USB refusals.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

#include "broker.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/host.h"
#include "mavo/mc_notify.h"
#include "mavo/pelorprod.h"
#include "mavo/tcp.h"
#include "mavo/unix.h"

static MAVO::Log_func flog("", "");

namespace {

// Receives up to n bytes until all arrived, the peer closed, a read failed or msecs passed;
// the count that arrived (errno tells why it is short).
ssize_t recv_within(int fd, char* buf, size_t n, int msecs)
{
    size_t got = 0;
    int64_t deadline = MAVO::Sys::time_monotonic_ms() + msecs;
    while (got < n) {
        int64_t left = deadline - MAVO::Sys::time_monotonic_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, int(left));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0) {
            if (rc == 0)
                errno = ETIMEDOUT;
            break;
        }
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = ECONNRESET;
            break;
        }
        got += size_t(r);
    }
    return ssize_t(got);
}

// What has arrived of up to n bytes once the peer sent anything within msecs; -1 (errno set)
// when nothing came.
ssize_t recv_some_within(int fd, char* buf, size_t n, int msecs)
{
    int64_t deadline = MAVO::Sys::time_monotonic_ms() + msecs;
    for (;;) {
        int64_t left = deadline - MAVO::Sys::time_monotonic_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, int(left));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0) {
            if (rc == 0)
                errno = ETIMEDOUT;
            return -1;
        }
        ssize_t r = recv(fd, buf, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

std::string field_text(const char* p, size_t size) { return std::string(p, strnlen(p, size)); }

bool is_start_tool_addr(uint32_t addr) { return addr == 0xffffffffU; }

// The v2 text without the lines of the given keys.
std::string without_keys(const std::string& text, std::initializer_list<const char*> keys)
{
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        std::string key = line.substr(0, line.find(':'));
        bool drop = false;
        for (const char* k : keys)
            drop = drop || key == k;
        if (!drop)
            out += line + "\n";
    }
    return out;
}

}  // namespace

void Mavompc_start_notifier::set_instance(int n)
{
    m_rec.data = htonl(uint32_t(n));
    m_rec.flags = 1;
}

void Mavompc_start_notifier::set_referral(uint32_t addr)
{
    m_rec.data = addr;
    m_rec.flags = 2;
}

void Mavompc_start_notifier::notify()
{
    if (!m_start_only)
        return;
    if (m_rec.err != 0)
        MAVO::log.printf(PELOR_LOG_INFO, "returning to mavompc-start: %s", pelor_err_to_str(m_rec.err));
    pelor_tcp_send(m_fd, &m_rec, sizeof(m_rec));
    MAVO::log.printf(PELOR_LOG_INFO, "after send mavompc_start_completion_t package");
    m_start_only = false;
}

MAVO::Usb_message::Usb_message(const char* text)
{
    memset(m_text, 0, sizeof(m_text));
    strncpy(m_text, text, sizeof(m_text) - 1);
}

int Unix_Socket_msg::open_socket(unsigned& out)
{
    int sfd = pelor_unix_connect(m_path, false);
    if (sfd < 0)
        return -1;
    out = unsigned(sfd);
    return 0;
}

int Timed_tcp_msg::open_socket(unsigned& out)
{
    int sfd = pelor_tcp_connect_timed(m_host, uint16_t(m_port), m_timeout_ms);
    if (sfd < 0)
        return -1;
    out = unsigned(sfd);
    return 0;
}

// Each read of the header waits at most a second, and the whole header must have come within
// MAVO_BROKER_HEADER_TIMEOUT seconds of the first read: a peer that trickles its bytes holds a
// connection child only that long.
int Broker::header_wait_ms(int longest) const
{
    int64_t left = m_header_deadline_ms - MAVO::Sys::time_monotonic_ms();
    return int(std::max<int64_t>(0, std::min<int64_t>(longest, left)));
}

int Broker::receive_mpc_header(std::string& username, Mavompc_start_notifier& notifier)
{
    m_header_deadline_ms = MAVO::Sys::time_monotonic_ms() +
                           int64_t(std::max(1, MAVO::env->get_int("MAVO_BROKER_HEADER_TIMEOUT", 5))) * 1000;
    if (MAVO::log.level_dbg()) {
        flog.ss << "Broker::receive_mpc_header( username=" << username
                << ", notifier=" << (notifier.start_only() ? "start_only" : "-") << " )";
        flog.log(PELOR_LOG_DBG);
    }
    ssize_t n = recv_within(fd, header, 7, header_wait_ms());
    if (n < 7) {
        flog.ss << "failed to read from client: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    header_size = n;
    MAVO::log.printf(PELOR_LOG_VERBOSE, "Broker::receive_mpc_header() - received %ld bytes from client", long(n));

    bool v1 = MAVO::Mpc::is_signature(header);
    is_v2 = MAVO::Mpc::is_v2_signature(header);
    has_mpc_header = v1 || is_v2;
    int64_t needed = v1 ? 512 : is_v2 ? 9 : 100;
    if (!has_mpc_header && !rdesktop_enabled) {
        flog.ss << "protocol error (MPC header not found)";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (header_size < needed) {
        int64_t rest = needed - header_size;
        ssize_t r;
        if (has_mpc_header) {
            MAVO::log.printf(PELOR_LOG_VERBOSE, "Broker::receive_mpc_header() - needs %ld bytes more from client",
                             long(rest));
            r = recv_within(fd, header + header_size, size_t(rest), header_wait_ms());
            if (r < rest)
                r = -1;  // a short read leaves the bytes held as they were
        } else {
            MAVO::log.printf(PELOR_LOG_VERBOSE,
                             "Broker::receive_mpc_header() - will try to read %ld more bytes from client", long(rest));
            r = recv_some_within(fd, header + header_size, size_t(rest), header_wait_ms(INT_MAX));
        }
        if (r < 1) {
            MAVO::log.printf(PELOR_LOG_ERR, "Broker::receive_mpc_header() - failed to get %ld more bytes from client",
                             long(rest));
        } else {
            header_size += r;
            MAVO::log.printf(PELOR_LOG_VERBOSE, "Broker::receive_mpc_header() - has %ld bytes from client",
                             long(header_size));
        }
    }
    if (!has_mpc_header) {
        if (username_from_msts(int(header_size), username) < 0)
            return -1;
        m_mpcprot = MPC_RDP;
        protocol = "RDP";
        flog.ss << "Will provision direct RDP user " << MAVO::Log::printable(username);
        flog.log(PELOR_LOG_INFO);
        // Only a name that could own desktops goes to the console.
        std::unique_ptr<MAVO::User> probe(MAVO::User::create(username, false));
        if (!probe || !probe->is_valid()) {
            flog.ss << "refusing to provision direct RDP user " << MAVO::Log::printable(username) << ": invalid username";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_INVALID_USER;
        }
        int rc = MAVO::Mc::provision(username);
        return rc < 0 ? rc : 0;
    }
    if (header_size < needed) {
        MAVO::log.printf(PELOR_LOG_ERR, "Broker::receive_mpc_header() - failed to read a v0 mpc header (%ld bytes only)",
                         long(header_size));
        return -1;
    }
    if (is_v2) {
        int size = (static_cast<unsigned char>(header[7]) << 8) | static_cast<unsigned char>(header[8]);
        return receive_mpc_header_v2(size, username, notifier);
    }
    mavompc_t* pkt = reinterpret_cast<mavompc_t*>(header);
    if (pkt->version_flag != 0) {
        MAVO::log.printf(PELOR_LOG_VERBOSE,
                         "Broker::receive_mpc_header() - needs %d bytes more from client for v1 header", 127);
        ssize_t r = recv_within(fd, header + 512, 127, header_wait_ms());
        if (r < 127) {
            flog.ss << "Broker::receive_mpc_header() - failed to read a v1 mpc header bytes";
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        header_size = 639;
        MAVO::log.printf(PELOR_LOG_VERBOSE, "now has %ld header bytes", long(header_size));
    }
    username = field_text(pkt->user, sizeof(pkt->user));
    m_dt = mavo_dt_t(field_text(pkt->desktop, sizeof(pkt->desktop)));

    uint32_t word = ntohl(pkt->protocol);
    if (word & 0x80000000U) {
        word &= 0x7fffffffU;
        if (m_trusted_peer) {
            notifier.enable();
            flog.ss << "connected from mavompc-start";
            flog.log(PELOR_LOG_INFO);
        } else {
            flog.ss << "ignoring the start-only mark of " << m_peer_ipaddr << ": not a trusted peer";
            flog.log(PELOR_LOG_WARN);
        }
    }
    m_mpcprot = int(word);
    protocol = MAVO::Mpc::protocol_name(m_mpcprot);
    width = ntohs(pkt->width);
    height = ntohs(pkt->height);

    uint32_t addr = pkt->client_addr;
    bool start_tool_addr = false;
    if (addr != 0 && m_trusted_peer) {
        in_addr in{addr};
        m_client_ipaddr = inet_ntoa(in);
        start_tool_addr = is_start_tool_addr(addr);
    } else {
        // What a forwarded record carries is the viewer's address as this broker saw it.
        if (addr != 0) {
            flog.ss << "ignoring the client address of " << m_peer_ipaddr << ": not a trusted peer";
            flog.log(PELOR_LOG_WARN);
        }
        pkt->client_addr = inet_addr(m_client_ipaddr.c_str());
    }
    if (m_client_ipaddr == "255.255.255.255")
        m_client_ipaddr = "<mavompc-start>";
    else if (m_client_ipaddr == "254.255.255.255")
        m_client_ipaddr = "<mavo-usb-server>";
    std::string tkt = field_text(pkt->ticket, sizeof(pkt->ticket));
    if (!tkt.empty())
        ticket = tkt;
    MAVO::log.printf(PELOR_LOG_NOTE, "MPC ver=%d %s:%s %s %s%s %s", pkt->version_flag,
                     MAVO::Log::printable(username).c_str(),
                     m_dt.empty() ? "<none-specified>" : MAVO::Log::printable(m_dt.str()).c_str(), protocol.c_str(),
                     start_tool_addr ? "" : "from ip=", m_client_ipaddr.c_str(), ticket.empty() ? "(no ticket)" : "");
    if (m_mpcprot == MPC_SERIAL || m_mpcprot == MPC_PARALLEL) {
        port_index = static_cast<unsigned char>(header[575]);
        MAVO::log.printf(PELOR_LOG_INFO, "Port num:%d", port_index);
    }
    if (m_mpcprot == MPC_USB_CONTROL || m_mpcprot == MPC_USB_DATA) {
        if (pkt->usb_version == 0) {
            MAVO::Usb_message msg("PREEMPTED");
            pelor_tcp_send(fd, msg.c_str(), msg.size());
            flog.ss << "USB connection with version 0, rejected";
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        MAVO::log.printf(PELOR_LOG_INFO, "USB connection with version %d", pkt->usb_version);
    }
    flog.ss << "Broker::receive_mpc_header() returning 0";
    flog.log(PELOR_LOG_DBG);
    return 0;
}

int Broker::receive_mpc_header_v2(int size, std::string& username, Mavompc_start_notifier& notifier)
{
    if (MAVO::log.level_dbg()) {
        flog.ss << "Broker::receive_mpc_header_v2( size=" << size << ", username=" << username
                << ", notifier=" << (notifier.start_only() ? "start_only" : "-") << " )";
        flog.log(PELOR_LOG_DBG);
    }
    std::string text(size_t(size), '\0');
    ssize_t got = size > 0 ? recv_within(fd, text.data(), size_t(size), header_wait_ms()) : 0;
    if (got < size) {
        flog.ss << "failed to read " << size << " v2 mpc header bytes, got " << got;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    MAVO::Util::Map map;
    int rc = map.parse(text, '0');
    if (rc < 0)
        return rc;
    v2_text = text;
    MAVO::log.dump_multi_line("Received", text, 0, PELOR_LOG_INFO);

    username = map["username"];
    m_dt = mavo_dt_t(map["desktop"]);
    bool start_only = map.as_bool("start_only");
    protocol = map["protocol"];
    m_mpcprot = MAVO::Mpc::protocol(protocol);
    width = map.as_int("width");
    height = map.as_int("height");
    ticket = map["ticket"];
    timezone = map["timezone"];
    olson_timezone = map.as_bool("olson_timezone");
    std::string claimed_ip = map["client_ip"];
    client_mac = map["client_mac"];
    if (!map["launcher"].empty()) {
        flog.ss << "launcher: " << MAVO::Log::printable(map["launcher"]);
        flog.log(PELOR_LOG_INFO);
    }
    server_mode = map.as_bool("server_mode");
    op_id = map["op_id"];
    storage = map["storage"];
    if (m_trusted_peer) {
        client_ipv4 = client_ip = claimed_ip;
        if (start_only) {
            notifier.enable();
            m_client_ipaddr = "<mavompc-start>";
        }
    } else if (start_only || !claimed_ip.empty()) {
        flog.ss << "ignoring start_only and client_ip of " << m_peer_ipaddr << ": not a trusted peer";
        flog.log(PELOR_LOG_WARN);
        // The next broker trusts this node, so what it is told must be what was checked here.
        v2_text = without_keys(text, {"start_only", "client_ip"});
    }
    flog.ss << "parse mpc header version2 protocol:" << "MPC ver=2 " << MAVO::Log::printable(username) << ":"
            << MAVO::Log::printable(m_dt.str()) << " " << protocol << " ";
    flog.log(PELOR_LOG_INFO);
    flog.ss << "----------------op_id: " << MAVO::Log::printable(op_id) << " username "
            << MAVO::Log::printable(username) << " m_dt " << MAVO::Log::printable(m_dt.str());
    flog.log(PELOR_LOG_INFO);
    flog.ss << "get from mpc-strat storage: " << MAVO::Log::printable(storage);
    flog.log(PELOR_LOG_INFO);
    flog.ss << "Broker::receive_mpc_header_v2() returning 0";
    flog.log(PELOR_LOG_DBG);
    return 0;
}

int Broker::username_from_msts(int length, std::string& username)
{
    std::string name;
    int rc = MAVO::Mpc::rdp_cookie_user(header, size_t(length), name);
    if (rc == -1) {
        MAVO::log.printf(PELOR_LOG_WARN, "failed to extract username, %s not found", "mstshash=");
        return -1;
    }
    if (rc < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "failed to extract username, crlf not found");
        return -1;
    }
    if (name.find('\\') != std::string::npos) {
        MAVO::Svc::Request req;
        req << "mavo_route: cm\n"
            << "mavo_cmd: get_organization_info\n"
            << "rsvp: true\n"
            << "username: " << name << "\n";
        if (req.send_recv() < 0) {
            flog.ss << "failed to get org information for " << MAVO::Log::printable(name);
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        const std::string& normalized = req["normalized_name"];
        if (normalized.empty()) {
            flog.ss << "no mapping for " << MAVO::Log::printable(name);
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        flog.ss << "mapping " << MAVO::Log::printable(name) << " to " << MAVO::Log::printable(normalized);
        flog.log(PELOR_LOG_INFO);
        name = normalized;
    }
    username = name;
    return 0;
}
