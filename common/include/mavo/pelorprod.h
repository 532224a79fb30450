// The node-service link: the framed, scrambled message that every program exchanges with the
// node service over its unix socket, the codec both ends use, and the client side (the
// process-wide connection MAVO::Svc::client and the request object MAVO::Svc::Request).
//
// A message is a 32-byte header (host byte order) followed by a body of `len` bytes holding one
// MAVO::Util::Map text. Header and body are each scrambled with a key derived from the socket
// file's inode: each whole 32-bit word is xor-ed with the key, a trailing 1-3 bytes stay plain.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <sstream>
#include <string>

#include "mavo/map.h"

typedef uint32_t pelorprod_key_t;

// The node service's flag word of one running desktop.
enum pelorprod_flags_t {
    DESKTOP_NONE = 0,
    DESKTOP_INSTALLING = 1,
    DESKTOP_PROVISIONED = 2,
    DESKTOP_DISPLAY_CONNECTED = 4,
    DESKTOP_AVAILABLE = 8,
    DESKTOP_SHUTTING_DOWN = 16,
    DESKTOP_SUSPEND = 64,
    DESKTOP_MIGRATING = 128,
    PELORPROD_FLAG_LAST = 129,
};

namespace MAVO {
namespace Svc {

constexpr uint32_t protocol_version = 60;
constexpr size_t header_size = 32;

struct Msg_header {
    uint32_t magic = 0;
    uint32_t marker = 0;
    time_t marker2 = 0;
    uint32_t version = 0;
    uint32_t reserved = 0;
    size_t len = 0;

    // An empty header to receive into.
    Msg_header() = default;
    // A header for a body of len bytes, already scrambled with key.
    Msg_header(pelorprod_key_t key, size_t len);
};
static_assert(sizeof(Msg_header) == header_size, "the header is 32 bytes on the wire");

// The key of the socket file at path (its inode counts as 0 when it cannot be examined).
pelorprod_key_t make_key(const std::string& path);

// Scrambles or unscrambles len bytes in place.
void encrypt(pelorprod_key_t key, void* buf, size_t len);

// Unscrambles header in place and checks magic, version, markers and the body-length cap
// (PELOR_SVC_MAX_MSG_LEN, default 64 MiB); 0, or -1 after an ERR line.
int decode_and_check(pelorprod_key_t key, Msg_header& header);

// The largest body length decode_and_check accepts.
size_t max_body_len();

// --- The frame codec for the serving side (the node service and test stand-ins). ---

// How a receive ended; `got` and `expected` are the byte counts of the stage that failed so
// that the caller can log them its own way.
struct Recv_result {
    enum Stage { OK = 0, CLOSED, SHORT_HEADER, BAD_HEADER, SHORT_BODY } stage = OK;
    ssize_t got = 0;
    size_t expected = 0;
};

// Reads one message: the header within msecs, then the body within msecs (<= 0: no deadline),
// both unscrambled; body holds the text. 0 on success, -1 otherwise (see result).
int recv_msg(int fd, pelorprod_key_t key, std::string& body, int msecs, Recv_result* result = nullptr);

// Sends text as one message, within msecs plus 1 ms for every 256 bytes. 0 when all went out,
// -1 when the header did not, -2 when only part of the body did.
int send_msg(int fd, pelorprod_key_t key, const std::string& text, int msecs);

// --- Desktop flags. ---
void set(pelorprod_flags_t& flags, unsigned bits);
void clear(pelorprod_flags_t& flags, unsigned bits);
void set(unsigned& flags, unsigned bits);
void clear(unsigned& flags, unsigned bits);
// One line per set bit: label, "0x" and four hex digits.
std::string to_str(unsigned flags);

// --- The client. ---

class Client {
public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Destroying the process's connection neither closes nor announces anything.
    ~Client() = default;

    // Initialises the service account (not on client devices), then connects to the socket of
    // the test instance and registers.
    int connect(const std::string& progname, int instance);
    // 0 when connected and registered; the registration's result, or -107.
    int connect_instance(const std::string& progname, const std::string& socket_path);

    bool connected() const { return m_fd >= 0; }
    pelorprod_key_t key() const { return m_key; }
    int fd() const { return m_fd; }
    const std::string& progname() const { return m_progname; }
    const std::string& sockfile() const { return m_sockfile; }
    const std::string& service_proc_dir() const { return m_service_proc_dir; }

    void disconnect(bool notify_svc);
    void silent_disconnect() { disconnect(false); }
    void handles_service_disconnects() { m_handles_disconnects = true; }
    bool can_handle_disconnects() const { return m_handles_disconnects; }

    // 0 while the service's process lives (or is not known yet), else -1.
    int health_check();
    // 0 when nothing arrived on the socket within msecs, else -1.
    int msleep(int msecs);
    bool disconnected() { return msleep(0) == -1; }

    int is_cm_enabled(bool block, bool is_cm_candidate);
    bool is_cm_enabled_blocking(bool is_cm_candidate) { return is_cm_enabled(true, is_cm_candidate) == 0; }
    bool is_cm_enabled_nonblocking() { return is_cm_enabled(false, false) == 0; }
    int get_cm_address(std::string& cm_addr);

    // Ends the process with status, or gives -107 when disconnects are handled.
    int lost_connection(int exit_status);

private:
    int m_fd = -1;
    bool m_handles_disconnects = false;
    pelorprod_key_t m_key = 0;
    std::string m_progname;
    std::string m_sockfile;
    std::string m_service_proc_dir;
};

extern Client client;

// The connection this thread's requests go over: the one a Thread_client installed, else `client`.
Client& current_client();

// Puts the constructing thread's requests on conn for the object's lifetime. A thread that asks
// the service while another thread waits for an answer (a blocking is_cm_enabled may be held for
// hours) needs a connection of its own: answers on one socket come back in order, so a shared one
// would hand it the other's answer or keep it waiting.
class Thread_client {
public:
    explicit Thread_client(Client& conn);
    ~Thread_client();
    Thread_client(const Thread_client&) = delete;
    Thread_client& operator=(const Thread_client&) = delete;

private:
    Client* m_previous;
};

// One request and, after send_recv, its answer (parsed into the Map part).
class Request : public MAVO::Util::Map {
public:
    Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    std::ostream& operator<<(const std::string& text)
    {
        m_os << text;
        return m_os;
    }
    operator std::ostream&() { return m_os; }
    std::string text() const { return m_os.str(); }

    // 0 when the whole message was written; -107 or the end of the process otherwise.
    int send();
    // send(), then the answer's mavo_error (0 when absent), or -107.
    int send_recv();
    // A descriptor the service passes after an answer; losing it ends the process.
    void recv_fd(int& fd);

private:
    Client& m_client;
    std::ostringstream m_os;
};

}  // namespace Svc
}  // namespace MAVO
