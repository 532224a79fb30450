// The progress events of one transfer on their way from the worker to the main loop. Every post
// wakes the main thread, and a report per 64 KiB block made those wake-ups cost the worker a
// tenth of its throughput; so the block reports that only add to the bytes done are summed and
// handed on at most once per interval. Every other event goes on at once, after the sum it
// follows, so the record on the main thread sees the events in their order and ends with the
// same figures.
#pragma once

#include <cstdint>

#include "mavo/download_observer.h"

class Progress_batch {
public:
    struct Event {
        MAVO::Dl_monitor_state_t kind;
        unsigned long value;
        bool operator==(const Event&) const = default;
    };

    explicit Progress_batch(int64_t interval_ms) : m_interval_ms(interval_ms) {}

    // A new transfer: nothing held, and its first block report may set the record's total.
    void reset();
    // The events to hand on now for the transfer's event at now_ms, in order, in `out`; their count
    // (0 to 2).
    int add(MAVO::Dl_monitor_state_t kind, unsigned long value, int64_t now_ms, Event out[2]);
    // The sum held back, if any, in `out`: whether there was one.
    bool flush(Event& out);

private:
    int64_t m_interval_ms;
    int64_t m_last_ms = 0;
    unsigned long m_held = 0;
    // Whether a block report now would set the record's total (MAVO::Download_monitor takes the
    // total from the first report when the start announced none): such a report is never summed.
    bool m_sets_total = true;
};
