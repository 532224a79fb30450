/*
 * A callback run during a log write spins on g_hold, which goes from 0 to 1 in the callback and to
 * 2 in release(), so the writing thread stays inside the logger meanwhile.
 */
#include "log_held.h"

#include <atomic>

#include "mavo/debug.h"

namespace pelor_test {

namespace {

std::atomic<int> g_hold{0};  // 1: the thread is holding the lock, 2: it may let go

bool holding_split_check()
{
    int expected = 0;
    // Only the first call waits.
    if (g_hold.compare_exchange_strong(expected, 1))
        while (g_hold.load() != 2)
            std::this_thread::yield();
    return false;
}

}  // namespace

Log_held::Log_held()
{
    g_hold = 0;
    MAVO::log.set_split_check_cb(holding_split_check);
    m_holder = std::thread([] { MAVO::log.printf(PELOR_LOG_NOTE, "holding the log"); });
    while (g_hold.load() != 1)
        std::this_thread::yield();
}

Log_held::~Log_held()
{
    release();
    m_holder.join();
    MAVO::log.set_split_check_cb(nullptr);
}

void Log_held::release() { g_hold = 2; }

}  // namespace pelor_test
