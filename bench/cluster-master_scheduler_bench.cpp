// The placement scheduler's building blocks, in this process:
//   - the lists of a GPU desktop with tags (common, resource-reservation, tag, storage and vGPU
//     filters; vGPU and strategy comparators) over 1000 synthetic nodes, against the same checks
//     written inline as one loop. Rates in nodes per second.
//   - "vgpu_update" of a node with 8 GPUs of 16 vGPU types each (the document read into the
//     inventory), against parsing the same text into a bare property tree. Reports per second.
#include <benchmark/benchmark.h>

#include <utility>  // Boost 1.74's property tree uses std::exchange without including it

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "../tests/cluster-master/gpu_reports.h"
#include "compare.h"
#include "filter.h"
#include "mavo/debug.h"
#include "mavo/env.h"

namespace {

// Two pairs of benchmarks each time a piece of scheduler work against a plainer version of it.
// synthetic_nodes gives both placement loops identical nodes, and each loop keeps a pointer to the
// best node seen so far. One loop asks filter and comparator objects while the other spells the
// checks out, so a rule changed on one side has to change on the other for the rates to stay
// comparable. big_vgpu_report likewise feeds one text to both report benchmarks, built before
// their timing starts.
constexpr int node_count = 1000;
const std::string type = "A16-4Q";
const std::string tags = "GPU:A16,NETWORK:vlan7";

// Most nodes pass; every tenth fails a different stage, so both loops take every branch.
std::vector<Node> synthetic_nodes()
{
    std::vector<Node> nodes(node_count);
    for (int i = 0; i < node_count; ++i) {
        Node& n = nodes[i];
        n.id = i;
        n.management_address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        n.hostname = "h" + std::to_string(i);
        n.ready = n.online = true;
        n.mem_total = 262144;
        // The cycles of 97, 13 and 20 used for memory, load and desktops share no factor, so no
        // two of the 1000 nodes agree in all three.
        n.mem_used = 32768 + 64 * (i % 97);
        n.mem_threshold = 90;
        n.max_sessions = 40;
        n.loadavg = 0.5 + (i % 13) * 0.25;
        n.set_resource_tags("GPU:A16, NETWORK:vlan7, DISK:ssd");
        n.deserialize_storage_info("GlusterFS|online|st1#Local|online|local");
        // Node i gets i % 20 desktops, 0 to 19 of its 40 sessions, so the free share runs from 1.0
        // down to 0.525 and never reaches zero.
        for (int d = 0; d < i % 20; ++d)
            n.desktops.emplace("u:d" + std::to_string(d), Desktop("u", "d" + std::to_string(d)));
        pgpu_t g;
        for (int t = 0; t < 4; ++t) {
            vgpu_t v;
            v.name = t == 2 ? type : "T" + std::to_string(t);
            // The requested type sits at t = 2, so node 2 gets (2 + 2) % 5 = 4 instances and has
            // none left, as does every fifth node after it, those of case 7 below included.
            v.instances = uint32_t((i + t) % 5);  // 4 of 4 is full
            v.maxinstances = 4;
            g.vgpu.push_back(v);
        }
        n.vgpu_resource.Append(g);
        // Has to follow the setup above, which would otherwise undo it: node 13 goes offline, 15
        // is given tags without the network, 17 loses its storages and 19 its cards.
        switch (i % 10) {
        case 3: n.online = false; break;
        case 5: n.set_resource_tags("GPU:A16"); break;
        case 7: n.storages.clear(); break;
        case 9: n.vgpu_resource.Clear(); break;
        }
    }
    return nodes;
}

void BM_PlacementLists(benchmark::State& state)
{
    MAVO::log.set_level(PELOR_LOG_WARN);
    std::vector<Node> nodes = synthetic_nodes();
    for (auto _ : state) {
        // Building both lists belongs to the timed work of every pass, while the inline loop
        // splits its tags and reads its reserve once beforehand.
        FilterList filters;
        filters.Add(new FilterCommon(0, 4096));
        filters.Add(new FilterResourceReservation(4096));
        filters.Add(new FilterResourceTags(tags));
        filters.Add(new FilterStorageLocation("/home/marun-data/st1"));
        filters.Add(new FilterVGPU(type));
        CompareList compares("");
        compares.Add(new VGPUNodeCompare("density", type));
        compares.Add(new SessionUtilCompare);
        compares.Add(new CpuUtilCompare);
        Node* best = nullptr;
        // A result of 0 means the node passed the filters. The test for a null best comes before
        // Compare, so the first passing node is taken without dereferencing it.
        for (Node& n : nodes)
            if (filters.is_satify(n) == 0 && (!best || compares.Compare(*best, n)))
                best = &n;
        benchmark::DoNotOptimize(best);
    }
    state.SetItemsProcessed(state.iterations() * node_count);
}

// The same decisions with no objects, no virtual calls and no stage bookkeeping.
void BM_PlacementInline(benchmark::State& state)
{
    MAVO::log.set_level(PELOR_LOG_WARN);
    std::vector<Node> nodes = synthetic_nodes();
    const int memory = 4096;
    std::vector<std::string> required;
    MAVO::Util::split(required, tags, ',');
    // The setting is scaled by 1024 to match the nodes' memory figures: the default 8 becomes
    // 8192, so with the 4096 asked for a node needs 12288 free.
    const uint64_t reserve = uint64_t(MAVO::env->get_int("RESOURCE_RESERVATION_THRESHOLD", 8)) * 1024;
    for (auto _ : state) {
        Node* best = nullptr;
        uint32_t best_density = 0;
        float best_avail = 0;
        for (Node& n : nodes) {
            if (!n.ready || !n.online)
                continue;
            // Node 0 gives (32768 + 4096) * 100 / 262144, about 14 percent against a limit of 90.
            // A total of zero skips the division.
            if (n.mem_total && (n.mem_used + memory) * 100 / n.mem_total > n.mem_threshold)
                continue;
            // A node with no session limit set gets 0 here and is turned away by the next test.
            float avail = n.max_sessions ? 1.0f - float(n.desktops.size() + n.reservations.size()) / float(n.max_sessions) : 0;
            if (avail <= 0 || n.architecture != 0)
                continue;
            // Usage above the total counts as nothing free; a plain subtraction would wrap to a
            // huge unsigned value.
            uint64_t free_mb = n.mem_total > n.mem_used ? n.mem_total - n.mem_used : 0;
            if (free_mb < reserve + memory)
                continue;
            std::string missing;
            if (n.is_rud() || !n.has_resources(required, missing) || !n.has_storage_location("st1"))
                continue;
            Gpu_density d = n.vgpu_resource.density(type);
            if (!d.open)
                continue;
            // Higher density wins, then the larger free share, then the lower load. The
            // comparisons are strict, so a full tie keeps the earlier node: with equal density,
            // nodes 0 and 260 both have a share of 1.0 and a load of 0.5, and node 0 stays.
            if (!best || d.max_instances > best_density ||
                (d.max_instances == best_density &&
                 (avail > best_avail || (avail == best_avail && n.loadavg < best->loadavg)))) {
                best = &n;
                best_density = d.max_instances;
                best_avail = avail;
            }
        }
        benchmark::DoNotOptimize(best);
    }
    state.SetItemsProcessed(state.iterations() * node_count);
}

std::string big_vgpu_report()
{
    std::string json = R"({"pgpu":[)";
    for (int g = 0; g < 8; ++g) {
        std::string types;
        for (int t = 0; t < 16; ++t)
            types += (t ? "," : "") + cm_test::vtype_json("A16-" + std::to_string(t) + "Q", t % 4, 4);
        json += (g ? "," : "") + cm_test::pgpu_json("0000:" + std::to_string(30 + g) + ":00.0", "45", "90", types);
    }
    return json + "]}";
}

void BM_VgpuUpdate(benchmark::State& state)
{
    MAVO::log.set_level(PELOR_LOG_WARN);
    const std::string data = big_vgpu_report();
    VGPU_Resource inventory;
    for (auto _ : state)
        read_vgpu_report(inventory, data, [](const pgpu_t&) {});
    // The inventory outlives the passes, so a reader that added cards instead of replacing them
    // would show up here as more than 8. The size is tested first, which keeps the index 7 in
    // range.
    if (inventory.pgpus.size() != 8 || inventory.pgpus[7].vgpu.size() != 16)
        state.SkipWithError("report not read whole");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(data.size()));
}

void BM_VgpuBarePropertyTree(benchmark::State& state)
{
    const std::string data = big_vgpu_report();
    for (auto _ : state) {
        // Reading uses up the stream, so each pass needs a new one; its copy of the text is part
        // of the measured time.
        boost::property_tree::ptree tree;
        std::istringstream in(data);
        boost::property_tree::read_json(in, tree);
        benchmark::DoNotOptimize(tree);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(data.size()));
}

}  // namespace

BENCHMARK(BM_PlacementLists);
BENCHMARK(BM_PlacementInline);
BENCHMARK(BM_VgpuUpdate);
BENCHMARK(BM_VgpuBarePropertyTree);
BENCHMARK_MAIN();
