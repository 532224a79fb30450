// Helpers of the console-client tests: log capture and standard-error capture.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "sandbox.h"

namespace mc_test {

// The node file naming the service account, and empty cluster and console-global files so
// that lookups of unset keys run quietly through the chain. `node_extra` is appended to the
// node file.
inline void write_settings(const std::string& node_extra = "")
{
    pelor_test::write_file("/var/lib/mavo/settings.node",
                           "PELOR_MC_USER=" + pelor_test::service_user() + "\n" + node_extra);
    pelor_test::write_file(pelor_test::service_home() + "/.mavo-local/settings.cluster", "");
    pelor_test::write_file(pelor_test::service_home() + "/.mavo/settings.global.mc", "");
}

// Collects the log lines written while it lives.
class Log_lines : public MAVO::Log::Observer {
public:
    Log_lines() { MAVO::log.set_observer(this); }
    ~Log_lines() override { MAVO::log.set_observer(nullptr); }
    void line(pelor_log_level_t level, const char* message) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.push_back({level, message});
    }
    // Lines at `level` that contain `text`.
    int count(pelor_log_level_t level, const std::string& text)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        int n = 0;
        for (auto& l : m_lines)
            n += l.first == level && l.second.find(text) != std::string::npos;
        return n;
    }
    // Lines at any level that contain `text`.
    int count_any(const std::string& text)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        int n = 0;
        for (auto& l : m_lines)
            n += l.second.find(text) != std::string::npos;
        return n;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        std::string out;
        for (auto& l : m_lines)
            out += std::to_string(int(l.first)) + " " + l.second + "\n";
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<pelor_log_level_t, std::string>> m_lines;
};

}  // namespace mc_test
