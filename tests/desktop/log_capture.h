// Log lines written while a capture lives, for the desktop model tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mavo/debug.h"

namespace desktop_test {

struct Log_capture : MAVO::Log::Observer {
    std::vector<std::pair<pelor_log_level_t, std::string>> lines;
    pelor_log_level_t old_level;
    // The level is set before the observer, so the first line received already passes the new
    // level. Captures must not overlap: the destructor sets the observer to null and does not
    // bring back an earlier one.
    explicit Log_capture(pelor_log_level_t level = PELOR_LOG_DBG) : old_level(MAVO::log.level())
    {
        MAVO::log.set_level(level);
        MAVO::log.set_observer(this);
    }
    ~Log_capture() override
    {
        MAVO::log.set_observer(nullptr);
        MAVO::log.set_level(old_level);
    }
    void line(pelor_log_level_t level, const char* message) override
    {
        lines.emplace_back(level, message);
    }
    // Needs the whole message and the exact level, while contains() accepts a part of a line at
    // any level.
    bool has(pelor_log_level_t level, const std::string& text) const
    {
        for (const auto& l : lines)
            if (l.first == level && l.second == text)
                return true;
        return false;
    }
    bool contains(const std::string& part) const
    {
        for (const auto& l : lines)
            if (l.second.find(part) != std::string::npos)
                return true;
        return false;
    }
    // Each line starts with the numeric level, for use in failure messages.
    std::string all() const
    {
        std::string out;
        for (const auto& l : lines)
            out += std::to_string(l.first) + " " + l.second + "\n";
        return out;
    }
};

}  // namespace desktop_test
