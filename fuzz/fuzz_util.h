// What the fuzz targets share.
#pragma once

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pelor_fuzz {

// A connection's byte stream: a socket pair whose reading end sv[0] holds the bytes, then end
// of file. The caller closes both ends.
inline bool socket_input(const uint8_t* data, size_t size, int sv[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return false;
    size_t at = 0;
    while (at < size) {
        ssize_t n = write(sv[1], data + at, size - at);
        if (n <= 0)
            break;
        at += (size_t)n;
    }
    shutdown(sv[1], SHUT_WR);
    return true;
}

// The library logs what it refuses; only its stdio stream goes to /dev/null, so libFuzzer's
// statistics and the sanitizers' reports still reach descriptor 2.
inline void quiet_log()
{
    if (FILE* null = fopen("/dev/null", "w"))
        stderr = null;
}

// A new scratch directory named after `name` for a target whose code under test writes files
// by path: on the memory file system /dev/shm where there is one, so that a flush per input
// (the product's fsync before a rename) costs nothing; in $TMPDIR or /tmp elsewhere. The
// caller removes it and what it wrote.
inline std::string scratch_dir(const char* name)
{
    std::string base = "/dev/shm";
    if (access(base.c_str(), W_OK | X_OK) != 0) {
        const char* tmp = getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string dir = base + "/pelor-fuzz-" + name + "-XXXXXX";
    if (!mkdtemp(dir.data()))
        abort();
    return dir;
}

// An anonymous in-memory file that a target rewrites with each input: nothing reaches a file
// system, and readers take it by path.
class Memfile {
public:
    explicit Memfile(const char* name) : m_fd(memfd_create(name, MFD_CLOEXEC))
    {
        if (m_fd < 0)
            abort();
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    void set(const uint8_t* data, size_t size)
    {
        if (ftruncate(m_fd, 0) != 0 || pwrite(m_fd, data, size, 0) != static_cast<ssize_t>(size))
            abort();
    }
    const std::string& path() const { return m_path; }

private:
    int m_fd;
    std::string m_path;
};

}  // namespace pelor_fuzz
