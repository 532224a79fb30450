// Progress reporting of transfers: every transfer calls its observer on its own thread after
// each piece it moves; an answer of false asks the transfer to stop.
#pragma once

#include <cstdint>
#include <ostream>

namespace MAVO {

enum Dl_monitor_state_t {
    DL_IDLE = 0,
    DL_DOWNLOAD_STARTED = 1,  // value: total bytes to transfer
    DL_COPY_STARTED = 2,      // value: total bytes to copy
    DL_PROGRESS = 3,          // value: bytes moved since the previous event
    DL_COPY_PROGRESS = 4,     // value: bytes copied so far
    DL_FINISHED = 5,          // value: 0
};

class Download_observer {
public:
    // True lets the transfer go on; false stops it.
    virtual bool post_download_progress(Dl_monitor_state_t kind, unsigned long value) = 0;

protected:
    ~Download_observer() = default;
};

// What a user interface shows of one transfer or local copy, kept up to date from the events.
// Not locked: the events are applied on the thread that shows the record.
class Download_monitor {
public:
    // Applies one event; the new state.
    Dl_monitor_state_t update(Dl_monitor_state_t kind, unsigned long value);

    uint32_t state = DL_IDLE;
    uint64_t done = 0;
    uint64_t total = 0;
    bool is_download = true;
};

// Two lines: the total to download (or copy) and the bytes done so far.
std::ostream& operator<<(std::ostream& out, const Download_monitor& monitor);

}  // namespace MAVO
