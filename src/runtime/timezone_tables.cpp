#include "timezone_tables.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <vector>

#include "configuration.h"
#include "mavo/debug.h"

namespace Runtime {

namespace {

std::map<std::string, std::string> to_olson, from_olson;

// What one buffer of the reader holds; a longer line is no zone pair the product ships.
constexpr size_t max_line = 1023;

// Adjacent separators count as one, and empty fields are no fields.
std::vector<std::string> fields_of(const std::string& line)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t bar = line.find('|', at);
        const size_t end = bar == std::string::npos ? line.size() : bar;
        if (end > at)
            out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace

void clear_timezone_tables()
{
    to_olson.clear();
    from_olson.clear();
}

void load(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        MAVO::log.printf(PELOR_LOG_WARN, "failed to read from %s", path.c_str());
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > max_line) {
            MAVO::log.printf(PELOR_LOG_WARN, "skipping a line of %zu characters in %s", line.size(),
                             path.c_str());
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const std::vector<std::string> f = fields_of(line);
        if (f.size() < 2) {
            MAVO::log.printf(PELOR_LOG_WARN, "line does not contain two zone names: %s", line.c_str());
            continue;
        }
        to_olson.emplace(f[0], f[1]);
        from_olson.emplace(f[1], f[0]);
    }
}

void load_timezone_tables()
{
    const std::string user = is_tevo_mode() ? "/home/liveuser/TEVO/.mavo/timezones.txt"
                                            : cfg.mc_user_home.str() + "/.mavo/timezones.txt";
    if (::access(user.c_str(), F_OK) == 0)
        load(user);
    load(etc_path("timezones.txt"));
}

int windows_to_olson(const std::string& windows_name, std::string& olson_name)
{
    const auto it = to_olson.find(windows_name);
    if (it == to_olson.end()) {
        MAVO::log.printf(PELOR_LOG_WARN, "cannot convert %s to Olson TZ", windows_name.c_str());
        return -1;
    }
    olson_name = it->second;
    return 0;
}

int olson_to_windows(const std::string& olson_name, std::string& windows_name)
{
    static const std::string system_v = "SystemV/";
    const std::string key = olson_name.compare(0, system_v.size(), system_v) == 0
                                ? olson_name.substr(system_v.size())
                                : olson_name;
    const auto it = from_olson.find(key);
    if (it == from_olson.end()) {
        MAVO::log.printf(PELOR_LOG_WARN, "cannot convert %s to Windows TZ", olson_name.c_str());
        return -1;
    }
    windows_name = it->second;
    return 0;
}

}  // namespace Runtime
