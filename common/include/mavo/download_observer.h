// Progress reporting of transfers: every transfer calls its observer on its own thread after
// each piece it moves; an answer of false asks the transfer to stop.
#pragma once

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

}  // namespace MAVO
