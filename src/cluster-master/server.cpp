/*
 * Accepts connections on a unix socket and on TCP listeners and runs each as a session that reads
 * into its own buffer, hands the bytes to deliver and writes queued outputs in order. An accepted
 * session is entered in its server's map by id, and callers reach it through that id to send,
 * resume reading or disconnect. Its reads, writes and timeouts run on the session's strand, so its
 * state needs no lock of its own. The map entry and the pending handlers share ownership of the
 * session; it is destroyed once it is deregistered and the last handler has let go.
 */
#include "server.h"

#include <pthread.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "messengers.h"
#include "reactor_records.h"

namespace asio = boost::asio;
using boost::system::error_code;

// Guards the session maps of both server kinds. It is not recursive, so code that holds it must
// not call back into register_id, deregister, find or session_count.
std::mutex m_sessions_mutex;

// Asked ahead of conn_log on the write path, so that no text is built for a message that would be
// dropped.
bool conn_log_enabled(pelor_log_level_t level) { return MAVO::log.level() >= level; }

void conn_log(pelor_log_level_t level, const char* name, const std::string& text)
{
    if (!conn_log_enabled(level))
        return;
    MAVO::log.printf(level, "[thread %lx] %s%s", static_cast<unsigned long>(pthread_self()), name ? name : "",
                     text.c_str());
}

// --- Session_output -------------------------------------------------------------------------

Session_output::Session_output(char* bytes, size_t length) : m_bytes(bytes), m_length(length)
{
    m_buffers.emplace_back(bytes, length);
}

// Copies the text into a block of its own, so the output does not depend on the caller's string
// while it waits to be written. An empty text gets a one-byte block and keeps length 0.
Session_output Session_output::copy_of(const std::string& text)
{
    char* bytes = new char[text.size() ? text.size() : 1];
    text.copy(bytes, text.size());
    return Session_output(bytes, text.size());
}

// --- Server ---------------------------------------------------------------------------------

template <class SESSION>
void Server<SESSION>::register_id(Session_id_t id, const std::shared_ptr<SESSION>& session)
{
    {
        std::lock_guard<std::mutex> g(m_sessions_mutex);
        // This reference keeps the session alive when it has no read, write or timer pending. An
        // id already in the map would have its session replaced.
        m_sessions[id] = session;
    }
    conn_log(PELOR_LOG_VERBOSE, "", "registered id " + std::to_string(id));
}

// True just for the call that removed the entry. One session can end on several paths (read error,
// write error, timeout), and the later calls find nothing and return false.
template <class SESSION>
bool Server<SESSION>::deregister(Session_id_t id)
{
    std::shared_ptr<SESSION> gone;
    {
        std::lock_guard<std::mutex> g(m_sessions_mutex);
        auto it = m_sessions.find(id);
        if (it == m_sessions.end())
            return false;
        gone = it->second;
        m_sessions.erase(it);
    }
    // The last reference may go here: the session is destroyed outside the mutex.
    conn_log(PELOR_LOG_VERBOSE, gone->get_name(), "deregistering as id " + std::to_string(id));
    return true;
}

// Returns a shared reference, so the session outlives the lock even if it is deregistered
// meanwhile. A negative level selects the server's default, INFO or WARN by m_quiet_missing. The
// id is appended to what, as in "Cannot send using id 42, session not in map".
template <class SESSION>
std::shared_ptr<SESSION> Server<SESSION>::find(Session_id_t id, const char* what, int level)
{
    {
        std::lock_guard<std::mutex> g(m_sessions_mutex);
        auto it = m_sessions.find(id);
        if (it != m_sessions.end())
            return it->second;
    }
    pelor_log_level_t l = level >= 0 ? pelor_log_level_t(level) : (m_quiet_missing ? PELOR_LOG_INFO : PELOR_LOG_WARN);
    conn_log(l, "", std::string("Cannot ") + what + std::to_string(id) + ", session not in map");
    return nullptr;
}

// 0 means the output was handed to the session's strand, not that it was written; a later write
// error shows only in the log and in the session's end. An id of 0 is a caller's mistake and
// fatal.
template <class SESSION>
int Server<SESSION>::send(Session_id_t id, const Session_output& output)
{
    if (id == 0)
        MAVO::log.fatal(__PRETTY_FUNCTION__, "Session_id_t id should never be 0");
    std::shared_ptr<SESSION> s = find(id, "send using id ", -1);
    if (!s)
        return -1;
    s->send(output);
    return 0;
}

template <class SESSION>
void Server<SESSION>::drop_all_sessions()
{
    // Declared outside the locked block, so sessions whose last reference is here are destroyed
    // after the mutex is released.
    decltype(m_sessions) gone;
    {
        std::lock_guard<std::mutex> g(m_sessions_mutex);
        gone.swap(m_sessions);
    }
}

template <class SESSION>
size_t Server<SESSION>::session_count()
{
    std::lock_guard<std::mutex> g(m_sessions_mutex);
    return m_sessions.size();
}

// The member templates are defined in this source file, so their instances for both session kinds
// must be generated here for other sources to link; the same holds for the Session instances
// below.
template class Server<Unix_socket_session>;
template class Server<Tcp_session>;

// --- Sessions -------------------------------------------------------------------------------

Session_base::Session_base(asio::io_context& ios, Session_id_t id)
    : m_strand(asio::make_strand(ios)), m_timer(ios), m_id(id)
{
    name_set("[%04d:%p] ", int(id), static_cast<void*>(this));
    conn_log(PELOR_LOG_VERBOSE, m_name, "Session_base");
}

Session_base::~Session_base() { conn_log(PELOR_LOG_VERBOSE, m_name, "~Session_base"); }

// A name longer than m_name is cut to fit and stays terminated.
void Session_base::name_set(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(m_name, sizeof(m_name), format, ap);
    va_end(ap);
}

// Rebuilds the whole name instead of extending it, so a later call replaces the earlier text. Id
// 42 with "Tcp" begins "[0042:", followed by the object's address and "Tcp] ".
void Session_base::name_append(const char* text) { name_set("[%04d:%p %s] ", int(m_id), static_cast<void*>(this), text); }

// The session must already be owned by a shared_ptr, or shared_from_this throws. The first-data
// timer is armed before the first read is started, so a peer that connects and stays silent is
// closed.
template <class SOCKET>
void Session<SOCKET>::start()
{
    auto self = this->shared_from_this();
    m_timer.expires_after(std::chrono::seconds(first_data_timeout_s));
    m_timer.async_wait(asio::bind_executor(m_strand, [self](const error_code& ec) { self->handle_timeout(ec); }));
    asio::dispatch(m_strand, [self] { self->do_read(); });
}

// At most one read may be pending, because each fills the same m_read_buffer. The next one starts
// when deliver asks for it or when receive is called.
template <class SOCKET>
void Session<SOCKET>::do_read()
{
    auto self = this->shared_from_this();
    m_socket.async_read_some(asio::buffer(m_read_buffer),
                             asio::bind_executor(m_strand, [self](const error_code& ec, size_t bytes) {
                                 self->handle_read(ec, bytes);
                             }));
}

template <class SOCKET>
void Session<SOCKET>::handle_read(const error_code& ec, size_t bytes)
{
    // The peer's orderly close arrives here too, as an end-of-file error.
    if (ec) {
        conn_log(PELOR_LOG_VERBOSE, m_name, "handle_read: " + ec.message());
        // Cancelling cannot recall a timer handler that is already queued with success; this flag
        // makes handle_timeout ignore it.
        m_closed = true;
        m_timer.cancel();
        deregister();
        return;
    }
    // The first bytes end the first-data wait. A session that is already settled, or whose settle
    // time is not positive, has no further deadline; with a settle time of 30, bytes arriving at
    // second 3 set the deadline to second 33.
    if (!m_data_received) {
        m_data_received = true;
        int settle = settled() ? 0 : settle_timeout_s();
        if (settle > 0) {
            // The same timer, now for the rest of the connection's due (expires_after cancels
            // the first-data wait).
            m_settle_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settle);
            auto self = this->shared_from_this();
            // Uses the stored deadline itself, so when this wait expires, handle_timeout's
            // comparison with the clock no longer finds it in the future.
            m_timer.expires_at(m_settle_deadline);
            m_timer.async_wait(asio::bind_executor(m_strand, [self](const error_code& tec) { self->handle_timeout(tec); }));
        } else {
            m_timer.cancel();
        }
    }
    // The bytes lie in m_read_buffer, which the next do_read may overwrite, so deliver has to use
    // or copy them before it returns.
    switch (deliver(m_read_buffer.data(), bytes)) {
    case Action_drop:
        // Nothing may keep the session alive now: it closes as it is destroyed.
        m_closed = true;
        m_timer.cancel();
        deregister();
        break;
    case Action_read:
        do_read();
        break;
    // No read is pending after this; the session stays in the map until receive starts the next
    // one or something else ends it.
    case Action_wait:
        break;
    }
}

// Serves both the first-data wait and the settle wait and tells them apart by m_data_received. Say
// the first wait expires just as a byte arrives and handle_read sets a deadline 30 s ahead: the
// stale handler then finds the clock below the deadline and returns, leaving the new wait in
// force. An unset deadline means that no settle wait was wanted.
template <class SOCKET>
void Session<SOCKET>::handle_timeout(const error_code& ec)
{
    // Cancelled: data arrived, or the session ended before its first byte.
    if (ec == asio::error::operation_aborted || m_closed)
        return;
    if (!m_data_received) {
        conn_log(PELOR_LOG_WARN, m_name, "timed out");
    } else {
        // The first-data wait may have expired just before the first byte re-armed the timer.
        if (m_settle_deadline == std::chrono::steady_clock::time_point{} ||
            std::chrono::steady_clock::now() < m_settle_deadline || settled())
            return;
        conn_log(PELOR_LOG_WARN, m_name,
                 "not registered within " + std::to_string(settle_timeout_s()) + " s of its first byte, closing");
    }
    // Closing the socket makes a pending read complete with an error. Its handle_read then
    // deregisters once more, which finds no entry.
    do_disconnect();
    deregister();
}

// Must run on the strand, like the other uses of the socket. It leaves the map entry alone: a read
// pending at this moment fails and does the deregistering.
template <class SOCKET>
void Session<SOCKET>::do_disconnect()
{
    conn_log(PELOR_LOG_VERBOSE, m_name, "closing socket");
    m_closed = true;
    error_code ignored;
    m_socket.close(ignored);
}

template <class SOCKET>
void Session<SOCKET>::do_write(const Session_output& output)
{
    if (conn_log_enabled(PELOR_LOG_VERBOSE))
        conn_log(PELOR_LOG_VERBOSE, m_name, "do_write " + std::to_string(output.length()) + " bytes");
    auto self = this->shared_from_this();
    // The queue is touched only on the strand. A size of 1 after the push means nothing was being
    // written: of two outputs sent together, the first starts the write, and the second makes the
    // size 2 and waits for handle_write.
    asio::dispatch(m_strand, [self, output] {
        self->m_output.push_back(output);
        if (self->m_output.size() == 1)
            self->write_front();
    });
}

// Needs a non-empty queue and no other write in progress, or the bytes of two outputs could mix.
// async_write continues through partial writes, so handle_write runs once for the whole output.
template <class SOCKET>
void Session<SOCKET>::write_front()
{
    auto self = this->shared_from_this();
    asio::async_write(m_socket, m_output.front().buffers(),
                      asio::bind_executor(m_strand, [self](const error_code& ec, size_t) { self->handle_write(ec); }));
}

template <class SOCKET>
void Session<SOCKET>::handle_write(const error_code& ec)
{
    if (conn_log_enabled(PELOR_LOG_VERBOSE))
        conn_log(PELOR_LOG_VERBOSE, m_name, "handle_write");
    // Outputs still waiting are discarded, since they cannot follow one that may have been cut off
    // midway.
    if (ec) {
        conn_log(PELOR_LOG_VERBOSE, m_name, "handle_write: " + ec.message());
        m_output.clear();
        m_timer.cancel();
        deregister();
        return;
    }
    // Removed only now, because the write used the buffers of the front element until it
    // completed.
    m_output.pop_front();
    if (!m_output.empty())
        write_front();
}

// Can be called from any thread and returns before anything is written. The lambda carries its own
// Session_output and a reference to the session.
template <class SOCKET>
void Session<SOCKET>::send(const Session_output& output)
{
    auto self = this->shared_from_this();
    // Straight onto the strand, where do_write then runs inline.
    asio::post(m_strand, [self, output] { self->do_write(output); });
}

template class Session<asio::local::stream_protocol::socket>;
template class Session<asio::ip::tcp::socket>;

Unix_socket_session::Unix_socket_session(asio::io_context& ios, Unix_socket_server& server, Session_id_t id)
    : Session(ios, id), m_ios(ios), m_server(server)
{
    name_append("Unix socket");
    conn_log(PELOR_LOG_VERBOSE, m_name, "Unix_socket_session");
}

Unix_socket_session::~Unix_socket_session() { conn_log(PELOR_LOG_VERBOSE, m_name, "~Unix_socket_session"); }

void Unix_socket_session::deregister() { m_server.deregister(m_id); }

// Resumes a session whose deliver returned Action_wait. It must not be called while a read is
// pending, as two reads would share one buffer; posting keeps do_read on the strand.
void Unix_socket_session::receive()
{
    auto self = std::static_pointer_cast<Unix_socket_session>(shared_from_this());
    asio::post(m_strand, [self] { self->do_read(); });
}

Tcp_session::Tcp_session(asio::io_context& ios, Tcp_server& server, Session_id_t id)
    : Session(ios, id), m_ios(ios), m_server(server)
{
    name_append("Tcp");
    conn_log(PELOR_LOG_VERBOSE, m_name, "Tcp_session");
}

Tcp_session::~Tcp_session() { conn_log(PELOR_LOG_VERBOSE, m_name, "~Tcp_session"); }

// The gate is told only by the call that removed the map entry, so one admission is released once
// however many paths end the session. The running handler's reference keeps this object alive
// after the map's is gone.
void Tcp_session::deregister()
{
    if (m_server.deregister(m_id))
        m_server.release(*this);
}

// Returns at once; the close happens later on the strand, after handlers already queued there.
void Tcp_session::disconnect()
{
    auto self = std::static_pointer_cast<Tcp_session>(shared_from_this());
    asio::post(m_strand, [self] { self->do_disconnect(); });
}

void Tcp_session::set_remote_ipaddr(const std::string& addr)
{
    m_ipaddr = addr;
    name_append(("Tcp " + addr).c_str());
}

// --- Accepting ------------------------------------------------------------------------------

namespace {

// An accept that failed for want of descriptors is retried after this pause; others at once.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

// The process limit (EMFILE) or the system limit (ENFILE) is reached. The connection stays in the
// listener's queue, so an immediate retry would fail again at once and spin.
bool out_of_descriptors(const error_code& ec)
{
    return ec == error_code(EMFILE, boost::system::system_category()) ||
           ec == error_code(ENFILE, boost::system::system_category());
}

}  // namespace

// The calls without an error_code throw on failure. Binding a unix socket fails when the path
// already exists, so the path must be free beforehand.
Unix_socket_server::Unix_socket_server(Messenger_factory& factory, asio::io_context& ios, const std::string& path)
    : Server(ios, 2001, true), m_factory(factory), m_acceptor(ios), m_retry_timer(ios)
{
    asio::local::stream_protocol::endpoint ep(path);
    m_acceptor.open(ep.protocol());
    m_acceptor.set_option(asio::socket_base::reuse_address(true));
    m_acceptor.bind(ep);
    m_acceptor.listen();
    // The session is made before its connection exists, because the accept needs a socket to fill.
    start_accept(m_factory.new_unix_socket_messenger(*this, get_next_id(), m_ios));
}

// The accept and retry handlers hold a bare this, so the io context must not run them once the
// server is gone.
Unix_socket_server::~Unix_socket_server()
{
    error_code ignored;
    m_acceptor.close(ignored);
    m_retry_timer.cancel();
    drop_all_sessions();
}

void Unix_socket_server::start_accept(Unix_socket_ptr_t session)
{
    m_acceptor.async_accept(session->socket(),
                            [this, session](const error_code& ec) { handle_accept(session, ec); });
}

void Unix_socket_server::handle_accept(Unix_socket_ptr_t session, const error_code& ec)
{
    // The acceptor was closed. Returning without a new accept ends the chain.
    if (ec == asio::error::operation_aborted) {
        conn_log(PELOR_LOG_VERBOSE, "", std::string(__PRETTY_FUNCTION__) + ": " + ec.message());
        return;
    }
    if (ec) {
        // The waiting session was never connected: it waits in the next accept.
        conn_log(PELOR_LOG_WARN, "", std::string(__PRETTY_FUNCTION__) + ": " + ec.message());
        if (!out_of_descriptors(ec)) {
            start_accept(session);
            return;
        }
        m_retry_timer.expires_after(accept_retry_pause);
        // A cancelled pause reports an error, so no accept is started on the closed acceptor.
        m_retry_timer.async_wait([this, session](const error_code& tec) {
            if (!tec)
                start_accept(session);
        });
        return;
    }
    // Must precede start: a session whose first read failed at once would otherwise deregister
    // before it was entered, and then stay in the map.
    register_id(session->get_id(), session);
    conn_log(PELOR_LOG_VERBOSE, session->get_name(), "starting");
    session->start();
    start_accept(m_factory.new_unix_socket_messenger(*this, get_next_id(), m_ios));
}

int Unix_socket_server::receive(Session_id_t id)
{
    std::shared_ptr<Unix_socket_session> s = find(id, "receive using id ", -1);
    if (!s)
        return -1;
    s->receive();
    return 0;
}

Tcp_server::Tcp_server(Messenger_factory& factory, asio::io_context& ios, const std::string& listen_addr,
                       const std::string& port)
    : Server(ios, 3001, false),
      m_factory(factory),
      m_gate(factory.tcp_gate()),
      m_public_acceptor(ios),
      m_loopback_acceptor(ios),
      m_public_retry(ios),
      m_loopback_retry(ios),
      m_public{m_public_acceptor, m_public_retry, "void Tcp_server::handle_accept_public(...)"},
      m_loopback{m_loopback_acceptor, m_loopback_retry, "void Tcp_server::handle_accept_loopback(...)"}
{
    // The loopback listener is opened in every case. An address starting with "127." adds no
    // second one; any other address gets the public listener as well.
    if (initialize_acceptor(m_loopback_acceptor, "127.0.0.1", port) < 0)
        MAVO::log.fatal(__PRETTY_FUNCTION__, "exiting");
    start_accept(m_loopback, m_factory.new_tcp_messenger(*this, get_next_id(), m_ios));
    if (listen_addr.compare(0, 4, "127.") != 0) {
        if (initialize_acceptor(m_public_acceptor, listen_addr, port) < 0)
            MAVO::log.fatal(__PRETTY_FUNCTION__, "exiting");
        start_accept(m_public, m_factory.new_tcp_messenger(*this, get_next_id(), m_ios));
    }
}

Tcp_server::~Tcp_server()
{
    error_code ignored;
    m_public_acceptor.close(ignored);
    m_loopback_acceptor.close(ignored);
    m_public_retry.cancel();
    m_loopback_retry.cancel();
    drop_all_sessions();
}

// Each step uses the error_code form and runs only if the one before succeeded, so a failure is
// logged and returned as -1 instead of thrown. Only the first resolved address is used, and the
// resolving blocks the caller.
int Tcp_server::initialize_acceptor(asio::ip::tcp::acceptor& acceptor, const std::string& addr, const std::string& port)
{
    error_code ec;
    asio::ip::tcp::resolver resolver(m_ios);
    auto results = resolver.resolve(addr, port, ec);
    if (ec || results.empty()) {
        MAVO::log.printf(PELOR_LOG_ERR, "cannot resolve %s:%s: %s", addr.c_str(), port.c_str(),
                         ec ? ec.message().c_str() : "no address");
        return -1;
    }
    asio::ip::tcp::endpoint ep = results.begin()->endpoint();
    acceptor.open(ep.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(ep, ec);
    if (ec) {
        std::ostringstream text;
        text << ep;
        MAVO::log.printf(PELOR_LOG_ERR, "bind %s failed: %s", text.str().c_str(), ec.message().c_str());
        return -1;
    }
    acceptor.listen(4096, ec);
    if (ec) {
        MAVO::log.printf(PELOR_LOG_ERR, "listen failed: %s", ec.message().c_str());
        return -1;
    }
    // start_accept accepts after the listener is readable: a connection reset in between must
    // not block an io thread in accept().
    acceptor.non_blocking(true, ec);
    // With this option asio reports a connection that was aborted before its accept instead of
    // silently trying again; start_accept answers it by waiting anew.
    if (!ec)
        acceptor.set_option(asio::socket_base::enable_connection_aborted(true), ec);
    if (ec) {
        MAVO::log.printf(PELOR_LOG_ERR, "cannot make the listener non-blocking: %s", ec.message().c_str());
        return -1;
    }
    return 0;
}

// A larger record would not fail at run time: Reactor_records::allocate would return null and the
// heap would quietly take it. Hence the check at compile time.
static_assert(sizeof(asio::detail::epoll_reactor::descriptor_state) <= Reactor_records::slot_size,
              "the reactor's per-socket record no longer fits a slot of Reactor_records");

// The accept itself runs here rather than in asio's accept operation, so that the record the
// reactor makes for a new socket lies among the others (Reactor_records), not in the heap.
void Tcp_server::start_accept(Listener& listener, Tcp_session_shared_ptr_t session)
{
    // Waits for readability only and takes no connection yet. The handler holds the session, which
    // has no other owner until it is registered.
    listener.acceptor.async_wait(asio::socket_base::wait_read, [this, &listener, session](const error_code& wec) {
        error_code ec = wec;
        if (!ec) {
            // Kept to the accept alone, since any allocation of this thread that fits a slot goes
            // to the region while the scope is open.
            Reactor_records::Scope records;
            listener.acceptor.accept(session->socket(), ec);
        }
        // Taken by nobody after all, or gone before its accept: wait for the next one.
        if (ec == asio::error::would_block || ec == asio::error::try_again ||
            ec == asio::error::connection_aborted) {
            start_accept(listener, session);
            return;
        }
        handle_accept(listener, session, ec);
    });
}

void Tcp_server::handle_accept(Listener& listener, Tcp_session_shared_ptr_t session, const error_code& ec)
{
    if (ec == asio::error::operation_aborted) {
        conn_log(PELOR_LOG_VERBOSE, "", std::string(listener.signature) + ": " + ec.message());
        return;
    }
    if (ec) {
        conn_log(PELOR_LOG_WARN, "", std::string(listener.signature) + ": " + ec.message());
        if (!out_of_descriptors(ec)) {
            start_accept(listener, session);
            return;
        }
        // Each listener has its own retry timer, so a pause on one does not replace a pause on the
        // other.
        listener.retry_timer.expires_after(accept_retry_pause);
        listener.retry_timer.async_wait([this, &listener, session](const error_code& tec) {
            if (!tec)
                start_accept(listener, session);
        });
        return;
    }
    // An accepted socket whose peer has already reset the connection can fail to give its address.
    error_code pec;
    asio::ip::tcp::endpoint peer = session->socket().remote_endpoint(pec);
    if (pec) {
        // The peer has gone already: drop the connection, keep the session for the next accept.
        conn_log(PELOR_LOG_INFO, session->get_name(), "peer address unavailable: " + pec.message());
        error_code ignored;
        session->socket().close(ignored);
        start_accept(listener, session);
        return;
    }
    // A connection that cannot be a node's link is closed here, before it costs a read, a timer
    // or a session; the session waits in the next accept.
    std::string peer_addr = peer.address().to_string();
    // Without a gate every connection is admitted. An admitted one goes on to be registered, and
    // its deregistering later gives the admission back.
    if (m_gate && !m_gate->admit(peer_addr, peer.port())) {
        error_code ignored;
        session->socket().close(ignored);
        start_accept(listener, session);
        return;
    }
    // The result in pec is not examined; on failure asio returns a default endpoint, with port 0.
    asio::ip::tcp::endpoint local = session->socket().local_endpoint(pec);
    // The address and ports are set before the session is registered and started, because release
    // hands the same address and peer port back to the gate.
    session->set_remote_ipaddr(peer_addr);
    session->set_ends(peer.port(), local.address().to_string(), local.port());
    register_id(session->get_id(), session);
    conn_log(PELOR_LOG_VERBOSE, session->get_name(), "starting");
    session->start();
    // The accepted session now belongs to the map and its handlers, so the next accept gets a new
    // session and id.
    start_accept(listener, m_factory.new_tcp_messenger(*this, get_next_id(), m_ios));
}

void Tcp_server::release(const Tcp_session& session)
{
    if (m_gate)
        m_gate->release(session.get_ipaddr(), session.get_peer_port());
}

// A session that is already gone is logged at INFO whatever the server's default. 0 means the
// close was posted, not that it has happened.
int Tcp_server::disconnect(Session_id_t id)
{
    std::shared_ptr<Tcp_session> s = find(id, "disconnect id ", PELOR_LOG_INFO);
    if (!s)
        return -1;
    s->disconnect();
    return 0;
}
