// The messengers: what handles the data of one connection. Command_messenger is a
// text-command connection (one command per read, answered on Cm's main thread);
// Node_messenger is a node service's link.
#pragma once

#include <utility>  // Boost 1.74's asio uses std::exchange without including it

#include <boost/asio.hpp>

#include "server.h"

class Cm;

class Command_messenger : public Unix_socket_session {
public:
    Command_messenger(Cm& cm, Unix_socket_server& server, Session_id_t id, boost::asio::io_context& ios);
    // Tells Cm (on its main thread) that the connection has gone.
    ~Command_messenger() override;

    void set_interactive() { m_interactive = true; }
    void set_verbose(bool on) { m_verbose = on; }
    bool is_verbose() const { return m_verbose; }

    // Posts the bytes of one read to Cm::handle_message as one command line; waits: the next
    // command is read once the answer has been queued (Cm::cmd_send_response).
    Action_t deliver(const char* bytes, size_t length) override;

private:
    Cm& m_cm;
    bool m_interactive = false;
    bool m_verbose = false;
};

// A node link. Until the node protocol is served here, whatever a node sends is read and
// dropped, so the link stays open and the first-data timeout behaves as for every session.
class Node_messenger : public Tcp_session {
public:
    Node_messenger(Cm& cm, Tcp_server& server, Session_id_t id, boost::asio::io_context& ios);
    // Tells Cm (on its main thread) that the link has gone.
    ~Node_messenger() override;

    Action_t deliver(const char* bytes, size_t length) override;

private:
    Cm& m_cm;
};
