// The one record of the system: "key: value" lines, an optional "__DATA__" payload and nested
// records behind "__SPLIT__<level>" lines.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace MAVO {
namespace Util {

class Map {
public:
    Map() = default;
    Map(const std::map<std::string, std::string>& props, const std::string& payload)
        : m_props(props), m_multi_line(payload) {}
    Map(const Map&) = default;
    Map(Map&&) = default;
    Map& operator=(const Map&) = default;
    Map& operator=(Map&&) = default;

    // Always 0: malformed lines are skipped, never fatal, and logged once per text.
    int parse(const std::string& text, char level = '0');
    int parse(const char* buf, size_t len, char level = '0');
    int parse_flat(const std::string& flat);

    const std::string& operator[](const std::string& key) const { return lookup(key); }
    const std::string& lookup(const std::string& key) const;
    bool has(const std::string& key) const { return m_props.count(key) != 0; }

    int as_int(const std::string& key) const;
    long as_long(const std::string& key) const;
    unsigned int as_uint(const std::string& key) const;
    unsigned long long as_ulong_long(const std::string& key) const;
    bool as_bool(const std::string& key) const;
    double as_double(const std::string& key) const;

    const std::string& str() const { return m_body; }
    const std::string& data() const { return m_multi_line; }
    const std::string& properties() const { return m_properties; }
    const std::vector<Map>& inner() const { return m_inner; }
    const std::map<std::string, std::string>& props() const { return m_props; }
    void clear() { m_props.clear(); }

private:
    // Lines without a colon met while parsing one text, nested records included.
    struct Bad_lines {
        size_t count = 0;
        std::string first;
    };
    static constexpr size_t excerpt_bytes = 160;
    int parse_level(std::string_view text, char level, Bad_lines& bad);
    int parse_flat_view(std::string_view flat, Bad_lines& bad);
    static void report(const Bad_lines& bad, const std::string& text);

    std::map<std::string, std::string> m_props;
    std::vector<Map> m_inner;
    std::string m_body;
    std::string m_multi_line;
    std::string m_properties;
    std::string m_empty;
};

// Fields of text cut at sep; empty middle fields kept, no empty last field after a final sep.
void split(std::vector<std::string>& out, const std::string& text, char sep);

// A record text for the log: the values of keys that name a password, ticket, secret or token
// are replaced by "<hidden>"; everything else, the layout included, stays.
std::string hide_secrets(const std::string& text);
// True when a key's name marks its value as secret.
bool is_secret_key(const std::string& key);

}  // namespace Util
}  // namespace MAVO

// Operating-system family of a desktop's machine-type code.
typedef int pelor_machtype_os_t;
pelor_machtype_os_t pelor_get_machtype_os(int code);
