#include "messengers.h"

#include "cm.h"

#include <algorithm>
#include <cstring>

#include "mavo/cm_msg.h"
#include "mavo/sys.h"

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

void Command_messenger::send_answer(const std::string& text) { m_cm.cmd_send_response(m_id, text); }

std::atomic<size_t> Node_messenger::g_live{0};

Node_messenger::Node_messenger(Cm& cm, Tcp_server& server, Session_id_t id, asio::io_context& ios)
    : Tcp_session(ios, server, id), m_cm(cm)
{
    ++g_live;
    conn_log(PELOR_LOG_VERBOSE, m_name, "Node_messenger");
}

int Node_messenger::settle_timeout_s() const { return m_cm.register_timeout(); }

Node_messenger::~Node_messenger()
{
    --g_live;
    conn_log(PELOR_LOG_VERBOSE, m_name, "~Node_messenger");
    notify_cm(&Cm::node_messenger_disconnects, m_id);
}

void Node_messenger::reset()
{
    m_body.reset();
    m_header_bytes = 0;
    m_body_len = 0;
    m_body_bytes = 0;
}

namespace {

struct Data_producer {
    const char* next;
    size_t& left;
};
struct Data_consumer {
    char* target;
    uint64_t capacity;
    uint64_t& placed;
};

bool consume(const char* conn, const char* part, Data_producer& in, Data_consumer& out)
{
    uint64_t n = std::min<uint64_t>(in.left, out.capacity - out.placed);
    memcpy(out.target + out.placed, in.next, n);
    in.next += n;
    in.left -= n;
    out.placed += n;
    if (conn_log_enabled(PELOR_LOG_VERBOSE))
        conn_log(PELOR_LOG_VERBOSE, conn,
                 "consumed " + std::to_string(n) + " bytes of " + part + ", need " +
                     std::to_string(out.capacity - out.placed) + " more");
    return out.placed == out.capacity;
}

std::string magic_text(const mavocm_cmd_t& h)
{
    std::string m(h.magic, sizeof(h.magic));
    while (!m.empty() && m.back() == '\0')
        m.pop_back();
    return MAVO::Log::printable(m);
}

}  // namespace

Action_t Node_messenger::deliver(const char* bytes, size_t length)
{
    if (conn_log_enabled(PELOR_LOG_VERBOSE))
        conn_log(PELOR_LOG_VERBOSE, m_name, "delivering " + std::to_string(length) + " bytes");
    size_t left = length;
    Data_producer in{bytes, left};
    while (left > 0) {
        if (m_header_bytes < sizeof(m_header)) {
            Data_consumer header{reinterpret_cast<char*>(&m_header), sizeof(m_header), m_header_bytes};
            if (!consume(m_name, "header", in, header))
                break;
        }
        if (left == 0)
            break;
        if (!m_body) {
            // A flood of links that never register must not cost a line each: theirs are
            // counted per source and period.
            auto first = [this] {
                return m_registered || m_cm.link_gate().first_refusal(m_ipaddr, "closed unregistered at a frame header "
                                                                                "that is not the node link's");
            };
            if (memcmp(m_header.magic, "mavocm", 6) != 0) {
                if (first())
                    conn_log(PELOR_LOG_ERR, m_name, "unexpected header.magic " + magic_text(m_header) + ", discarding");
                reset();
                return Action_drop;
            }
            if (m_header.len == 0 || m_header.len > MAVO::Cm::cm_reader_max_body) {
                if (first())
                    conn_log(PELOR_LOG_ERR, m_name,
                             "unexpected header.len " + std::to_string(m_header.len) + ", discarding");
                reset();
                return Action_drop;
            }
            m_body_len = m_header.len;
            m_body.reset(new char[m_body_len]);
        }
        Data_consumer body{m_body.get(), m_body_len, m_body_bytes};
        if (!consume(m_name, "body", in, body))
            break;
        auto request = std::make_shared<MAVO::Util::Map>();
        request->parse(m_body.get(), m_body_len, '0');
        const std::string& name = (*request)["mavo_cmd"];
        auto row = g_cmds.find(name);
        if (name.empty()) {
            MAVO::log.multi_line_error("mavo_cmd is empty", request->str());
            m_body.reset();
        } else if (row != g_cmds.end()) {
            m_body.reset();
            dump_node_message("Got", request->str(), PELOR_LOG_IO);
            if (m_registered) {
                serve(name, row->second, *request);
            } else {
                // The registration may still be queued on the main thread ahead of this.
                auto self = std::static_pointer_cast<Node_messenger>(shared_from_this());
                Cm* cm = &m_cm;
                Handler_t handler = row->second;
                asio::post(m_cm.get_ios(), [cm, self, handler, request] {
                    const std::string& n = (*request)["mavo_cmd"];
                    if (!cm->has_id(self->get_id())) {
                        MAVO::log.printf(PELOR_LOG_NOTE, "discarding message for disconnected server, id %d: %s",
                                         int(self->get_id()), n.c_str());
                        return;
                    }
                    asio::post(self->m_strand, [self, n, handler, request] { self->serve(n, handler, *request); });
                });
            }
        } else {
            mavocm_cmd_t header = m_header;
            auto self = std::static_pointer_cast<Node_messenger>(shared_from_this());
            m_body.reset();
            Cm* cm = &m_cm;
            std::shared_ptr<const MAVO::Util::Map> parsed = request;
            asio::post(m_cm.get_ios(), [cm, header, parsed, self] { cm->handle_message(header, parsed, self); });
        }
        reset();
    }
    return Action_read;
}

void Node_messenger::serve(const std::string& name, Handler_t handler, const MAVO::Util::Map& request)
{
    auto self = std::static_pointer_cast<Node_messenger>(shared_from_this());
    if (name == "mc_request" && request.as_bool("sequential")) {
        asio::post(m_cm.mc_worker_ios(), [self, handler, request] { ((*self).*handler)(request); });
        return;
    }
    if (name == "mc_request" || name == "mc_request_branch") {
        // A console call may take a minute: never on the link threads, which serve every node.
        asio::post(m_cm.relay_pool(), [self, handler, request] { ((*self).*handler)(request); });
        return;
    }
    if (name == "exec" || name == "log_request") {
        // A program or a file append may take long: not on the link's strand, whose sends
        // would stall meanwhile.
        asio::post(m_cm.exec_pool(), [self, handler, request] { ((*self).*handler)(request); });
        return;
    }
    conn_log(PELOR_LOG_DBG, m_name, "worker now serving " + name);
    int64_t start = MAVO::Sys::time_monotonic();
    (this->*handler)(request);
    int64_t took = MAVO::Sys::time_monotonic() - start;
    if (took > 10)
        conn_log(PELOR_LOG_NOTE, m_name,
                 "worker was blocked for " + std::to_string(took) + " seconds executing " + name + " " +
                     request["url"]);
}

void Node_messenger::Msg::send(int error)
{
    if (m_refused) {
        MAVO::log.printf(PELOR_LOG_ERR, "reply to %s not sent: a value was refused", m_conn.get_ipaddr().c_str());
        return;
    }
    m_conn.do_write(frame_node_message(finish(error)));
}

const std::map<std::string, Node_messenger::Handler_t> Node_messenger::g_cmds = {
    {"mc_request", &Node_messenger::mc_request},
    {"mc_request_branch", &Node_messenger::mc_request_branch},
    {"mc_request1", &Node_messenger::mc_request1},
    {"exec", &Node_messenger::exec},
    {"log_request", &Node_messenger::log_request},
};
