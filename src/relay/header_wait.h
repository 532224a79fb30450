// The connections the broker has accepted whose header has not come yet. They wait in the
// accept loop itself, a descriptor each: a connection child (a process and a link to the node
// service) is forked only for a connection whose header is there, so that hosts that open
// connections and send nothing cannot keep the machine forking while viewers and start tools
// wait behind them. The bytes stay in the socket for the child to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <unordered_map>

// What the first bytes a peer sent make of a connection header.
enum class Header_progress {
    more,      // a header may still come: wait until `want` bytes are held
    complete,  // the header (or as much of it as the accept loop waits for) is there
    refused,   // no header of any form can begin so: the connection is closed unread
};

// `want` is set for `more`: the bytes to wait for before looking again. A direct RDP request
// (no magic, `rdesktop` on) is complete at 7 bytes, as the child then reads the rest itself;
// a header longer than `longest` is complete once that much is held.
Header_progress header_progress(const char* bytes, size_t held, bool rdesktop, size_t& want,
                                size_t longest = 4096);

class Header_wait {
public:
    enum class Outcome { waiting, ready, closed };

    // At most `bound` connections wait at once (0: any number).
    explicit Header_wait(size_t bound) : m_bound(bound) {}
    ~Header_wait();
    Header_wait(const Header_wait&) = delete;
    Header_wait& operator=(const Header_wait&) = delete;

    void set_bound(size_t bound) { m_bound = bound; }
    // Told of every connection it closes: the peer and why.
    void on_close(std::function<void(const std::string&, const char*)> f) { m_on_close = std::move(f); }
    // Takes the descriptor. When the bound is reached the oldest connection of the address
    // that holds the most waiting ones is closed first: a flood from a few hosts gives up its
    // own connections, not a viewer's.
    void add(int fd, const std::string& peer, int64_t now_ms);
    // A connection just accepted: `ready` when its header is there already (not taken),
    // `closed` when no header can come (closed), else `waiting` after `add`.
    Outcome admit(int fd, const std::string& peer, int64_t now_ms, bool rdesktop);
    // Looks at what fd's peer has sent: `ready` hands the descriptor back (no longer held),
    // `closed` has closed it (the peer ended, or no header can come), `waiting` keeps it.
    Outcome look(int fd, bool rdesktop);
    // Closes the connections that have waited `timeout_ms` or longer; how many.
    size_t expire(int64_t now_ms, int64_t timeout_ms);
    // When the oldest connection's time runs out; -1 when none waits.
    int64_t first_since() const { return m_order.empty() ? -1 : m_order.front().since_ms; }

    size_t size() const { return m_order.size(); }
    int held(const std::string& peer) const;
    std::string peer_of(int fd) const;
    // The descriptors, oldest first.
    template <typename F> void for_each_fd(F f) const
    {
        for (const Entry& e : m_order)
            f(e.fd);
    }
    // In a forked child: closes every descriptor without touching the connections' state.
    void forget_in_child();

    // What was closed since the last call: for not completing in time, for the bound, for no
    // possible header.
    struct Counts {
        size_t expired = 0, evicted = 0, refused = 0;
    };
    Counts take_counts();

private:
    struct Entry {
        int fd;
        std::string peer;
        int64_t since_ms;
        size_t want;  // the receive low-water mark that is set
    };
    using Iter = std::list<Entry>::iterator;
    void drop(Iter it);
    void evict_one();

    size_t m_bound;
    std::list<Entry> m_order;
    std::unordered_map<int, Iter> m_by_fd;
    std::map<std::string, int> m_held;
    Counts m_counts;
    std::function<void(const std::string&, const char*)> m_on_close;
    void closed(const std::string& peer, const char* why)
    {
        if (m_on_close)
            m_on_close(peer, why);
    }
};
