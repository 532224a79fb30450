// Event ring puts per second, one writer alone and a writer beside a reader that exports and
// acknowledges; the peer is a plain memcpy of the same text into the same mapping.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "mavo/debug.h"
#include "mavo/events.h"

namespace {

const std::string event_text =
    "Server Status|1797653100122653|info|host_uuid=6f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b|"
    "message=status report of the node";

std::string ring_path() { return "/tmp/pelor-bench-events-" + std::to_string(getpid()) + ".dat"; }

void drain(MAVO::Events::File& ring) {
    std::uint64_t last = 0;
    std::ostringstream out;
    if (ring.serialize(out, true, last) > 0) {
        ring.set_last_sent(last);
        ring.ack(last);
    }
}

void BM_ring_put(benchmark::State& state) {
    MAVO::Events::File ring(ring_path());
    if (ring.open_write() != 0) {
        state.SkipWithError("open_write failed");
        return;
    }
    drain(ring);
    std::size_t since_drain = 0;
    for (auto _ : state) {
        ring.put_event(event_text);
        if (++since_drain == 8000) {
            state.PauseTiming();
            drain(ring);
            since_drain = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    unlink(ring_path().c_str());
}
BENCHMARK(BM_ring_put);

void BM_ring_put_with_reader(benchmark::State& state) {
    // The writer outruns the reader, so the full ring drops its oldest events; their WARN lines
    // would measure the log, not the ring.
    MAVO::log.set_level(PELOR_LOG_ERR);
    MAVO::Events::File ring(ring_path());
    if (ring.open_write() != 0) {
        state.SkipWithError("open_write failed");
        return;
    }
    drain(ring);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            std::uint64_t last = 0;
            std::ostringstream out;
            if (ring.to_xml(out, false, 100, last) > 0) {
                ring.set_last_sent(last);
                ring.ack(last);
            }
        }
    });
    for (auto _ : state)
        ring.put_event(event_text);
    stop = true;
    reader.join();
    state.SetItemsProcessed(state.iterations());
    unlink(ring_path().c_str());
}
BENCHMARK(BM_ring_put_with_reader)->UseRealTime();

void BM_memcpy_into_mapping(benchmark::State& state) {
    MAVO::Events::File ring(ring_path());
    if (ring.open_write() != 0) {
        state.SkipWithError("open_write failed");
        return;
    }
    auto* storage = const_cast<MAVO::Events::storage_t*>(ring.storage());
    std::uint32_t slot = 0;
    for (auto _ : state) {
        memcpy(storage->slots[slot].text, event_text.data(), event_text.size() + 1);
        benchmark::ClobberMemory();
        slot = (slot + 1) % MAVO::Events::ring_slots;
    }
    state.SetItemsProcessed(state.iterations());
    unlink(ring_path().c_str());
}
BENCHMARK(BM_memcpy_into_mapping);

}  // namespace

BENCHMARK_MAIN();
