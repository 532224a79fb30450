// copy_file (splice through a pipe) against cp of the same 1 GiB file, page cache warm for both.
// The file lives in a scratch directory under $TMPDIR (or /tmp) and is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mavo/file.h"

namespace {

std::string g_dir;
const long long file_size = 1LL << 30;

std::string source()
{
    return g_dir + "/source.img";
}

std::string target()
{
    return g_dir + "/target.img";
}

bool make_source()
{
    FILE* f = fopen(source().c_str(), "w");
    if (!f)
        return false;
    std::vector<unsigned> block(1 << 18);  // 1 MiB
    unsigned x = 12345;
    for (long long done = 0; done < file_size; done += 1 << 20) {
        for (auto& w : block)
            w = x = x * 1103515245u + 12345u;
        if (fwrite(block.data(), 4, block.size(), f) != block.size()) {
            fclose(f);
            return false;
        }
    }
    return fclose(f) == 0;
}

void BM_copy_file_splice(benchmark::State& state)
{
    for (auto _ : state) {
        if (MAVO::Sys::copy_file(source(), target(), nullptr) != 0) {
            state.SkipWithError("copy_file failed");
            break;
        }
        state.PauseTiming();
        unlink(target().c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * file_size);
}

// cp leaves the data in the page cache while copy_file flushes it every 1024 moves; the
// second peer adds the flush to make the comparison fair.
void run_cp(benchmark::State& state, bool sync_after)
{
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/cp", "cp", source().c_str(), target().c_str(), (char*)nullptr);
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
        if (sync_after) {
            int fd = open(target().c_str(), O_WRONLY);
            fdatasync(fd);
            close(fd);
        }
        state.PauseTiming();
        unlink(target().c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * file_size);
}

BENCHMARK(BM_copy_file_splice)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_cp(benchmark::State& state)
{
    run_cp(state, false);
}

void BM_cp_then_fdatasync(benchmark::State& state)
{
    run_cp(state, true);
}

BENCHMARK(BM_cp)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cp_then_fdatasync)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelor-copy-bench-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return 1;
    g_dir = buf.data();
    int rc = 0;
    if (make_source()) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } else {
        fprintf(stderr, "file_bench: cannot write %s\n", source().c_str());
        rc = 1;
    }
    unlink(target().c_str());
    unlink(source().c_str());
    rmdir(g_dir.c_str());
    return rc;
}
