/*
 * Turns text of "key: value" lines, with records nested by level markers, into Map objects and
 * reads typed values back out. Parsing takes the lines before the first marker as the record's own
 * properties and recurses into the pieces after it, one level character higher per depth. Bad
 * lines do not stop it: they are counted across the whole tree, then logged once or handed to the
 * thread's open Map_report_batch, which logs when destroyed. Log excerpts of such text pass
 * through hide_secrets first. The typed getters share one lookup, where a missing key reads as an
 * empty string.
 */
#include "mavo/map.h"
#include "mavo/map_report.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

#include "mavo/debug.h"

// Per thread: requests run on several threads at once, and a shared stream would mix (and
// corrupt) their lines.
static thread_local MAVO::Log_func flog("", "");

namespace MAVO {
namespace Util {

namespace {

constexpr std::string_view DATA_MARK = "__DATA__\n";

// Strips blanks and tabs only, so a carriage return before the newline stays part of the value.
std::string_view trim(std::string_view s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Stricter than strtoull, which would accept "-1" and wrap it to a huge number; signs, inner
// blanks and the empty string fail here.
bool all_digits(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int Map::parse(const char* buf, size_t len, char level)
{
    return parse(std::string(buf, len), level);
}

int Map::parse(const std::string& text, char level)
{
    // One tally is passed down to all nested records, so the report names the outermost text and
    // not a piece of it.
    Bad_lines bad;
    int ret = parse_level(text, level, bad);
    report(bad, m_body);
    return ret;
}

int Map::parse_level(std::string_view text, char level, Bad_lines& bad)
{
    // A nested record is parsed from its piece of the enclosing text: it keeps one copy of its
    // text, not a copy per step (a reply lists ten thousand documents, each a record).
    m_body.assign(text.data(), text.size());
    m_props.clear();
    m_multi_line.clear();
    if (m_body.empty()) {
        m_properties.clear();
        return 0;
    }
    // With level '1' the marker is "__SPLIT__1" plus a newline, 11 bytes; records inside that
    // piece are split at '2'. The array has no terminating null, hence the explicit size.
    const char mark[] = {'_', '_', 'S', 'P', 'L', 'I', 'T', '_', '_', level, '\n'};
    const std::string_view marker(mark, sizeof mark);
    const std::string_view body(m_body);
    const size_t first = body.find(marker);
    // A text that begins with the marker has no flat part and keeps all of itself as properties.
    if (first != 0)
        parse_flat_view(body.substr(0, first), bad);
    else
        m_properties = m_body;
    if (first == std::string_view::npos)
        return 0;
    // Counting first lets one reserve hold all the records, so adding them does not move those
    // already parsed with their whole subtrees. Empty pieces are skipped below, so the count is an
    // upper bound.
    size_t records = 0;
    for (size_t at = first; at != std::string_view::npos; at = body.find(marker, at + marker.size()))
        ++records;
    m_inner.reserve(m_inner.size() + records);
    for (size_t at = first; at != std::string_view::npos;) {
        const size_t from = at + marker.size();
        at = body.find(marker, from);
        const std::string_view piece = body.substr(from, at == std::string_view::npos ? at : at - from);
        if (piece.empty())
            continue;
        // The record is built in place and parsed there; its text is a view into this map's
        // m_body, which must stay unchanged until the loop ends.
        m_inner.emplace_back();
        int ret = m_inner.back().parse_level(piece, (char)(level + 1), bad);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int Map::parse_flat(const std::string& flat)
{
    Bad_lines bad;
    int ret = parse_flat_view(flat, bad);
    report(bad, m_body.empty() ? flat : m_body);
    return ret;
}

int Map::parse_flat_view(std::string_view flat, Bad_lines& bad)
{
    const size_t data = flat.find(DATA_MARK);
    std::string_view header = flat.substr(0, data);
    m_properties.assign(header.data(), header.size());
    // The payload is kept raw, colons and newlines included. In "a: 1", then the mark, then "x:y",
    // only "a" becomes a property and "x:y" goes to m_multi_line.
    if (data != std::string_view::npos && data + DATA_MARK.size() < flat.size()) {
        // Anything after a second marker is dropped.
        const size_t from = data + DATA_MARK.size();
        const size_t next = flat.find(DATA_MARK, from);
        const std::string_view payload = flat.substr(from, next == std::string_view::npos ? next : next - from);
        m_multi_line.assign(payload.data(), payload.size());
    }

    std::string_view rest(header);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line[0] == '#')
            continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            // Only the first bad line is kept as a sample, cut to excerpt_bytes; later ones just
            // raise the count.
            if (bad.count++ == 0)
                bad.first = std::string(line.substr(0, excerpt_bytes));
            continue;
        }
        // Splitting at the first colon keeps later ones in the value: "url: a:b" gives "a:b". The
        // key is not trimmed.
        std::string_view value = trim(line.substr(colon + 1));
        // An empty value is not stored and does not erase an earlier one: "a: 1" followed by "a:"
        // leaves "1". For repeated keys with values, the last wins.
        if (value.empty())
            continue;
        m_props.insert_or_assign(std::string(line.substr(0, colon)), std::string(value));
    }
    return 0;
}

namespace {

// The batch that collects this thread's reports, or none.
thread_local Map_report_batch* t_batch = nullptr;

// `begins`: the start of the record, `size` its length.
void log_bad_lines(size_t count, const std::string& first, const std::string& begins, size_t size)
{
    // Secrets are hidden before printable runs, because hide_secrets needs the raw newlines to
    // tell lines apart.
    flog.ss << "assignment is missing colon in: " << count << " line(s) of a record of " << size
            << " bytes, first: " << MAVO::Log::printable(hide_secrets(first));
    flog.log(PELOR_LOG_ERR);
    // The start of the record names its sender's request; secrets stay hidden.
    flog.ss << "record begins: " << MAVO::Log::printable(hide_secrets(begins));
    flog.log(PELOR_LOG_NOTE);
    MAVO::log.stack_trace();
}

}  // namespace

// Only the outermost batch on a thread registers itself; one created inside it stays idle and its
// reports go to the outer one. A batch must end on the thread that created it, since t_batch is
// per thread.
Map_report_batch::Map_report_batch() : m_outermost(t_batch == nullptr)
{
    if (m_outermost)
        t_batch = this;
}

Map_report_batch::~Map_report_batch()
{
    if (!m_outermost)
        return;
    // Unregistered before logging, so the thread no longer points at an object being destroyed.
    t_batch = nullptr;
    if (m_count != 0)
        log_bad_lines(m_count, m_first, m_begins, m_size);
}

void Map_report_batch::add(size_t count, const std::string& first, const std::string& begins, size_t size)
{
    // The excerpt and size come from the first report, while the counts add up: reports of 2 and 1
    // bad lines are logged as 3 with the first record's details.
    if (m_count == 0) {
        m_first = first;
        m_begins = begins;
        m_size = size;
    }
    m_count += count;
}

// One report per parsed text however many of its lines are bad: a sender's mistake must be
// findable, but a hostile text of thousands of such lines must not cost more than one.
void Map::report(const Bad_lines& bad, const std::string& text)
{
    if (bad.count == 0)
        return;
    if (t_batch) {
        t_batch->add(bad.count, bad.first, text.substr(0, excerpt_bytes), text.size());
        return;
    }
    log_bad_lines(bad.count, bad.first, text.substr(0, excerpt_bytes), text.size());
}

// Returns a reference into the map, or to the shared m_empty, so it must not be held across
// another parse.
const std::string& Map::lookup(const std::string& key) const
{
    auto it = m_props.find(key);
    return it == m_props.end() ? m_empty : it->second;
}

int Map::as_int(const std::string& key) const
{
    const std::string& v = lookup(key);
    if (v.empty())
        return 0;
    // This check only logs; atoi still runs, so "abc" gives 0 and "12x" gives 12 without a
    // message.
    if (!(isdigit((unsigned char)v[0]) || v[0] == '-')) {
        flog.ss << "bad int value: " << v;
        flog.log(PELOR_LOG_ERR);
    }
    return atoi(v.c_str());
}

long Map::as_long(const std::string& key) const
{
    const std::string& v = lookup(key);
    if (v.empty())
        return 0;
    if (!(isdigit((unsigned char)v[0]) || v[0] == '-')) {
        flog.ss << "bad long value: " << v;
        flog.log(PELOR_LOG_ERR);
    }
    return atol(v.c_str());
}

unsigned int Map::as_uint(const std::string& key) const
{
    const std::string& v = lookup(key);
    if (v.empty())
        return 0;
    if (!all_digits(v)) {
        flog.ss << "bad unsigned int value: " << v;
        flog.log(PELOR_LOG_ERR);
        return 0;
    }
    // strtoull sets errno only on failure, so a stale ERANGE would otherwise turn a good value
    // into UINT_MAX. Values too large saturate instead of wrapping.
    errno = 0;
    unsigned long long n = strtoull(v.c_str(), nullptr, 10);
    if (errno == ERANGE || n > UINT_MAX)
        return UINT_MAX;
    return (unsigned int)n;
}

unsigned long long Map::as_ulong_long(const std::string& key) const
{
    const std::string& v = lookup(key);
    if (v.empty())
        return 0;
    if (!all_digits(v)) {
        flog.ss << "bad unsigned long long value: " << v;
        flog.log(PELOR_LOG_ERR);
        return 0;
    }
    // Too large a value comes back as ULLONG_MAX, the limit strtoull itself returns.
    return strtoull(v.c_str(), nullptr, 10);
}

bool Map::as_bool(const std::string& key) const
{
    const std::string& v = lookup(key);
    if (v.empty())
        return false;
    // The match is exact and case-sensitive: "True" or "1" is logged and read as false.
    if (v == "true")
        return true;
    if (v == "false")
        return false;
    flog.ss << "bad bool value: " << v;
    flog.log(PELOR_LOG_ERR);
    return false;
}

double Map::as_double(const std::string& key) const
{
    const std::string& v = lookup(key);
    if (v.empty())
        return 0.0;
    return strtod(v.c_str(), nullptr);
}

// Inner empty fields are kept but a trailing one is not: "a,,b," gives "a", "" and "b", and empty
// text gives no fields. The text must not be an element of out, which is cleared first.
void split(std::vector<std::string>& out, const std::string& text, char sep)
{
    out.clear();
    std::istringstream in(text);
    std::string field;
    while (std::getline(in, field, sep))
        out.push_back(field);
}

// Matches anywhere in the lowercased key, so "LoginTicket" and "token_id" both count as secret.
bool is_secret_key(const std::string& key)
{
    std::string k = key;
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return (char)tolower(c); });
    for (const char* word : {"password", "passwd", "pswd", "ticket", "secret", "token"}) {
        if (k.find(word) != std::string::npos)
            return true;
    }
    return false;
}

std::string hide_secrets(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        bool has_nl = end != std::string::npos;
        if (!has_nl)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // The first of either separator ends the key, so "password=a:b" becomes
        // "password=<hidden>". Lines with no separator or no value pass unchanged.
        size_t sep = line.find_first_of(":=");
        if (sep != std::string::npos && is_secret_key(line.substr(0, sep))) {
            size_t value = line.find_first_not_of(" \t", sep + 1);
            if (value != std::string::npos)
                line = line.substr(0, value) + "<hidden>";
        }
        out += line;
        if (has_nl)
            out += '\n';
        start = end + 1;
    }
    return out;
}

}  // namespace Util
}  // namespace MAVO

// The groups are not contiguous ranges: 0 gives 1 but 1 gives 5. Unlisted codes, such as 7 or a
// negative one, give 0.
pelor_machtype_os_t pelor_get_machtype_os(int code)
{
    switch (code) {
    case 0: case 10: case 11:
        return 1;
    case 73: case 74: case 75: case 76:
        return 2;
    case 60: case 61:
        return 3;
    case 70: case 71:
        return 4;
    case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 9: case 20: case 21: case 22:
        return 5;
    case 80: case 81:
        return 6;
    case 50:
        return 7;
    case 51:
        return 8;
    case 53:
        return 9;
    default:
        return 0;
    }
}
