// The write figure of `mavo-util --test-iospeed --option w` against dd of the same size run
// directly on the same tmpfs (/dev/shm) in the same run. The counter MiB_per_s of BM_dd is
// measured here around the dd child; that of BM_tool is the figure the tool prints. Their
// ratio (tool / dd) shows what the tool adds to the measurement.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string tool = std::string(PELOR_BINARY_DIR) + "/src/tools/mavo-util/mavo-util";
constexpr long long mib = 100;

struct Scratch {
    Scratch() : dir("/dev/shm/iospeed-bench-" + std::to_string(getpid())) { mkdir(dir.c_str(), 0700); }
    ~Scratch() { rmdir(dir.c_str()); }
    std::string dir;
};

// Runs argv; its standard output, or "\x01" when it failed.
std::string run(const std::vector<std::string>& argv)
{
    int out[2];
    if (pipe(out) != 0)
        return "\x01";
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(out[1], 1);
        dup2(null_fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, n);
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? text : "\x01";
}

void BM_dd(benchmark::State& state)
{
    Scratch s;
    const std::string file = s.dir + "/iotest.out";
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::string r = run({"dd", "if=/dev/zero", "of=" + file, "bs=8K", "count=" + std::to_string(mib * 128)});
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        unlink(file.c_str());
        if (r == "\x01")
            state.SkipWithError("dd failed");
        state.SetIterationTime(secs);
        total += mib / secs;
    }
    state.counters["MiB_per_s"] = total / state.iterations();
}
BENCHMARK(BM_dd)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_tool(benchmark::State& state)
{
    Scratch s;
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::string r = run({tool, "--test-iospeed", "--option", "w", "--writepath", s.dir, "--testsize",
                             std::to_string(mib)});
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (r.rfind("iospeed:", 0) != 0) {
            state.SkipWithError("the tool failed");
            break;
        }
        total += atof(r.c_str() + 8);
    }
    state.counters["MiB_per_s"] = total / state.iterations();
}
BENCHMARK(BM_tool)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
