// The io contexts of one role period: main (Cm's thread), TCP worker, unix socket worker, mc
// worker and timer, with keep-alive guards on the main, mc worker and timer contexts.
#pragma once

#include <utility>  // Boost 1.74's asio uses std::exchange without including it

#include <boost/asio.hpp>

#include <optional>

struct Role_contexts {
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Guard;

    Role_contexts();
    // Releases the guards and destroys the contexts: timer, mc worker, then main, whose queue
    // may still hold a command with its connection, before the unix socket and TCP worker
    // contexts that own the connections' sockets. The threads that ran them must be joined.
    ~Role_contexts();
    Role_contexts(const Role_contexts&) = delete;
    Role_contexts& operator=(const Role_contexts&) = delete;

    std::optional<boost::asio::io_context> tcp_ios, unix_ios, mc_ios, timer_ios, main_ios;
    std::optional<Guard> mc_guard, timer_guard, main_guard;
};
