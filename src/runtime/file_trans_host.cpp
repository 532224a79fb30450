// File transfer over the classic user agent's connection. The guest's lengths are believed
// only up to a limit, and every read has the agent's inactivity timeout, so a guest cannot make
// the runtime allocate without bound or stall the select loop that serves the other channels.
#include "file_trans_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "configuration.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/events.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/org.h"
#include "mavo/safe_open.h"
#include "mavo/unix.h"
#include "mavo/vuser.h"

namespace Runtime {

namespace {

// Limits one silent stretch, not a whole file: the wait in read() starts again after each piece
// that arrives.
constexpr int read_timeout_ms = 300;
// 64 MiB, that is 67,108,864 bytes, title block included.
constexpr int default_limit = 64 * 1024 * 1024;

// When "group_app" was last answered; a file that is not newer is not sent again.
time_t g_group_app_answered = 0;

// Header fields behind the type byte and its three zero bytes.
constexpr size_t at_file_type = 0, at_crc = 1, at_length = 2;

// The length starts at payload offset 2, which is not aligned for a 64-bit load, so it is copied
// out bytewise. It is taken in the host's byte order, as send_data() writes it.
uint64_t header_length(const pelor_guestsvc_t& h)
{
    uint64_t v;
    memcpy(&v, h.payload + at_length, sizeof v);
    return v;
}

// A text of the guest's inside an event text whose fields "|" separates and whose lines end it.
std::string event_field(const std::string& text)
{
    // The characters are dropped, not replaced: "a|b" becomes "ab". Without this a guest text
    // could add a field to the event or start another line.
    std::string out;
    for (char c : text)
        if (c != '|' && c != '\r' && c != '\n')
            out.push_back(c);
    return out;
}

// The organisation half of the session's user name is split off and discarded; the audit event
// carries the bare name.
std::string user_name_only()
{
    std::string name, org;
    MAVO::Util::separate_org(state.user_name, name, org);
    return name;
}

// Without an event sink the event is dropped silently, so callers need no check of their own.
void file_event(const char* type, const std::string& text)
{
    if (state.events)
        state.events->put(type, "info", text);
}

// A NUL-terminated text of at most `width` bytes.
std::string field_text(const char* at, size_t width) { return std::string(at, strnlen(at, width)); }

// The name comes from the guest and is opened relative to the icons' directory. Refusing a slash,
// "." and ".." keeps it to an entry directly inside that directory; an empty name is refused too.
bool is_plain_file_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Goes on after a short write and gives up only when fwrite takes nothing. Success still does not
// mean the data is on disk, since the stream buffers; the caller must also check fclose.
bool write_icon_data(FILE* f, const char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const size_t n = fwrite(data + done, 1, size - done, f);
        if (n == 0)
            return false;
        done += n;
    }
    return true;
}

}  // namespace

size_t file_transfer_limit()
{
    // Zero or a negative setting falls back to the default, so the limit cannot be switched off.
    // Since the value comes from an int, every length that passes the limit also fits the int that
    // read() takes.
    const int v = MAVO::env->get_int("PELOR_FILE_TRANSFER_MAX_BYTES", default_limit);
    return v > 0 ? static_cast<size_t>(v) : static_cast<size_t>(default_limit);
}

FileTransHost::FileTransHost(int fd) : m_fd(fd) {}

// Only forgets the descriptor. The agent owns the socket and goes on using it, so it must not be
// closed here.
FileTransHost::~FileTransHost() { m_fd = -1; }

bool FileTransHost::is_host_msg(const pelor_guestsvc_t& record)
{
    // The two types that travel from guest to host, 19 and 21; type 20 only goes the other way.
    return record.type == file_trans_request || record.type == file_trans_to_host;
}

// Takes both slash kinds as separators, so "C:\tmp\a.txt" and "/tmp/a.txt" both give "a.txt", and
// a path ending in a separator gives an empty name. The result is terminated whenever `len` is not
// zero, and cut to `len` - 1 bytes.
void FileTransHost::find_file_name(const char* path, char* out, size_t len)
{
    if (len == 0)
        return;
    if (!path) {
        memset(out, 0, len);
        return;
    }
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    // One byte is kept for the terminator: a 64-byte title holds at most 63 characters of the
    // name. Bytes behind the terminator are left as they were, so a caller that sends the whole
    // buffer clears it first.
    const size_t n = std::min(strlen(base), len - 1);
    memcpy(out, base, n);
    out[n] = '\0';
}

namespace {

// The byte sum modulo 256, eight bytes at a time: a received list is megabytes.
uint8_t byte_sum(const char* p, size_t len)
{
    uint64_t sum = 0;
    size_t i = 0;
    constexpr uint64_t low = 0x00FF00FF00FF00FFull;
    while (i + 8 <= len) {
        // Up to 32 words of byte pairs in 16-bit lanes before a lane could overflow.
        uint64_t lanes = 0;
        // Each word adds at most 255 + 255 = 510 to a lane, so 32 words reach 16,320 at most, well
        // inside the 65,535 a lane holds.
        for (int k = 0; k < 32 && i + 8 <= len; ++k, i += 8) {
            uint64_t w;
            memcpy(&w, p + i, 8);
            // The mask keeps every second byte and the shift brings the others into the same
            // lanes, so all eight bytes are added at once. Byte order does not matter to a plain
            // sum.
            lanes += (w & low) + ((w >> 8) & low);
        }
        // Empties the four lanes into the 64-bit total before the next batch starts from zero.
        for (int k = 0; k < 4; ++k)
            sum += (lanes >> (16 * k)) & 0xFFFF;
    }
    // The last zero to seven bytes. The cast matters: a plain char may be signed, and a byte above
    // 127 would then be subtracted.
    for (; i < len; ++i)
        sum += static_cast<unsigned char>(p[i]);
    return static_cast<uint8_t>(sum);
}

}  // namespace

uint8_t FileTransHost::crc(const char* a, size_t a_len, const char* b, size_t b_len)
{
    // The checksum is additive, so title and content can be summed apart without joining them in
    // one buffer: parts of 200 and 100 give 300, which is 44 modulo 256. A null part counts as
    // zero.
    return static_cast<uint8_t>((a ? byte_sum(a, a_len) : 0) + (b ? byte_sum(b, b_len) : 0));
}

uint8_t FileTransHost::crc(const title_content_t* p, size_t len)
{
    return crc(reinterpret_cast<const char*>(p), len, nullptr, 0);
}

int FileTransHost::write(const char* buf, int len)
{
    // The result is what remains, not what went out: with 60 of 64 bytes sent it is 4, with all
    // sent 0. Callers therefore test for anything but 0.
    const ssize_t sent = pelor_unix_send(m_fd, buf, static_cast<size_t>(len));
    if (sent < 0)
        return -1;
    return static_cast<int>(len - sent);
}

// For callers that need no checksum, such as recv_header().
int FileTransHost::read(char* buf, int len) { return read(buf, len, nullptr); }

// Tries the socket first and polls only when it is empty, so data already waiting costs no extra
// call. `sum` is added to, not set, so the caller starts it at 0.
int FileTransHost::read(char* buf, int len, uint8_t* sum)
{
    int got = 0;
    while (got < len) {
        const ssize_t n = ::recv(m_fd, buf + got, static_cast<size_t>(len - got), MSG_DONTWAIT);
        if (n > 0) {
            // Summed while the bytes are still in the cache.
            if (sum)
                *sum = static_cast<uint8_t>(*sum + byte_sum(buf + got, static_cast<size_t>(n)));
            got += static_cast<int>(n);
            continue;
        }
        // End of stream: the full `len` is returned even when part of the data came, so the result
        // is positive and cannot be mistaken for success or for an error.
        if (n == 0)
            return len;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            MAVO::log.printf(PELOR_LOG_WARN, "FileTransHost::read: %s", strerror(errno));
            return -1;
        }
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, read_timeout_ms);
        if (ready == 0) {
            MAVO::log.printf(PELOR_LOG_WARN, "FileTransHost::read: nothing from the guest for %d ms, %d of %d bytes",
                             read_timeout_ms, got, len);
            return -1;
        }
        // A poll interrupted by a signal goes round again, and the wait starts anew.
        if (ready < 0 && errno != EINTR)
            return -1;
    }
    return 0;
}

int FileTransHost::recv_header(pelor_guestsvc_t& record)
{
    // Cleared first, so that after a short read the bytes that did not arrive are zero rather than
    // left from an earlier record.
    record = pelor_guestsvc_t{};
    return read(reinterpret_cast<char*>(&record), sizeof record);
}

// Sends header, title block and content in that order, as the receiving side expects, and stops at
// the first part that does not go out whole. The result is that of write(): 0, negative, or the
// count not sent.
int FileTransHost::send_data(const char* title, const char* content, size_t len, char type, char file_type)
{
    MAVO::log.printf(PELOR_LOG_NOTE, "FileTransHost::send_data:data len  %lu , cmd type 0x%02x , file type 0x%02x",
                     static_cast<unsigned long>(len), static_cast<unsigned char>(type),
                     static_cast<unsigned char>(file_type));
    pelor_guestsvc_t header{};
    header.type = static_cast<uint8_t>(type);
    header.payload[at_file_type] = static_cast<uint8_t>(file_type);
    // The length counts the title block too: 100 bytes of content are announced as 164.
    // host_recv_file_from_guest() reads incoming lengths the same way.
    const uint64_t length = len + file_title_size;
    memcpy(header.payload + at_length, &length, sizeof length);
    title_content_t block{};
    // The block was zeroed before, so a shorter title is padded with zeros. A title of 64 bytes or
    // more fills the block and has no terminator.
    if (title)
        memcpy(block.title, title, strnlen(title, sizeof block.title));
    // Sums the whole title block, padding included, because that is what travels; the zeros add
    // nothing.
    header.payload[at_crc] = crc(block.title, sizeof block.title, content, content ? len : 0);
    MAVO::log.printf(PELOR_LOG_NOTE, "FileTransHost::send_data:file length: %lu , file crc: %d ",
                     static_cast<unsigned long>(length), header.payload[at_crc]);
    int rv = write(reinterpret_cast<const char*>(&header), sizeof header);
    if (rv != 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "FileTransHost::send_data: send header failed");
        return rv;
    }
    rv = write(block.title, sizeof block.title);
    if (rv != 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "FileTransHost::send_data: send file title failed");
        return rv;
    }
    if (len > 0 && content) {
        rv = write(content, static_cast<int>(len));
        if (rv != 0)
            MAVO::log.printf(PELOR_LOG_WARN, "FileTransHost::send_data: send file content failed");
    }
    return rv;
}

// A null path or a file that cannot be opened or is empty still goes out as a title block without
// content, length 64, so that the guest gets an answer to its request.
int FileTransHost::send_file(const char* path, char type, char file_type)
{
    MAVO::log.printf(PELOR_LOG_NOTE, "FileTransHost::send_file:file_path %s , cmd type 0x%02x , file type 0x%02x",
                     path ? path : "Empty", static_cast<unsigned char>(type), static_cast<unsigned char>(file_type));
    std::string content;
    if (path) {
        if (FILE* f = std::fopen(path, "rb")) {
            if (std::fseek(f, 0, SEEK_END) == 0) {
                const long size = std::ftell(f);
                std::rewind(f);
                if (size > 0) {
                    content.resize(static_cast<size_t>(size));
                    // Cut to what fread delivered, in case the file shrank after its size was
                    // taken; the announced length then matches the bytes sent.
                    content.resize(std::fread(content.data(), 1, content.size(), f));
                }
            }
            std::fclose(f);
        }
    }
    // Cleared in full because find_file_name() leaves the bytes behind its terminator alone, and
    // send_data() relies on a terminated title.
    char title[file_title_size] = {};
    find_file_name(path, title, sizeof title);
    return send_data(title, content.data(), content.size(), type, file_type);
}

int FileTransHost::host_sendfile_to_guest(const char* path, char file_type)
{
    const int rv = send_file(path, file_trans_to_guest, file_type);
    MAVO::log.printf(PELOR_LOG_NOTE, "FileTransHost::host_sendfile_to_guest %s ,File Type 0x%02x ,return code %d",
                     path ? path : "Empty", static_cast<unsigned char>(file_type), rv);
    return rv;
}

// `path` serves the control and dispatch files only; the virtual-application definitions are found
// by reps_virt_app_user_def() itself. A record of another type or an unknown file type sends
// nothing and returns 0.
int FileTransHost::host_repsponse_guest_request(const pelor_guestsvc_t& request, const char* path)
{
    if (request.type != file_trans_request)
        return 0;
    int rv = 0;
    switch (request.payload[at_file_type]) {
    case file_app_control:
        rv = send_file(path, file_trans_to_guest, file_app_control);
        MAVO::log.printf(PELOR_LOG_NOTE,
                         "FileTransHost::host_repsponse_guest_request : repsponse App control file , Return Code : %d", rv);
        break;
    case file_app_dispatch:
        rv = send_file(path, file_trans_to_guest, file_app_dispatch);
        MAVO::log.printf(PELOR_LOG_NOTE,
                         "FileTransHost::host_repsponse_guest_request : repsponse App dispatch file , Return Code : %d", rv);
        break;
    case file_virt_app_defs:
        rv = reps_virt_app_user_def();
        break;
    default:
        break;
    }
    return rv;
}

namespace {

constexpr const char* apps_dir_names[] = {".mavo-apps", "virtual_app"};

// The icons' directory below the service account's home, made (0755) where missing. The home
// is the service account's to change: no name on the way is taken through a link, else the
// guest's icons, by names of its choosing, would land in whatever directory it points at.
int open_virtual_app_dir()
{
    // The home directory itself may be reached through a link; the ban on links holds for the two
    // names below it. The caller closes the descriptor that is returned.
    int dfd = ::open(MAVO::Mc_user::get().home().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const char* name : apps_dir_names) {
        if (dfd < 0)
            return -1;
        int sub = -1;
        // A directory that is already there is fine. It is opened relative to its parent's
        // descriptor, so exchanging a path component meanwhile cannot redirect the walk, and a
        // link at the name makes the open fail.
        if (::mkdirat(dfd, name, 0755) == 0 || errno == EEXIST)
            sub = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dfd);
        dfd = sub;
    }
    return dfd;
}

}  // namespace

// The same place as a text, with a closing slash, for reading "group_app" and for log lines. Icons
// are created through the descriptor of open_virtual_app_dir() instead.
std::string FileTransHost::virtual_app_dir()
{
    std::string dir = MAVO::Mc_user::get().home();
    for (const char* name : apps_dir_names)
        dir = dir + "/" + name;
    return dir + "/";
}

std::string FileTransHost::get_guest_org_name()
{
    std::string name, org;
    MAVO::Util::separate_org(state.user_name, name, org);
    // Desktop "desk1" and organisation "acme" give "desk1#acme", the key that opens the matching
    // lines of "group_app" and names the image in the list event.
    return state.report.desktop + "#" + org;
}

// Sends the guest those lines of "group_app" that begin with this desktop's key, compared without
// regard to case. A missing file, an unchanged one or one without such lines sends nothing and
// returns 0.
int FileTransHost::reps_virt_app_user_def()
{
    MAVO::log.printf(PELOR_LOG_NOTE, "FileTransHost::reps_virt_app_user_def : enter ....");
    const std::string key = get_guest_org_name();
    const std::string path = virtual_app_dir() + "group_app";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        MAVO::log.printf(PELOR_LOG_NOTE, "UseDef Virt App file [%s] is NOT exists ,So No Response", path.c_str());
        return 0;
    }
    // The time is kept for the process, not for this object, so a new FileTransHost does not send
    // an unchanged file again.
    if (st.st_mtime <= g_group_app_answered) {
        MAVO::log.printf(PELOR_LOG_NOTE, "UseDef Virt App file [%s] is NOT a new one,So No Response", path.c_str());
        return 0;
    }
    std::ifstream in(path);
    std::string line, kept;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        line = ConfigurationFile::strip_space(line);
        if (line.size() >= key.size() && strncasecmp(line.c_str(), key.c_str(), key.size()) == 0)
            kept += line + "\n";
    }
    int rv = 0;
    if (!kept.empty()) {
        rv = send_data(key.c_str(), kept.data(), kept.size(), file_trans_to_guest, file_virt_app_defs);
        MAVO::log.printf(PELOR_LOG_NOTE,
                         "FileTransHost::reps_virt_app_user_def : repsponse Virtual App User Def Apps , Return Code : %d",
                         rv);
    }
    // The file's own time is recorded, as read before its content, not the current time; a change
    // made while the lines were being read can thus still show up as newer.
    g_group_app_answered = st.st_mtime;
    return rv;
}

// True means that an icon of this name is in the directory, whether written now or found there, so
// that the list may refer to it. An existing icon is kept and `data` is ignored.
bool FileTransHost::save_icon(const char* name, unsigned size, const char* data)
{
    if (!name || size == 0 || !is_plain_file_name(name))
        return false;
    const int dfd = open_virtual_app_dir();
    if (dfd < 0)
        return false;
    // Used in the log only; every file operation here goes through `dfd` and the bare name.
    const std::string path = virtual_app_dir() + name;
    struct stat st;
    if (::fstatat(dfd, name, &st, 0) == 0) {
        ::close(dfd);
        return true;
    }
    // O_EXCL makes sure that a file created here is new, so nothing that appeared since the check
    // above is overwritten.
    const int fd = ::openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Someone else may have created the icon between the check and the open. The open then fails,
    // but the icon is there, which counts as success.
    const bool there = fd < 0 && ::fstatat(dfd, name, &st, 0) == 0;
    ::close(dfd);
    FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (!f) {
        // fdopen failed and has not taken over the descriptor, so it is still to be closed here.
        // `there` is false in this case.
        if (fd >= 0)
            ::close(fd);
        return there;
    }
    const bool ok = write_icon_data(f, data, size);
    // fclose stands first so that the stream is closed even after a failed write, and its result
    // counts because buffered data may only fail on the flush.
    if (std::fclose(f) != 0 || !ok) {
        MAVO::log.printf(PELOR_LOG_WARN, "FileTransHost::save_icon: writing %s failed", path.c_str());
        return false;
    }
    return true;
}

// The list is a 32-bit count, then entries of 709 bytes, each followed by its icon. Whole entries
// become lines of "virtapplist.dat", and an event gives that file's path. A list cut short keeps
// the entries before the cut; the result is 0 in every case.
int FileTransHost::parse_virt_app_list(const char* list, size_t len)
{
    uint32_t count = 0;
    if (len >= sizeof count)
        memcpy(&count, list, sizeof count);
    MAVO::log.printf(PELOR_LOG_NOTE, "begin to parse_virt_app_list ,and the  app list is %d", static_cast<int>(count));
    // The stream is a member used for each list, so the previous text and any error state are
    // removed first.
    m_os.str("");
    m_os.clear();
    // A zero count, or data too short to hold one, leaves the earlier list file in place and
    // raises no event.
    if (count == 0)
        return 0;
    m_os << "imageMavoName=" << get_guest_org_name() << "|result=";
    std::string lines;
    size_t at = sizeof count;
    for (uint32_t i = 0; i < count; ++i) {
        // `at` never passes `len`, because both checks of a round hold before it moves, so the
        // subtraction cannot wrap. The guest's count is no more than an upper bound for the loop.
        if (len - at < virt_app_entry_size) {
            MAVO::log.printf(PELOR_LOG_WARN, "virtual app list ends inside entry %u of %u", i + 1, count);
            break;
        }
        const char* e = list + at;
        uint32_t icon_size;
        // The entry holds texts of 64, 64 and 512 bytes, the icon's name at 640, one byte at 704
        // and the icon's size at 705, which ends it at 709. The size is unaligned, hence the copy.
        memcpy(&icon_size, e + 705, sizeof icon_size);
        // Compares with the bytes that are left rather than adding the guest's size to an offset.
        // It must come before save_icon(), which reads `icon_size` bytes behind the entry.
        if (len - at - virt_app_entry_size < icon_size) {
            MAVO::log.printf(PELOR_LOG_WARN, "virtual app list ends inside the icon of entry %u of %u", i + 1, count);
            break;
        }
        const std::string icon = field_text(e + 640, 64);
        const bool saved = save_icon(icon.c_str(), icon_size, e + virt_app_entry_size);
        if (!lines.empty())
            lines += "\n";
        // An icon that could not be saved leaves its field empty, so the line still has five
        // fields and names no missing file.
        lines += field_text(e, 64) + "," + field_text(e + 64, 64) + "," + field_text(e + 128, 512) + "," +
                 (saved ? icon : "") + "," + std::to_string(static_cast<unsigned char>(e[704]));
        // An entry with a 1,000-byte icon moves on by 1,709 bytes.
        at += virt_app_entry_size + icon_size;
    }
    std::string dir = cfg.dir.str();
    if (!dir.empty() && dir.back() != '/')
        dir += "/";
    const std::string path = dir + "virtapplist.dat";
    MAVO::log.printf(PELOR_LOG_NOTE, "Current file Path [%s] ", path.c_str());
    // The desktop's directory is the service account's and the lines are the guest's: the list
    // is made afresh beside its name and renamed into place, never written through a link.
    if (MAVO::replace_file_no_follow(path, lines, 0644) != 0) {
        MAVO::log.printf(PELOR_LOG_NOTE, "Open file [%s] Failed", path.c_str());
        return 0;
    }
    // Added only once the file stands, so the event does not announce a list that was not written.
    m_os << path;
    file_event("Session App image", m_os.str());
    MAVO::log.printf(PELOR_LOG_NOTE, "virtual app command is: %s", m_os.str().c_str());
    return 0;
}

// Turns the guest's comma-separated install records into one event, records joined by "##". If no
// record is usable there is no event.
void FileTransHost::file_install_records(const std::string& content)
{
    std::vector<std::string> lines, fields;
    MAVO::Util::split(lines, content, '\n');
    std::string result;
    // Starts at 1: the first line is not treated as a record.
    for (size_t i = 1; i < lines.size(); ++i) {
        MAVO::Util::split(fields, lines[i], ',');
        if (fields.size() < 7)
            continue;
        std::string state_field = fields[4];
        // Field 6 decides: zero, or text that is no number, replaces the state by "-". The line
        // "a,b,c,d,e,f,1" gives "a,f,e", and with 0 at its end "a,f,-".
        if (atoi(fields[6].c_str()) == 0) {
            MAVO::log.printf(PELOR_LOG_NOTE, "FileTransHost::host_recv_file_from_guest:%s NOT install",
                             event_field(fields[2]).c_str());
            state_field = "-";
        }
        if (!result.empty())
            result += "##";
        result += event_field(fields[0]) + "," + event_field(fields[5]) + "," + event_field(state_field);
    }
    if (result.empty())
        return;
    std::string name, org;
    MAVO::Util::separate_org(state.user_name, name, org);
    const std::string text = "|username=" + name + "|desktop_name=" + state.report.desktop + "|org_id=" + org +
                             "|result=" + result;
    MAVO::log.printf(PELOR_LOG_NOTE, "FileTransHost::host_recv_file_from_guest: os.str()=%s", text.c_str());
    file_event("Session App install", text);
}

// Wraps the guest's audit text in an object with the desktop's and the user's name. The text is
// parsed and written anew rather than pasted in, so its bytes never reach the event unescaped.
void FileTransHost::file_data_copy_audit(const std::string& content)
{
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    Json::Value details;
    Json::CharReaderBuilder reader;
    // Comments would be kept and written back raw, and trailing text ignored: either lets the
    // guest's bytes out of the value. Neither is allowed.
    reader["allowComments"] = false;
    reader["collectComments"] = false;
    reader["failIfExtra"] = true;
    std::string errors;
    std::istringstream in(content);
    // What the guest calls JSON is checked, so it cannot close the event's object early; what
    // does not parse (or nests past the reader's depth limit, which throws) is kept as a string.
    bool parsed = false;
    try {
        parsed = Json::parseFromStream(reader, in, &details, &errors);
    } catch (const Json::Exception&) {
        parsed = false;
    }
    // Also discards whatever a failed parse left in `details`. The content {"a":1} is embedded as
    // an object, while {"a":1} x becomes one quoted string.
    if (!parsed)
        details = Json::Value(content);
    const std::string text = "{\"desktopName\":" + Json::writeString(compact, Json::Value(state.report.desktop)) +
                             ",\"userName\":" + Json::writeString(compact, Json::Value(user_name_only())) +
                             ",\"details\":" + Json::writeString(compact, details) + "}\n";
    file_event("Data copy audit", text);
}

// Reads the title and content behind a header that recv_header() has already taken, checks them
// and hands the content to its handler. It returns -1 for a refused or damaged file and 0
// otherwise.
int FileTransHost::host_recv_file_from_guest(const pelor_guestsvc_t& header, char* title, size_t title_len,
                                             const char*)
{
    MAVO::log.printf(PELOR_LOG_NOTE, "Enter FileTransHost::host_recv_file_from_guest ,the header type is 0x%02x",
                     header.type);
    if (header.type != file_trans_to_host)
        return -1;
    const uint8_t sent_crc = header.payload[at_crc], file_type = header.payload[at_file_type];
    const uint64_t length = header_length(header);
    MAVO::log.printf(PELOR_LOG_NOTE,
                     "FileTransHost::host_recv_file_from_guest: file type is:0x%02x ,file(title content) length : %lu "
                     ",file crc : %d",
                     file_type, static_cast<unsigned long>(length), sent_crc);
    if (file_type != file_records && file_type != file_virt_app_list)
        return -1;
    if (length < file_title_size)
        return -1;
    // Checked before the buffer is allocated. The refused bytes stay unread in the connection and
    // would be taken for the next header, hence `broken`.
    if (length > file_transfer_limit()) {
        MAVO::log.printf(PELOR_LOG_WARN, "FileTransHost::host_recv_file_from_guest: length %lu above the limit %lu",
                         static_cast<unsigned long>(length), static_cast<unsigned long>(file_transfer_limit()));
        broken = true;
        return -1;
    }
    // Not zero-filled first: every byte is read before it is used.
    const std::unique_ptr<char[]> buffer(new char[length]);
    char* const bytes = buffer.get();
    uint8_t calc = 0;
    // Any result but 0 fails, including the positive one for a closed peer. The checksum is built
    // during the read, so the buffer needs no second pass.
    if (read(bytes, static_cast<int>(length), &calc) != 0) {
        broken = true;
        return -1;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "FileTransHost::host_recv_file_from_guest: GetCrc:%d CalcCrc:%d", sent_crc, calc);
    // The file was read to its end, so the next record starts where it should; only this file is
    // dropped and `broken` stays unset.
    if (calc != sent_crc) {
        MAVO::log.printf(PELOR_LOG_NOTE, "FileTransHost::host_recv_file_from_guest: the Crc is NOT equel");
        return -1;
    }
    // A caller's buffer below 64 bytes gets no title at all rather than a cut one. The name is
    // limited to 63 bytes here so that the terminator fits.
    if (title && title_len >= file_title_size) {
        const std::string name = field_text(bytes, file_title_size - 1);
        memcpy(title, name.data(), name.size());
        title[name.size()] = '\0';
    }
    // A length of exactly 64 is a title without content: the caller has the name, and there is
    // nothing to process.
    if (length == file_title_size)
        return 0;
    const std::string name = field_text(bytes, file_title_size);
    const char* const content = bytes + file_title_size;
    const size_t content_len = length - file_title_size;
    // The title is looked at before the file type, so a file with one of these two names goes to
    // its own handler even when its type says application list. The guest's title only selects a
    // handler; it is not used as a path.
    if (name == "instlrcd.csv" || name == "usbinfo.json") {
        MAVO::log.printf(PELOR_LOG_NOTE, "FileTransHost::host_recv_file_from_guest: title_content=%s", name.c_str());
        if (name == "instlrcd.csv")
            file_install_records(std::string(content, content_len));
        else
            file_data_copy_audit(std::string(content, content_len));
    } else if (file_type == file_virt_app_list) {
        return parse_virt_app_list(content, content_len);
    }
    // Records under any other name are accepted and ignored.
    return 0;
}

}  // namespace Runtime
