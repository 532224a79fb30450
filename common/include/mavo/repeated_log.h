// A failure that repeats at every pass of a loop (a directory that cannot be opened while the
// storage is away, a file that cannot be touched) is logged once; while it goes on, one line at
// most once a minute tells how often it came again; a new text for the same failure is logged at
// once; its end is logged with the count that no line told yet. Each failure is told apart by
// a key of its caller's choosing (the path, usually). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "mavo/debug.h"

namespace MAVO {

class Repeated_log {
public:
    explicit Repeated_log(int interval_seconds = 60) : m_interval(interval_seconds) {}

    // The failure `key` happened (again), with this text.
    void failed(const std::string& key, pelor_log_level_t level, const std::string& text);
    // The failure `key` is over (the operation succeeded): nothing when it had not failed.
    void cleared(const std::string& key);
    // The clock, in whole seconds (monotonic by default); tests inject one.
    void set_clock(std::function<int64_t()> now) { m_now = std::move(now); }

private:
    struct State {
        std::string text;
        pelor_log_level_t level = PELOR_LOG_ERR;
        int64_t told_at = 0;
        int64_t first_at = 0;
        uint64_t untold = 0;  // repeats since the last line
    };
    std::mutex m_mutex;
    std::map<std::string, State> m_failures;
    int m_interval;
    std::function<int64_t()> m_now;
};

}  // namespace MAVO
