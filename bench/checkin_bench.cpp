// Checkin of a working copy into a gold whose chain holds 1 GiB of data, without and with a
// merge, against checkin_peer.sh, which runs only the same qemu-img commands (and moves). The
// ratio of the two is what the library adds: metadata, pairs, checks and its undo journal.
//
// The gold and the copy are rebuilt from a template before every iteration (not timed).
// PELOR_BENCH_DIR chooses where the 1 GiB template lives (default /tmp).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/disk_image.h"


namespace {

int run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void must(const std::vector<std::string>& argv) {
  if (run(argv) != 0) abort();
}

std::string layer(const std::string& dir, int v) { return dir + "/" + MAVO::Disk_image::layer_name(v); }

// A gold of three versions (768 + 128 + 64 MiB of data) and a working copy of version 4
// (64 MiB), made once.
struct Template {
  std::string root, gold, work;
  Template() {
    MAVO::log.set_level(PELOR_LOG_WARN);
    const char* base = getenv("PELOR_BENCH_DIR");
    std::string templ = std::string(base ? base : "/tmp") + "/checkin-bench-XXXXXX";
    if (!mkdtemp(templ.data())) abort();
    root = templ;
    gold = root + "/t-gold";
    work = root + "/t-work";
    must({"mkdir", "-p", gold, work});
    const char* sizes[] = {"768M", "128M", "64M", "64M"};
    for (int v = 1; v <= 4; ++v) {
      std::string path = v == 4 ? layer(work, 4) : layer(gold, v);
      std::vector<std::string> create = {"qemu-img", "create", "-q", "-f", "qcow2"};
      if (v > 1) create.insert(create.end(), {"-b", v == 4 ? layer(gold, 3) : MAVO::Disk_image::layer_name(v - 1), "-F", "qcow2"});
      create.insert(create.end(), {path, "1G"});
      must(create);
      must({"qemu-io", "-f", "qcow2", "-c", "write -P " + std::to_string(v) + " " + std::to_string(v * 64) + "M " + sizes[v - 1], path});
      std::string pair = "0000000" + std::to_string(v - 1) + "-1111-2222-3333-444444444444_0000000" + std::to_string(v) +
                         "-1111-2222-3333-444444444444";
      FILE* f = fopen(path.c_str(), "r+");
      if (!f || v == 4 || fseek(f, 2048, SEEK_SET) != 0 || fwrite(pair.data(), 1, pair.size(), f) != pair.size()) {
        if (f) fclose(f);
        if (v != 4) abort();
      } else {
        fclose(f);
      }
    }
    write(gold + "/mavo.gold", "type=qcow2\nversion=3\ndetails=1-2-3\nmtime=1-2-3\n");
    write(work + "/mavo.gold", "type=qcow2\nversion=4\nchecked_out=true\nmaster_details=1-2-3\nmaster_mtime=1-2-3\n"
                               "checkout_mtime=4\n");
    write(work + "/settings.local", "PELOR_LIMIT_TIME=0\n");
  }
  ~Template() { run({"rm", "-rf", root}); }
  static void write(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
    fclose(f);
  }
  // Fresh copies for one iteration: "gold" and "work" (reflinked where the file system can).
  void fresh() {
    run({"rm", "-rf", root + "/gold", root + "/work"});
    must({"cp", "-a", "--reflink=auto", gold, root + "/gold"});
    must({"cp", "-a", "--reflink=auto", work, root + "/work"});
    // The copy's head names the gold's layer 3 by its absolute path, as a checkout does.
    must({"qemu-img", "rebase", "-u", "-F", "qcow2", "-b", layer(root + "/gold", 3), layer(root + "/work", 4)});
  }
};

Template& tmpl() {
  static Template t;
  return t;
}

void BM_checkin_library(benchmark::State& state) {
  Template& t = tmpl();
  int limit = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    t.fresh();
    MAVO::Disk_image copy(t.root + "/work");
    state.ResumeTiming();
    if (copy.checkin(t.root + "/gold", limit) != 0) state.SkipWithError("checkin failed");
  }
}

void BM_checkin_qemu_img_only(benchmark::State& state) {
  Template& t = tmpl();
  // __FILE__ may be relative to the build tree; the source tree is known for certain.
  const std::string script = std::string(PELOR_BENCH_SOURCE_DIR) + "/bench/checkin_peer.sh";
  for (auto _ : state) {
    state.PauseTiming();
    t.fresh();
    state.ResumeTiming();
    if (run({"sh", script, t.root + "/work", t.root + "/gold", "4", std::to_string(state.range(0))}) != 0) {
      state.SkipWithError("peer script failed");
      break;  // no more timing calls after an error
    }
  }
}

}  // namespace

// Argument: the merge limit (0: no merge; 2: versions 1-3 become the base).
BENCHMARK(BM_checkin_library)->Arg(0)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_checkin_qemu_img_only)->Arg(0)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
