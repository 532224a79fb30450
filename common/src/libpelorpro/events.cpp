// The event sink's text format and the memory-mapped event ring.
#include "mavo/events.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "mavo/containers.h"
#include "mavo/debug.h"
#include "mavo/err.h"

// Rings are used from the main thread and the event publisher thread.
static thread_local MAVO::Log_func flog("", "");

namespace MAVO {
namespace Events {

namespace {

// Several processes write the same ring (the node service and the branch synchroniser share
// "sysevents2.dat"): the thread lock and an exclusive flock of the file, for one whole change
// or read.
class Ring_hold {
public:
    // The mutex is taken first, by the member initialiser, and the file lock second. Both are
    // needed: flock belongs to the open file, so threads sharing one descriptor would not keep
    // each other out, and the mutex means nothing to other processes. With a negative descriptor
    // only the mutex is held.
    Ring_hold(std::mutex& mutex, int fd) : m_hold(mutex), m_fd(fd)
    {
        while (m_fd >= 0 && flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~Ring_hold()
    {
        // The destructor body runs before the members are destroyed, so the file lock is given up
        // while the mutex is still held, the reverse of the order of taking.
        if (m_fd >= 0)
            flock(m_fd, LOCK_UN);
    }
    Ring_hold(const Ring_hold&) = delete;
    Ring_hold& operator=(const Ring_hold&) = delete;

private:
    std::lock_guard<std::mutex> m_hold;
    int m_fd;
};

constexpr std::size_t put_buffer_size = 4096;

unsigned long long now_usec() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The ULL factor forces 64-bit arithmetic: 12 s and 345 us give 12000345.
    return static_cast<unsigned long long>(tv.tv_sec) * 1000000ULL +
           static_cast<unsigned long long>(tv.tv_usec);
}

// Writes "kind|usec|level|" into buf (limited to 4095 bytes) and returns its length.
std::size_t put_prefix(char* buf, const char* kind, const char* level) {
    // Null kind or level becomes an empty field, so the separators stay in place. Kind "Server
    // Status" and level "info" at 12000345 give "Server Status|12000345|info|", 28 characters.
    int len = snprintf(buf, put_buffer_size - 1, "%s|%llu|%s|", kind ? kind : "", now_usec(),
                       level ? level : "");
    if (len < 0)
        return 0;
    // snprintf reports the untruncated length; the cap is the most it can really have stored, so
    // callers can append at buf + len.
    return std::min(static_cast<std::size_t>(len), put_buffer_size - 2);
}

// Steps around the ring: the slot after ring_slots - 1 is 0.
std::uint32_t next_slot(std::uint32_t slot) { return (slot + 1) % ring_slots; }

void log_unexpected_uid0(std::uint32_t slot) {
    flog.ss << "unexpected uid 0 in event queue entry " << slot;
    flog.log(PELOR_LOG_WARN);
}

bool begins_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

// Builds "kind|usec|level|message" and returns what put_event returns. A null format sends the
// prefix alone. Three string literals choose this overload, not the std::string one, so a literal
// message is read as a printf format and a percent sign in it must be doubled.
int Sink::put(const char* kind, const char* level, const char* format, ...) {
    char buf[put_buffer_size] = {};
    std::size_t len = put_prefix(buf, kind, level);
    // The text stays within max_put_len characters; a prefix that fills the buffer gets
    // nothing appended.
    if (format && len < max_put_len) {
        va_list ap;
        va_start(ap, format);
        // The size includes the terminating NUL, hence the + 1; longer text is cut without notice.
        vsnprintf(buf + len, max_put_len + 1 - len, format, ap);
        va_end(ap);
    }
    return put_event(buf);
}

// Copies the message as it stands, so percent signs have no meaning here. The zeroed buffer
// supplies the terminator after memcpy, and the text ends at the first NUL byte should the message
// contain one.
int Sink::put(const std::string& kind, const std::string& level, const std::string& message) {
    char buf[put_buffer_size] = {};
    std::size_t len = put_prefix(buf, kind.c_str(), level.c_str());
    if (len < max_put_len) {
        std::size_t room = max_put_len - len;
        memcpy(buf + len, message.data(), std::min(room, message.size()));
    }
    return put_event(std::string(buf));
}

// The fields come out in another order than the parameters: "7", "ok", "done", "d1" give
// "task_id=7|domain_uuid=d1|task_result=ok|dbg.from=mavocmd|task_detail=done".
std::string virtual_server_task_text(const std::string& task_id, const std::string& task_result,
                                     const std::string& task_detail, const std::string& domain_uuid) {
    return "task_id=" + task_id + "|domain_uuid=" + domain_uuid + "|task_result=" + task_result +
           "|dbg.from=mavocmd|task_detail=" + task_detail;
}

std::string with_error_code(const std::string& task_text, int error_code) {
    // Zero means no error and adds no field; -5 appends "|error_code=-5".
    return error_code == 0 ? task_text : task_text + "|error_code=" + std::to_string(error_code);
}

// Empties the ring in place, dropping whatever was queued. Uid 0 marks a slot without an event, so
// the old slot texts can stay. Callers hold the file lock, because other processes may have the
// same file mapped.
void storage_t::initialize() {
    n = 0;
    front = 0;
    rear = 0;
    last_sent = 0;
    for (auto& slot : slots)
        slot.uid = 0;
    srand(static_cast<unsigned>(time(nullptr)));
    int r = rand() % 30000;
    // Rounds down to a multiple of 1000 from 0 to 29000: 12345 gives 12000. put_event increments
    // before use, so the first uid is then 12001, and even a start of 0 yields 1 and not the
    // reserved 0.
    next_id = static_cast<std::uint64_t>(r - (r % 1000));
}

File::File(const std::string& path) : m_path(path) {}

File::~File() { unmap_and_close(); }

// Can be called in any state, also twice. It does not lock: apart from the destructor, callers
// already hold m_mutex, which cannot be taken again by the same thread. Resetting the fields
// matters, since other methods test them to see whether a ring is open.
void File::unmap_and_close() {
    if (m_storage) {
        munmap(m_storage, ring_file_size);
        m_storage = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_writable = false;
}

void File::close() {
    std::lock_guard<std::mutex> hold(m_mutex);
    unmap_and_close();
}

// Opens the ring for changes, creating the file if needed, and returns 0 or -PELOR_ERR_SYSTEM. An
// earlier mapping is dropped first, so the call also serves to reopen.
int File::open_write() {
    std::lock_guard<std::mutex> hold(m_mutex);
    unmap_and_close();

    bool fresh = false;
    struct stat st;
    // Only a file of exactly the ring size is reused with its events; otherwise m_fd stays
    // negative and the branch below creates the file anew, with O_TRUNC clearing old content.
    if (stat(m_path.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(ring_file_size))
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fd < 0) {
        fresh = true;
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            flog.ss << "open " << m_path << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        const char zero = 0;
        // Writing the last byte stretches the file to full size, with zeros before it. Touching a
        // mapped page beyond the end of a file would raise SIGBUS.
        if (pwrite(m_fd, &zero, 1, ring_file_size - 1) != 1) {
            flog.ss << "pwrite " << m_path << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            unmap_and_close();
            return -PELOR_ERR_SYSTEM;
        }
    }

    void* map = mmap(nullptr, ring_file_size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (map == MAP_FAILED) {
        // The file is kept: it may hold events that were never acknowledged.
        flog.ss << "mmap " << m_path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        unmap_and_close();
        return -PELOR_ERR_SYSTEM;
    }
    m_storage = static_cast<storage_t*>(map);
    m_writable = true;

    // Ring_hold cannot be used here, as it would lock m_mutex a second time. The file lock keeps
    // the check and the reset from meeting another process's half-finished change.
    while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (fresh) {
        m_storage->initialize();
    } else if (!m_storage->is_sane()) {
        flog.ss << "storage contains insane values, will reinitialize";
        flog.log(PELOR_LOG_ERR);
        m_storage->initialize();
    }
    flock(m_fd, LOCK_UN);
    return 0;
}

// Read-only counterpart of open_write: it never creates or repairs the file, and m_writable stays
// false. Every failure returns -1; a missing file is logged only as a note, the others as errors.
int File::open() {
    std::lock_guard<std::mutex> hold(m_mutex);
    unmap_and_close();

    struct stat st;
    if (stat(m_path.c_str(), &st) != 0) {
        flog.ss << "stat " << m_path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_NOTE);
        return -1;
    }
    // Checked before mapping, because reading past the end of a shorter file would raise SIGBUS.
    if (st.st_size != static_cast<off_t>(ring_file_size)) {
        flog.ss << "size of " << m_path << " is " << st.st_size << ", should be "
                << ring_file_size;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        flog.ss << "open " << m_path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    void* map = mmap(nullptr, ring_file_size, PROT_READ, MAP_SHARED, m_fd, 0);
    if (map == MAP_FAILED) {
        flog.ss << "mmap " << m_path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        unmap_and_close();
        return -1;
    }
    m_storage = static_cast<storage_t*>(map);
    return 0;
}

int File::put_event(const std::string& text) {
    // Overlong text is refused whole, not cut, and before any lock is taken.
    if (text.size() > max_text_len) {
        flog.ss << "too long, discarding: " << text;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    Ring_hold hold(m_mutex, m_fd);
    if (!writable())
        return -1;
    storage_t& s = *m_storage;
    // A full ring gives up its oldest event to make room for the new one. take_oldest is used
    // instead of get, which would try to take the locks again.
    if (s.is_full()) {
        std::string oldest;
        take_oldest(oldest);
        flog.ss << "queue is full, discarding: " << oldest;
        flog.log(PELOR_LOG_WARN);
        show_locked("discarded");
    }
    storage_t::entry_t& slot = s.slots[s.rear];
    std::size_t len = std::min(text.size(), max_text_len);
    memcpy(slot.text, text.data(), len);
    slot.text[len] = '\0';
    // next_id holds the last uid given out: from 12000 this event becomes 12001. Uids rise along
    // the queue, which ack relies on.
    ++s.next_id;
    slot.uid = static_cast<std::int64_t>(s.next_id);
    if (MAVO::log.level_dbg()) {
        flog.ss << "[put_event] put event entry uid:" << slot.uid;
        flog.log(PELOR_LOG_DBG);
    }
    s.rear = next_slot(s.rear);
    ++s.n;
    show_locked("put_event");
    return 0;
}

// Needs the lock held and a mapped ring. The text is copied out before the slot is released for
// reuse. Front and rear return to 0 once the ring is empty.
bool File::take_oldest(std::string& text) {
    storage_t& s = *m_storage;
    if (s.is_empty())
        return false;
    const storage_t::entry_t& slot = s.slots[s.front];
    text.assign(slot.text, strnlen(slot.text, slot_text_size));
    s.front = next_slot(s.front);
    --s.n;
    if (s.n == 0) {
        s.front = 0;
        s.rear = 0;
    }
    return true;
}

// Removes the event at once, with no acknowledgement; on false the caller's text is untouched.
bool File::get(std::string& text) {
    Ring_hold hold(m_mutex, m_fd);
    if (!writable())
        return false;
    if (!take_oldest(text))
        return false;
    show_locked("get");
    return true;
}

bool File::is_empty() {
    Ring_hold hold(m_mutex, m_fd);
    // A ring that is not open counts as empty.
    return m_storage == nullptr || m_storage->is_empty();
}

// The resend and awaiting rules shared by both exports; true when the export may go on.
bool File::drop_awaited_ack(bool resend) {
    storage_t& s = *m_storage;
    if (resend && s.last_sent > 0) {
        if (MAVO::log.level_info()) {
            flog.ss << "will resend unacked events";
            flog.log(PELOR_LOG_INFO);
        }
        // A ring opened with open is mapped for reading only, so storing here would crash the
        // process.
        if (m_writable)
            s.last_sent = 0;
    }
    if (s.last_sent > 0) {
        if (MAVO::log.level_verbose()) {
            flog.ss << "awaiting event ack, not sending until then";
            flog.log(PELOR_LOG_VERBOSE);
        }
        return false;
    }
    return !s.is_empty();
}

// Writes events oldest first without removing them; ack does that. Returns the number written,
// with the highest uid in last, the value to give set_last_sent. If it stops early it returns 0,
// writes nothing, not even the list tags, and leaves last alone.
int File::serialize(bool xml, std::ostream& out, bool resend, int max, std::uint64_t& last) {
    Ring_hold hold(m_mutex, m_fd);
    if (!m_storage || !drop_awaited_ack(resend))
        return 0;
    const storage_t& s = *m_storage;
    last = 0;
    std::uint32_t count = s.n;
    // The limit applies to XML only, and zero or less means no limit: with 5 queued and max 2, XML
    // covers the two oldest and plain text all 5. Skipped slots with uid 0 count towards it.
    if (xml && max > 0 && static_cast<std::uint32_t>(max) < s.n)
        count = static_cast<std::uint32_t>(max);
    if (xml)
        out << "<list>\n";
    std::ostringstream uids;
    int written = 0;
    std::uint32_t slot = s.front;
    for (std::uint32_t i = 0; i < count; ++i, slot = next_slot(slot)) {
        const storage_t::entry_t& e = s.slots[slot];
        if (e.uid == 0) {
            log_unexpected_uid0(slot);
            continue;
        }
        std::string text(e.text, strnlen(e.text, slot_text_size));
        if (xml)
            out << "  <event uid='" << e.uid << "'>" << MAVO::Util::xml_encode(text)
                << "</event>\n";
        else
            out << text << "\n";
        if (static_cast<std::uint64_t>(e.uid) > last)
            last = static_cast<std::uint64_t>(e.uid);
        uids << " " << e.uid;
        ++written;
    }
    if (xml)
        out << "</list>\n";
    if (MAVO::log.level_dbg()) {
        flog.ss << written << " event/s to send:" << uids.str();
        flog.log(PELOR_LOG_DBG);
    }
    return written;
}

// Exports just the oldest event with a valid uid, as a list of one, and returns the number mapped
// to its kind. 0 means nothing was exported, so a kind mapped to 0 could not be told apart from
// that.
int File::get_event_map(std::ostream& out, bool resend, std::uint64_t& last,
                        const std::map<std::string, int>& kinds) {
    Ring_hold hold(m_mutex, m_fd);
    if (!m_storage || !drop_awaited_ack(resend))
        return 0;
    const storage_t& s = *m_storage;
    std::uint32_t slot = s.front;
    for (std::uint32_t i = 0; i < s.n; ++i, slot = next_slot(slot)) {
        const storage_t::entry_t& e = s.slots[slot];
        if (e.uid == 0) {
            log_unexpected_uid0(slot);
            continue;
        }
        std::string encoded = MAVO::Util::xml_encode(std::string(e.text, strnlen(e.text, slot_text_size)));
        out << "<list>\n"
            << "\t<event uid='" << e.uid << "'>" << encoded << "</event>\n"
            << "</list>\n";
        last = static_cast<std::uint64_t>(e.uid);
        // The kind is the part before the first separator, "Server Status" in "Server
        // Status|12000345|info|"; without a separator it is the whole text. Kinds missing from the
        // map count as 3.
        std::string kind = encoded.substr(0, encoded.find('|'));
        auto it = kinds.find(kind);
        int number = it == kinds.end() ? 3 : it->second;
        if (MAVO::log.level_info()) {
            flog.ss << "get_event_map type=" << kind << " flag=" << number;
            flog.log(PELOR_LOG_INFO);
        }
        return number;
    }
    return 0;
}

void File::set_last_sent(std::uint64_t id) {
    Ring_hold hold(m_mutex, m_fd);
    if (!writable())
        return;
    if (MAVO::log.level_dbg()) {
        flog.ss << "setting last sent to " << id << ", was " << m_storage->last_sent;
        flog.log(PELOR_LOG_DBG);
    }
    // A non-zero id holds back further exports until ack receives the same id or a resend is asked
    // for; 0 means nothing is awaited.
    m_storage->last_sent = id;
    show_locked("set_last_sent");
}

void File::ack(std::uint64_t id) {
    Ring_hold hold(m_mutex, m_fd);
    if (!writable())
        return;
    storage_t& s = *m_storage;
    if (s.last_sent == 0) {
        flog.ss << "got unexpected event ack " << id;
        flog.log(PELOR_LOG_ERR);
        return;
    }
    // Only the exact id awaited is accepted, so a late or repeated ack cannot remove events that
    // were not confirmed.
    if (id != s.last_sent) {
        flog.ss << "discarding event ack " << id << ", expecting " << s.last_sent;
        flog.log(PELOR_LOG_NOTE);
        return;
    }
    std::uint32_t counted = 0;
    std::uint32_t slot = s.front;
    // Clears from the front up to and including id. With uids 12001 to 12005 and id 12003, three
    // slots are freed and two remain; events queued after the export have higher uids and survive.
    // s.n is reduced only after the loop, as it is the loop's bound.
    for (; counted < s.n; slot = next_slot(slot)) {
        storage_t::entry_t& e = s.slots[slot];
        if (e.uid > static_cast<std::int64_t>(id))
            break;
        if (e.uid == 0) {
            log_unexpected_uid0(slot);
        } else {
            const bool status = begins_with(e.text, "Server Status") ||
                                begins_with(e.text, "TEVO Status");
            // Status events are logged only at debug level; other acked events are logged as
            // notes.
            if (!status || MAVO::log.level_dbg()) {
                flog.ss << "acked: " << std::string(e.text, strnlen(e.text, slot_text_size))
                        << " (" << slot << ":" << e.uid << ")";
                flog.log(status ? PELOR_LOG_DBG : PELOR_LOG_NOTE);
            }
        }
        e.uid = 0;
        ++counted;
    }
    s.front = slot;
    s.n -= counted;
    s.last_sent = 0;
    if (s.n == 0) {
        s.front = 0;
        s.rear = 0;
    }
    show_locked("ack");
}

void File::show(const std::string& tag) {
    Ring_hold hold(m_mutex, m_fd);
    show_locked(tag);
}

// For callers that already hold the locks; calling show there would block on m_mutex. Writes only
// at debug level.
void File::show_locked(const std::string& tag) {
    if (!m_storage || !MAVO::log.level_dbg())
        return;
    const storage_t& s = *m_storage;
    flog.ss << std::left << std::setw(20) << (tag + ":") << " n=" << s.n << ", front=" << s.front
            << ", rear=" << s.rear << ", last sent=" << s.last_sent << ", next id=" << s.next_id;
    flog.log(PELOR_LOG_DBG);
}

void File::show(std::ostream& out) {
    Ring_hold hold(m_mutex, m_fd);
    if (!m_storage)
        return;
    const storage_t& s = *m_storage;
    out << "n:                " << s.n << " of " << ring_slots << "\n"
        << "front:            " << s.front << "\n"
        << "rear:             " << s.rear << "\n"
        << "next id:          " << s.next_id << "\n"
        << "last sent:        " << s.last_sent << "\n"
        << "\n";
    if (s.is_empty()) {
        out << "the queue is empty\n";
        return;
    }
    std::uint32_t slot = s.front;
    // The second bound stops the listing after one full turn, even if the stored count is larger
    // than the ring.
    for (std::uint32_t i = 0; i < s.n && i < ring_slots; ++i, slot = next_slot(slot)) {
        const storage_t::entry_t& e = s.slots[slot];
        out << std::right << std::setw(4) << slot << " uid: " << e.uid << " "
            << std::string(e.text, strnlen(e.text, slot_text_size)) << "\n";
    }
}

}  // namespace Events
}  // namespace MAVO
