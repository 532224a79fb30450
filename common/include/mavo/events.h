// Events: the sink interface every program files events through, the sinks that forward them
// to the node service, and the persistent memory-mapped ring in which the node service keeps
// them until the management console has acknowledged them.
//
// An event text is: kind "|" microseconds since the epoch "|" level word "|" message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

namespace MAVO {
namespace Events {

// Longest text Sink::put produces, and the longest one the ring stores.
constexpr std::size_t max_put_len = 4094;
constexpr std::size_t max_text_len = 4095;

class Sink {
public:
    virtual int put_event(const std::string& text) = 0;
    virtual ~Sink() = default;

    // "kind|usec|level|" followed by the formatted message (nothing when format is null).
    int put(const char* kind, const char* level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // The message is appended as written, never read as a format.
    int put(const std::string& kind, const std::string& level, const std::string& message);
};

class Queue {
public:
    // Takes the oldest event; false when there is none.
    virtual bool get(std::string& text) = 0;
    virtual bool is_empty() = 0;
    virtual ~Queue() = default;
};

// Sends each event to the node service ("queue_event"); no answer is awaited.
class Reporter : public Sink {
public:
    int put_event(const std::string& text) override;
};

// The message of a "Task Status" event about a virtual-server task, as every program that
// reports tasks writes it; "|error_code=" is appended only when error_code is not 0.
std::string virtual_server_task_text(const std::string& task_id, const std::string& task_result,
                                     const std::string& task_detail, const std::string& domain_uuid);
std::string with_error_code(const std::string& task_text, int error_code);

// As Reporter, and asks the service to flush its queue ("flush_queue: true").
class Reporter_immediate : public Sink {
public:
    int put_event(const std::string& text) override;
};

constexpr std::uint32_t ring_slots = 8192;
constexpr std::size_t slot_text_size = 4096;

// The whole content of the ring file, in the process's native byte order.
struct storage_t {
    struct entry_t {
        std::int64_t uid;  // the event's id; 0 = free or acknowledged
        char text[slot_text_size];
    };

    std::uint32_t n;      // queued events
    std::uint32_t front;  // slot of the oldest event
    std::uint32_t rear;   // slot the next event goes to
    std::uint32_t padding;
    std::uint64_t next_id;    // id of the last event stored
    std::uint64_t last_sent;  // highest id of the batch awaiting its acknowledgement; 0 = none
    entry_t slots[ring_slots];

    bool is_sane() const { return front < ring_slots && rear < ring_slots && n <= ring_slots; }
    bool is_empty() const { return n == 0; }
    bool is_full() const { return n == ring_slots; }
    void initialize();
};

constexpr std::size_t ring_file_size = 33620000;
static_assert(sizeof(storage_t) == ring_file_size, "the ring file layout is fixed");

// The ring file. The node service opens it read-write; viewers (mavo-util) read-only.
// Every operation that touches the ring holds the object's mutex for its whole run.
class File : public Sink, public Queue {
public:
    explicit File(const std::string& path);
    ~File() override;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    void set_path(const std::string& path) { m_path = path; }
    const std::string& path() const { return m_path; }

    // Read-write, created or recreated when missing or of the wrong size; 0 or
    // PELOR_ERR_SYSTEM (-85).
    int open_write();
    // Read-only for viewers; 0 or -1.
    int open();
    void close();
    bool is_open() const { return m_storage != nullptr; }

    // 0, or -1 when the text is too long (or the ring is not open for writing).
    int put_event(const std::string& text) override;
    bool get(std::string& text) override;
    bool is_empty() override;

    // Writes the queued events (XML: at most max when 0 < max < n); returns the number
    // written and the highest id written in last.
    int serialize(bool xml, std::ostream& out, bool resend, int max, std::uint64_t& last);
    // The oldest queued event as an XML list of one; returns its kind's number from kinds,
    // 3 when the kind is not listed, 0 when nothing was written.
    int get_event_map(std::ostream& out, bool resend, std::uint64_t& last,
                      const std::map<std::string, int>& kinds);

    int to_xml(std::ostream& out, bool resend, int max, std::uint64_t& last) {
        return serialize(true, out, resend, max, last);
    }
    int serialize(std::ostream& out, bool resend, std::uint64_t& last) {
        return serialize(false, out, resend, 0, last);
    }
    int to_map(std::ostream& out, bool resend, std::uint64_t& last,
               const std::map<std::string, int>& kinds) {
        return get_event_map(out, resend, last, kinds);
    }

    void set_last_sent(std::uint64_t id);
    void ack(std::uint64_t id);

    // One DBG line of the counters, tagged.
    void show(const std::string& tag);
    // Full dump.
    void show(std::ostream& out);

    // Read-only view of the mapping (null when closed), for viewers and tests.
    const storage_t* storage() const { return m_storage; }

private:
    bool take_oldest(std::string& text);
    bool writable() const { return m_storage != nullptr && m_writable; }
    bool drop_awaited_ack(bool resend);
    void show_locked(const std::string& tag);
    void unmap_and_close();

    std::string m_path;
    int m_fd = -1;
    storage_t* m_storage = nullptr;
    bool m_writable = false;
    std::mutex m_mutex;
};

}  // namespace Events
}  // namespace MAVO
