// Settings lookups per second through MAVO::env: a hit in the process environment, a hit in
// the node file, and a miss that walks the whole chain (node, cluster and console-global files).
//
// The chain reads fixed paths (/var/lib/mavo/settings.node, the service account's home), so the
// benchmark runs in a private mount namespace with tmpfs over those places; it needs root and
// never touches the machine's own files.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mavo/env.h"
#include "mavo/sys.h"

namespace {

bool write_text(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = fputs(text.c_str(), f) >= 0;
    return fclose(f) == 0 && ok;
}

// Private copies of the places the chain reads; the service account is root, whose home is
// covered by a tmpfs as well.
bool set_up()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const char* dir : {"/var/lib/mavo", "/root", "/tmp"}) {
        mkdir(dir, 0755);
        if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
            return false;
    }
    mkdir("/tmp/prefix", 0755);
    mkdir("/tmp/prefix/bin", 0755);
    setenv("PELOR_PREFIX_DEV", "/tmp/prefix", 1);
    pelor_set_paths();
    mkdir("/root/.mavo", 0755);
    mkdir("/root/.mavo-local", 0755);
    std::string node = "PELOR_MC_USER=root\n";
    for (int i = 0; i < 100; i++)
        node += "PELOR_NODE_KEY_" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
    std::string cluster, mc;
    for (int i = 0; i < 100; i++) {
        cluster += "PELOR_CLUSTER_KEY_" + std::to_string(i) + "=\"c\"\n";
        mc += "PELOR_MC_KEY_" + std::to_string(i) + "=m\n";
    }
    setenv("PELOR_BENCH_ENV_KEY", "from the environment", 1);
    return write_text("/var/lib/mavo/settings.node", node) &&
           write_text("/root/.mavo-local/settings.cluster", cluster) && write_text("/root/.mavo/settings.global.mc", mc);
}

void lookup(benchmark::State& state, const char* key, bool expect_hit)
{
    if (!!MAVO::env->get(key) != expect_hit) {
        state.SkipWithError("the chain does not answer as set up");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(MAVO::env->get(key));
    state.SetItemsProcessed(state.iterations());
}

void BM_env_environment_hit(benchmark::State& state)
{
    lookup(state, "PELOR_BENCH_ENV_KEY", true);
}

void BM_env_node_file_hit(benchmark::State& state)
{
    lookup(state, "PELOR_NODE_KEY_57", true);
}

void BM_env_miss_whole_chain(benchmark::State& state)
{
    lookup(state, "PELOR_NOT_SET_ANYWHERE", false);
}

BENCHMARK(BM_env_environment_hit);
BENCHMARK(BM_env_node_file_hit);
BENCHMARK(BM_env_miss_whole_chain);

}  // namespace

int main(int argc, char** argv)
{
    if (!set_up()) {
        fprintf(stderr, "env_bench: needs root and a private mount namespace\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
