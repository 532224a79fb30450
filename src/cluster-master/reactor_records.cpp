#include "reactor_records.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Far more sockets than the master holds at once; beyond it records go to the heap again.
constexpr size_t process_slots = size_t(1) << 18;

std::atomic<Reactor_records*> g_process{nullptr};
thread_local int t_scopes = 0;

}  // namespace

Reactor_records::Reactor_records(size_t slots)
{
    size_t bytes = slots * slot_size;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    m_base = static_cast<char*>(p);
    m_end = m_base + bytes;
    m_fresh = m_base;
}

Reactor_records::~Reactor_records() { ::munmap(m_base, size_t(m_end - m_base)); }

void* Reactor_records::allocate(size_t size) noexcept
{
    if (size > slot_size)
        return nullptr;
    std::lock_guard<std::mutex> g(m_mutex);
    void* slot;
    if (m_free) {
        slot = m_free;
        m_free = m_free->next;
    } else if (m_fresh < m_end) {
        slot = m_fresh;
        m_fresh += slot_size;
    } else {
        return nullptr;
    }
    ++m_in_use;
    return slot;
}

bool Reactor_records::release(void* p) noexcept
{
    if (!contains(p))
        return false;
    std::lock_guard<std::mutex> g(m_mutex);
    auto* slot = static_cast<Free_slot*>(p);
    slot->next = m_free;
    m_free = slot;
    --m_in_use;
    return true;
}

size_t Reactor_records::in_use() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_in_use;
}

size_t Reactor_records::touched_bytes() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return size_t(m_fresh - m_base);
}

Reactor_records& Reactor_records::process()
{
    // In static storage and never destroyed: a record may be freed during the process's exit,
    // after any static object's destructor has run.
    alignas(Reactor_records) static unsigned char storage[sizeof(Reactor_records)];
    static Reactor_records* records = [] {
        auto* r = new (storage) Reactor_records(process_slots);
        g_process.store(r, std::memory_order_release);
        return r;
    }();
    return *records;
}

bool Reactor_records::process_owns(const void* p) noexcept
{
    Reactor_records* r = g_process.load(std::memory_order_acquire);
    return r && r->contains(p);
}

Reactor_records::Scope::Scope() { ++t_scopes; }
Reactor_records::Scope::~Scope() { --t_scopes; }
bool Reactor_records::Scope::open() noexcept { return t_scopes > 0; }

// --- The process's allocation functions -----------------------------------------------------
// Outside a scope they are the library's (malloc and free); every form that the library would
// otherwise give is replaced here, so that each delete meets its own kind of new.

namespace {

void* allocate_or_null(size_t size) noexcept
{
    if (Reactor_records::Scope::open()) {
        // Without the region (its space could not be reserved), the heap serves as before.
        try {
            if (void* p = Reactor_records::process().allocate(size))
                return p;
        } catch (const std::bad_alloc&) {
        }
    }
    return std::malloc(size ? size : 1);
}

void* allocate_or_throw(size_t size)
{
    for (;;) {
        if (void* p = allocate_or_null(size))
            return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void deallocate(void* p) noexcept
{
    if (Reactor_records::process_owns(p))
        Reactor_records::process().release(p);
    else
        std::free(p);
}

}  // namespace

void* operator new(size_t size) { return allocate_or_throw(size); }
void* operator new[](size_t size) { return allocate_or_throw(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate_or_throw(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate_or_throw(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { deallocate(p); }
void operator delete[](void* p) noexcept { deallocate(p); }
void operator delete(void* p, size_t) noexcept { deallocate(p); }
void operator delete[](void* p, size_t) noexcept { deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { deallocate(p); }
