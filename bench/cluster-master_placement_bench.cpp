// The best-server search of the cluster master over 100, 1000 and 10 000 nodes holding 20
// desktops and reservations each (mixed memory, session slots, tags, storages and passthrough
// GPUs), for a tagged user desktop and for a GPU desktop, at NOTE and at INFO log level (the
// filters write a line per node at INFO; the log goes to a scratch file). Against a plain loop
// written here over the same node records that applies the same checks and keeps the lowest
// load score, then the higher free session share. And one whole placement of a user desktop
// deployed in the service home (desktop and gold loading, the policy file, the console call to
// the stand-in console over TLS, then the same search) against the search alone. And the
// search at INFO beside the bare writing of the lines it logs.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cluster-master_desktop.h"
#include "cluster-master_settings.h"
#include "../tests/desktop/deploy_fixture.h"
#include "cm.h"
#include "compare.h"
#include "fake_mc.h"
#include "filter.h"
#include "mavo/debug.h"
#include "placement_requirements.h"

namespace {

const std::string storage_home = "/home/marun-mavo";  // the storage name "ZUzozozo"
const std::string log_file = "/tmp/pelor-placement-bench.log";

void setup_process()
{
    cm_bench::write_missing("/var/lib/mavo/settings.node", "PELOR_MC_USER=marun-mavo\n");
    MAVO::log.to_file(log_file.c_str(), true);
}

// A cluster of n nodes; every node holds 20 desktops and reservations in all, a quarter of
// the nodes lack the network tag, one in three has a free passthrough GPU, one in ten is full.
struct Cluster {
    boost::asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    std::string addr = "127.0.0.1";
    std::unique_ptr<Cm> cm;

    explicit Cluster(int n)
    {
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        for (int i = 0; i < n; ++i) {
            Slot_t slot = -1;
            const std::string a = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                  std::to_string(i % 256);
            Node& node = *cm->assign_node(a, "u" + std::to_string(i), 3001 + i, slot);
            node.ready = node.online = true;
            node.max_sessions = i % 10 == 0 ? 20 : 40;
            node.mem_total = 256000;
            node.mem_used = uint64_t(20000 + (i * 7919) % 200000);
            node.mem_threshold = 90;
            node.loadavg = double((i * 31) % 97) / 10.0;
            node.load_score = int32_t((i * 131) % 1000);
            node.set_resource_tags(i % 4 == 0 ? "ssd" : "ssd, NETWORK:br1");
            node.deserialize_storage_info("Local|online|ZUzozozo#");
            if (i % 3 == 0) {
                GPU_Instance_t gpu;
                gpu.vid = 0x10de;
                gpu.pid = 0x1eb8;
                node.gpu_resource.Insert(gpu);
                node.gpu_resource.SetTotal(1);
            }
            for (int d = 0; d < 12; ++d)
                node.desktops.emplace("user" + std::to_string(d) + ":dt" + std::to_string(i),
                                      Desktop("user" + std::to_string(d), "dt" + std::to_string(i)));
            for (int r = 0; r < 8; ++r)
                node.reservations["res" + std::to_string(r) + ":dt" + std::to_string(i)].time = 1;
        }
    }
};

enum Kind { tagged, gpu };

// The lists a placement of that kind builds (a Windows guest of 4 GB).
void build_lists(Kind kind, FilterList& filters, CompareList& compares)
{
    if (kind == gpu)
        filters.Add(new FilterGPU(0x10de, 0x1eb8));
    filters.Add(new FilterResourceTags(kind == tagged ? "ssd, NETWORK:br1" : ""));
    filters.Add(new FilterStorageLocation(storage_home));
    filters.Add(new FilterCommon(53, 4096));
    add_strategy_compares(compares, "avgload_optimal");
}

void BM_search(benchmark::State& state)
{
    setup_process();
    MAVO::log.set_level(state.range(2) ? PELOR_LOG_INFO : PELOR_LOG_NOTE);
    Cluster c(int(state.range(0)));
    const Kind kind = Kind(state.range(1));
    int chosen = -1;
    for (auto _ : state) {
        FilterList filters;
        CompareList compares;
        build_lists(kind, filters, compares);
        int id = -1;
        const bool found = c.cm->find_best_server_help(id, filters, compares);
        benchmark::DoNotOptimize(found);
        chosen = id;
    }
    state.counters["node"] = chosen;
    MAVO::log.set_level(PELOR_LOG_NOTE);
}

// What the search at INFO cannot do without: writing its lines the way the log writes every
// line (a stat of the log file and of standard error, then one write), nothing else. The lines
// are counted from one search at INFO; each is written with their mean length.
void BM_info_lines_bare(benchmark::State& state)
{
    setup_process();
    Cluster c(int(state.range(0)));
    struct stat before {};
    stat(log_file.c_str(), &before);
    MAVO::log.set_level(PELOR_LOG_INFO);
    {
        FilterList filters;
        CompareList compares;
        build_lists(Kind(state.range(1)), filters, compares);
        int id = -1;
        c.cm->find_best_server_help(id, filters, compares);
    }
    MAVO::log.set_level(PELOR_LOG_NOTE);
    std::ifstream in(log_file);
    in.seekg(before.st_size);
    size_t lines = 0, bytes = 0;
    for (std::string l; std::getline(in, l);) {
        ++lines;
        bytes += l.size() + 1;
    }
    if (lines == 0) {
        state.SkipWithError("the search wrote no line");
        return;
    }
    const std::string line = std::string(bytes / lines - 1, 'x') + "\n";
    for (auto _ : state)
        for (size_t i = 0; i < lines; ++i) {
            struct stat st, err;
            stat(log_file.c_str(), &st);
            fstat(2, &err);
            benchmark::DoNotOptimize(write(2, line.data(), line.size()));
        }
    state.counters["lines"] = double(lines);
}

// The same checks and ranking as one plain loop: the node id, or -1.
__attribute__((noinline)) int plain_choice(const MAVO::map<int, Node>& nodes, Kind kind,
                                           const std::vector<std::string>& tags)
{
    int best = -1;
    uint32_t best_score = 0;
    float best_free = 0;
    for (const auto& [slot, n] : nodes) {
        if (kind == gpu && (n.gpu_resource.GetTotal() == 0 || !n.gpu_resource.QueryGpuResources(0x10de, 0x1eb8)))
            continue;
        if (n.is_rud() || !n.ready || !n.online || !n.has_storage_location("ZUzozozo"))
            continue;
        bool has_tags = true;
        for (const std::string& t : tags)
            has_tags = has_tags && n.resource_tags.count(t) != 0;
        if (!has_tags || (n.mem_used + 4096) * 100 / n.mem_total > n.mem_threshold)
            continue;
        const size_t used = n.desktops.size() + n.reservations.size();
        if (used >= n.max_sessions || n.architecture == 1 || n.architecture == 2 || n.architecture == 3)
            continue;
        const float free_share = 1.0f - float(used) / float(n.max_sessions);
        const uint32_t score = uint32_t(n.load_score);
        if (best < 0 || score < best_score || (score == best_score && free_share > best_free)) {
            best = slot;
            best_score = score;
            best_free = free_share;
        }
    }
    return best;
}

void BM_plain_loop(benchmark::State& state)
{
    setup_process();
    Cluster c(int(state.range(0)));
    const Kind kind = Kind(state.range(1));
    const std::vector<std::string> tags = kind == tagged ? std::vector<std::string>{"ssd", "NETWORK:br1"}
                                                         : std::vector<std::string>{};
    int chosen = -1;
    for (auto _ : state) {
        const int id = plain_choice(c.cm->nodes(), kind, tags);
        benchmark::DoNotOptimize(id);
        chosen = id;
    }
    state.counters["node"] = chosen;
}

// A user desktop "win" of alice deployed from the gold "win" on the service home's storage,
// and the stand-in console answering its extra session information with one NIC bridge.
struct Placement_fixture {
    pelor_test::Fake_mc mc;
    Placement_fixture()
    {
        const std::string H = "/home/marun-mavo";
        setenv("PELOR_HTTPS_CA_FILE", pelor_test::Fake_mc::ca_file().c_str(), 1);
        setenv("PELOR_TOMCAT_PORT", mc.port_text().c_str(), 1);
        mc.set_reply("/mc/mavo/getExtraSessionInfo.reply", "HTTP/1.0 200 OK\n\n{\"niclist\":[{\"bridge\":\"br1\"}]}");
        cm_bench::deploy_alice_win(H);
    }
};

void BM_whole_placement(benchmark::State& state)
{
    setup_process();
    static Placement_fixture fixture;
    Cluster c(int(state.range(0)));
    int chosen = -1;
    for (auto _ : state) {
        MAVO::Composite_user alice("alice", false);
        MAVO::Session session(alice, "win", false);
        int id = -1;
        const int rc = session.exists() ? c.cm->find_best_server(id, session, "win", "", "", false) : -103;
        benchmark::DoNotOptimize(rc);
        chosen = rc == 0 ? id : rc;
    }
    state.counters["node"] = chosen;
}

}  // namespace

// Arguments: nodes, kind (0 tagged user desktop, 1 GPU desktop), log level (0 NOTE, 1 INFO).
BENCHMARK(BM_search)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1}, {0}})
    ->ArgsProduct({{1000}, {0, 1}, {1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_info_lines_bare)->ArgsProduct({{1000}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_whole_placement)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_loop)->ArgsProduct({{100, 1000, 10000}, {0, 1}})->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
