// A guest-service agent driven by a script, shared by the stand-in QEMU (on its descriptor 6)
// and the static test agent inside the test guest (on its first serial port). It depends on
// nothing but the C library, so that the agent links statically.
//
// One step a line; blank lines and lines starting with ";" are skipped:
//   CMD [BODY] [-> N]    one frame; CMD is a character ("S", "Q") or a number ("0x81", "10").
//                        BODY by command: "#" a text record ("\n" written as \n), "p" a
//                        decimal mask sent as u32, "G" and "g" the log text, else raw text.
//                        "-> N": wait (up to 60 s) for N answers.
//   sleep MS             pause
//   await PATH           wait (up to 60 s) until the file PATH exists and is not empty: a
//                        guest's service that comes up later than the agent
//   every MS STEP [; STEP ...]
//                        the steps again and again, MS apart, to the end of the stream; here an
//                        answer that does not come within 10 s is given up (a frame lost when
//                        the guest moved), answers to earlier frames are skipped, and the
//                        rest of a frame cut in two is dropped
// A "q" answered with the reconnect bit (0x04: the guest was moved to another runtime, which
// knows nothing of it yet) starts the script over from its first line, as the agent's service
// starts again. play() with `migrated_in` starts at the first "every" line instead: the guest
// arrives in its polling loop.
// Every answer is written to `log` as "answer <code> <size>" and, for text, "text <body>".
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace guest_script {

struct Header {
    uint32_t magic;
    uint32_t reserved;
    uint64_t tick;
    uint32_t cmd;
    uint32_t datalen;
};
static_assert(sizeof(Header) == 24);

inline bool write_all(int fd, const std::string& bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, 1000);
            continue;
        }
        if (n <= 0)
            return false;
        at += size_t(n);
    }
    return true;
}

// Exactly len bytes, each read within ms: 1; 0 when the stream ended or failed; -1 when
// nothing came in time.
inline int read_all(int fd, void* buf, size_t len, int ms)
{
    char* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < len) {
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            return -1;
        if (r < 0)
            return 0;
        const ssize_t n = ::read(fd, p + got, len - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return 0;
        got += size_t(n);
    }
    return 1;
}

inline std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

inline std::string frame(const std::string& step, int& answers, uint32_t* code = nullptr)
{
    std::string line = step;
    answers = 0;
    const size_t arrow = line.rfind(" -> ");
    if (arrow != std::string::npos) {
        answers = atoi(line.c_str() + arrow + 4);
        line.erase(arrow);
    }
    const size_t blank = line.find(' ');
    const std::string word = line.substr(0, blank);
    const std::string body = blank == std::string::npos ? "" : unescape(line.substr(blank + 1));
    uint32_t cmd = word.size() == 1 ? uint8_t(word[0]) : uint32_t(strtoul(word.c_str(), nullptr, 0));
    std::string payload;
    if (cmd == '#') {
        const uint32_t len = uint32_t(body.size());
        payload.assign(reinterpret_cast<const char*>(&len), 4);
        payload += body;
    } else if (cmd == 'p') {
        const uint32_t mask = uint32_t(strtoul(body.c_str(), nullptr, 0));
        payload.assign(reinterpret_cast<const char*>(&mask), 4);
    } else {
        payload = body;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (code)
        *code = cmd;
    Header h{0x1B18181B, 0, uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000, cmd,
             cmd == '#' ? 0u : uint32_t(payload.size())};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + payload;
}

enum class Outcome { ok, failed, timed_out, reconnect };

// One step: failed when the stream ended or an expected answer did not come within wait_ms
// (timed_out when it merely did not come and `polling`, where answers to other frames are
// skipped as late answers to frames given up before).
inline Outcome step(int fd, const std::string& line, FILE* log, int wait_ms = 60000, bool polling = false)
{
    int answers = 0;
    uint32_t cmd = 0;
    if (!write_all(fd, frame(line, answers, &cmd)))
        return Outcome::failed;
    bool reconnect = false;
    for (int i = 0; i < answers;) {
        Header h{};
        const int got = read_all(fd, &h, sizeof h, wait_ms);
        if (got <= 0)
            return got < 0 && polling ? Outcome::timed_out : Outcome::failed;
        if (polling && (h.magic != 0x1B18181B || h.datalen > 65536)) {
            // The rest of a frame cut in two by the move: drop what waits and ask again.
            char junk;
            while (read_all(fd, &junk, 1, 200) > 0) {
            }
            return Outcome::timed_out;
        }
        std::string body(h.datalen, '\0');
        if (h.datalen && read_all(fd, body.data(), h.datalen, wait_ms) <= 0)
            return Outcome::failed;
        if (log) {
            fprintf(log, "answer %u %u\n", h.cmd, h.datalen);
            if (h.cmd == 50035 && h.datalen > 4)
                fprintf(log, "text %s\n", body.c_str());
            fflush(log);
        }
        if (polling && h.cmd != cmd + 50000)
            continue;
        if (h.cmd == 50113 && h.datalen >= 1 && (uint8_t(body[0]) & 0x04))
            reconnect = true;
        ++i;
    }
    return reconnect ? Outcome::reconnect : Outcome::ok;
}

inline std::vector<std::string> split_steps(const std::string& text)
{
    std::vector<std::string> out;
    size_t from = 0, at;
    while ((at = text.find(" ; ", from)) != std::string::npos) {
        out.push_back(text.substr(from, at - from));
        from = at + 3;
    }
    out.push_back(text.substr(from));
    return out;
}

inline int play(int fd, FILE* script, FILE* log, bool migrated_in = false)
{
    char buf[65536];
    bool skipping = migrated_in;
    auto start_over = [&] {
        if (log) {
            fprintf(log, "reconnect\n");
            fflush(log);
        }
        rewind(script);
        skipping = false;
    };
    while (fgets(buf, sizeof buf, script)) {
        std::string line = buf;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.empty() || line[0] == ';')
            continue;
        if (skipping && line.compare(0, 6, "every ") != 0)
            continue;
        if (line.compare(0, 6, "sleep ") == 0) {
            usleep(useconds_t(atoi(line.c_str() + 6)) * 1000);
            continue;
        }
        if (line.compare(0, 6, "await ") == 0) {
            // Inside the guest nothing tells the agent when another service is up but the
            // file that service writes.
            struct stat st {};
            for (int waited = 0; waited < 60000 && (::stat(line.c_str() + 6, &st) != 0 || st.st_size == 0);
                 waited += 50)
                usleep(50000);
            continue;
        }
        if (line.compare(0, 6, "every ") == 0) {
            const int ms = atoi(line.c_str() + 6);
            const std::vector<std::string> steps = split_steps(line.substr(line.find(' ', 6) + 1));
            for (bool going = true; going;) {
                for (const std::string& s : steps) {
                    const Outcome o = step(fd, s, log, 10000, true);
                    if (o == Outcome::failed)
                        return 0;
                    if (o == Outcome::reconnect) {
                        going = false;
                        break;
                    }
                }
                if (going)
                    usleep(useconds_t(ms) * 1000);
            }
            start_over();
            continue;
        }
        const Outcome o = step(fd, line, log);
        if (o == Outcome::reconnect) {
            start_over();
            continue;
        }
        if (o != Outcome::ok) {
            if (log)
                fprintf(log, "failed at: %s\n", line.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace guest_script
