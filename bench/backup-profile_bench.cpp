// 1. The symbolic link pass over a profile of 1 000 symbolic definitions, each link path a
// directory of ten files, against backup-profile_symlink_peer.sh, which does only the same mv
// and ln -s per definition. The directories are rebuilt before every iteration (not timed).
// PELOR_BENCH_DIR chooses where they live (default /tmp).
//
// 2. Reading and writing back a profile of 20 000 lines through the item model (every line
// parsed into its item and written again) against `awk -F,` reading and rewriting the same
// lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bak-model.h"
#include "stayconf.h"

namespace {

// Runs two pairs of benchmarks, where one of each pair calls the program's own functions in this
// process and the other has a shell do the comparable job in a child process. Each benchmark takes
// its own scratch directory from base_dir and removes it through run at the end. The symbolic link
// pair shares make_links, called in every iteration with the clock paused, because a pass uses the
// tree up. The profile pair shares big_profile, so both sides read identical bytes and replace
// only the output file. A directory or input file that can't be made aborts the process.
constexpr int kDefinitions = 1000;
constexpr int kProfileLines = 20000;

// Returns a new, uniquely named directory that the caller must remove. mkdtemp replaces the six X
// characters in place, so it gets the string's own writable buffer, and it fails if the directory
// named by PELOR_BENCH_DIR doesn't exist.
std::string base_dir()
{
    const char* base = getenv("PELOR_BENCH_DIR");
    std::string templ = std::string(base ? base : "/tmp") + "/backup-profile-bench-XXXXXX";
    if (!mkdtemp(templ.data()))
        abort();
    return templ;
}

// Runs a program silently and blocks until it ends. The result is the raw wait status, not the
// exit code: 0 means a normal exit with code 0, while exit code 127 comes back as 127 * 256 =
// 32512.
int run(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        // Reached only if execvp fails. _exit skips the exit handlers and the stdio flush, which
        // would otherwise write the parent's buffered output a second time.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void write_text(const std::string& path, const std::string& text)
{
    if (!g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr))
        abort();
}

// Fresh link-path directories under root/links, storage paths under root/store (absent).
void make_links(const std::string& root)
{
    // After a pass links/dN is a symbolic link and store holds the moved directories, so both
    // trees go. The mkdir calls below fail on an existing directory, which also catches a removal
    // that didn't work.
    run({"/bin/rm", "-rf", root + "/links", root + "/store"});
    if (mkdir((root + "/links").c_str(), 0755) != 0 || mkdir((root + "/store").c_str(), 0755) != 0)
        abort();
    for (int d = 0; d < kDefinitions; ++d) {
        const std::string dir = root + "/links/d" + std::to_string(d);
        if (mkdir(dir.c_str(), 0755) != 0)
            abort();
        for (int f = 0; f < 10; ++f)
            write_text(dir + "/f" + std::to_string(f), "data");
    }
}

void BM_SymlinkPass(benchmark::State& state)
{
    const std::string root = base_dir();
    std::string profile = "version,1\n";
    for (int d = 0; d < kDefinitions; ++d)
        profile += "lnk,dir," + root + "/store/d" + std::to_string(d) + "," + root + "/links/d" +
                   std::to_string(d) + ",symbolic\n";
    const std::string profile_path = root + "/stayconf.ini";
    // The pass reports every definition; the benchmark's own output stays readable.
    const int saved_out = dup(1), saved_err = dup(2);
    for (auto _ : state) {
        state.PauseTiming();
        make_links(root);
        // Written afresh so that a pass starts from the same bytes whatever the one before did to
        // the file.
        write_text(profile_path, profile);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
        state.ResumeTiming();
        main_save_symbolic_dir(profile_path.c_str());
        // Must come before descriptor 1 is restored, or text still in the stdio buffer would land
        // in the benchmark's own output. The flush counts towards the timed pass.
        std::fflush(stdout);
        state.PauseTiming();
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        struct stat st;
        // lstat looks at the path itself; stat would follow the link and report a directory. The
        // first definition stands for the whole pass.
        if (lstat((root + "/links/d0").c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            state.SkipWithError("the pass made no link");
        state.ResumeTiming();
    }
    close(saved_out);
    close(saved_err);
    run({"/bin/rm", "-rf", root});
}
BENCHMARK(BM_SymlinkPass)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SymlinkPeer(benchmark::State& state)
{
    const std::string root = base_dir();
    std::string pairs;
    for (int d = 0; d < kDefinitions; ++d)
        pairs += root + "/store/d" + std::to_string(d) + " " + root + "/links/d" + std::to_string(d) + "\n";
    write_text(root + "/pairs", pairs);
    const std::string script = std::string(PELOR_BENCH_SOURCE_DIR) + "/bench/backup-profile_symlink_peer.sh";
    for (auto _ : state) {
        state.PauseTiming();
        make_links(root);
        state.ResumeTiming();
        if (run({"/bin/sh", script, root + "/pairs"}) != 0)
            state.SkipWithError("peer script failed");
    }
    run({"/bin/rm", "-rf", root});
}
// Real time is needed because the work is done in child processes, whose CPU time isn't part of
// this thread's.
BENCHMARK(BM_SymlinkPeer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::string big_profile()
{
    std::string text = "version,12\n";
    // With the version line this makes exactly 20000 lines. The five kinds rotate by i % 5, so i =
    // 7 gives an overwrite link for /srv/o7, and the running number keeps the paths and route
    // names distinct.
    for (int i = 0; i < kProfileLines - 1; ++i) {
        switch (i % 5) {
        case 0:
            text += "lnk,file,/srv/share/f" + std::to_string(i) + ",/home/u/f" + std::to_string(i) +
                    ",update,true,1700000000\n";
            break;
        case 1:
            text += "lnk,dir,/srv/d" + std::to_string(i) + ",/home/u/d" + std::to_string(i) + ",symbolic\n";
            break;
        case 2:
            text += "lnk,file,/srv/o" + std::to_string(i) + ",/etc/o" + std::to_string(i) +
                    ",overwrite,false,1700000000\n";
            break;
        case 3:
            text += "rut,add,r" + std::to_string(i) + ",10.0.0.0,255.0.0.0,10.0.0.1,1,eth0\n";
            break;
        default:
            text += "shl,/srv/s" + std::to_string(i) + ".sh,/etc/init.d/s" + std::to_string(i) + ".sh,update\n";
        }
    }
    return text;
}

void BM_ProfileModel(benchmark::State& state)
{
    const std::string root = base_dir();
    const std::string in = root + "/in.ini", out = root + "/out.ini";
    write_text(in, big_profile());
    for (auto _ : state) {
        char* text = nullptr;
        if (!g_file_get_contents(in.c_str(), &text, nullptr, nullptr))
            abort();
        const std::string whole(text);
        g_free(text);
        GString* written = g_string_new(nullptr);
        // Steps through the text line by line. Without a final newline, nl becomes the text's
        // length and start moves one past it, which ends the loop after the last piece.
        for (size_t start = 0; start < whole.size();) {
            size_t nl = whole.find('\n', start);
            if (nl == std::string::npos)
                nl = whole.size();
            const std::string piece = whole.substr(start, nl - start);
            start = nl + 1;
            const char* l = piece.c_str();
            char* line = nullptr;
            // The prefix picks the parser. A null result leaves line null, so a definition that
            // doesn't parse is left out of the output.
            if (g_str_has_prefix(l, "lnk")) {
                if (BpBakDefItem* it = bp_bak_def_item_lnk_scanf_string(l)) {
                    line = bp_bak_def_item_lnk_to_string(it);
                    g_object_unref(it);
                }
            } else if (g_str_has_prefix(l, "shl")) {
                if (BpBakDefItem* it = bp_bak_def_item_shl_scanf_string(l)) {
                    line = bp_bak_def_item_shl_to_string(it);
                    g_object_unref(it);
                }
            } else if (g_str_has_prefix(l, "rut,add")) {
                if (BpRutDefItem* r = bp_rut_def_item_scanf_string(l)) {
                    line = bp_rut_def_item_to_string(r);
                    g_object_unref(r);
                }
            } else if (*l) {
                // Other non-empty lines, here just the version line, are copied unchanged.
                line = g_strdup(l);
            }
            if (line) {
                g_string_append(written, line);
                g_string_append_c(written, '\n');
                g_free(line);
            }
        }
        if (!g_file_set_contents(out.c_str(), written->str, static_cast<gssize>(written->len), nullptr))
            abort();
        g_string_free(written, TRUE);
    }
    run({"/bin/rm", "-rf", root});
}
BENCHMARK(BM_ProfileModel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProfileAwk(benchmark::State& state)
{
    const std::string root = base_dir();
    const std::string in = root + "/in.ini", out = root + "/out.ini";
    write_text(in, big_profile());
    for (auto _ : state) {
        // The arguments after the script become $0 and $1, so the paths reach the shell as quoted
        // parameters and not as script text. Assigning $1 to itself makes awk rebuild the line
        // from its fields with OFS, so the fields are really split and joined.
        const int status = run({"/bin/sh", "-c", "awk -F, 'BEGIN{OFS=\",\"} {$1=$1; print}' \"$0\" > \"$1\"", in, out});
        if (status != 0)
            state.SkipWithError("awk failed");
    }
    run({"/bin/rm", "-rf", root});
}
BENCHMARK(BM_ProfileAwk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
