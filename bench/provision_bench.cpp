// Provisioning: one user's desktops from a rule table (the image server runs this at every
// client login) and the pool pass of the cluster master (run whenever the tables change).
//
// Both work on real directories of the service account, so the program first enters the same
// private namespaces as the tests (tmpfs over /home, /var/lib/mavo, ...).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/provision.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace {

constexpr int kUsers = 1000;
constexpr int kRules = 10;
constexpr int kPools = 100;

std::vector<std::unique_ptr<MAVO::Composite_user>> g_users;
std::string g_home, g_provtab;

void make_gold(const std::string& name) {
    const std::string dir = g_home + "/mavo-orgs/org-0/gold/" + name;
    MAVO::mkdir_p(dir, nullptr);
    {
        MAVO::Session g(MAVO::Mc_user::get(), name, false);
        g.update_gold_flags(PELOR_SFLG_GOLD | PELOR_SFLG_PUBLISHED, "");
    }
    pelor_test::write_file(dir + "/mavo.gold", "version=1\ndistro=win10\n");
    pelor_test::write_file(dir + "/GUEST.IMG", "");
    pelor_test::write_file(dir + "/settings.local", "PELOR_TITLE=\"" + name + "\"\nPELOR_MACH_TYPE=\"53\"\n");
}

void setup() {
    g_home = pelor_test::service_home();
    pelor_test::write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\n");
    for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools"})
        MAVO::mkdir_p(g_home + d, nullptr);
    MAVO::Mc_user::get();
    MAVO::Env::set_multi_tenant_separation(true);
    std::string imagetab;
    for (int i = 0; i < kRules; ++i)
        imagetab += "gold" + std::to_string(i) + "=\"" + g_home + "\"\n";
    pelor_test::write_file(g_home + "/.mavo/imagetab", imagetab);
    for (int i = 0; i < kRules; ++i)
        make_gold("gold" + std::to_string(i));

    // Ten rules of every kind; a user matches three to five of them.
    const std::string tail = "\t-\t-\t-\t0\t0\t" + g_home + "\n";
    std::string provtab = "# bench rules\n";
    provtab += "*\tgold0\tp1\tvdi" + tail;
    provtab += "*\tgold1\t\tlong-vdi" + tail;
    provtab += "%g0\tgold2\t\tvdi vapp" + tail;
    provtab += "%g1\tgold3\t\tvdi" + tail;
    provtab += "%g2\tgold4\t\tstatic" + tail;
    provtab += "*#org-5\tgold5\t\tvdi" + tail;
    provtab += "u7\tgold6\t\tvdi" + tail;
    provtab += "u8\tgold7\t\tvdi" + tail;
    provtab += "%g0\tgold8\t\tvdi" + tail;
    provtab += "*\tgold9\t\tvdi" + tail;
    g_provtab = g_home + "/.mavo/provtab-users";
    pelor_test::write_file(g_provtab, provtab);

    for (int i = 0; i < kUsers; ++i) {
        auto u = std::make_unique<MAVO::Composite_user>("u" + std::to_string(i), false);
        u->set_groups({"g" + std::to_string(i % 3)});
        g_users.push_back(std::move(u));
    }

    // The pool tables: 100 pools of gold0, each named by a rule.
    std::string pools = "# bench pools\n", pool_rules = "# bench pool rules\n";
    for (int i = 0; i < kPools; ++i) {
        const std::string p = "pool" + std::to_string(i);
        pools += p + "\tgold0\tp1\t-\t2\t0\tPool " + std::to_string(i) + "\t0\n";
        pool_rules += "%g0\t" + p + "\t\tpooled" + tail;
    }
    pelor_test::write_file(g_home + "/.mavo/pooltab", pools);
    pelor_test::write_file(g_home + "/.mavo/provtab", pool_rules);
}

void run_users(benchmark::State& state, bool test_only) {
    for (auto _ : state) {
        for (auto& u : g_users)
            if (MAVO::Provision::desktops(*u, g_provtab, test_only) != 0) {
                state.SkipWithError("provisioning failed");
                return;
            }
    }
    state.SetItemsProcessed(state.iterations() * kUsers);
}

void BM_Desktops1000Users10Rules(benchmark::State& state) { run_users(state, false); }
BENCHMARK(BM_Desktops1000Users10Rules)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same table walk without deploying: what the rules cost on their own.
void BM_Desktops1000Users10RulesTestOnly(benchmark::State& state) { run_users(state, true); }
BENCHMARK(BM_Desktops1000Users10RulesTestOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Pools100(benchmark::State& state) {
    for (auto _ : state) {
        MAVO::Provision::pool_map_t pools;
        if (MAVO::Provision::pools(pools) != 0 || pools.size() != kPools) {
            state.SkipWithError("pool pass failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPools);
}
BENCHMARK(BM_Pools100)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reading the two tables alone.
void BM_GetPools100(benchmark::State& state) {
    for (auto _ : state) {
        MAVO::Provision::pool_map_t pools;
        MAVO::Provision::get_pools(pools, "");
        benchmark::DoNotOptimize(pools);
    }
    state.SetItemsProcessed(state.iterations() * kPools);
}
BENCHMARK(BM_GetPools100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    pelor_test::enter_sandbox();
    MAVO::log.to_file("/dev/null", false);
    setup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
