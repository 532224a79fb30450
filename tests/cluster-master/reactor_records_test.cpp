// The region of the io context's per-socket records: slots side by side, freed ones handed out
// again, and the process's allocation functions routing a scope's allocations there.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>

#include "reactor_records.h"

namespace {

// Tries a private three-slot region directly: requests of 168, slot_size and 1 byte each take one
// whole slot, so the addresses step by slot_size, and a full region answers null.
TEST(ReactorRecords, SlotsLieSideBySideAndFreedOnesAreTakenFirst)
{
    Reactor_records r(3);
    char* a = static_cast<char*>(r.allocate(168));
    char* b = static_cast<char*>(r.allocate(Reactor_records::slot_size));
    char* c = static_cast<char*>(r.allocate(1));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a + Reactor_records::slot_size, b);
    EXPECT_EQ(b + Reactor_records::slot_size, c);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 16);
    EXPECT_EQ(nullptr, r.allocate(8)) << "every slot is taken";
    EXPECT_EQ(3u, r.in_use());

    // Both a last-freed-first list and a lowest-address search would hand out a and then b here,
    // so this order does not tell which one is used.
    EXPECT_TRUE(r.release(b));
    EXPECT_TRUE(r.release(a));
    EXPECT_EQ(1u, r.in_use());
    EXPECT_EQ(a, r.allocate(100));
    EXPECT_EQ(b, r.allocate(100));
    // Releasing and reusing slots leaves this figure as it was: it counts slots ever used, not
    // those in use.
    EXPECT_EQ(3 * Reactor_records::slot_size, r.touched_bytes()) << "no slot beyond the first three was touched";
}

TEST(ReactorRecords, WhatIsNotItsOwnIsRefused)
{
    // release answers false for a foreign pointer, stack or heap, and leaves the counts alone.
    Reactor_records r(2);
    EXPECT_EQ(nullptr, r.allocate(Reactor_records::slot_size + 1));
    int on_stack = 0;
    auto in_heap = std::make_unique<int>(0);
    EXPECT_FALSE(r.release(&on_stack));
    EXPECT_FALSE(r.release(in_heap.get()));
    EXPECT_EQ(0u, r.in_use());
    EXPECT_EQ(0u, r.touched_bytes());
}

TEST(ReactorRecords, AScopeSendsTheThreadsSmallAllocationsToTheProcessRegion)
{
    Reactor_records& records = Reactor_records::process();
    auto outside = std::make_unique<std::array<char, 100>>();
    EXPECT_FALSE(Reactor_records::process_owns(outside.get()));

    // The process region is shared, so counts are compared with this baseline, not with zero.
    size_t in_use = records.in_use();
    // Declared before the scope so that they outlive it and are freed outside it.
    std::unique_ptr<std::array<char, 100>> small;
    std::unique_ptr<char[]> large;
    std::unique_ptr<int> other_thread;
    {
        Reactor_records::Scope scope;
        small = std::make_unique<std::array<char, 100>>();
        large = std::make_unique<char[]>(Reactor_records::slot_size + 1);
        // The join keeps the other thread's allocation within the scope's lifetime.
        std::thread([&] { other_thread = std::make_unique<int>(0); }).join();
    }
    EXPECT_TRUE(Reactor_records::process_owns(small.get()));
    EXPECT_FALSE(Reactor_records::process_owns(large.get())) << "larger than a slot: the heap's";
    EXPECT_FALSE(Reactor_records::process_owns(other_thread.get())) << "the scope is this thread's only";
    EXPECT_EQ(in_use + 1, records.in_use());

    // delete gives the slot back, wherever the scope is.
    small.reset();
    EXPECT_EQ(in_use, records.in_use());
    large.reset();
    other_thread.reset();
}

}  // namespace
