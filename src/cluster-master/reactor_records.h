// Where the io context's per-socket records lie. asio keeps one record for every socket that
// was ever open at the same time as the others (the reactor's descriptor states) and never
// frees it: a closed socket's record waits in a free list for the next socket. Allocated in the
// heap during a flood of node links, those records lay one or two to a page among the links'
// own blocks; once the links had ended, the records pinned every page, and no trim could give
// the freed memory around them back (5000 links: 860 KB of records held 7 MB of heap).
//
// Allocated while a Reactor_records::Scope is open on the thread (around the accept that
// registers a new socket), a record lies in a slot of one region instead, beside the others:
// what a flood leaves behind is its records and nothing else. This file also holds the
// process's allocation functions (operator new and delete), which route the allocations made
// in a scope to the region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class Reactor_records {
public:
    // Room for one record (asio 1.74's is 168 bytes; the accept checks that it fits).
    static constexpr size_t slot_size = 192;

    // Reserves address space for slots (pages are touched as slots are first handed out).
    // Throws std::bad_alloc when the space cannot be reserved.
    explicit Reactor_records(size_t slots);
    ~Reactor_records();
    Reactor_records(const Reactor_records&) = delete;
    Reactor_records& operator=(const Reactor_records&) = delete;

    // A free slot for size bytes (16-byte aligned); null when size is larger than a slot or
    // every slot is taken. Freed slots are handed out again before new ones.
    void* allocate(size_t size) noexcept;
    // Gives a slot back; false (and nothing done) when p is not one of this region's.
    bool release(void* p) noexcept;
    bool contains(const void* p) const noexcept { return p >= m_base && p < m_end; }

    // Slots taken now; bytes of the slots ever handed out (what the region can hold resident).
    size_t in_use() const;
    size_t touched_bytes() const;

    // The process's region, made on first use and never unmapped (records are freed as late as
    // the io contexts' destruction).
    static Reactor_records& process();
    // True when p lies in the process's region (false before it is made).
    static bool process_owns(const void* p) noexcept;

    // While one is open on a thread, the thread's allocations that fit a slot go to the
    // process's region.
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        static bool open() noexcept;
    };

private:
    struct Free_slot {
        Free_slot* next;
    };

    char* m_base;
    char* m_end;
    mutable std::mutex m_mutex;
    char* m_fresh;  // the first slot never handed out
    Free_slot* m_free = nullptr;
    size_t m_in_use = 0;
};
