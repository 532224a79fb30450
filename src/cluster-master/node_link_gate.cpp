#include "node_link_gate.h"

#include <vector>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/tcp.h"

namespace {

// Sources whose refusals get lines of their own in one period; the rest are counted together.
constexpr size_t tracked_sources = 32;

bool is_loopback(const std::string& addr)
{
    return addr.compare(0, 4, "127.") == 0 || addr == "::1" || addr.compare(0, 11, "::ffff:127.") == 0;
}

std::string period_text(std::chrono::milliseconds p)
{
    return p.count() % 1000 == 0 ? std::to_string(p.count() / 1000) + " s" : std::to_string(p.count()) + " ms";
}

// The address this host's own connections come from: the management address's own, or the
// address itself where it does not resolve.
std::string own_address(const std::string& management_addr)
{
    const std::string addr = pubaddr_address(management_addr);
    return addr.empty() ? management_addr : addr;
}

}  // namespace

Node_link_gate::Node_link_gate(boost::asio::io_context& ios, const std::string& management_addr)
    : m_timer(ios), m_management_addr(own_address(management_addr))
{
}

Node_link_gate::~Node_link_gate()
{
    // Counts still open are logged: a flood that ended with the role period is not left unsaid.
    flush(false);
}

bool Node_link_gate::is_this_host(const std::string& addr) const
{
    return is_loopback(addr) || addr == m_management_addr;
}

void Node_link_gate::refresh()
{
    uint64_t seq;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_settings_read = std::chrono::steady_clock::now();
        seq = ++m_reads_begun;
    }
    // One look at each settings file for all three (on shared storage a look is not cheap).
    std::vector<std::pair<const char*, std::string>> texts;
    int per_address = default_per_address;
    {
        MAVO::Env::Lookup_batch batch;
        for (const char* key : {"MAVOCMD_ADMITTED_NODES", "MAVOCMD_ISOLATED_GATEWAYS"})
            texts.emplace_back(key, MAVO::env->get_str(key));
        per_address = MAVO::env->get_int("MAVOCMD_CONNECTIONS_PER_ADDRESS", default_per_address);
    }
    std::lock_guard<std::mutex> g(m_mutex);
    // Two threads' reads may end in either order: a later-begun one's lists stay.
    if (seq < m_read_installed)
        return;
    m_read_installed = seq;
    for (auto& [key, text] : texts) {
        auto it = m_lists.find(key);
        if (it == m_lists.end() || it->second.first != text)
            m_lists.insert_or_assign(key, std::make_pair(text, Address_list(key, text)));
    }
    m_per_address = per_address;
    m_read_once = true;
}

void Node_link_gate::refresh_when_due()
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        const auto t = std::chrono::steady_clock::now();
        if (m_read_once && t - m_settings_read < settings_period)
            return;
        // Taken by this thread: the others answer from the lists as they are meanwhile.
        if (m_read_once)
            m_settings_read = t;
    }
    refresh();
}

bool Node_link_gate::listed_locked(const char* key, const std::string& addr)
{
    auto it = m_lists.find(key);
    return it != m_lists.end() && it->second.second.contains(addr);
}

bool Node_link_gate::listed(const char* key, const std::string& addr)
{
    bool read;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        read = m_read_once;
    }
    if (!read)
        refresh();
    std::lock_guard<std::mutex> g(m_mutex);
    return listed_locked(key, addr);
}

std::string Node_link_gate::refusal_locked(const std::string& peer_addr, uint16_t peer_port)
{
    if (is_this_host(peer_addr))
        return "";
    if (!listed_locked("MAVOCMD_ADMITTED_NODES", peer_addr) && !listed_locked("MAVOCMD_ISOLATED_GATEWAYS", peer_addr))
        return "not an admitted node (MAVOCMD_ADMITTED_NODES)";
    if (!pelor_tcp_port_is_privileged(peer_port))
        return "not from a privileged source port, so not the node service's own link";
    return "";
}

bool Node_link_gate::admit(const std::string& peer_addr, uint16_t peer_port)
{
    bool privileged = pelor_tcp_port_is_privileged(peer_port);
    // At accept the settings are looked at once a second at most: a flood must not cost a look
    // at every settings file for each of its connections.
    refresh_when_due();
    std::lock_guard<std::mutex> g(m_mutex);
    std::string why = refusal_locked(peer_addr, peer_port);
    int bound = m_per_address;
    if (why.empty()) {
        const std::string key = source_key(peer_addr, privileged);
        Held& h = m_held[key];
        // Counted apart: what the other processes of a host hold never stands in the way of its
        // node service's own (re)connection.
        size_t& count = privileged ? h.privileged : h.other;
        if (bound <= 0 || count < size_t(bound)) {
            ++count;
            return true;
        }
        why = privileged ? "it holds " + std::to_string(count) + " connections from privileged ports"
                         : "this host's unprivileged processes hold " + std::to_string(count) + " connections";
        why += " (MAVOCMD_CONNECTIONS_PER_ADDRESS)";
        if (h.privileged == 0 && h.other == 0)
            m_held.erase(key);
    }
    refused_locked(peer_addr, peer_port, why, true);
    return false;
}

void Node_link_gate::release(const std::string& peer_addr, uint16_t peer_port)
{
    bool privileged = pelor_tcp_port_is_privileged(peer_port);
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_held.find(source_key(peer_addr, privileged));
    if (it == m_held.end())
        return;
    size_t& count = privileged ? it->second.privileged : it->second.other;
    if (count > 0)
        --count;
    if (it->second.privileged == 0 && it->second.other == 0)
        m_held.erase(it);
}

std::string Node_link_gate::source_key(const std::string& addr, bool privileged) const
{
    // Any local process can connect from any loopback address: this host's connections from
    // ordinary ports are one source, whatever address each chose.
    return !privileged && is_this_host(addr) ? std::string("this host") : addr;
}

size_t Node_link_gate::held(const std::string& addr)
{
    std::lock_guard<std::mutex> g(m_mutex);
    size_t n = 0;
    if (auto it = m_held.find(addr); it != m_held.end())
        n += it->second.privileged + (is_this_host(addr) ? 0 : it->second.other);
    if (auto it = m_held.find(source_key(addr, false)); is_this_host(addr) && it != m_held.end())
        n += it->second.other;
    return n;
}

void Node_link_gate::set_log_period(std::chrono::milliseconds period)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_period = period;
}

bool Node_link_gate::first_refusal(const std::string& addr, const std::string& why)
{
    std::lock_guard<std::mutex> g(m_mutex);
    return refused_locked(addr, 0, why, false);
}

bool Node_link_gate::refused_locked(const std::string& addr, uint16_t port, const std::string& why, bool at_accept)
{
    auto key = std::make_pair(addr, why);
    auto it = m_refused.find(key);
    bool first = false;
    if (it != m_refused.end()) {
        ++it->second;
    } else if (m_refused.size() < tracked_sources) {
        m_refused.emplace(key, 0);
        first = true;
        if (at_accept)
            MAVO::log.printf(PELOR_LOG_ERR,
                             "node link: refused the connection from %s port %u at accept: %s (further ones counted for %s)",
                             addr.c_str(), unsigned(port), why.c_str(), period_text(m_period).c_str());
    } else {
        ++m_refused_elsewhere;
    }
    if (!m_timer_armed) {
        m_timer_armed = true;
        m_timer.expires_after(m_period);
        m_timer.async_wait([this](const boost::system::error_code& ec) {
            if (!ec)
                flush(true);
        });
    }
    return first;
}

void Node_link_gate::flush(bool rearm)
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_timer_armed = false;
        std::string period = period_text(m_period);
        for (auto it = m_refused.begin(); it != m_refused.end();) {
            if (it->second == 0) {
                // A quiet source: its next refusal gets its own line again.
                it = m_refused.erase(it);
                continue;
            }
            lines.push_back("node link: refused " + std::to_string(it->second) + " more connections from " +
                            it->first.first + " in the last " + period + ": " + it->first.second);
            it->second = 0;
            ++it;
        }
        if (m_refused_elsewhere > 0)
            lines.push_back("node link: refused " + std::to_string(m_refused_elsewhere) +
                            " connections from further sources in the last " + period);
        m_refused_elsewhere = 0;
        if (rearm && !m_refused.empty()) {
            m_timer_armed = true;
            m_timer.expires_after(m_period);
            m_timer.async_wait([this](const boost::system::error_code& ec) {
                if (!ec)
                    flush(true);
            });
        }
    }
    for (const std::string& line : lines)
        MAVO::log.printf(PELOR_LOG_ERR, "%s", line.c_str());
}
