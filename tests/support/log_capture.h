// Collects the log lines written while it lives. Given a level, the log runs at that level
// meanwhile and gets its old level back at the end; without one the level is left as it is.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mavo/debug.h"

namespace pelor_test {

class Log_capture : public MAVO::Log::Observer {
public:
    Log_capture() { MAVO::log.set_observer(this); }
    explicit Log_capture(pelor_log_level_t level) : m_saved(MAVO::log.level())
    {
        MAVO::log.set_level(level);
        MAVO::log.set_observer(this);
    }
    ~Log_capture() override
    {
        MAVO::log.set_observer(nullptr);
        if (m_saved)
            MAVO::log.set_level(*m_saved);
    }
    Log_capture(const Log_capture&) = delete;
    Log_capture& operator=(const Log_capture&) = delete;

    void line(pelor_log_level_t level, const char* message) override { lines.emplace_back(level, message); }

    // Lines that hold part (at level).
    int count(const std::string& part) const
    {
        int n = 0;
        for (auto& [l, m] : lines)
            n += m.find(part) != std::string::npos;
        return n;
    }
    int count(pelor_log_level_t level, const std::string& part) const
    {
        int n = 0;
        for (auto& [l, m] : lines)
            n += l == level && m.find(part) != std::string::npos;
        return n;
    }
    // Lines at level that are message, to the letter.
    int exact(pelor_log_level_t level, const std::string& message) const
    {
        int n = 0;
        for (auto& [l, m] : lines)
            n += l == level && m == message;
        return n;
    }
    bool has(const std::string& part) const { return count(part) > 0; }
    bool has(pelor_log_level_t level, const std::string& part) const { return count(level, part) > 0; }

    std::vector<std::pair<pelor_log_level_t, std::string>> lines;

private:
    std::optional<pelor_log_level_t> m_saved;
};

// The same for logs written from several threads: the lines are read only through the
// locked counts; the level is left as it is.
class Locked_log_capture : public MAVO::Log::Observer {
public:
    Locked_log_capture() { MAVO::log.set_observer(this); }
    ~Locked_log_capture() override { MAVO::log.set_observer(nullptr); }
    Locked_log_capture(const Locked_log_capture&) = delete;
    Locked_log_capture& operator=(const Locked_log_capture&) = delete;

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
    size_t size()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lines.size();
    }
    // Every line as its level's number, a blank and the text.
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

// Standard error (where multi-line log entries go) collected in a scratch file while it lives;
// the process's own standard error is back afterwards.
class Stderr_capture {
public:
    Stderr_capture()
    {
        char name[] = "/tmp/stderr-capture-XXXXXX";
        m_fd = mkstemp(name);
        m_path = name;
        fflush(stderr);
        m_saved = dup(2);
        dup2(m_fd, 2);
    }
    ~Stderr_capture()
    {
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        close(m_fd);
        unlink(m_path.c_str());
    }
    Stderr_capture(const Stderr_capture&) = delete;
    Stderr_capture& operator=(const Stderr_capture&) = delete;

    std::string text() const
    {
        fflush(stderr);
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            ssize_t n = pread(m_fd, buf, sizeof(buf), at);
            if (n <= 0)
                break;
            out.append(buf, size_t(n));
            at += n;
        }
        return out;
    }
    int count(const std::string& part) const
    {
        std::string all = text();
        int n = 0;
        for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1))
            ++n;
        return n;
    }

private:
    std::string m_path;
    int m_fd = -1;
    int m_saved = -1;
};

}  // namespace pelor_test
