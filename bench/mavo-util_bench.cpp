// Wall time of one run of the administration utility, which other programs start often (the
// user library for --default-windows-desktop, scripts for --get-ugid), against a bare fork and
// exec of /bin/true in the same run. Each iteration is one fork, exec and wait; standard output
// and error go to /dev/null. Compare the real-time means: the tool's startup (static tables,
// option parsing, OpenSSL initialisation) is what the ratio shows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string tool = std::string(PELOR_BINARY_DIR) + "/src/tools/mavo-util/mavo-util";

void run_once(benchmark::State& state, const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) == 127)
        state.SkipWithError("the program could not be run");
}

void BM_true(benchmark::State& state)
{
    for (auto _ : state)
        run_once(state, {"/bin/true"});
}
BENCHMARK(BM_true)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_get_ugid(benchmark::State& state)
{
    for (auto _ : state)
        run_once(state, {tool, "--get-ugid"});
}
BENCHMARK(BM_get_ugid)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_default_windows_desktop(benchmark::State& state)
{
    for (auto _ : state)
        run_once(state, {tool, "--default-windows-desktop", "--username", "nobody"});
}
BENCHMARK(BM_default_windows_desktop)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
