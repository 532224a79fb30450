// The heap a burst of node-link connections used goes back to the system once most of them
// have ended: their read buffers and the worker threads' malloc arenas would otherwise stay in
// the process's resident memory for good.
#pragma once

#include <cstddef>

class Memory_giveback {
public:
    // Keeps the process's heap in one malloc arena; called before any thread starts. What a
    // link allocates besides its own pages (Page_allocator) comes from the io threads, and glibc
    // gives each its own arena, whose free memory at its top malloc_trim never returns.
    static void keep_one_heap();

    // Called as each connection ends, with the connections still alive; true when it trimmed.
    bool connection_gone(size_t live);

    // Bursts smaller than this are not worth a trim.
    static constexpr size_t min_burst = 64;

private:
    size_t m_peak = 0;
};
