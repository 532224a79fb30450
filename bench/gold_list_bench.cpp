// Gold list enumeration over 500 golds of 10 layers each: versions only, and with the layer
// uuid chain of every gold (ten pair reads and the consistency check per gold).
//
// The golds live in a scratch directory; layer files are 4 KiB stubs that carry their pair
// where a qcow2 layer does (the chain reader looks at nothing else).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/gold_list.h"
#include "mavo/qcow2_chain.h"
#include "mavo/session_state.h"
#include "mavo/vuser.h"

namespace {

constexpr int kGolds = 500;
constexpr int kLayers = 10;

std::string g_base;

void write(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

void make_golds()
{
    char tmpl[] = "/tmp/gold-list-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    g_base = tmpl;
    MAVO::Env::set_multi_tenant_separation(true);
    for (int g = 0; g < kGolds; ++g) {
        const std::string org = "org-" + std::to_string(g % 5);
        const std::string dir = g_base + "/" + org + "/gold/g" + std::to_string(g);
        MAVO::mkdir_p(dir, nullptr);
        write(dir + "/.session-info", ":\nPELOR_SI_TYPE=\"3\"\n");
        write(dir + "/mavo.gold", "type=qcow2\nversion=" + std::to_string(kLayers) + "\n");
        std::string start = MAVO::Util::uuid_generator();
        for (int v = 1; v <= kLayers; ++v) {
            const std::string layer = dir + "/" + MAVO::Disk_image::layer_name(v);
            write(layer, std::string(4096, '\0'));
            const std::string end = MAVO::Util::uuid_generator();
            if (MAVO::Qcow2_head::write_area(layer, start + "_" + end) != 0)
                abort();
            start = end;
        }
    }
}

void enumerate(benchmark::State& state, int chain_mode)
{
    for (auto _ : state) {
        MAVO::Gold_list list;
        list.set_basedir(g_base);
        list.chain_mode = chain_mode;
        if (list.enumerate(false) != 0 || list.versions.size() != kGolds ||
            (chain_mode != 0 && list.chains.size() != kGolds))
            state.SkipWithError("not every gold was listed");
        std::ostringstream out;
        list.serialize(out);
        benchmark::DoNotOptimize(out.str().size());
    }
    state.SetItemsProcessed(state.iterations() * kGolds);
}

void BM_GoldListVersions(benchmark::State& state) { enumerate(state, 0); }
void BM_GoldListWithChains(benchmark::State& state) { enumerate(state, 1); }

BENCHMARK(BM_GoldListVersions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GoldListWithChains)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    MAVO::log.set_level(PELOR_LOG_WARN);
    make_golds();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    MAVO::Sys::rmdir(g_base);
    return 0;
}
