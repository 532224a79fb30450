// The connection layer of the cluster master, shared by the text-command socket and the node
// links: a server template that accepts stream connections and keeps its live sessions by id,
// a session template that reads, times out, writes and disconnects, the two concrete servers
// and sessions, the output block type and the factory through which Cm supplies the object
// that handles a connection's data (its "messenger": Command_messenger, Node_messenger).
//
// Threads: a server and its sessions run on one io context served by a pool of threads. Each
// session's completions (read, write, first-data timeout) are serialised by its strand; send,
// receive and disconnect may be called from any thread: they look the session up under the
// one process-wide sessions mutex and only post work to the session's io context.
//
// Lifetime: a session is made by the factory before it is connected (it waits in an accept),
// registered under its id when the accept completes, and deregistered on a read or write
// error, on the first-data timeout (5 s without a byte), on Action_drop or after disconnect.
// It is destroyed when its last pending operation has completed; a messenger's destructor is
// how Cm learns that a connection has gone (Cm::*_messenger_disconnects, posted to Cm's main
// io context).
//
// Log lines of this layer begin "[thread <id>] " and, for one connection, the session's name.
#pragma once

#include <utility>  // Boost 1.74's asio uses std::exchange without including it

#include <boost/asio.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mavo/containers.h"
#include "mavo/debug.h"

typedef int32_t Session_id_t;

class Unix_socket_server;
class Tcp_server;
class Command_messenger;
class Node_messenger;

typedef std::shared_ptr<Command_messenger> Unix_socket_ptr_t;
typedef std::shared_ptr<Node_messenger> Tcp_session_shared_ptr_t;

// What the session does after deliver().
enum Action_t {
    Action_wait = 0,  // read nothing more until receive() is called
    Action_read = 1,  // read again at once
    Action_drop = 2,  // deregister the session
};

// One line of the connection layer: "[thread <id>] " + name + text, at level (built only
// when the level is enabled).
void conn_log(pelor_log_level_t level, const char* name, const std::string& text);
bool conn_log_enabled(pelor_log_level_t level);

// Decides at accept, before a byte is read, whether a TCP server takes a connection, and counts
// what it took under the connection's source until the session ends; any thread.
class Connection_gate {
public:
    virtual ~Connection_gate() = default;
    // True: taken (release follows when it ends); false: closed unread.
    virtual bool admit(const std::string& peer_addr, uint16_t peer_port) = 0;
    virtual void release(const std::string& peer_addr, uint16_t peer_port) = 0;
};

// Creates the messenger for the next connection of a server; implemented by Cm.
class Messenger_factory {
public:
    virtual ~Messenger_factory() = default;
    // What the node link's server asks at accept (none: it takes every connection).
    virtual Connection_gate* tcp_gate() { return nullptr; }
    virtual Unix_socket_ptr_t new_unix_socket_messenger(Unix_socket_server& server, Session_id_t id,
                                                        boost::asio::io_context& ios) = 0;
    virtual Tcp_session_shared_ptr_t new_tcp_messenger(Tcp_server& server, Session_id_t id,
                                                       boost::asio::io_context& ios) = 0;
};

// One block of bytes to write. The block given to the constructor (allocated with new[]) is
// adopted, not copied; copies share it, and it lives until its write has completed.
class Session_output {
public:
    Session_output(char* bytes, size_t length);
    virtual ~Session_output() = default;
    // A block holding a copy of text.
    static Session_output copy_of(const std::string& text);

    const std::vector<boost::asio::const_buffer>& buffers() const { return m_buffers; }
    size_t length() const { return m_length; }

private:
    std::vector<boost::asio::const_buffer> m_buffers;
    std::shared_ptr<char[]> m_bytes;
    size_t m_length;
};

// Guards the session maps of both servers: every lookup, insertion and removal, nothing else.
extern std::mutex m_sessions_mutex;

template <class SESSION>
class Server {
public:
    Server(boost::asio::io_context& ios, Session_id_t first_id, bool quiet_missing)
        : m_ios(ios), m_next_id(first_id), m_quiet_missing(quiet_missing)
    {
    }
    virtual ~Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The current id, then increments it; ids are never reused while the server exists.
    Session_id_t get_next_id() { return m_next_id.fetch_add(1); }
    boost::asio::io_context& get_ios() { return m_ios; }

    void register_id(Session_id_t id, const std::shared_ptr<SESSION>& session);
    // True when the id was registered (and is no longer).
    bool deregister(Session_id_t id);
    // Hands output to the session with that id: 0, or -1 when it is not registered. An id of 0
    // is a programming error and ends the process (status 85).
    int send(Session_id_t id, const Session_output& output);
    // Number of registered sessions.
    size_t session_count();
    // True while a session with that id is registered (its connection open).
    bool has_session(Session_id_t id)
    {
        std::lock_guard<std::mutex> g(m_sessions_mutex);
        return m_sessions.count(id) != 0;
    }

protected:
    // The registered session with that id, or null (with the "Cannot <what> ... not in map"
    // line at `level`, or at the server's own level when level is negative).
    std::shared_ptr<SESSION> find(Session_id_t id, const char* what, int level);
    // Empties the map (the sessions are released outside the mutex).
    void drop_all_sessions();

    boost::asio::io_context& m_ios;
    MAVO::map<Session_id_t, std::shared_ptr<SESSION>> m_sessions;
    std::atomic<Session_id_t> m_next_id;
    bool m_quiet_missing;
};

// The session part shared by both kinds: read buffer, first-data timer, strand, output queue,
// id and name.
class Session_base {
public:
    Session_base(boost::asio::io_context& ios, Session_id_t id);
    virtual ~Session_base();
    Session_base(const Session_base&) = delete;
    Session_base& operator=(const Session_base&) = delete;

    virtual void deregister() = 0;
    virtual void do_read() = 0;
    virtual void do_disconnect() = 0;
    // The bytes of one read; says what to do next.
    virtual Action_t deliver(const char* bytes, size_t length) = 0;
    // False while the connection still owes what lets it stay (a node link its registration);
    // such a connection is closed settle_timeout_s() after its first byte (0: never).
    virtual bool settled() const { return true; }
    virtual int settle_timeout_s() const { return 0; }

    Session_id_t get_id() const { return m_id; }
    const char* get_name() const { return m_name; }
    void name_set(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The name becomes "[%04d:%p <text>] ".
    void name_append(const char* text);

protected:
    static constexpr size_t read_buffer_size = 8192;
    static constexpr int first_data_timeout_s = 5;

    std::array<char, read_buffer_size> m_read_buffer;
    bool m_data_received = false;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::steady_timer m_timer;
    std::deque<Session_output> m_output;  // oldest first; the front one is being written
    std::chrono::steady_clock::time_point m_settle_deadline{};  // armed at the first byte
    Session_id_t m_id;
    char m_name[128];
};

// One connected stream socket.
template <class SOCKET>
class Session : public Session_base, public std::enable_shared_from_this<Session<SOCKET>> {
public:
    Session(boost::asio::io_context& ios, Session_id_t id) : Session_base(ios, id), m_socket(ios) {}

    SOCKET& socket() { return m_socket; }

    // Arms the first-data timeout, then reads.
    void start();
    void do_read() override;
    void do_disconnect() override;
    // Queues output and starts writing it when no write is in progress; any thread.
    void do_write(const Session_output& output);
    // Posts do_write to the session's io context.
    void send(const Session_output& output);

protected:
    void handle_read(const boost::system::error_code& ec, size_t bytes);
    void handle_write(const boost::system::error_code& ec);
    void handle_timeout(const boost::system::error_code& ec);
    void write_front();

    SOCKET m_socket;
    bool m_closed = false;  // read failed or disconnected: the timeout has nothing left to do
};

class Unix_socket_session : public Session<boost::asio::local::stream_protocol::socket> {
public:
    Unix_socket_session(boost::asio::io_context& ios, Unix_socket_server& server, Session_id_t id);
    ~Unix_socket_session() override;
    void deregister() override;
    // Posts do_read: the connection reads its next command.
    void receive();

protected:
    boost::asio::io_context& m_ios;
    Unix_socket_server& m_server;
};

class Tcp_session : public Session<boost::asio::ip::tcp::socket> {
public:
    Tcp_session(boost::asio::io_context& ios, Tcp_server& server, Session_id_t id);
    ~Tcp_session() override;
    void deregister() override;
    // Posts do_disconnect.
    void disconnect();
    void set_remote_ipaddr(const std::string& addr);
    const std::string& get_ipaddr() const { return m_ipaddr; }
    // The ports of both ends and the local address, as accepted (set before start).
    void set_ends(uint16_t peer_port, const std::string& local_addr, uint16_t local_port)
    {
        m_peer_port = peer_port;
        m_local_addr = local_addr;
        m_local_port = local_port;
    }
    uint16_t get_peer_port() const { return m_peer_port; }
    const std::string& get_local_addr() const { return m_local_addr; }
    uint16_t get_local_port() const { return m_local_port; }

protected:
    boost::asio::io_context& m_ios;
    std::string m_ipaddr;
    uint16_t m_peer_port = 0;
    std::string m_local_addr;
    uint16_t m_local_port = 0;
    Tcp_server& m_server;
};

// The text-command socket (sessions from id 2001; missing ids logged at INFO).
class Unix_socket_server : public Server<Unix_socket_session> {
public:
    // Binds and listens on path (the caller has removed a file there); throws on failure.
    Unix_socket_server(Messenger_factory& factory, boost::asio::io_context& ios, const std::string& path);
    ~Unix_socket_server() override;
    // Lets the session read its next command: 0, or -1 when it is not registered.
    int receive(Session_id_t id);

private:
    void start_accept(Unix_socket_ptr_t session);
    void handle_accept(Unix_socket_ptr_t session, const boost::system::error_code& ec);

    Messenger_factory& m_factory;
    boost::asio::local::stream_protocol::acceptor m_acceptor;
    boost::asio::steady_timer m_retry_timer;
};

// The node-link port: a loopback listener on 127.0.0.1 and, unless the listening address is a
// 127.x address, a public one on it (sessions from id 3001; missing ids logged at WARN).
class Tcp_server : public Server<Tcp_session> {
public:
    // A listener that cannot be bound ends the process (status 85).
    Tcp_server(Messenger_factory& factory, boost::asio::io_context& ios, const std::string& listen_addr,
               const std::string& port);
    ~Tcp_server() override;
    // Closes the session's socket: 0, or -1 when it is not registered.
    int disconnect(Session_id_t id);
    bool has_public_listener() const { return m_public_acceptor.is_open(); }
    // A session that the gate took has ended (once, from its deregistration).
    void release(const Tcp_session& session);

private:
    struct Listener {
        boost::asio::ip::tcp::acceptor& acceptor;
        boost::asio::steady_timer& retry_timer;
        const char* signature;
    };
    int initialize_acceptor(boost::asio::ip::tcp::acceptor& acceptor, const std::string& addr,
                            const std::string& port);
    void start_accept(Listener& listener, Tcp_session_shared_ptr_t session);
    void handle_accept(Listener& listener, Tcp_session_shared_ptr_t session, const boost::system::error_code& ec);

    Messenger_factory& m_factory;
    Connection_gate* m_gate;
    boost::asio::ip::tcp::acceptor m_public_acceptor;
    boost::asio::ip::tcp::acceptor m_loopback_acceptor;
    boost::asio::steady_timer m_public_retry;
    boost::asio::steady_timer m_loopback_retry;
    Listener m_public;
    Listener m_loopback;
};
