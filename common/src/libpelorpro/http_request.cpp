// Incremental HTTP/1.x request parser, stock replies and reply serialisation.
#include "mavo/http_request.h"

#include <sstream>

namespace MAVO {

namespace {

// Reads an HTTP request byte by byte, turns replies into socket buffers and masks secret query
// fields. Request_parser::consume drives a state machine that fills a Request; its position and
// byte count live in the parser, so a request may arrive in pieces. It answers true when the
// headers are complete, false when the input is refused and indeterminate while more is needed.
// Replies take their status line and page text from one table through lookup_status, and the
// buffers point into that table and the Reply. The masking code decodes a query piece with
// Request::uri_decode before judging its keys.
bool is_char(int c) { return c >= 0 && c <= 127; }

bool is_ctl(int c) { return (c >= 0 && c <= 31) || c == 127; }

bool is_tspecial(int c) {
    switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}': case ' ':
    case '\t':
        return true;
    default:
        return false;
    }
}

// Methods and header names are made of these. A letter passes, ':' fails as a separator, and a
// byte such as 0xC3 fails is_char because it is above 127.
bool is_token(int c) { return is_char(c) && !is_ctl(c) && !is_tspecial(c); }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

struct Status_text {
    int status;
    const char* line;
    const char* text;
};

// The 500 entry doubles as the answer for any status not listed.
const Status_text status_table[] = {
    {200, "HTTP/1.0 200 OK\r\n", "OK"},
    {201, "HTTP/1.0 201 Created\r\n", "Created"},
    {202, "HTTP/1.0 202 Accepted\r\n", "Accepted"},
    {204, "HTTP/1.0 204 No Content\r\n", "No Content"},
    {300, "HTTP/1.0 300 Multiple Choices\r\n", "Multiple Choices"},
    {301, "HTTP/1.0 301 Moved Permanently\r\n", "Moved Permanently"},
    {302, "HTTP/1.0 302 Moved Temporarily\r\n", "Moved Temporarily"},
    {304, "HTTP/1.0 304 Not Modified\r\n", "Not Modified"},
    {400, "HTTP/1.0 400 Bad Request\r\n", "Bad Request"},
    {401, "HTTP/1.0 401 Unauthorized\r\n", "Unauthorized"},
    {403, "HTTP/1.0 403 Forbidden\r\n", "Forbidden"},
    {404, "HTTP/1.0 404 Not Found\r\n", "Not Found"},
    {500, "HTTP/1.0 500 Internal Server Error\r\n", "Internal Server Error"},
    {501, "HTTP/1.0 501 Not Implemented\r\n", "Not Implemented"},
    {502, "HTTP/1.0 502 Bad Gateway\r\n", "Bad Gateway"},
    {503, "HTTP/1.0 503 Service Unavailable\r\n", "Service Unavailable"},
};

// The scan notes the 500 row on its way, so an unlisted status such as 418 runs through the table
// and comes back as 500. That row must stay in the table, since the last line dereferences what
// the scan found.
const Status_text& lookup_status(int status) {
    const Status_text* fallback = nullptr;
    for (const auto& s : status_table) {
        if (s.status == status)
            return s;
        if (s.status == 500)
            fallback = &s;
    }
    return *fallback;
}

// These are char arrays, not string literals, so asio::buffer takes two bytes from each and no
// terminating zero is sent. Static storage keeps them valid while a write is pending.
const char name_value_separator[] = {':', ' '};
const char crlf[] = {'\r', '\n'};

}  // namespace

// Decodes '+' to a space and an escape such as %41 to 'A'. When it returns false, out holds just
// the part before the bad escape, so callers must not take it as the result.
bool Request::uri_decode(std::string& out) const {
    out.clear();
    out.reserve(uri.size());
    for (std::size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] == '%') {
            // An escape needs two characters after the '%'. For "%4", 0 + 3 > 2 refuses it; for
            // "%41", 3 > 3 is false and decoding goes on.
            if (i + 3 > uri.size())
                return false;
            int value = 0;
            std::istringstream is(uri.substr(i + 1, 2));
            if (is >> std::hex >> value) {
                out += static_cast<char>(value & 0xff);
                // Leaves i on the second hex digit; the loop's own ++i then moves past it.
                i += 2;
            } else {
                return false;
            }
        } else if (uri[i] == '+') {
            out += ' ';
        } else {
            out += uri[i];
        }
    }
    return true;
}

// Copies everything up to the first '?' unchanged, then checks the rest piece by piece between '&'
// signs; without a '?' the whole text is checked. In "/login?user=a&pin=12" the parts "/login?"
// and "user=a" stay, and the last piece becomes "pin=<hidden>".
std::string hide_query_secrets(const std::string& text) {
    auto secret_key = [](const std::string& key) {
        return key == "password" || key == "new_password" || key == "pin";
    };
    // Decoded, a piece may split into several fields; any secret among them hides the value.
    auto holds_secret = [&](const std::string& piece) {
        Request r;
        r.uri = piece;
        std::string decoded;
        // A piece with a broken escape is checked in its raw form, so the key in "pin=%" is still
        // recognised.
        if (!r.uri_decode(decoded))
            decoded = piece;
        std::size_t start = 0;
        while (start <= decoded.size()) {
            std::size_t end = decoded.find('&', start);
            std::string field = decoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
            std::size_t b = field.find_first_not_of(' ');
            std::size_t eq = field.find('=');
            if (b != std::string::npos && eq != std::string::npos) {
                // b cannot lie past eq, because '=' is itself not a space, so the length does not
                // go negative. Spaces on both sides of the key are cut: "+pin+=1" decodes to " pin
                // =1" and yields "pin".
                std::string key = field.substr(b, eq - b);
                key.erase(key.find_last_not_of(' ') + 1);
                if (secret_key(key))
                    return true;
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return false;
    };
    std::string out;
    std::size_t q = text.find('?');
    std::size_t start = q == std::string::npos ? 0 : q + 1;
    out = text.substr(0, start);
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (holds_secret(piece)) {
            // The key is kept for the reader where the raw text has an '='. In "pin%3D12" the '='
            // exists only after decoding, so the piece is replaced whole.
            std::size_t eq = piece.find('=');
            out += (eq == std::string::npos ? std::string() : piece.substr(0, eq + 1)) + "<hidden>";
        } else {
            out += piece;
        }
        if (end == std::string::npos)
            break;
        out += '&';
        start = end + 1;
    }
    return out;
}

// The added '?' marks where the fields begin, and substr(1) takes it off again. Without it, a '?'
// inside a value would be taken for that mark, and in "pin=1?a=2" the part up to it would be
// copied unmasked.
std::string hide_secrets_in_query(const std::string& query) { return hide_query_secrets("?" + query).substr(1); }

boost::tribool Request_parser::consume(Request& req, char ch) {
    // Where char is signed, a byte above 127 would otherwise turn negative. As 128 to 255 it is no
    // control character, so targets and header values accept it while tokens do not.
    const int input = static_cast<unsigned char>(ch);
    // The count runs on across calls and covers the request line and headers together. A limit of
    // 10 lets ten bytes in and refuses the eleventh, which bounds the strings growing in req.
    if (++consumed_ > max_header_bytes_)
        return false;
    switch (state_) {
    case expect_method:
        if (!is_token(input))
            return false;
        state_ = in_method;
        req.method.push_back(ch);
        return boost::indeterminate;
    case in_method:
        if (input == ' ') {
            state_ = in_target;
            return boost::indeterminate;
        }
        if (!is_token(input))
            return false;
        req.method.push_back(ch);
        return boost::indeterminate;
    case expect_target:
        if (is_ctl(input))
            return false;
        state_ = in_target;
        req.uri.push_back(ch);
        return boost::indeterminate;
    case in_target:
        if (input == ' ') {
            state_ = expect_h;
            return boost::indeterminate;
        }
        if (is_ctl(input))
            return false;
        req.uri.push_back(ch);
        return boost::indeterminate;
    case expect_h:
        if (input != 'H')
            return false;
        state_ = expect_t1;
        return boost::indeterminate;
    case expect_t1:
        if (input != 'T')
            return false;
        state_ = expect_t2;
        return boost::indeterminate;
    case expect_t2:
        if (input != 'T')
            return false;
        state_ = expect_p;
        return boost::indeterminate;
    case expect_p:
        if (input != 'P')
            return false;
        state_ = expect_slash;
        return boost::indeterminate;
    case expect_slash:
        if (input != '/')
            return false;
        // Digits are added onto these values, so both must start at zero.
        req.version_major = 0;
        req.version_minor = 0;
        state_ = expect_major;
        return boost::indeterminate;
    case expect_major:
        if (!is_digit(input))
            return false;
        req.version_major = req.version_major * 10 + input - '0';
        state_ = in_major;
        return boost::indeterminate;
    case in_major:
        if (input == '.') {
            state_ = expect_minor;
            return boost::indeterminate;
        }
        // The test sees the value before this digit: 999 may still grow to 9999, and 9999 refuses
        // another digit.
        if (!is_digit(input) || req.version_major > 999)
            return false;  // no real version has that many digits; keeps the sum in range
        req.version_major = req.version_major * 10 + input - '0';
        return boost::indeterminate;
    case expect_minor:
        if (!is_digit(input))
            return false;
        req.version_minor = req.version_minor * 10 + input - '0';
        state_ = in_minor;
        return boost::indeterminate;
    case in_minor:
        if (input == '\r') {
            state_ = expect_lf_1;
            return boost::indeterminate;
        }
        if (!is_digit(input) || req.version_minor > 999)
            return false;
        req.version_minor = req.version_minor * 10 + input - '0';
        return boost::indeterminate;
    case expect_lf_1:
        if (input != '\n')
            return false;
        state_ = line_start;
        return boost::indeterminate;
    case line_start:
        // A CR right at the start of a line belongs to the blank line that ends the headers.
        if (input == '\r') {
            state_ = expect_lf_3;
            return boost::indeterminate;
        }
        // A leading blank continues the previous header, so one must exist; headers.back() on an
        // empty vector would be undefined.
        if (!req.headers.empty() && (input == ' ' || input == '\t')) {
            state_ = in_continuation;
            return boost::indeterminate;
        }
        if (!is_token(input))
            return false;
        // The entry is created with the first character of the name, so the later header states
        // can rely on headers.back().
        req.headers.push_back(Header());
        req.headers.back().name.push_back(ch);
        state_ = in_name;
        return boost::indeterminate;
    case in_continuation:
        if (input == '\r') {
            state_ = expect_lf_2;
            return boost::indeterminate;
        }
        // Blanks that open a continuation are dropped and nothing is put in their place: "X: one"
        // followed by a line " two" gives the value "onetwo".
        if (input == ' ' || input == '\t')
            return boost::indeterminate;
        if (is_ctl(input))
            return false;
        state_ = in_value;
        req.headers.back().value.push_back(ch);
        return boost::indeterminate;
    case in_name:
        if (input == ':') {
            state_ = expect_value_blank;
            return boost::indeterminate;
        }
        if (!is_token(input))
            return false;
        req.headers.back().name.push_back(ch);
        return boost::indeterminate;
    case expect_value_blank:
        // One space after the colon is required. "Host:a" is refused, while in "Host:  a" the
        // second space becomes part of the value.
        if (input != ' ')
            return false;
        state_ = in_value;
        return boost::indeterminate;
    case in_value:
        if (input == '\r') {
            state_ = expect_lf_2;
            return boost::indeterminate;
        }
        if (is_ctl(input))
            return false;
        req.headers.back().value.push_back(ch);
        return boost::indeterminate;
    case expect_lf_2:
        if (input != '\n')
            return false;
        state_ = line_start;
        return boost::indeterminate;
    case expect_lf_3:
        return input == '\n';
    }
    return false;
}

// The buffers refer to the Reply's own strings and to static data, without copying. The Reply must
// therefore stay alive and unchanged until the write that uses them has finished.
std::vector<boost::asio::const_buffer> Reply::to_buffers() const {
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(2 + headers.size() * 4);
    const char* line = lookup_status(status).line;
    buffers.push_back(boost::asio::buffer(line, std::char_traits<char>::length(line)));
    for (const Header& h : headers) {
        buffers.push_back(boost::asio::buffer(h.name));
        buffers.push_back(boost::asio::buffer(name_value_separator));
        buffers.push_back(boost::asio::buffer(h.value));
        buffers.push_back(boost::asio::buffer(crlf));
    }
    buffers.push_back(boost::asio::buffer(crlf));
    buffers.push_back(boost::asio::buffer(content));
    return buffers;
}

// rep.status keeps the number asked for, while the page takes its number and text from the table
// row. For 418 both the page and the status line chosen later by to_buffers say 500. The ok status
// gets an empty body.
Reply Reply::stock_reply(int status) {
    Reply rep;
    rep.status = status;
    if (status != ok) {
        const Status_text& s = lookup_status(status);
        const int number = s.status;
        // The 204 page's heading has always read "204 Content"; clients compare it byte-wise.
        const std::string heading = number == no_content ? "Content" : s.text;
        rep.content = std::string("<html><head><title>") + s.text + "</title></head><body><h1>" +
                      std::to_string(number) + " " + heading + "</h1></body></html>";
    }
    // The length is taken here, so content must be final by now.
    rep.headers.push_back({"Content-Length", std::to_string(rep.content.size())});
    rep.headers.push_back({"Content-Type", "text/html"});
    return rep;
}

std::string Reply::extension_to_type(const std::string& extension) {
    static const struct {
        const char* extension;
        const char* type;
    } mappings[] = {
        {"css", "text/css"},   {"gif", "text/gif"},     {"htm", "text/html"},
        {"html", "text/html"}, {"ico", "image/x-icon"}, {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"}, {"png", "text/png"},
    };
    // The match is exact and without a dot: "css" is found, while "CSS", ".css" and an empty
    // extension fall through to text/plain.
    for (const auto& m : mappings)
        if (extension == m.extension)
            return m.type;
    return "text/plain";
}

}  // namespace MAVO
