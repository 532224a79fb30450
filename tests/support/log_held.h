// The log's lock held by another thread, for tests of code that must not wait for it (a child
// between fork and exec).
#pragma once

#include <thread>

namespace pelor_test {

// From construction until release() (or destruction), a thread of its own holds the log's lock:
// it writes a line, and the log's rotation check, asked under the lock, waits there. One at a
// time per process.
class Log_held {
public:
    Log_held();  // returns once the lock is held
    ~Log_held();
    Log_held(const Log_held&) = delete;
    Log_held& operator=(const Log_held&) = delete;

    // Lets the lock go; safe from any thread, and more than once.
    void release();

private:
    std::thread m_holder;
};

}  // namespace pelor_test
