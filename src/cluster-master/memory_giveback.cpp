#include "memory_giveback.h"

#include <malloc.h>

#include "mavo/debug.h"

void Memory_giveback::keep_one_heap() { mallopt(M_ARENA_MAX, 1); }

bool Memory_giveback::connection_gone(size_t live)
{
    if (live + 1 > m_peak)
        m_peak = live + 1;
    if (m_peak < min_burst || live > m_peak / 4)
        return false;
    MAVO::log.printf(PELOR_LOG_INFO, "%zu node-link connections ended (%zu left): giving the heap back", m_peak - live,
                     live);
    malloc_trim(0);
    m_peak = live;
    return true;
}
