// Removal of a desktop tree of 10 000 files (100 directories of 100 small files) by the image
// tool's removers against `rm -rf` of an identical copy: the tree remover of delete_server
// (remove_tree, no shredding) and the library remover that delete uses (MAVO::Sys::rmdir).
// The tree is rebuilt before every iteration (not timed). PELOR_BENCH_DIR chooses where it
// lives (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "mavo/debug.h"
#include "mavo/file.h"
#include "removal.h"

namespace {

std::string base_dir()
{
    const char* base = getenv("PELOR_BENCH_DIR");
    std::string templ = std::string(base ? base : "/tmp") + "/mavo-img-bench-XXXXXX";
    if (!mkdtemp(templ.data()))
        abort();
    return templ;
}

void make_tree(const std::string& root)
{
    if (::mkdir(root.c_str(), 0755) != 0)
        abort();
    for (int d = 0; d < 100; ++d) {
        const std::string dir = root + "/d" + std::to_string(d);
        if (::mkdir(dir.c_str(), 0755) != 0)
            abort();
        for (int f = 0; f < 100; ++f) {
            const std::string path = dir + "/GUEST-" + std::to_string(f) + ".IMG";
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::write(fd, "x", 1) != 1)
                abort();
            ::close(fd);
        }
    }
}

void rm_rf(const std::string& path)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/rm", "rm", "-rf", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        abort();
}

template <typename Remove>
void run(benchmark::State& state, Remove remove)
{
    MAVO::log.set_level(PELOR_LOG_WARN);
    const std::string base = base_dir();
    const std::string tree = base + "/desktop";
    for (auto _ : state) {
        state.PauseTiming();
        make_tree(tree);
        state.ResumeTiming();
        remove(tree);
        state.PauseTiming();
        if (::access(tree.c_str(), F_OK) == 0)
            abort();
        state.ResumeTiming();
    }
    ::rmdir(base.c_str());
}

void BM_RemoveTree(benchmark::State& state)
{
    run(state, [](const std::string& p) { remove_tree(p, false); });
}

void BM_LibraryRmdir(benchmark::State& state)
{
    run(state, [](const std::string& p) { MAVO::Sys::rmdir(p, false); });
}

void BM_RmRf(benchmark::State& state) { run(state, rm_rf); }

BENCHMARK(BM_RemoveTree)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LibraryRmdir)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RmRf)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
