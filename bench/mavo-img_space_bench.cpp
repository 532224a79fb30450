// 1. The image bytes of a desktop tree of 10 000 image files (100 directories of 100 files of
// 1 KiB) summed by image_files_size against `du -sb --apparent-size` of the same tree.
//
// 2. The property listing's settings part over a settings file of 40 lines against `grep` of
// the same lines (the size queries of both sides are qemu-img runs, the same for either).
//
// PELOR_BENCH_DIR chooses where the tree lives (default /tmp); it is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "disk_usage.h"

namespace {

std::string base_dir()
{
    const char* base = getenv("PELOR_BENCH_DIR");
    std::string templ = std::string(base ? base : "/tmp") + "/mavo-img-space-XXXXXX";
    if (!mkdtemp(templ.data()))
        abort();
    return templ;
}

struct Tree {
    std::string root = base_dir();
    Tree()
    {
        const std::string chunk(1024, 'x');
        for (int d = 0; d < 100; ++d) {
            const std::string dir = root + "/d" + std::to_string(d);
            ::mkdir(dir.c_str(), 0755);
            for (int f = 0; f < 100; ++f) {
                const std::string path = dir + "/GUEST-" + std::to_string(f) + ".IMG";
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0 || write(fd, chunk.data(), chunk.size()) != (ssize_t)chunk.size())
                    abort();
                close(fd);
            }
        }
        FILE* s = fopen((root + "/settings.local").c_str(), "w");
        for (int i = 0; i < 40; ++i)
            fprintf(s, i % 4 == 0 ? "# comment %d\n" : "PELOR_KEY_%d=\"value %d\"\n", i, i);
        fclose(s);
    }
    ~Tree() { std::filesystem::remove_all(root); }
};

Tree& tree()
{
    static Tree t;
    return t;
}

void run(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) > 1)
        abort();
}

void BM_ImageFilesSize(benchmark::State& state)
{
    const std::string root = tree().root;
    for (auto _ : state) {
        // The tool runs as a process of its own for every request: count its start as well.
        pid_t pid = fork();
        if (pid == 0) {
            FILE* out = fopen("/dev/null", "w");
            fprintf(out, "%llu\n", static_cast<unsigned long long>(image_files_size(root)));
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
    }
}
BENCHMARK(BM_ImageFilesSize)->Unit(benchmark::kMillisecond);

void BM_DuApparentSize(benchmark::State& state)
{
    const std::string root = tree().root;
    for (auto _ : state)
        run({"du", "-sb", "--apparent-size", root});
}
BENCHMARK(BM_DuApparentSize)->Unit(benchmark::kMillisecond);

void BM_PropertyLines(benchmark::State& state)
{
    const std::string path = tree().root + "/settings.local";
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            FILE* out = fopen("/dev/null", "w");
            FILE* f = fopen(path.c_str(), "r");
            char line[4096];
            while (fgets(line, sizeof line, f))
                if (line[0] != '#' && line[0] != ':' && !isspace((unsigned char)line[0]) && strchr(line, '='))
                    fputs(line, out);
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
    }
}
BENCHMARK(BM_PropertyLines)->Unit(benchmark::kMicrosecond);

void BM_GrepLines(benchmark::State& state)
{
    const std::string path = tree().root + "/settings.local";
    for (auto _ : state)
        run({"grep", "-E", "^[^#:[:space:]].*=", path});
}
BENCHMARK(BM_GrepLines)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
