#include "mavo/log2html.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "mavo/debug.h"
#include "mavo/err.h"

static MAVO::Log_func flog("", "");

namespace {

// Lines are read as a 2048-byte getline buffer would take them: at most 2047 characters.
constexpr size_t MAX_LINE = 2047;
constexpr size_t OUT_FLUSH = 1 << 16;

const char* const k_head =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\">\n"
    "<html>\n"
    "<head>\n"
    "<meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\"/>\n"
    "<style>\n"
    ".session-log pre {margin-top:0;margin-bottom:0;}\n"
    ".session-log-error {color: #E3170D;}\n"
    ".session-log-warning {color: #c72;}\n"
    ".session-log-info {color: blue;}\n"
    "</style>\n";

const char* const k_tail = "</pre>\n</div>\n</body>\n</html>\n";

// Text content: only &, < and > could turn log text into markup.
void append_escaped(std::string& out, std::string_view text) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* entity;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            default: continue;
        }
        out.append(text.data() + start, i - start);
        out.append(entity);
        start = i + 1;
    }
    out.append(text.data() + start, text.size() - start);
}

// Inside a double-quoted attribute the quote must go as well.
std::string attribute_escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"')
            out.append("&quot;");
        else
            append_escaped(out, std::string_view(&c, 1));
    }
    return out;
}

int level_of_letter(char c) {
    switch (c) {
        case 'E': return PELOR_LOG_ERR;
        case 'W': return PELOR_LOG_WARN;
        case 'I': return PELOR_LOG_INFO;
        case 'D': return PELOR_LOG_DBG;
        case 'V': return PELOR_LOG_VERBOSE;
        default: return PELOR_LOG_NOTE;
    }
}

// The level of a line of the system's own process logs: an optional 20-character time stamp,
// a blank, "[" pid "] ", the level letter and a blank; -1 for any other shape (IO lines carry
// no letter).
int process_log_level(std::string_view line) {
    size_t pos = line.size() > 21 && line[20] == ' ' && line[21] == '[' ? 22 : 0;
    if (pos == 0) {
        if (line.size() < 2 || line[0] != ' ' || line[1] != '[') return -1;
        pos = 2;
    }
    const size_t digits = pos;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
    if (pos == digits || line.substr(pos, 2) != "] " || pos + 3 >= line.size() || line[pos + 3] != ' ')
        return -1;
    const char letter = line[pos + 2];
    if (letter != 'E' && letter != 'W' && letter != 'N' && letter != 'I' && letter != 'D' && letter != 'V')
        return -1;
    return level_of_letter(letter);
}

// The level of a line whose 15-character time stamp is followed by a blank, the level letter
// and a blank, or of a process-log line; -1 for lines of any other shape, which are always
// shown and never coloured.
int line_level(std::string_view line) {
    if (line.size() <= 17 || line[15] != ' ' || line[17] != ' ') return process_log_level(line);
    return level_of_letter(line[16]);
}

const char* line_class(int level) {
    switch (level) {
        case PELOR_LOG_ERR: return "session-log-error";
        case PELOR_LOG_WARN: return "session-log-warning";
        case PELOR_LOG_INFO: return "session-log-info";
        default: return nullptr;
    }
}

void write_line(std::string& out, std::string_view raw, int filter) {
    int level = line_level(raw);
    if (level > filter) return;

    std::string stripped;
    std::string_view text = raw;
    if (raw.find('\033') != std::string_view::npos) {
        stripped.assign(raw);
        strip_ansi_colours(stripped);
        text = stripped;
    }

    const char* cls = level < 0 ? nullptr : line_class(level);
    if (cls == nullptr) {
        append_escaped(out, text);
        out.push_back('\n');
        return;
    }
    out.append("</pre><span class=\"").append(cls).append("\"><pre>");
    append_escaped(out, text);
    out.append("</pre></span><pre>\n");
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

int strip_ansi_colours(std::string& line) {
    for (int removed = 0; removed < 2; ++removed) {
        size_t esc = line.find("\033[");
        if (esc == std::string::npos) return -1;
        size_t m = line.find('m', esc);
        line.erase(esc, m == std::string::npos ? std::string::npos : m - esc + 1);
    }
    return 2;
}

int filter_log_to_html(const std::string& path, const std::string& css_path, const std::string& level,
                       std::ostream& out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (MAVO::log.level_info()) {
            flog.ss << path << " does not exist";
            flog.log(PELOR_LOG_INFO);
        }
        return -PELOR_ERR_NOT_FOUND;
    }

    int filter;
    if (level == "info")
        filter = PELOR_LOG_INFO;
    else if (level == "note")
        filter = PELOR_LOG_NOTE;
    else if (level == "warn")
        filter = PELOR_LOG_WARN;
    else if (level == "err")
        filter = PELOR_LOG_ERR;
    else if (level.empty())
        filter = PELOR_LOG_VERBOSE;
    else {
        flog.ss << "unrecognized log level " << level;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_USAGE;
    }

    // Opened before anything is written, so that a page is either whole or not started.
    Fd in{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    int open_errno = errno;
    if (in.fd >= 0 && fstat(in.fd, &st) == 0 && S_ISDIR(st.st_mode)) open_errno = EISDIR;
    if (in.fd < 0 || S_ISDIR(st.st_mode)) {
        flog.ss << "open " << path << " failed: " << strerror(open_errno);
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_OPEN;
    }

    if (MAVO::log.level_info()) {
        flog.ss << "filtering to html: " << path;
        flog.log(PELOR_LOG_INFO);
    }

    std::string page;
    page.reserve(OUT_FLUSH + 4 * (MAX_LINE + 64));
    page.append(k_head);
    page.append("<link rel=\"stylesheet\" type=\"text/css\" href=\"")
        .append(attribute_escaped(css_path.empty() ? "/mc/css/console_master.css" : css_path))
        .append("\"/>\n");
    page.append("</head>\n<body>\n<div class=\"session-log\">\n<pre>\n");

    // Lines are cut as getline into a 2048-byte buffer cuts them: a line of more than 2047
    // characters is written up to there and ends the reading; the empty read at the end of a
    // file that ends in a newline (or is empty) is written as an empty line.
    static constexpr size_t CHUNK = 1 << 16;
    std::string buf;   // unconsumed input: [pos, buf.size())
    size_t pos = 0;
    bool eof = false;
    bool read_failed = false;
    int read_errno = 0;
    auto fill = [&]() {
        if (pos > 0) {
            buf.erase(0, pos);
            pos = 0;
        }
        size_t old = buf.size();
        buf.resize(old + CHUNK);
        ssize_t n;
        do {
            n = read(in.fd, buf.data() + old, CHUNK);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            read_failed = true;
            read_errno = errno;
            n = 0;
        }
        buf.resize(old + static_cast<size_t>(n));
        if (n == 0) eof = true;
    };

    for (;;) {
        // Find the end of the next line, reading more as needed.
        size_t nl;
        for (;;) {
            size_t avail = buf.size() - pos;
            size_t look = avail < MAX_LINE + 1 ? avail : MAX_LINE + 1;
            const void* hit = memchr(buf.data() + pos, '\n', look);
            if (hit != nullptr) {
                nl = static_cast<const char*>(hit) - buf.data();
                break;
            }
            if (avail > MAX_LINE || eof) {
                nl = std::string::npos;
                break;
            }
            fill();
        }
        if (nl != std::string::npos) {
            write_line(page, std::string_view(buf.data() + pos, nl - pos), filter);
            pos = nl + 1;
        } else {
            size_t avail = buf.size() - pos;
            write_line(page, std::string_view(buf.data() + pos, avail < MAX_LINE ? avail : MAX_LINE), filter);
            break;  // end of file, or a line too long
        }
        if (page.size() >= OUT_FLUSH) {
            out.write(page.data(), static_cast<std::streamsize>(page.size()));
            page.clear();
        }
    }

    page.append(k_tail);
    out.write(page.data(), static_cast<std::streamsize>(page.size()));
    out.flush();
    if (read_failed) {
        flog.ss << "read " << path << " failed: " << strerror(read_errno);
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_OPEN;
    }
    return 0;
}
