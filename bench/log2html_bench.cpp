// Log-to-HTML of a 20 MB log against sed doing the same entity escaping on the same file.
// Both write to a sink that discards (a null stream buffer, /dev/null), so the figures compare
// the filtering itself. Run: bench_log2html (the counter "lines/s" is the figure to compare).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include "mavo/debug.h"
#include "mavo/log2html.h"

namespace {

// A lower bound for the file: lines are added until it is reached, so the log exceeds it by less
// than one line. The byte rates of both benchmarks use this round figure.
constexpr size_t LOG_BYTES = 20u * 1000 * 1000;

// No put area is set, so all output arrives through these two functions. xsputn claims every byte
// as written and overflow returns its argument, which keeps the stream from going into a failed
// state.
struct Null_buf : std::streambuf {
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    int overflow(int c) override { return c; }
};

// Writes the log on construction, counts its lines and deletes it on destruction. The process id
// in the name keeps parallel runs apart.
struct Sample_log {
    std::string path;
    long lines = 0;
    Sample_log() {
        const char* tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/log2html_bench." + std::to_string(getpid()) + ".log";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const char letters[] = "NIDWENIIDN";
        size_t bytes = 0;
        // The text depends on i alone, so each run gets the same log. For i = 13 the seconds are
        // 10 + 13 = 23, the letter is W and the session is desk13; i % 50 keeps the seconds
        // between 10 and 59.
        for (long i = 0; bytes < LOG_BYTES; ++i) {
            std::string line = "Dec 17 09:32:" + std::to_string(10 + i % 50) + " " + letters[i % 10] +
                               " pelor-runtime: session desk" + std::to_string(i % 97) +
                               " state update seq=" + std::to_string(i);
            if (i % 7 == 0) line += " cmd <query-status> & reply {\"return\": {}}";
            if (i % 11 == 0) line += " \033[01;32mok\033[m";
            line += '\n';
            out << line;
            bytes += line.size();
            ++lines;
        }
    }
    ~Sample_log() { unlink(path.c_str()); }
};

// Built on the first call and shared by both benchmarks, which fetch it before their timed loops,
// so writing the file is not measured.
const Sample_log& sample() {
    static Sample_log log;
    return log;
}

void BM_filter_log_to_html(benchmark::State& state) {
    const Sample_log& log = sample();
    MAVO::log.set_level(PELOR_LOG_NOTE);
    Null_buf buf;
    std::ostream out(&buf);
    for (auto _ : state) {
        int rc = filter_log_to_html(log.path, "", "", out);
        if (rc != 0) state.SkipWithError("filter failed");
    }
    // The count is for one pass over the file; this flag multiplies it by the iterations before
    // dividing by the time.
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(log.lines), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(LOG_BYTES));
}
BENCHMARK(BM_filter_log_to_html)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_sed_escape(benchmark::State& state) {
    const Sample_log& log = sample();
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_WRONLY);
            if (null_fd < 0 || dup2(null_fd, 1) < 0) _exit(127);
            // The ampersand must go first: were < replaced before it, the result &lt; would turn
            // into &amp;lt;. The backslash is there because a bare & in a sed replacement stands
            // for the matched text.
            execlp("sed", "sed", "-e", "s/&/\\&amp;/g; s/</\\&lt;/g; s/>/\\&gt;/g", log.path.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("sed failed");
    }
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(log.lines), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(LOG_BYTES));
}
// sed does its work in a child process, which this process's CPU time does not include, so wall
// time is used.
BENCHMARK(BM_sed_escape)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
