// The messengers: what handles the data of one connection. Command_messenger is a
// text-command connection (one command per read, answered on Cm's main thread);
// Node_messenger is a node service's link.
#pragma once

#include <utility>  // Boost 1.74's asio uses std::exchange without including it

#include <boost/asio.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "mavo/map.h"
#include "node_msg.h"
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
    // The command being served answers later (Cm::answer_after_reads): its handler's output is
    // not the answer. Main thread.
    void answer_later() { m_answer_later = true; }
    bool take_answer_later() { return std::exchange(m_answer_later, false); }
    // A later answer: queued on the connection (Cm::cmd_send_response), which then reads its
    // next command.
    virtual void send_answer(const std::string& text);

    // Posts the bytes of one read to Cm::handle_message as one command line; waits: the next
    // command is read once the answer has been queued (Cm::cmd_send_response).
    Action_t deliver(const char* bytes, size_t length) override;

private:
    Cm& m_cm;
    bool m_interactive = false;
    bool m_verbose = false;
    bool m_answer_later = false;
};

// A node link: reassembles the frames a node sends, serves the few requests of g_cmds off the
// main thread and hands everything else to Cm::handle_message on the main thread.
class Node_messenger : public Tcp_session {
public:
    typedef void (Node_messenger::*Handler_t)(const MAVO::Util::Map& request);
    // Requests served here rather than on the main thread.
    static const std::map<std::string, Handler_t> g_cmds;

    // A reply on this link.
    class Msg : public Node_msg_text {
    public:
        explicit Msg(Node_messenger& conn) : m_conn(conn) {}
        // Frames the text (with mavo_error when error is negative) and writes it on the link.
        void send(int error);

    private:
        Node_messenger& m_conn;
    };

    Node_messenger(Cm& cm, Tcp_server& server, Session_id_t id, boost::asio::io_context& ios);
    // Tells Cm (on its main thread) that the link has gone.
    ~Node_messenger() override;

    Action_t deliver(const char* bytes, size_t length) override;
    void reset();

    // Set by the main thread once the node has registered on this link.
    void set_registered(bool isolated_gateway)
    {
        m_isolated_gateway = isolated_gateway;
        m_registered = true;
    }
    bool is_registered() const { return m_registered; }
    bool settled() const override { return m_registered; }
    // Node-link messengers alive in the process (one waits in each accept).
    static size_t live_count() { return g_live; }
    int settle_timeout_s() const override;

    void mc_request(const MAVO::Util::Map& request);
    void mc_request_branch(const MAVO::Util::Map& request);
    void mc_request1(const MAVO::Util::Map& request);
    void exec(const MAVO::Util::Map& request);
    void log_request(const MAVO::Util::Map& request);
    // Appends one line to the day's node warning and error log.
    static void log(const std::string& line);

private:
    // Runs a g_cmds handler where it belongs (the mc worker, the exec pool or here).
    void serve(const std::string& name, Handler_t handler, const MAVO::Util::Map& request);

    Cm& m_cm;
    mavocm_cmd_t m_header{};
    std::unique_ptr<char[]> m_body;
    uint64_t m_header_bytes = 0;
    uint64_t m_body_len = 0;
    uint64_t m_body_bytes = 0;
    std::atomic<bool> m_registered{false};
    std::atomic<bool> m_isolated_gateway{false};
    static std::atomic<size_t> g_live;
};

// The full path of an allowed program: the product's GPL directory first, then its program
// directory.
std::string exec_helper(const std::string& name);
// True when exec may run the program name.
bool exec_allowed(const std::string& name);
