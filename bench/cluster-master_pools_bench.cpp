// Desktop pools of the cluster master (run in the sandbox: tests/support/sandbox.sh):
// - a steady pass (no table or settings change) over 50 full pools of 40 instances each,
//   against a loop written here that makes the same file checks the pass makes (the pool
//   table's existence, then the modification times of provtab, pooltab and the 50 settings
//   files);
// - a referral into a pool of 2000 instances for the user who holds the last one, against a
//   linear scan written here over the same instance vector;
// - a pass after a change of pooltab (read and deploy 50 pools) against the library's
//   MAVO::Provision::pools alone.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <memory>
#include <string>

#include "../tests/desktop/deploy_fixture.h"
#include "cm.h"
#include "mavo/debug.h"
#include "mavo/provision.h"

namespace {

constexpr int pools = 50, per_pool = 40;

struct Pool_cluster {
    boost::asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    std::string addr = "127.0.0.1";
    std::unique_ptr<Cm> cm;
    std::string H;
    std::string table_a, table_b;
    int64_t now = 0;

    // count pools of size instances each in the tables, read once; nothing launched yet.
    Pool_cluster(int count, int size)
    {
        pelor_test::write_service_settings("MAVO_POOL_REPLENISH_DELAY=0\n");
        H = pelor_test::service_home();
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users", "/.mavo/nics"})
            MAVO::mkdir_p(H + d, nullptr);
        MAVO::Mc_user::get();
        MAVO::log.set_level(PELOR_LOG_NOTE);
        deploy_test::make_gold(H, "gold1");
        std::string provtab;
        for (int p = 0; p < count; ++p) {
            const std::string name = "pool" + std::to_string(p), policy = "p" + std::to_string(p);
            provtab += "*\t" + name + "\t\tpooled\t-\t-\t-\t0\t0\t" + H + "\n";
            table_a += name + "\tgold1\t" + policy + "\t-\t" + std::to_string(size) + "\t0\t-\n";
            table_b += name + "\tgold1\t" + policy + "\t-\t" + std::to_string(size) + "\t1\t-\n";
            pelor_test::write_file(H + "/.mavo/settings." + policy, "MAVO_POOL_NOTE=\"" + name + "\"\n");
            pelor_test::write_file(H + "/.mavo/nics/nic." + policy, "[]");
        }
        pelor_test::write_file(H + "/.mavo/provtab", provtab);
        pelor_test::write_file(H + "/.mavo/pooltab", table_a);
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        Slot_t slot = -1;
        Node& node = *cm->assign_node("10.0.0.1", "u1", 3001, slot);
        node.ready = node.online = true;
        node.max_sessions = 100000;
        node.mem_total = 1000;
        node.mem_threshold = 90;
        now = MAVO::Sys::time_monotonic() + 10;
        cm->pool_updates_at(now);
    }
    ~Pool_cluster()
    {
        cm.reset();
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users"})
            MAVO::Sys::rmdir(H + d, false);
    }
    // Puts size Available instances into every pool, as nodes would have reported them.
    void fill(int size)
    {
        for (auto& [name, pool] : cm->pools())
            for (int n = 1; n <= size; ++n)
                pool.instances.emplace_back(name, unsigned(n), Pool_instance::Available, 0, 1, 600 + n);
    }
};

void BM_SteadyPass(benchmark::State& state)
{
    Pool_cluster c(pools, per_pool);
    c.fill(per_pool);
    for (auto _ : state)
        c.cm->pool_updates_at(++c.now);
    state.SetItemsProcessed(state.iterations());
}

void BM_SteadyPassFileChecksAlone(benchmark::State& state)
{
    Pool_cluster c(pools, per_pool);
    std::vector<std::string> paths{c.H + "/.mavo/provtab", c.H + "/.mavo/pooltab"};
    for (int p = 0; p < pools; ++p)
        paths.push_back(c.H + "/.mavo/settings.p" + std::to_string(p));
    time_t seen = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(access(paths[1].c_str(), F_OK));
        for (const auto& path : paths) {
            struct stat st;
            if (stat(path.c_str(), &st) == 0)
                seen ^= st.st_mtime;
        }
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(state.iterations());
}

// One pool of 2000: the user holds the last instance, so the whole list is walked.
struct Big_pool : Pool_cluster {
    MAVO::Util::Map request;
    Big_pool() : Pool_cluster(1, 2000)
    {
        Pool& pool = cm->pools().begin()->second;
        for (int n = 1; n <= 2000; ++n) {
            pool.instances.emplace_back(pool.name, unsigned(n), Pool_instance::Assigned, 0, 1, 600 + n);
            pool.instances.back().assign_to(n == 2000 ? "alice" : "user" + std::to_string(n));
        }
        request.parse("username: alice\ndesktop: pool0\n");
    }
};

void BM_Referral(benchmark::State& state)
{
    Big_pool c;
    for (auto _ : state) {
        Node* node = nullptr;
        unsigned n = 0;
        benchmark::DoNotOptimize(c.cm->pool_referral(c.request, node, n));
    }
}

void BM_ReferralLinearScan(benchmark::State& state)
{
    Big_pool c;
    const auto& instances = c.cm->pools().begin()->second.instances;
    for (auto _ : state) {
        const std::string& user = c.request["username"];
        const Pool_instance* taken = nullptr;
        for (const auto& i : instances) {
            if (i.state == Pool_instance::Abort_initiated || i.state == Pool_instance::Terminated)
                continue;
            if (i.assigned_to(user)) {
                taken = &i;
                break;
            }
        }
        benchmark::DoNotOptimize(taken);
    }
}

// pooltab alternates between two tables that differ in every pool's interval.
void change_table(Pool_cluster& c, int round)
{
    const std::string path = c.H + "/.mavo/pooltab";
    pelor_test::write_file(path, round % 2 ? c.table_b : c.table_a);
    utimbuf t{time_t(1700000000 + round), time_t(1700000000 + round)};
    utime(path.c_str(), &t);
}

void BM_TableChangePass(benchmark::State& state)
{
    Pool_cluster c(pools, 0);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        change_table(c, ++round);
        state.ResumeTiming();
        c.cm->pool_updates_at(++c.now);
    }
}

void BM_TableChangeLibraryAlone(benchmark::State& state)
{
    Pool_cluster c(pools, 0);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        change_table(c, ++round);
        state.ResumeTiming();
        MAVO::Provision::pool_map_t specs;
        benchmark::DoNotOptimize(MAVO::Provision::pools(specs));
    }
}

BENCHMARK(BM_SteadyPass);
BENCHMARK(BM_SteadyPassFileChecksAlone);
BENCHMARK(BM_Referral);
BENCHMARK(BM_ReferralLinearScan);
BENCHMARK(BM_TableChangePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableChangeLibraryAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
