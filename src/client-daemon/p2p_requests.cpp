// The client side of the peer-to-peer distributor's command socket: one connection per
// exchange, the node-service frame keyed by the socket's path, and replies judged by their words.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/pelorprod.h"
#include "mavo/unix.h"
#include "mavotevod.h"

namespace {

constexpr int p2p_wait_ms = 3000;

bool has(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

}  // namespace

bool p2p_reply_succeeded(const std::string& reply) { return has(reply, "result") && has(reply, "success"); }
bool p2p_reply_failed(const std::string& reply) { return has(reply, "result") && has(reply, "failed"); }

int Mavotevod::init_p2p_socket(int& fd, uint32_t& key)
{
    fd = pelor_unix_connect(m_p2p_socket_path, false);
    if (fd > 0) {
        key = MAVO::Svc::make_key(m_p2p_socket_path);
        return fd;
    }
    MAVO::log.printf(PELOR_LOG_ERR, "Failed to connect to %s:%s", m_p2p_socket_path.c_str(), strerror(errno));
    if (fd == 0)
        close(fd);
    fd = -1;
    return -1;
}

int Mavotevod::send_to_p2p(int fd, uint32_t key, const std::string& request)
{
    MAVO::log.dump_multi_line("Sending to P2P:", request, 0, PELOR_LOG_IO);
    if (MAVO::Svc::send_msg(fd, key, request, p2p_wait_ms) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to send service request: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int Mavotevod::recv_from_p2p(std::string& reply, int fd, uint32_t key)
{
    MAVO::Svc::Recv_result r;
    std::string body;
    if (MAVO::Svc::recv_msg(fd, key, body, p2p_wait_ms, &r) != 0) {
        std::ostringstream s;
        switch (r.stage) {
        case MAVO::Svc::Recv_result::SHORT_HEADER:
            if (r.got == 0)
                break;  // nothing at all arrived: no word of it
            s << " read " << r.got << " header bytes, expecting " << r.expected << "," << strerror(errno);
            MAVO::log.printf(PELOR_LOG_WARN, "%s", s.str().c_str());
            break;
        case MAVO::Svc::Recv_result::SHORT_BODY:
            if (r.got == 0) {
                MAVO::log.printf(PELOR_LOG_ERR, "failed to read from p2p server, %s", strerror(errno));
            } else {
                s << fd << " read " << r.got << " body byte/s, expecting " << r.expected << "," << strerror(errno);
                MAVO::log.printf(PELOR_LOG_WARN, "%s", s.str().c_str());
            }
            break;
        default:
            break;
        }
        return -1;
    }
    reply = body;
    MAVO::log.dump_multi_line("Recv from P2P:", reply, 0, PELOR_LOG_IO);
    return 0;
}

int Mavotevod::p2p_exchange(p2p_query_t type, const char* what, const std::string& image, const std::string& user)
{
    int fd = -1;
    uint32_t key = 0;
    if (init_p2p_socket(fd, key) < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to connect to p2p");
        return -1;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "success connected to p2p:%d", fd);
    std::ostringstream request;
    request << "querytype:" << int(type) << "\nimgname:" << image << "\nusername:" << user << "\n";
    switch (type) {
    case P2P_QUERY_DELETE_IMG:
        MAVO::log.printf(PELOR_LOG_DBG, "p2p_delete_sysimg send_to_p2p p2p_delete_cmd:%s", image.c_str());
        break;
    case P2P_RESUME_TORRENT:
        MAVO::log.printf(PELOR_LOG_DBG, "P2P_RESUME_TORRENT send_to_p2p P2P_RESUME_TORRENT:%s", image.c_str());
        break;
    default:
        MAVO::log.printf(PELOR_LOG_DBG, "P2P_PAUSE_TORRENT send_to_p2p P2P_PAUSE_TORRENT:%s", image.c_str());
        break;
    }
    int result = 0;
    if (send_to_p2p(fd, key, request.str()) != 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "failed to send cmd:%sto p2p", request.str().c_str());
        result = -1;
    }
    std::string reply;
    if (recv_from_p2p(reply, fd, key) != 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "failed to recv from p2p");
        result = -1;
    } else if (p2p_reply_succeeded(reply)) {
        MAVO::log.printf(PELOR_LOG_INFO, "success send cmd to p2p server");
    } else if (p2p_reply_failed(reply)) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to send cmd %s to p2p server", what);
        result = -1;
    }
    close(fd);
    return result;
}

int Mavotevod::p2p_delete_sysimg(const std::string& image, const std::string& user)
{
    return p2p_exchange(P2P_QUERY_DELETE_IMG, "delete", image, user);
}

int Mavotevod::p2p_pause_torrent(const std::string& image, const std::string& user)
{
    return p2p_exchange(P2P_PAUSE_TORRENT, "pause", image, user);
}

int Mavotevod::p2p_resume_torrent(const std::string& image, const std::string& user)
{
    return p2p_exchange(P2P_RESUME_TORRENT, "resume", image, user);
}
