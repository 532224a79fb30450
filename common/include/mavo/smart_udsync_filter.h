// Which documents take part in user-data synchronisation. Both ends build the same rule list
// before walking their documents directory: a built-in rule that drops recycle-bin folders,
// then the configured text. Rules are separated by "||"; a rule has four "|"-separated fields:
//
//   kind         "include", or anything else for an exclude rule
//   directories  ";"-separated globs matched against the directory part ("./", "a/b/")
//   names        ";"-separated globs matched against the file name
//   size         "*", or "<" / ">" with a positive number and K, M or G (either case)
//
// The first rule that matches decides; a file no rule matches is included. In globs "*" is any
// text, "\" stands for "/" and "?" is a literal question mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <regex.h>

namespace MAVO {
namespace Smart {
namespace User_data {

constexpr const char* builtin_filter = "exclude|RECYCLER;*RECYCLE.BIN|*|*||";

// Extended-regular-expression text of one glob.
std::string glob_to_regex(const std::string& glob);

class Udsync_pattern {
public:
    Udsync_pattern() = default;
    ~Udsync_pattern();
    Udsync_pattern(const Udsync_pattern&) = delete;
    Udsync_pattern& operator=(const Udsync_pattern&) = delete;

    // A directory list matches a directory part beginning with a matching directory; a name
    // list must match the whole name. 0 or -1 (logged).
    int compile(const std::vector<std::string>& globs, bool directory);
    bool matches(const char* text) const;
    const std::string& source() const { return m_source; }

private:
    std::string m_source;
    bool m_compiled = false;
    bool m_match_all = false;
    regex_t m_regex{};
};

class Udsync_size {
public:
    // "*", or "<"/">" with a number and a unit; 0 or -1 (logged).
    int parse(const char* text);
    bool matches(size_t bytes) const;
    operator std::string() const;

private:
    uint32_t m_limit = 0;  // KiB; 0 is any size
    bool m_greater = false;
};

class Udsync_filter {
public:
    explicit Udsync_filter(const std::string& rule);
    bool is_valid() const { return m_valid; }
    bool get_include() const { return m_include; }
    bool matches(const char* directory, const char* name, size_t size) const;
    operator std::string() const;

private:
    bool m_valid = false;
    bool m_include = false;
    std::vector<std::string> m_dirs;
    std::vector<std::string> m_names;
    Udsync_size m_size;
    Udsync_pattern m_dir_pattern;
    Udsync_pattern m_name_pattern;
};

class Filter {
public:
    // The built-in rule and then `configured`; invalid rules are logged and dropped. Decisions
    // and the rule block go to `log` when it is open (it may be null).
    Filter(const std::string& configured, FILE* log);
    ~Filter() { clear(); }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    void clear() { m_rules.clear(); }
    void show() const;
    // True to include the file.
    bool disposition(const std::string& directory, const std::string& name, size_t size) const;
    operator std::string() const;
    size_t size() const { return m_rules.size(); }
    // False when a rule of the configured text was dropped as invalid.
    bool valid() const { return m_valid; }

private:
    std::vector<std::unique_ptr<Udsync_filter>> m_rules;
    FILE* m_log;
    bool m_valid = true;
};

}  // namespace User_data
}  // namespace Smart
}  // namespace MAVO
