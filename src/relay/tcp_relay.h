// A single-threaded relay of TCP socket pairs: listeners that accept, pairs that copy bytes both
// ways through per-side queues, all served by one poll round at a time.
//
// Descriptors are ints and -1 once released (0 can be a live socket). A side is not read while
// the other side's queue holds more than the queue limit, so a slow reader holds back its writer
// instead of making the relay's memory grow. A side that ends its stream has what was already
// read from it delivered before the pair closes.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace MAVO {

class Relay_listener {
public:
    explicit Relay_listener(int fd) : fd(fd) {}
    Relay_listener(const Relay_listener&) = delete;
    Relay_listener& operator=(const Relay_listener&) = delete;
    virtual ~Relay_listener() = default;

    // Handles a readable listening socket. `error` set: the listener is dropped. -70 halts the
    // round before the pairs are served.
    virtual int accept(int fd, bool& error) = 0;

    int get_fd() const { return fd; }
    void release();
    const std::string& release_reason() const { return m_release_reason; }
    void set_release_reason(const std::string& reason) { m_release_reason = reason; }

private:
    int fd;
    std::string m_release_reason;
};

// A listener whose connections its owner accepts.
template <class Owner>
class Relay_listener_ep : public Relay_listener {
public:
    Relay_listener_ep(Owner& owner, int fd) : Relay_listener(fd), m_owner(owner) {}
    int accept(int fd, bool& error) override { return m_owner.accept(fd, error); }

private:
    Owner& m_owner;
};

class Relay_pair {
public:
    Relay_pair() = default;
    Relay_pair(const Relay_pair&) = delete;
    Relay_pair& operator=(const Relay_pair&) = delete;
    // Moving hands the sockets over: the moved-from pair owns nothing.
    Relay_pair(Relay_pair&& other) noexcept;
    Relay_pair& operator=(Relay_pair&& other) noexcept;
    virtual ~Relay_pair() { release(); }

    // data of length bytes, when given, is queued to be sent on side 1 first.
    void assign(int fd0, int fd1, const char* data, int length);
    int get_fd(int side) const { return fds[side]; }
    bool needs_to_send(int side) const { return !queues[side].empty(); }
    size_t queued_bytes(int side) const { return m_queued[side]; }
    // Whether the side is to be read this round: it is open and the other side's queue has room.
    bool wants_to_read(int side, size_t queue_limit) const;
    // 0, or -1 after a failure; `closed` tells that the pair was released.
    int read_activity(int side, bool& closed);
    int write_activity(int side, bool& closed);
    void release();

private:
    // An owned block of bytes received and not yet sent on.
    struct Buffer {
        std::unique_ptr<char[]> data;
        size_t size = 0;
        size_t capacity = 0;
    };
    Buffer take_buffer();
    void give_back(Buffer&& buffer);

    int fds[2] = {-1, -1};
    std::deque<Buffer> queues[2];
    std::vector<Buffer> m_spares;    // sent buffers kept for the next reads
    size_t m_head_sent[2] = {0, 0};  // bytes of the first buffer already sent
    size_t m_queued[2] = {0, 0};     // unsent bytes queued for the side
    bool m_eof[2] = {false, false};  // the side ended its stream; its data still drains
};

class Listeners : public std::map<int, Relay_listener*> {
public:
    Listeners() = default;
    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;
    virtual ~Listeners() { clear(); }
    void clear();
};

class Pairs : public std::vector<Relay_pair> {
public:
    Pairs() = default;
    Pairs(const Pairs&) = delete;
    Pairs& operator=(const Pairs&) = delete;
    virtual ~Pairs() { clear(); }
    void clear();
};

class Tcp_relay {
public:
    // The queue limit in bytes; 0 takes the setting PELOR_TCP_RELAY_QUEUE_LIMIT (default 1 MiB).
    explicit Tcp_relay(unsigned queue_limit);
    Tcp_relay(const Tcp_relay&) = delete;
    Tcp_relay& operator=(const Tcp_relay&) = delete;
    virtual ~Tcp_relay() { reset(); }

    void add_listener(Relay_listener* listener);
    void release_listener(Relay_listener* listener, const char* reason);
    int add_pair(int fd0, int fd1, const char* data, int length);
    // One round: 0 to go on, -1 on a fatal error. A timeout of 0 waits without limit.
    int select_once(unsigned timeout_ms);
    void reset();

    size_t queue_limit() const { return m_queue_limit; }

protected:
    Listeners listeners;
    Pairs pairs;

private:
    size_t m_queue_limit;
};

}  // namespace MAVO
