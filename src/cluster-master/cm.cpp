/*
 * Builds and tears down the cluster master object, gives access to the live instance, and creates
 * and sees off the connections of both servers. The constructor reads its settings from the
 * environment, publishes itself through g_singleton and then starts two threads on m_exec_ios. The
 * destructor goes the other way: it withdraws the pointer, stops and joins those threads, then
 * writes any pending session list. Cm::get() therefore works only between the two.
 */
#include "cm.h"

#include "page_allocator.h"
#include "peer_identity.h"

#include <algorithm>
#include <cstdlib>

#include "mavo/env.h"
#include "mavo/vuser.h"

namespace asio = boost::asio;

std::atomic<Cm*> Cm::g_singleton{nullptr};

namespace {
// No separator is added, so rel must begin with a slash.
std::string service_home_path(const char* rel) { return MAVO::mc_user.home() + rel; }

// "a.b.c.d/n" entries separated by commas or blanks. A negated entry would exempt nearly every
// peer, so it is refused like a malformed one.
std::vector<MAVO::Net::Subnet> exempt_subnets(const std::string& text)
{
    std::vector<MAVO::Net::Subnet> nets;
    for (const std::string& word : setting_words(text)) {
        MAVO::Net::Subnet net;
        if (word[0] == '!' || net.parse(word) < 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "MAVOCMD_PUBADDR_EXEMPT_SUBNETS: ignoring \"%s\" (not a.b.c.d/n)",
                             MAVO::Log::printable(word).c_str());
            continue;
        }
        nets.push_back(net);
    }
    return nets;
}
}  // namespace

// management_addr is kept by reference, so the caller's string must outlive this object. A
// register timeout of 0 or less becomes 1 second. The replenish delay counts on the monotonic
// clock: built at 1000 with the default 90, the due time is 1090.
Cm::Cm(const std::string& management_addr, asio::io_context& main_ios, asio::io_context& tcp_ios,
       asio::io_context& unix_ios, asio::io_context& mc_ios, asio::io_context& timer_ios)
    : m_management_addr(management_addr),
      m_main_ios(main_ios),
      m_tcp_ios(tcp_ios),
      m_unix_ios(unix_ios),
      m_mc_ios(mc_ios),
      m_timer_ios(timer_ios),
      m_role_timer(timer_ios),
      m_cluster_uuid(MAVO::env->get_str("MAVO_CLUSTER_UUID")),
      m_server_timeout(MAVO::env->get_int("MAVOCMD_SERVER_TIMEOUT", 90)),
      m_pubaddr_exempt(exempt_subnets(MAVO::env->get_str("MAVOCMD_PUBADDR_EXEMPT_SUBNETS"))),
      m_register_timeout(std::max(1, MAVO::env->get_int("MAVOCMD_REGISTER_TIMEOUT", 30))),
      m_link_gate(tcp_ios, management_addr),
      m_pooltab(service_home_path("/.mavo/pooltab"), true),
      m_provtab(service_home_path("/.mavo/provtab"), true),
      m_custom_scripts(service_home_path("/mavo-custom"), false),
      m_custom_archive(service_home_path("/mavo-custom.zip")),
      m_pool_replenish_due(MAVO::Sys::time_monotonic() + MAVO::env->get_int("MAVO_POOL_REPLENISH_DELAY", 90)),
      m_mq_password(MAVO::MessageQueue::configured_password()),
      m_usb_filters(service_home_path("/.mavo/usbSettings.json"))
{
    g_singleton = this;
    refresh_request_timeout();
    // Both channels use the same local broker account; comparing the address picks the names that
    // differ.
    for (auto* info : {&m_status_mq_info, &m_usb_mq_info})
        info->init(false, MAVO::MessageQueue::configured_tls(), "127.0.0.1", MAVO::MessageQueue::configured_port(),
                   "/mavo-mc", MAVO::MessageQueue::configured_user(), m_mq_password,
                   info == &m_status_mq_info ? "dcs.vm.status" : "mavo.vm_server_usb",
                   info == &m_status_mq_info ? "dcs.servervm.status" : "");
    // m_exec_guard keeps run() from returning while there is no work, so both threads stay until
    // the destructor.
    for (int i = 0; i < 2; ++i)
        m_exec_threads.emplace_back([this] { m_exec_ios.run(); });
}

Cm::~Cm()
{
    // A newer instance may have replaced the pointer, and its registration must stay.
    if (g_singleton == this)
        g_singleton = nullptr;
    // A program still running is waited for; work not yet started is dropped.
    m_exec_guard.reset();
    m_exec_ios.stop();
    // Destroying a joinable std::thread terminates the process, and both threads use m_exec_ios
    // until they return.
    for (auto& t : m_exec_threads)
        t.join();
    // The last list handed over is kept, also when its write had not begun.
    flush_session_status();
}

Cm& Cm::get()
{
    if (!g_singleton) {
        MAVO::log.printf(PELOR_LOG_ERR, "trying to get Cm singleton but there is none");
        exit(109);
    }
    return *g_singleton.load();
}

std::mutex& Cm::svc_mutex()
{
    // Being static, the mutex is shared by successive Cm instances and outlives each of them.
    static std::mutex m;
    return m;
}

Unix_socket_ptr_t Cm::new_unix_socket_messenger(Unix_socket_server& server, Session_id_t id, asio::io_context& ios)
{
    return std::make_shared<Command_messenger>(*this, server, id, ios);
}

Tcp_session_shared_ptr_t Cm::new_tcp_messenger(Tcp_server& server, Session_id_t id, asio::io_context& ios)
{
    return std::allocate_shared<Node_messenger>(Page_allocator<Node_messenger>(), *this, server, id, ios);
}

void Cm::command_messenger_disconnects(Session_id_t id)
{
    if (id == 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "bad id in %s", "command_messenger_disconnects");
        return;
    }
    // Only the connection that suspended launches lifts the suspension by closing: if 7 suspended
    // them, the end of 5 changes nothing.
    if (m_suspending_connection != 0 && id == m_suspending_connection) {
        MAVO::log.printf(PELOR_LOG_NOTE, "enabling launching of new sessions (suspending connection gone)");
        m_new_sessions_suspended = false;
        m_suspending_connection = 0;
    }
}

void Cm::node_messenger_disconnects(Session_id_t id)
{
    // Comes before the early return so that links that never registered are counted too.
    m_link_memory.connection_gone(Node_messenger::live_count());
    if (m_disabled || !has_id(id))
        return;
    if (id == 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "bad id %d in %s", int(id), "node_messenger_disconnects");
        return;
    }
    node_link_gone(id);
}

void Cm::usage_text(std::ostream& out, const char* text) { out << "usage: " << text << "\n"; }
