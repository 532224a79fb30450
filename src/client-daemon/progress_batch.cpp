#include "progress_batch.h"

void Progress_batch::reset()
{
    m_last_ms = 0;
    m_held = 0;
    m_sets_total = true;
}

bool Progress_batch::flush(Event& out)
{
    if (m_held == 0)
        return false;
    out = {MAVO::DL_PROGRESS, m_held};
    m_held = 0;
    return true;
}

int Progress_batch::add(MAVO::Dl_monitor_state_t kind, unsigned long value, int64_t now_ms, Event out[2])
{
    if (kind == MAVO::DL_PROGRESS && !m_sets_total) {
        m_held += value;
        if (now_ms - m_last_ms < m_interval_ms)
            return 0;
        m_last_ms = now_ms;
        return flush(out[0]) ? 1 : 0;
    }
    int n = flush(out[0]) ? 1 : 0;
    out[n++] = {kind, value};
    m_last_ms = now_ms;
    switch (kind) {
    case MAVO::DL_DOWNLOAD_STARTED:
    case MAVO::DL_COPY_STARTED:
    case MAVO::DL_PROGRESS:
        m_sets_total = value == 0;
        break;
    case MAVO::DL_FINISHED:
        m_sets_total = true;
        break;
    default:
        break;
    }
    return n;
}
