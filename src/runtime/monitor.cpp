// The QEMU human monitor on QEMU's standard input and output, and the byte drain the select
// loop's channels share. QEMU 7.2's line editor echoes every typed character by redrawing the
// whole command line ("ESC [ K" and one "ESC [ D" per character), so a command of n characters
// comes back as about 2n² bytes: the drain reads in chunks and the buffer takes them one by one.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "channels.h"
#include "configuration.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/host.h"
#include "mavo/sys.h"
#include "mavo/unix.h"
#include "runtime_core.h"

namespace Runtime {

namespace {

bool starts_with(const std::string& text, const char* prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

int drain_fd(int fd, Qemu_buffer* buffer, bool keep)
{
    errno = 0;
    int count = 0;
    // Large chunks: a long command's echo is megabytes, and each poll and read costs more
    // than the bytes it brings (the main thread's stack has room for it).
    char chunk[65536];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready == 0)
            return count;
        check_signals();
        if (ready < 0 && errno == EINTR) {
            pelor_sys_yield();
            continue;
        }
        ssize_t n = ready < 0 ? -1 : ::read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0) {
            if (buffer)
                buffer->end_of_input();
            return -1;
        }
        if (keep) {
            if (buffer) {
                buffer->queue_chars(chunk, static_cast<size_t>(n));
            } else {
                (void)!::fwrite(chunk, 1, n, stderr);
                fflush(stderr);
            }
        }
        count += static_cast<int>(n);
    }
}

// --- Qemu_buffer ---

Qemu_buffer::Qemu_buffer() : raw(MAVO::env->get("PELOR_DBG_RAW_QEMU_OUTPUT") != nullptr) {}

namespace {

// A byte that, leaving the delay line, is only appended to the current line.
inline bool plain(char c) { return c != 27 && c != '\r' && c != '\n' && c != 0; }

// Whether any of the eight bytes in v is a control character: the bytes that are not plain
// are all among them (the others then take the byte-wise path, which keeps them).
inline bool any_control(uint64_t v)
{
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    return ((v - 0x20 * ones) & ~v & highs) != 0;
}

// The line editor moves the cursor back over a command of n characters with n "ESC [ D":
// eight of them are 24 bytes, three whole words, compared a word at a time.
constexpr size_t cursor_lefts_len = 24;
struct Cursor_lefts {
    uint64_t word[3];
    Cursor_lefts()
    {
        char bytes[cursor_lefts_len];
        for (size_t i = 0; i < cursor_lefts_len; i += 3)
            memcpy(bytes + i, "\33[D", 3);
        memcpy(word, bytes, sizeof word);
    }
    bool at(const char* p) const
    {
        // Word by word: one 24-byte copy would be read back through a store-forwarding stall.
        uint64_t a, b, c;
        memcpy(&a, p, 8);
        memcpy(&b, p + 8, 8);
        memcpy(&c, p + 16, 8);
        return ((a ^ word[0]) | (b ^ word[1]) | (c ^ word[2])) == 0;
    }
};
const Cursor_lefts cursor_lefts;

}  // namespace

void Qemu_buffer::queue_chars(const char* p, size_t n)
{
    if (raw) {
        for (size_t i = 0; i < n; ++i)
            raw_char(static_cast<unsigned char>(p[i]));
        return;
    }
    // Byte by byte until the delay line holds the chunk's own last two bytes; from then on the
    // byte leaving the line is p[q] when p[q + 2] comes in.
    size_t i = 0;
    while (i < n && (i < 2 || history[0] != p[i - 2] || history[1] != p[i - 1]))
        queue_char(static_cast<unsigned char>(p[i++]));
    if (i == n)
        return;
    size_t q = i - 2;
    while (q + 2 < n) {
        const char c = p[q];
        if (c == 27 && p[q + 1] == '[' && (p[q + 2] == 'D' || p[q + 2] == 'K')) {
            if (line.empty())
                echo.clear();
            else
                redraw();
            q += 3;
            // The cursor moves that follow find the line empty: each one only empties the echo.
            if (line.empty() && echo.empty())
                while (q + 2 + cursor_lefts_len < n && cursor_lefts.at(p + q))
                    q += cursor_lefts_len;
            continue;
        }
        if (!plain(c)) {
            if (c == '\r' || c == '\n')
                line_end(c);
            else if (c != 0)
                line.push_back(c);
            ++q;
            continue;
        }
        size_t r = q + 1;
        for (uint64_t v[2]; r + 2 + sizeof v <= n; r += sizeof v) {
            memcpy(v, p + r, sizeof v);
            if (any_control(v[0]) || any_control(v[1]))
                break;
        }
        while (r + 2 < n && plain(p[r]))
            ++r;
        line.append(p + q, r - q);
        q = r;
    }
    // What is left enters the delay line: two bytes, or after a redraw at the very end fewer.
    const size_t left = n - q;
    history[0] = left == 2 ? p[q] : 0;
    history[1] = left >= 1 ? p[n - 1] : 0;
}

int Qemu_buffer::raw_filter(int ch)
{
    if (raw_in_escape) {
        if (isalpha(ch))
            raw_in_escape = false;
        return ch;
    }
    if (ch == 27 || ch == '\r' || ch == '\n') {
        raw_in_escape = ch == 27;
        raw_segment.clear();
        return ch;
    }
    std::string typed = raw_segment;
    if (starts_with(typed, "(qemu) "))
        typed.erase(0, 7);
    raw_segment += static_cast<char>(ch);
    // Masked from the blank after the second word on.
    const size_t second_blank = starts_with(typed, "set_password ") ? typed.find(' ', 13) : std::string::npos;
    return second_blank != std::string::npos ? '*' : ch;
}

void Qemu_buffer::echo_complete()
{
    if (starts_with(echo, "screendump ")) {
        MAVO::log.printf(PELOR_LOG_VERBOSE, "Q: %s", Monitor::masked(echo).c_str());
    } else if (quiet_status_questions > 0 && starts_with(echo, "info status")) {
        --quiet_status_questions;
        quiet_answer = true;
        MAVO::log.printf(PELOR_LOG_VERBOSE, "Q: %s", Monitor::masked(echo).c_str());
    } else if (starts_with(echo, "netdev_del netdev-")) {
        // A command typed after it means its prompt came back without an error.
        if (!pending_netdev_del.empty())
            settle_netdev_del(false);
        pending_netdev_del = trimmed(echo.substr(strlen("netdev_del netdev-")));
    } else {
        quiet_answer = false;
        if (!pending_netdev_del.empty())
            settle_netdev_del(false);
        MAVO::log.printf(PELOR_LOG_NOTE, "Q: %s", Monitor::masked(echo).c_str());
    }
    commands += Monitor::masked(echo) + " ";
    echo.clear();
}

void Qemu_buffer::raw_char(int ch)
{
    fputc(raw_filter(ch), stderr);
    fflush(stderr);
}

void Qemu_buffer::redraw()
{
    echo.swap(line);
    line.clear();
}

void Qemu_buffer::line_end(char c)
{
    if (c == '\r') {
        if (!echo.empty())
            echo_complete();
    } else {
        output += line + " ";
        flush_buf(1);
    }
}

void Qemu_buffer::settle_netdev_del(bool refused)
{
    const std::string id = pending_netdev_del;
    pending_netdev_del.clear();
    if (refused) {
        MAVO::log.printf(PELOR_LOG_WARN, "QEMU refused netdev_del netdev-%s: %s; its tap and bridge stay", id.c_str(),
                         line.c_str());
        return;
    }
    if (!id.empty())
        remove_extra_nic(id);
}

void Qemu_buffer::settle_at_prompt()
{
    // The delay line still holds the prompt's last characters.
    if (!pending_netdev_del.empty() && starts_with(line, "(qemu"))
        settle_netdev_del(false);
}

bool Qemu_buffer::flush_buf(int minimum)
{
    if (static_cast<int>(line.size()) <= minimum)
        return false;
    if (!pending_netdev_del.empty())
        settle_netdev_del(starts_with(line, "Error:"));
    struct Label {
        const char* text;
        std::string Qemu_buffer::*value;
        const char* shown;
    };
    static const Label labels[] = {
        {"Migration status: ", &Qemu_buffer::migrate_status, ", status:"},
        {"transferred ram: ", &Qemu_buffer::migrate_processed, ", processed data:"},
        {"total ram: ", &Qemu_buffer::migrate_total, ", processed data:"},
        {"remaining ram: ", &Qemu_buffer::migrate_remaining, ", remaining data:"},
    };
    const size_t status_at = line.find(vm_status_label);
    if (starts_with(line, "screendump ")) {
        MAVO::log.printf(PELOR_LOG_VERBOSE, "Q: %s", Monitor::masked(line).c_str());
    } else if (status_at != std::string::npos) {
        // Asked every few seconds by the disk watch: only a change is news to the log.
        std::string status = trimmed(line.substr(status_at + strlen(vm_status_label)));
        MAVO::log.printf(quiet_answer && status == vm_status ? PELOR_LOG_DBG : PELOR_LOG_NOTE, "Q: %s",
                         Monitor::masked(line).c_str());
        vm_status = std::move(status);
        ++vm_status_answers;
    } else {
        const Label* found = nullptr;
        size_t at = 0;
        for (const Label& label : labels)
            if ((at = line.find(label.text)) != std::string::npos) {
                found = &label;
                break;
            }
        if (found) {
            this->*(found->value) = line.substr(at + strlen(found->text));
            MAVO::log.printf(PELOR_LOG_INFO, "migrate Q: %s%s%s", line.c_str(), found->shown,
                             (this->*(found->value)).c_str());
        } else {
            // A password can come back as output too (an editor without echo, an error quoting it).
            MAVO::log.printf(PELOR_LOG_NOTE, "Q: %s", Monitor::masked(line).c_str());
        }
    }
    line.clear();
    return true;
}

void Qemu_buffer::end_of_input()
{
    // Without this the last two characters of a final line (QEMU's parting error) are lost.
    if (!raw) {
        queue_char(0);
        queue_char(0);
    }
    flush_buf(0);
}

void Qemu_buffer::flush_line()
{
    output.clear();
    commands.clear();
}

// --- Monitor ---

std::string Monitor::masked(const std::string& command)
{
    // The SPICE ticket is as secret as the VNC password; an echo may carry text before the
    // command, so the earliest secret anywhere decides.
    size_t first = std::string::npos;
    const char* which = nullptr;
    for (const char* secret : {"set_password vnc", "set_password spice"}) {
        const size_t at = command.find(secret);
        if (at < first) {
            first = at;
            which = secret;
        }
    }
    if (!which)
        return command;
    return command.substr(0, first) + which + " ***";
}

long Monitor::printf(const char* format, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return send(buf);
}

long Monitor::send(const std::string& text)
{
    const std::string command = text.substr(0, 4095);
    std::string shown = masked(command);
    while (!shown.empty() && shown.back() == '\n')
        shown.pop_back();
    MAVO::log.printf(PELOR_LOG_VERBOSE, "Sending to monitor: %s", shown.c_str());
    if (command.empty())
        return 0;
    const ssize_t n = pelor_unix_send(m_fd, command.data(), command.size());
    if (n > 0)
        MAVO::log.printf(PELOR_LOG_INFO, "%ld/%ld bytes to monitor: %s", (long)n, (long)command.size(),
                         shown.c_str());
    return n;
}

long Monitor::ask_status()
{
    if (m_fd < 0)
        return 0;
    static const std::string question = "info status\n";
    const ssize_t n = pelor_unix_send(m_fd, question.data(), question.size());
    if (n > 0)
        qemu.quiet_status_question();
    MAVO::log.printf(PELOR_LOG_VERBOSE, "%ld/%ld bytes to monitor: info status", (long)n, (long)question.size());
    return n;
}

void Monitor::closed()
{
    if (m_fd >= 0) {
        MAVO::log.printf(PELOR_LOG_INFO, "monitor closed by QEMU");
        ::close(m_fd);
    }
    m_fd = -1;
}

int Monitor::handle_io()
{
    qemu.flush_line();
    const int n = drain_fd(m_fd, &qemu, true);
    qemu.settle_at_prompt();
    MAVO::log.printf(PELOR_LOG_VERBOSE, "monitor cmd: %s", qemu.get_cmd_str().c_str());
    MAVO::log.printf(PELOR_LOG_VERBOSE, "monitor out: %s", qemu.get_output_str().c_str());
    // End of file stays readable: polling it again would spin the select loop until QEMU ends.
    if (n < 0)
        closed();
    return 0;
}

int Monitor::wait_for_output()
{
    for (;;) {
        if (m_fd < 0)
            return -1;
        const int n = drain_fd(m_fd, &qemu, true);
        qemu.settle_at_prompt();
        if (n < 0) {
            closed();
            return -1;
        }
        if (n != 0)
            break;
        check_signals();
        siginfo_t info{};
        if (state.qemu_pid > 0 && ::waitid(P_PID, state.qemu_pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == state.qemu_pid)
            return 1;
        pelor_sys_usleep(50000);
    }
    pelor_sys_usleep(100000);
    const int n = drain_fd(m_fd, &qemu, true);
    if (n < 0)
        closed();
    return n;
}

}  // namespace Runtime
