#include "messengers.h"

#include "cm.h"

namespace asio = boost::asio;

namespace {

// Posts a disconnect notification to the live Cm's main thread. During the teardown of a role
// period the sessions still held by the stopped io contexts are released after Cm is gone:
// then there is nobody left to tell.
void notify_cm(void (Cm::*member)(Session_id_t), Session_id_t id)
{
    Cm* cm = Cm::g_singleton;
    if (!cm)
        return;
    asio::post(cm->get_ios(), [cm, member, id] {
        if (Cm::g_singleton == cm)
            (cm->*member)(id);
    });
}

}  // namespace

Command_messenger::Command_messenger(Cm& cm, Unix_socket_server& server, Session_id_t id, asio::io_context& ios)
    : Unix_socket_session(ios, server, id), m_cm(cm)
{
    conn_log(PELOR_LOG_VERBOSE, m_name, "Command_messenger");
}

Command_messenger::~Command_messenger()
{
    conn_log(PELOR_LOG_VERBOSE, m_name, "~Command_messenger");
    notify_cm(&Cm::command_messenger_disconnects, m_id);
}

Action_t Command_messenger::deliver(const char* bytes, size_t length)
{
    std::string text(bytes, length);
    if (conn_log_enabled(PELOR_LOG_VERBOSE))
        conn_log(PELOR_LOG_VERBOSE, m_name,
                 "delivering " + std::to_string(length) + " bytes: " + MAVO::Log::printable(text));
    auto self = std::static_pointer_cast<Command_messenger>(shared_from_this());
    Cm* cm = &m_cm;
    asio::post(m_cm.get_ios(), [cm, self, text] { cm->handle_message(text, self); });
    return Action_wait;
}

Node_messenger::Node_messenger(Cm& cm, Tcp_server& server, Session_id_t id, asio::io_context& ios)
    : Tcp_session(ios, server, id), m_cm(cm)
{
    conn_log(PELOR_LOG_VERBOSE, m_name, "Node_messenger");
}

Node_messenger::~Node_messenger()
{
    conn_log(PELOR_LOG_VERBOSE, m_name, "~Node_messenger");
    notify_cm(&Cm::node_messenger_disconnects, m_id);
}

Action_t Node_messenger::deliver(const char*, size_t length)
{
    conn_log(PELOR_LOG_VERBOSE, m_name, "discarding " + std::to_string(length) + " bytes");
    return Action_read;
}
