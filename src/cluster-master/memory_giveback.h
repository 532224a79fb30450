// The heap a burst of node-link connections used goes back to the system once most of them
// have ended: their read buffers and the worker threads' malloc arenas would otherwise stay in
// the process's resident memory for good.
#pragma once

#include <cstddef>

class Memory_giveback {
public:
    // Called as each connection ends, with the connections still alive; true when it trimmed.
    bool connection_gone(size_t live);

    // Bursts smaller than this are not worth a trim.
    static constexpr size_t min_burst = 64;

private:
    size_t m_peak = 0;
};
