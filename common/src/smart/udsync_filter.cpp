#include "mavo/smart_udsync_filter.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/map.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {
namespace User_data {

namespace {

// Non-empty pieces of text cut at sep.
std::vector<std::string> pieces(const std::string& text, char sep)
{
    std::vector<std::string> all;
    MAVO::Util::split(all, text, sep);
    std::vector<std::string> out;
    for (auto& p : all)
        if (!p.empty())
            out.push_back(p);
    return out;
}

std::string join(const std::vector<std::string>& v, const char* sep)
{
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        if (i)
            out += sep;
        out += v[i];
    }
    return out;
}

// Globs keep "+" and "{}" as repetitions. A repetition of a repetition ("*+", "++", "{2}{3}")
// or a count above 255 makes the C library's compiler duplicate its tree until memory runs
// out, so such a rule is refused like one that does not compile.
bool is_tame(const std::string& re)
{
    bool after_repeat = false;
    for (size_t i = 0; i < re.size(); i++) {
        char c = re[i];
        if (c == '\\') {
            i++;
            after_repeat = false;
            continue;
        }
        if (c == '*' || c == '+' || c == '{') {
            if (after_repeat && c != '*')
                return false;
            if (c == '{') {
                size_t end = re.find('}', i);
                if (end == std::string::npos)
                    return true;  // not a count: the compiler refuses it
                unsigned long n = 0;
                for (size_t j = i + 1; j < end; j++) {
                    if (re[j] >= '0' && re[j] <= '9') {
                        n = n * 10 + (unsigned long)(re[j] - '0');
                        if (n > 255)
                            return false;
                    } else {
                        n = 0;
                    }
                }
                i = end;
            }
            after_repeat = true;
            continue;
        }
        after_repeat = false;
    }
    return true;
}

}  // namespace

std::string glob_to_regex(const std::string& glob)
{
    std::string out;
    for (char c : glob) {
        switch (c) {
        case '*':
            out += ".*";
            break;
        case '\\':
            out += '/';
            break;
        case '$':
        case '(':
        case ')':
        case '.':
        case '<':
        case '>':
        case '?':
        case '[':
        case ']':
        case '^':
            out += '\\';
            out += c;
            break;
        default:
            out += c;
        }
    }
    return out;
}

Udsync_pattern::~Udsync_pattern()
{
    if (m_compiled)
        regfree(&m_regex);
}

int Udsync_pattern::compile(const std::vector<std::string>& globs, bool directory)
{
    if (globs.size() == 1 && globs[0] == "*") {
        m_match_all = true;
        return 0;
    }
    std::vector<std::string> converted;
    for (auto& g : globs)
        converted.push_back(glob_to_regex(g));
    m_source = "^(" + join(converted, "|") + ")" + (directory ? "/" : "$");
    if (!is_tame(m_source) || regcomp(&m_regex, m_source.c_str(), REG_EXTENDED | REG_NEWLINE) != 0) {
        flog.ss << "Failed to compile pattern: [" << m_source << "]";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "compiled pattern: [" << m_source << "]";
        flog.log(PELOR_LOG_INFO);
    }
    m_compiled = true;
    return 0;
}

bool Udsync_pattern::matches(const char* text) const
{
    if (m_match_all)
        return true;
    return m_compiled && regexec(&m_regex, text, 0, nullptr, 0) == 0;
}

int Udsync_size::parse(const char* text)
{
    m_limit = 0;
    m_greater = false;
    if (strcmp(text, "*") == 0)
        return 0;
    size_t len = strlen(text);
    if (len == 0 || (text[0] != '<' && text[0] != '>')) {
        flog.ss << "invalid size selector '" << text << "'";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    uint64_t unit;
    switch (text[len - 1]) {
    case 'K':
    case 'k':
        unit = 1;
        break;
    case 'M':
    case 'm':
        unit = 1024;
        break;
    case 'G':
    case 'g':
        unit = 1048576;
        break;
    default:
        flog.ss << "invalid size argument '" << text << "'";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // The number is read up to its first non-digit; anything that cannot be held as a limit of
    // fewer than 2^32 KiB is refused rather than wrapped into "any size".
    uint64_t n = 0;
    bool too_big = false;
    for (const char* p = text + 1; *p >= '0' && *p <= '9'; p++) {
        n = n * 10 + (uint64_t)(*p - '0');
        if (n >= (1ULL << 32)) {
            too_big = true;
            break;
        }
    }
    if (n == 0 || too_big || n * unit >= (1ULL << 32)) {
        flog.ss << "invalid size selector '" << (text + 1) << "'";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    m_limit = (uint32_t)(n * unit);
    m_greater = text[0] == '>';
    return 0;
}

bool Udsync_size::matches(size_t bytes) const
{
    if (m_limit == 0)
        return true;
    uint64_t k = (uint64_t)bytes / 1024;
    return m_greater ? k > m_limit : k < m_limit;
}

Udsync_size::operator std::string() const
{
    if (m_limit == 0)
        return "any size";
    return std::string(m_greater ? ">" : "<") + std::to_string(m_limit) + "KB";
}

Udsync_filter::Udsync_filter(const std::string& rule)
{
    std::vector<std::string> fields = pieces(rule, '|');
    if (fields.size() < 4)
        return;
    m_include = fields[0] == "include";
    m_dirs = pieces(fields[1], ';');
    m_names = pieces(fields[2], ';');
    if (m_size.parse(fields[3].c_str()) != 0)
        return;
    if (m_dir_pattern.compile(m_dirs, true) != 0)
        return;
    if (m_name_pattern.compile(m_names, false) != 0)
        return;
    m_valid = true;
}

bool Udsync_filter::matches(const char* directory, const char* name, size_t size) const
{
    const char* why = nullptr;
    if (!m_dir_pattern.matches(directory))
        why = ", path mismatch";
    else if (!m_name_pattern.matches(name))
        why = ", basename mismatch";
    else if (!m_size.matches(size))
        why = ", size mismatch";
    if (MAVO::log.level_verbose()) {
        flog.ss << directory << name << (why ? " does not match " : " matches ") << std::string(*this)
                << (why ? why : "");
        flog.log(PELOR_LOG_VERBOSE);
    }
    return why == nullptr;
}

Udsync_filter::operator std::string() const
{
    return std::string(m_include ? "Include" : "Exclude") + " | " + join(m_dirs, ";") + " | " + join(m_names, ";") +
           " | " + std::string(m_size) + " ||";
}

Filter::Filter(const std::string& configured, FILE* log) : m_log(log)
{
    std::string rest = std::string(builtin_filter) + configured;
    while (!rest.empty()) {
        size_t at = rest.find("||");
        std::string text = rest.substr(0, at);
        auto rule = std::make_unique<Udsync_filter>(text);
        if (rule->is_valid()) {
            m_rules.push_back(std::move(rule));
        } else {
            flog.ss << "invalid filter: " << text;
            flog.log(PELOR_LOG_ERR);
            m_valid = false;
        }
        if (at == std::string::npos)
            break;
        rest = rest.substr(at + 2);
    }
}

void Filter::show() const
{
    if (!m_log)
        return;
    fprintf(m_log, "\n----------------------- FILTERS ----------------------------\n");
    for (auto& r : m_rules)
        fprintf(m_log, "%s\n", std::string(*r).c_str());
    fprintf(m_log, "\n");
}

bool Filter::disposition(const std::string& directory, const std::string& name, size_t size) const
{
    // The line of each document, composed without printf's parsing of a format, one write.
    auto log = [&](const char* verdict, const std::string* rule) {
        std::string line;
        line.reserve(directory.size() + name.size() + (rule ? rule->size() : 0) + 64);
        line += "* ";
        line.append(verdict);
        line += ' ';
        line.append(directory.c_str());
        line += "//";
        line.append(name.c_str());
        line += " size=";
        char digits[24];
        line.append(digits, std::to_chars(digits, digits + sizeof digits, (long)size).ptr);
        if (rule) {
            line += " based on rule='";
            line.append(rule->c_str());
            line += "'\n";
        } else {
            line += " based on implicit inclusion\n";
        }
        fwrite(line.data(), 1, line.size(), m_log);
    };
    for (auto& r : m_rules) {
        if (r->matches(directory.c_str(), name.c_str(), size)) {
            if (m_log) {
                const std::string rule(*r);
                log(r->get_include() ? "include" : "exclude", &rule);
            }
            return r->get_include();
        }
    }
    if (m_log)
        log("include", nullptr);
    return true;
}

Filter::operator std::string() const
{
    std::string out;
    for (auto& r : m_rules)
        out += std::string(*r) + " || ";
    return out;
}

}  // namespace User_data
}  // namespace Smart
}  // namespace MAVO
