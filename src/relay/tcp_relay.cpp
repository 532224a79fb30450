#include "tcp_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "mavo/debug.h"
#include "mavo/env.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

constexpr size_t read_size = 65536;
// A read goes on into the last queued buffer while at least this much of it is free, so that
// small reads share buffers and what the queues hold stays near the bytes they count.
constexpr size_t min_read_room = read_size / 4;
// Sent buffers a pair keeps for its next reads: a stream in flight alternates between few.
constexpr size_t kept_spares = 4;
constexpr unsigned default_queue_limit = 1048576;
// Returned by a listener's accept to stop the round before the pairs.
constexpr int halt_code = -70;

void say(pelor_log_level_t level, const std::string& text)
{
    flog.ss << text;
    flog.log(level);
}

}  // namespace

void Relay_listener::release()
{
    if (fd >= 0) {
        say(PELOR_LOG_INFO, "releasing fd " + std::to_string(fd));
        close(fd);
    }
    fd = -1;
}

Relay_pair::Relay_pair(Relay_pair&& other) noexcept { *this = std::move(other); }

Relay_pair& Relay_pair::operator=(Relay_pair&& other) noexcept
{
    if (this == &other)
        return *this;
    release();
    for (int side = 0; side < 2; ++side) {
        fds[side] = std::exchange(other.fds[side], -1);
        queues[side] = std::move(other.queues[side]);
        other.queues[side].clear();
        if (side == 0) {
            m_spares = std::move(other.m_spares);
            other.m_spares.clear();
        }
        m_head_sent[side] = std::exchange(other.m_head_sent[side], 0);
        m_queued[side] = std::exchange(other.m_queued[side], 0);
        m_eof[side] = std::exchange(other.m_eof[side], false);
    }
    return *this;
}

void Relay_pair::assign(int fd0, int fd1, const char* data, int length)
{
    fds[0] = fd0;
    fds[1] = fd1;
    if (data && length > 0) {
        Buffer b{std::make_unique_for_overwrite<char[]>(size_t(length)), size_t(length), size_t(length)};
        std::memcpy(b.data.get(), data, size_t(length));
        queues[1].push_back(std::move(b));
        m_queued[1] += size_t(length);
    }
}

Relay_pair::Buffer Relay_pair::take_buffer()
{
    if (!m_spares.empty()) {
        Buffer b = std::move(m_spares.back());
        m_spares.pop_back();
        b.size = 0;
        return b;
    }
    return Buffer{std::make_unique_for_overwrite<char[]>(read_size), 0, read_size};
}

void Relay_pair::give_back(Buffer&& buffer)
{
    if (buffer.capacity == read_size && m_spares.size() < kept_spares)
        m_spares.push_back(std::move(buffer));
}

bool Relay_pair::wants_to_read(int side, size_t queue_limit) const
{
    return fds[side] >= 0 && !m_eof[0] && !m_eof[1] && m_queued[1 - side] <= queue_limit;
}

int Relay_pair::read_activity(int side, bool& closed)
{
    const int fd = fds[side];
    // Received straight into the buffer that is queued: the last one while it has room, else
    // one kept from earlier sends.
    std::deque<Buffer>& queue = queues[1 - side];
    const bool into_last = !queue.empty() && queue.back().capacity - queue.back().size >= min_read_room;
    Buffer fresh;
    if (!into_last)
        fresh = take_buffer();
    Buffer& target = into_last ? queue.back() : fresh;
    ssize_t n = recv(fd, target.data.get() + target.size, target.capacity - target.size, MSG_DONTWAIT);
    const int saved = errno;
    if (!into_last && n <= 0)
        give_back(std::move(fresh));
    errno = saved;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (MAVO::log.level_verbose())
        say(PELOR_LOG_VERBOSE, "Received " + std::to_string(n) + " bytes from fd " + std::to_string(fd));
    if (n > 0) {
        m_queued[1 - side] += size_t(n);
        target.size += size_t(n);
        if (!into_last)
            queue.push_back(std::move(fresh));
        return 0;
    }
    if (n == 0) {
        say(PELOR_LOG_INFO, "socket " + std::to_string(fd) + " disconnected (peer socket was closed)");
        // What the side sent before it closed still goes out; the pair ends once it has.
        m_eof[side] = true;
        if (!needs_to_send(1 - side)) {
            release();
            closed = true;
        }
        return 0;
    }
    say(PELOR_LOG_ERR, "recv " + std::to_string(fd) + " failed: " + strerror(errno));
    release();
    closed = true;
    return -1;
}

int Relay_pair::write_activity(int side, bool& closed)
{
    if (queues[side].empty())
        return 0;
    const int fd = fds[side];
    // All that is queued, up to a bound, in one call.
    constexpr size_t max_parts = 16;
    iovec parts[max_parts];
    size_t count = 0, left = 0;
    for (const Buffer& b : queues[side]) {
        if (count == max_parts)
            break;
        const size_t skip = count == 0 ? m_head_sent[side] : 0;
        parts[count++] = {b.data.get() + skip, b.size - skip};
        left += b.size - skip;
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    ssize_t n = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (n < 0) {
        say(PELOR_LOG_ERR, "send " + std::to_string(n) + " bytes on " + std::to_string(fd) + " failed: " + strerror(errno));
        release();
        closed = true;
        return -1;
    }
    if (MAVO::log.level_verbose())
        say(PELOR_LOG_VERBOSE, "Sent " + std::to_string(n) + " bytes to fd " + std::to_string(fd));
    m_queued[side] -= size_t(n);
    if (size_t(n) < left) {
        // Sends never wait, so a partial send is the ordinary sign of a full peer, not a warning.
        if (MAVO::log.level_verbose())
            say(PELOR_LOG_VERBOSE, "Send size = " + std::to_string(left) + ",bytes = " + std::to_string(n));
    }
    for (size_t done = size_t(n); done > 0;) {
        Buffer& head = queues[side].front();
        const size_t rest = head.size - m_head_sent[side];
        if (done < rest) {
            m_head_sent[side] += done;
            break;
        }
        done -= rest;
        give_back(std::move(head));
        queues[side].pop_front();
        m_head_sent[side] = 0;
    }
    if (queues[side].empty() && m_eof[1 - side]) {
        release();
        closed = true;
    }
    return 0;
}

void Relay_pair::release()
{
    if (fds[0] >= 0 || fds[1] >= 0) {
        if (MAVO::log.level_verbose())
            say(PELOR_LOG_VERBOSE, "releasing " + std::to_string(fds[0]) + " and " + std::to_string(fds[1]));
        for (int& fd : fds) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
    for (int side = 0; side < 2; ++side) {
        queues[side].clear();
        m_head_sent[side] = 0;
        m_queued[side] = 0;
        m_eof[side] = false;
    }
}

void Listeners::clear()
{
    for (auto& entry : *this)
        entry.second->release();
    std::map<int, Relay_listener*>::clear();
}

void Pairs::clear()
{
    for (auto& pair : *this)
        pair.release();
    std::vector<Relay_pair>::clear();
}

Tcp_relay::Tcp_relay(unsigned queue_limit)
    : m_queue_limit(queue_limit ? queue_limit
                                : unsigned(MAVO::env->get_int("PELOR_TCP_RELAY_QUEUE_LIMIT", int(default_queue_limit))))
{
    if (m_queue_limit == 0)
        m_queue_limit = default_queue_limit;
}

void Tcp_relay::add_listener(Relay_listener* listener)
{
    listeners[listener->get_fd()] = listener;
    say(PELOR_LOG_INFO, "added listener socket " + std::to_string(listener->get_fd()));
}

void Tcp_relay::release_listener(Relay_listener* listener, const char* reason)
{
    const int fd = listener->get_fd();
    listener->release();
    listeners.erase(fd);
    std::string text = "released listener socket " + std::to_string(fd);
    if (reason && *reason)
        text += std::string(" due to ") + reason;
    say(PELOR_LOG_INFO, text);
}

int Tcp_relay::add_pair(int fd0, int fd1, const char* data, int length)
{
    pairs.emplace_back();
    pairs.back().assign(fd0, fd1, data, length);
    if (MAVO::log.level_verbose())
        say(PELOR_LOG_VERBOSE, "added pair " + std::to_string(fd0) + " <--> " + std::to_string(fd1));
    return 0;
}

void Tcp_relay::reset()
{
    listeners.clear();
    pairs.clear();
}

int Tcp_relay::select_once(unsigned timeout_ms)
{
    // poll, not select: a descriptor number has no upper bound here.
    std::vector<pollfd> fds;
    std::vector<Relay_listener*> polled_listeners;
    for (auto& [fd, listener] : listeners) {
        fds.push_back({fd, POLLIN, 0});
        polled_listeners.push_back(listener);
    }
    const size_t first_pair = fds.size();
    const size_t polled_pairs = pairs.size();
    for (const Relay_pair& pair : pairs) {
        for (int side = 0; side < 2; ++side) {
            short events = 0;
            if (pair.wants_to_read(side, m_queue_limit))
                events |= POLLIN;
            if (pair.needs_to_send(side))
                events |= POLLOUT;
            // A side that ended its stream is left out, or its hang-up would wake every round.
            const bool drained_side = !pair.wants_to_read(side, size_t(-1)) && !(events & POLLOUT);
            fds.push_back({drained_side ? -1 : pair.get_fd(side), events, 0});
        }
    }
    if (fds.empty()) {
        if (MAVO::log.level_verbose())
            say(PELOR_LOG_VERBOSE, "No sockets left to listen on");
        if (timeout_ms == 0) {
            say(PELOR_LOG_ERR, "sleep interval is 0 without any sockets");
            return -1;
        }
        usleep(useconds_t(timeout_ms) * 1000);
        return 0;
    }

    int ready = poll(fds.data(), fds.size(), timeout_ms ? int(timeout_ms) : -1);
    if (ready < 0) {
        if (errno == EINTR) {
            say(PELOR_LOG_INFO, "get system call event");
            return 0;
        }
        say(PELOR_LOG_ERR, std::string("select failed: ") + strerror(errno));
        return -1;
    }
    if (ready == 0)
        return 0;

    for (size_t i = 0; i < first_pair; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)))
            continue;
        Relay_listener* listener = polled_listeners[i];
        bool error = false;
        int rc = listener->accept(fds[i].fd, error);
        if (error) {
            const int fd = fds[i].fd;
            listener->release();
            listeners.erase(fd);
            say(PELOR_LOG_INFO, "released listener socket " + std::to_string(fd) + " due to error");
        }
        if (rc == halt_code) {
            say(PELOR_LOG_INFO, "halting tcp relay");
            return 0;
        }
    }
    for (auto it = listeners.begin(); it != listeners.end();) {
        Relay_listener* listener = it->second;
        if (listener->release_reason().empty()) {
            ++it;
            continue;
        }
        const int fd = it->first;
        listener->release();
        say(PELOR_LOG_INFO, "released socket " + std::to_string(fd) + " due to: " + listener->release_reason());
        it = listeners.erase(it);
    }

    bool any_closed = false;
    for (size_t p = 0; p < polled_pairs; ++p) {
        Relay_pair& pair = pairs[p];
        bool closed = false;
        for (int side = 0; side < 2 && !closed; ++side) {
            const short revents = fds[first_pair + 2 * p + size_t(side)].revents;
            if (revents & POLLNVAL) {
                pair.release();
                closed = true;
                break;
            }
            if (revents & (POLLIN | POLLERR | POLLHUP))
                pair.read_activity(side, closed);
            if (!closed && (revents & POLLOUT))
                pair.write_activity(side, closed);
        }
        // What was read this round goes on at once when the other side has room, not a poll
        // round later.
        for (int side = 0; side < 2 && !closed; ++side) {
            const short revents = fds[first_pair + 2 * p + size_t(side)].revents;
            if (!(revents & POLLOUT) && pair.needs_to_send(side))
                pair.write_activity(side, closed);
        }
        any_closed |= closed;
    }
    if (any_closed) {
        std::erase_if(pairs, [](const Relay_pair& pair) { return pair.get_fd(0) < 0 && pair.get_fd(1) < 0; });
    }
    return 0;
}

}  // namespace MAVO
