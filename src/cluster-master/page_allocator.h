// An allocator that gives each allocation pages of its own (mmap), returned to the system as
// soon as it is freed. For the state of one node link (its 8 KiB read buffer with it): in the
// heap, after a flood of links had ended, the first and last page of each link's block stayed
// resident, shared with the small blocks that outlive a link (the io context's per-socket
// records, which it keeps for reuse), and no trim could give them back: 5000 links left about
// 20 MB behind. In pages of its own a link costs a little more while it lasts (the pages it
// touches, about 8 KiB) and nothing after.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

template <class T>
class Page_allocator {
public:
    typedef T value_type;

    Page_allocator() = default;
    template <class U>
    Page_allocator(const Page_allocator<U>&) noexcept
    {
    }

    T* allocate(size_t n)
    {
        void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept { ::munmap(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const Page_allocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const Page_allocator<U>&) const noexcept
    {
        return false;
    }
};
