// A file of the service account's home stood in by a named pipe: whoever opens it for reading
// waits in the open, as a read on a stalled volume waits, until release() (at the latest the end
// of the test) opens its other end; opens after that find no file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace cm_test {

class Stalled_file {
public:
    explicit Stalled_file(std::string path) : m_path(std::move(path)) { m_ok = mkfifo(m_path.c_str(), 0644) == 0; }
    ~Stalled_file() { release(); }
    Stalled_file(const Stalled_file&) = delete;
    Stalled_file& operator=(const Stalled_file&) = delete;
    bool ok() const { return m_ok; }
    void release()
    {
        if (!m_ok)
            return;
        m_ok = false;
        // Opened before the name goes: a reader that opens it meanwhile still meets a writer.
        const int fd = open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        unlink(m_path.c_str());
        if (fd >= 0)
            close(fd);
    }

private:
    std::string m_path;
    bool m_ok = false;
};

}  // namespace cm_test
