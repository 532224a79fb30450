// See mavo/repeated_log.h.
#include "mavo/repeated_log.h"

#include "mavo/host.h"

namespace MAVO {

void Repeated_log::failed(const std::string& key, pelor_log_level_t level, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = m_now ? m_now() : int64_t(MAVO::Sys::time_monotonic());
    auto at = m_failures.find(key);
    if (at != m_failures.end() && at->second.text == text) {
        State& s = at->second;
        ++s.untold;
        if (now - s.told_at < m_interval)
            return;
        log.printf(level, "%s (%llu more times in %lld s, failing since %lld s)", text.c_str(),
                   (unsigned long long)s.untold, (long long)(now - s.told_at), (long long)(now - s.first_at));
        s.untold = 0;
        s.told_at = now;
        return;
    }
    if (at != m_failures.end() && at->second.untold > 0)
        log.printf(at->second.level, "%s (%llu more times, then it changed)", at->second.text.c_str(),
                   (unsigned long long)at->second.untold);
    log.printf(level, "%s", text.c_str());
    State& s = m_failures[key];
    if (at == m_failures.end())
        s.first_at = now;
    s.text = text;
    s.level = level;
    s.told_at = now;
    s.untold = 0;
}

void Repeated_log::cleared(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto at = m_failures.find(key);
    if (at == m_failures.end())
        return;
    const int64_t now = m_now ? m_now() : int64_t(MAVO::Sys::time_monotonic());
    if (at->second.untold > 0)
        log.printf(at->second.level, "%s (%llu more times)", at->second.text.c_str(),
                   (unsigned long long)at->second.untold);
    log.printf(PELOR_LOG_NOTE, "over after %lld s: %s", (long long)(now - at->second.first_at),
               at->second.text.c_str());
    m_failures.erase(at);
}

}  // namespace MAVO
