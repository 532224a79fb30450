#include "header_wait.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr char v1_magic[] = "MAVOmpc";
constexpr char v2_magic[] = "MAVOmp2";
constexpr size_t magic_size = 7;

// No bytes held are a prefix of anything (and an empty buffer may come without storage).
bool is_prefix(const char* bytes, size_t n, const char* magic) { return n == 0 || memcmp(bytes, magic, n) == 0; }

// poll reports the socket readable only once this many bytes are held (or the peer ended), so
// a connection that trickles its bytes wakes the loop once per step, not once per pass.
void set_low_water(int fd, size_t bytes)
{
    int v = int(std::max<size_t>(1, bytes));
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof(v));
}

}  // namespace

Header_progress header_progress(const char* bytes, size_t held, bool rdesktop, size_t& want, size_t longest)
{
    const size_t head = std::min(held, magic_size);
    const bool may_be_v1 = is_prefix(bytes, head, v1_magic);
    const bool may_be_v2 = is_prefix(bytes, head, v2_magic);
    if (held < magic_size) {
        if (may_be_v1 || may_be_v2) {
            want = held + 1;
            return Header_progress::more;
        }
        if (!rdesktop)
            return Header_progress::refused;
        want = magic_size;
        return Header_progress::more;
    }
    size_t needed;
    if (may_be_v1) {
        needed = 512;
        if (held >= 512 && bytes[509] != 0)
            needed = 639;
    } else if (may_be_v2) {
        needed = 9;
        if (held >= 9)
            needed = 9 + ((size_t(static_cast<unsigned char>(bytes[7])) << 8) | static_cast<unsigned char>(bytes[8]));
    } else {
        if (!rdesktop)
            return Header_progress::refused;
        return Header_progress::complete;
    }
    needed = std::min(needed, longest);
    if (held >= needed)
        return Header_progress::complete;
    want = needed;
    return Header_progress::more;
}

Header_wait::~Header_wait()
{
    for (const Entry& e : m_order)
        close(e.fd);
}

void Header_wait::add(int fd, const std::string& peer, int64_t now_ms)
{
    if (m_bound > 0)
        while (m_order.size() >= m_bound)
            evict_one();
    m_order.push_back({fd, peer, now_ms, 1});
    m_by_fd[fd] = std::prev(m_order.end());
    ++m_held[peer];
}

void Header_wait::evict_one()
{
    if (m_order.empty())
        return;
    int most = 0;
    for (const auto& [peer, n] : m_held)
        most = std::max(most, n);
    // Of the addresses that hold the most, the one whose connection has waited longest.
    for (Iter it = m_order.begin(); it != m_order.end(); ++it)
        if (held(it->peer) == most) {
            close(it->fd);
            closed(it->peer, "beyond the waiting bound (MAVO_BROKER_PENDING_CONNECTIONS)");
            drop(it);
            ++m_counts.evicted;
            return;
        }
}

void Header_wait::drop(Iter it)
{
    auto h = m_held.find(it->peer);
    if (h != m_held.end() && --h->second <= 0)
        m_held.erase(h);
    m_by_fd.erase(it->fd);
    m_order.erase(it);
}

// What fd's peer has sent so far makes of its header, without taking it; nothing yet is `more`
// with `want` 1, a peer that ended or failed without a header is `refused` with `ended` set.
static Header_progress examine(int fd, bool rdesktop, size_t& want, bool& ended)
{
    // The longest header the loop waits for, and one byte more.
    std::vector<char> buf(4096 + 1);
    ssize_t n;
    do
        n = recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    ended = false;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        want = 1;
        return Header_progress::more;
    }
    if (n <= 0) {
        ended = true;
        return Header_progress::refused;
    }
    return header_progress(buf.data(), size_t(n), rdesktop, want);
}

Header_wait::Outcome Header_wait::admit(int fd, const std::string& peer, int64_t now_ms, bool rdesktop)
{
    size_t want = 0;
    bool ended = false;
    Header_progress p = examine(fd, rdesktop, want, ended);
    if (p == Header_progress::complete)
        return Outcome::ready;
    if (p == Header_progress::refused) {
        if (!ended)
            ++m_counts.refused;
        close(fd);
        closed(peer, ended ? "the peer left before its header" : "protocol error (MPC header not found)");
        return Outcome::closed;
    }
    add(fd, peer, now_ms);
    if (want > 1) {
        set_low_water(fd, want);
        m_order.back().want = want;
    }
    return Outcome::waiting;
}

Header_wait::Outcome Header_wait::look(int fd, bool rdesktop)
{
    auto found = m_by_fd.find(fd);
    if (found == m_by_fd.end())
        return Outcome::closed;
    Iter it = found->second;
    size_t want = 0;
    bool ended = false;
    Header_progress p = examine(fd, rdesktop, want, ended);
    if (p == Header_progress::complete) {
        if (it->want > 1)
            set_low_water(fd, 1);  // the child reads as any socket reads
        drop(it);
        return Outcome::ready;
    }
    if (p == Header_progress::more) {
        if (want != it->want) {
            set_low_water(fd, want);
            it->want = want;
        }
        return Outcome::waiting;
    }
    if (!ended)
        ++m_counts.refused;
    close(fd);
    closed(it->peer, ended ? "the peer left before its header" : "protocol error (MPC header not found)");
    drop(it);
    return Outcome::closed;
}

size_t Header_wait::expire(int64_t now_ms, int64_t timeout_ms)
{
    size_t n = 0;
    while (!m_order.empty() && now_ms - m_order.front().since_ms >= timeout_ms) {
        close(m_order.front().fd);
        closed(m_order.front().peer, "no header within the header time-out (MAVO_BROKER_HEADER_TIMEOUT)");
        drop(m_order.begin());
        ++n;
    }
    m_counts.expired += n;
    return n;
}

int Header_wait::held(const std::string& peer) const
{
    auto it = m_held.find(peer);
    return it == m_held.end() ? 0 : it->second;
}

std::string Header_wait::peer_of(int fd) const
{
    auto it = m_by_fd.find(fd);
    return it == m_by_fd.end() ? std::string() : it->second->peer;
}

void Header_wait::forget_in_child()
{
    for (const Entry& e : m_order)
        close(e.fd);
    m_order.clear();
    m_by_fd.clear();
    m_held.clear();
}

Header_wait::Counts Header_wait::take_counts()
{
    Counts c = m_counts;
    m_counts = {};
    return c;
}
