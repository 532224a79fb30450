#include "mavo/download_observer.h"

#include "mavo/debug.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

Dl_monitor_state_t Download_monitor::update(Dl_monitor_state_t kind, unsigned long value)
{
    switch (kind) {
    case DL_DOWNLOAD_STARTED:
    case DL_COPY_STARTED:
        state = DL_DOWNLOAD_STARTED;
        total = value;
        done = 0;
        is_download = kind == DL_DOWNLOAD_STARTED;
        break;
    case DL_PROGRESS:
        state = DL_PROGRESS;
        // A transfer that announced no total reports it with its first piece.
        if (total == 0)
            total = value;
        else
            done += value;
        break;
    case DL_COPY_PROGRESS:
        state = DL_PROGRESS;
        done = value;
        break;
    case DL_FINISHED:
        state = DL_FINISHED;
        total = 0;
        break;
    default:
        break;
    }
    return static_cast<Dl_monitor_state_t>(state);
}

std::ostream& operator<<(std::ostream& out, const Download_monitor& m)
{
    uint64_t shown = 0;
    if (m.state == DL_DOWNLOAD_STARTED || m.state == DL_PROGRESS) {
        shown = m.done;
        if (m.done > m.total) {
            flog.ss << "bytes done > total: " << m.done << ", " << m.total;
            flog.log(PELOR_LOG_WARN);
            shown = m.total;
        }
        if (shown == m.total)
            shown = 0;
    }
    out << "      total to " << (m.is_download ? "download" : "copy") << ":   " << m.total << "\n";
    out << "      bytes " << (m.is_download ? "downloaded" : "copied") << ":    " << shown << "\n";
    return out;
}

}  // namespace MAVO
