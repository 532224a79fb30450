// The monitor's device decision against a plain first-match loop over the same rules, and the
// internal queue against a std::mutex and std::condition_variable queue.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "msg_queue.h"
#include "usb_filter.h"
#include "usb_log.h"

namespace {

constexpr int rule_count = 64, interface_count = 32;

struct Setup {
    usb_rule rules[rule_count];
    uint8_t classes[interface_count], zeros[interface_count] = {};
    Setup()
    {
        char dir[] = "/tmp/usb-monitor-bench-XXXXXX";
        set_usb_log_dir(mkdtemp(dir));
        for (int i = 0; i < rule_count; ++i) {
            reset_usb_rule(&rules[i]);
            rules[i].level = static_cast<uint16_t>(i % 7);
            rules[i].klass = i < rule_count - 1 ? 100 + i : -1;  // the last rule decides
            rules[i].flags |= redirect_mode_usb;
        }
        sort_usb_rules(rules, 0, rule_count - 1);
        for (int i = 0; i < interface_count; ++i)
            classes[i] = static_cast<uint8_t>(8 + i % 3);
    }
    ~Setup() { std::filesystem::remove_all(std::filesystem::path(usb_log_path()).parent_path()); }
};

Setup& setup()
{
    static Setup s;
    return s;
}

void BM_check_usb_device(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state)
        benchmark::DoNotOptimize(check_usb_device(s.rules, rule_count, 0, 0, 0, s.classes, s.zeros, s.zeros,
                                                  interface_count, 0x1234, 0x5678, 0xFFFF, 0, redirect_mode_usb));
}
BENCHMARK(BM_check_usb_device);

void BM_plain_first_match(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        int result = 0;
        for (int i = 0; i < interface_count && result == 0; ++i) {
            int found = -2;
            for (int r = 0; r < rule_count && found < 0; ++r)
                if (s.rules[r].klass == -1 || s.rules[r].klass == s.classes[i])
                    found = r;
            result = found < 0 ? -2 : (s.rules[found].flags & redirect_mode_usb) ? 0 : -1;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_plain_first_match);

constexpr int batch = 10000;

void BM_internal_queue(benchmark::State& state)
{
    static const int q = msgque_create();
    int value = 0;
    for (auto _ : state) {
        std::thread receiver([] {
            void* m;
            int16_t len;
            for (int i = 0; i < batch; ++i)
                msgque_recv(q, &m, &len);
        });
        for (int i = 0; i < batch; ++i)
            msgque_send(q, &value, sizeof value);
        receiver.join();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_internal_queue)->UseRealTime();

void BM_std_queue(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<void*> queue;
    int value = 0;
    for (auto _ : state) {
        std::thread receiver([&] {
            for (int i = 0; i < batch; ++i) {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [&] { return !queue.empty(); });
                queue.pop_front();
            }
        });
        for (int i = 0; i < batch; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                queue.push_back(&value);
            }
            cv.notify_one();
        }
        receiver.join();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_std_queue)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
