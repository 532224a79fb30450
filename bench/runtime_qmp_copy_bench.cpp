// The copy of a finished drive backup to the backup server's directory: the runtime's copy
// thread against /bin/cp of the same 1 GiB file to the same directory.
//   bench_runtime_qmp_copy [--benchmark_...]   (scratch files in $PELOR_BENCH_DIR, default /var/tmp)
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mavo/file.h"
#include "mavo/sys.h"
#include "qmp_io.h"

extern char** environ;

namespace {

constexpr size_t file_bytes = size_t(1) << 30;

struct Scratch {
    std::string dir, source, local, nas;
    Scratch()
    {
        const char* base = getenv("PELOR_BENCH_DIR");
        std::string templ = std::string(base ? base : "/var/tmp") + "/qmp-copy-bench.XXXXXX";
        dir = mkdtemp(templ.data()) ? templ : "";
        source = dir + "/source.qcow2";
        local = dir + "/local/";
        nas = dir + "/nas/";
        MAVO::mkdir_p_helper(local, false, nullptr);
        MAVO::mkdir_p_helper(nas, false, nullptr);
        // Data that no copy can skip as a hole.
        std::ofstream out(source, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(i * 2654435761u >> 13);
        for (size_t done = 0; done < file_bytes; done += chunk.size()) {
            chunk[0] = static_cast<char>(done >> 20);
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    ~Scratch() { MAVO::Sys::rmdir(dir); }
};

Scratch& scratch()
{
    static Scratch s;
    return s;
}

void BM_CopyThread(benchmark::State& state)
{
    Scratch& s = scratch();
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink((s.nas + "disk.qcow2").c_str());
        // The thread removes the local file after its copy: give it a link to the source.
        ::link(s.source.c_str(), (s.local + "disk.qcow2").c_str());
        Runtime::Qmp_io::Copy_job job{std::make_shared<Runtime::Qmp_io::Shared>(), s.local, s.nas, {"disk.qcow2"}, 30};
        state.ResumeTiming();
        std::thread(Runtime::Qmp_io::copy_to_nas, job).join();
        if (!job.shared->copy_finished || access((s.nas + "disk.qcow2").c_str(), F_OK) != 0)
            state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_bytes));
}

void BM_Cp(benchmark::State& state)
{
    Scratch& s = scratch();
    const std::string to = s.nas + "disk.qcow2";
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(to.c_str());
        state.ResumeTiming();
        const char* argv[] = {"/bin/cp", s.source.c_str(), to.c_str(), nullptr};
        pid_t pid;
        int status = -1;
        if (posix_spawn(&pid, "/bin/cp", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || status != 0)
            state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_bytes));
}

// Run with --benchmark_enable_random_interleaving=true so that a change of load falls on both.
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);
BENCHMARK(BM_CopyThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
