// Which connections the node link takes, decided at accept before a byte is read: a peer that
// is not this host must be an address the cluster's settings admit, connecting from a privileged
// source port (the node service binds one; no unprivileged process can), and no source holds
// more than its bound of connections at once (this host's unprivileged processes together are
// one source, whatever loopback address each picks). What it refuses is closed unread and logged in a
// bounded number of lines: the first refusal of a source (and reason) at once, the others of
// the period as one count when it ends.
//
// Threads: admit and release run on the node link's worker threads, the lists' lookups also on
// the main thread; one mutex guards the counts, the lists and the refusal log. The settings
// files (on the volume, where a look can take seconds) are read outside it, so that a lookup
// never waits on another thread's read.
#pragma once

#include <utility>  // Boost 1.74's asio uses std::exchange without including it

#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "peer_identity.h"
#include "server.h"

class Node_link_gate : public Connection_gate {
public:
    // The connections one source may hold at once by default (MAVOCMD_CONNECTIONS_PER_ADDRESS).
    static constexpr int default_per_address = 16;

    // management_addr: this host's own address as a node; the refusal log's period runs on ios.
    Node_link_gate(boost::asio::io_context& ios, const std::string& management_addr);
    ~Node_link_gate() override;

    // True: the connection is taken and counted under its source until release(). False: it is
    // to be closed unread (the refusal is logged as above).
    bool admit(const std::string& peer_addr, uint16_t peer_port) override;
    void release(const std::string& peer_addr, uint16_t peer_port) override;

    // Whether the list setting (MAVOCMD_ADMITTED_NODES, MAVOCMD_ISOLATED_GATEWAYS) names the
    // address, as the settings were last read (by refresh(), or by admit() at the connection's
    // accept): no look at the files, save the very first read when nothing was read before.
    bool listed(const char* key, const std::string& addr);
    // Reads the settings again (a list is parsed again only when its text changed, so a bad
    // entry is logged once per change). Blocks while the files do: not for the main thread.
    void refresh();
    bool is_this_host(const std::string& addr) const;

    // A connection closed before it registered, for why: true when it is the first of its
    // source and reason in the period (the caller logs it), false when it is only counted (the
    // count is logged when the period ends).
    bool first_refusal(const std::string& addr, const std::string& why);

    // The connections counted against the bounds that a connection from addr meets (for this
    // host's addresses: their privileged ones and all of this host's from ordinary ports).
    size_t held(const std::string& addr);
    // For tests: the period over which refusals are counted (10 s).
    void set_log_period(std::chrono::milliseconds period);

private:
    struct Held {
        size_t privileged = 0;  // from a privileged source port: only root's processes
        size_t other = 0;
    };
    // Where a connection is counted: its address, or one source for all of this host's
    // connections from ordinary ports.
    std::string source_key(const std::string& addr, bool privileged) const;
    // Reads the settings again when a second passed since the last read, as refresh().
    void refresh_when_due();
    // The rest under m_mutex.
    bool listed_locked(const char* key, const std::string& addr);
    // Why a connection from these ends cannot be a node's link ("" when it may be): a peer that
    // is not this host must be admitted and come from a privileged port. This host's own
    // connections (loopback, the management address) are judged when they register.
    std::string refusal_locked(const std::string& peer_addr, uint16_t peer_port);
    // True for the first refusal of the source and reason in the period (logged at once when
    // at_accept).
    bool refused_locked(const std::string& addr, uint16_t port, const std::string& why, bool at_accept);
    // Logs the counts of the period; rearm: a new period begins when sources are still counted.
    void flush(bool rearm);

    boost::asio::steady_timer m_timer;
    const std::string m_management_addr;  // its real address
    std::mutex m_mutex;
    std::map<std::string, Held> m_held;
    std::map<std::string, std::pair<std::string, Address_list>> m_lists;  // setting: text, list
    static constexpr std::chrono::seconds settings_period{1};
    std::chrono::steady_clock::time_point m_settings_read{};  // when the last read began
    bool m_read_once = false;  // a read has installed the lists
    uint64_t m_reads_begun = 0, m_read_installed = 0;
    int m_per_address = default_per_address;
    // Refusals since their source's last line, by source and reason; sources beyond the
    // tracked ones are only counted together.
    std::map<std::pair<std::string, std::string>, uint64_t> m_refused;
    uint64_t m_refused_elsewhere = 0;
    bool m_timer_armed = false;
    std::chrono::milliseconds m_period{10000};
};
