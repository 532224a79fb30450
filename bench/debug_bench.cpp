// Log lines per second to a file, with the per-line rotation check (stat + fstat) on.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mavo/debug.h"

namespace {

void BM_log_line_to_file(benchmark::State& state)
{
    char dir[] = "/tmp/pelor-log-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string path = std::string(dir) + "/bench.txt";
    // Rotation stays possible (a few times over the run) so the check is real work.
    setenv("PELOR_DBG_MAX_LOGFILE_SIZE", "50000000", 1);
    setenv("PELOR_DBG_MAX_LOGFILE_NUM", "2", 1);
    int saved = dup(2);
    MAVO::log.to_file(path.c_str(), true);
    long i = 0;
    for (auto _ : state)
        MAVO::log.printf(PELOR_LOG_NOTE, "benchmark line %ld with a typical amount of text in it", i++);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    state.SetItemsProcessed(state.iterations());
    for (const char* suffix : {"", ".prev", ".prev.1"})
        unlink((path + suffix).c_str());
    rmdir(dir);
}
BENCHMARK(BM_log_line_to_file);

void BM_filtered_line(benchmark::State& state)
{
    for (auto _ : state)
        MAVO::log.printf(PELOR_LOG_DBG, "filtered %d", 1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_filtered_line);

}  // namespace

BENCHMARK_MAIN();
