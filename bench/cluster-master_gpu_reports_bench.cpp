// The GPU reports of a 200-node cluster, answered by the cluster master's own command handlers:
// "vgpus" (8 physical GPUs of 16 vGPU types each per node), which builds each node's tree and
// writes it, against jsoncpp writing the same trees built once here; "gpus" (8 passthrough GPUs
// per node) against the same text made by one snprintf per field. The counter bytes is the
// answer's size. Run in the sandbox: tests/support/sandbox.sh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cluster-master_settings.h"
#include "cm.h"
#include "gpu_json.h"
#include "mavo/debug.h"

namespace {

namespace asio = boost::asio;

// In total 1600 physical GPUs with 25 600 vGPU type entries, and as many passthrough GPUs as
// physical ones.
constexpr int node_count = 200, gpus_per_node = 8, types_per_gpu = 16;
const char* const cm_socket = "/var/run/mavo/gpu-reports-bench-socket";

// The result depends only on the arguments, so every run reports the same cluster. Between nodes
// only the temperature and the instance counts change; between the GPUs of one node, the bus
// address and the instance counts.
pgpu_t physical_gpu(int node, int g)
{
    pgpu_t p;
    char dbdf[32];
    // GPU 0 gets 0000:10:00.0 and GPU 7 gets 0000:17:00.0, apart from the passthrough GPUs, which
    // start at 0000:40:00.0.
    snprintf(dbdf, sizeof(dbdf), "0000:%02x:00.0", 0x10 + g);
    p.dbdf = dbdf;
    p.name = "A16";
    p.driver_version = "535.54.03";
    p.performance_state = "P0";
    // Cycles every 30 nodes: node 0 reports 40.3, node 29 reports 69.3 and node 30 is back at
    // 40.3, below all three limits that follow.
    p.current_temperature = 40.0f + float(node % 30) + 0.3f;
    p.max_operating_temperature = 83.0f;
    p.gpu_temp_slow_threshold = 95.0f;
    p.gpu_temp_max_threshold = 98.0f;
    p.power_draw = "31.52 W";
    p.power_limit = "62.00 W";
    p.gpu_util = "12 %";
    p.memory_util = "3 %";
    p.decoder_util = "0 %";
    p.encoder_util = "1 %";
    p.sw_thermal_slowdown = p.hw_thermal_slowdown = "Not Active";
    p.graphics_clock = "1755 MHz";
    p.max_graphics_clock = "1755 MHz";
    p.mem_clock = "6251 MHz";
    p.max_mem_clock = "6251 MHz";
    p.sm_clock = "1755 MHz";
    p.max_sm_clock = "1755 MHz";
    p.video_clock = "1575 MHz";
    p.max_video_clock = "1575 MHz";
    p.current_link_gen = "4";
    p.max_link_gen = "4";
    p.current_link_width = "16x";
    p.max_link_width = "16x";
    for (int t = 0; t < types_per_gpu; ++t) {
        vgpu_t v;
        v.name = "A16-" + std::to_string(t + 1) + "Q";
        v.typeid_ = std::to_string(700 + t);
        v.class_ = "Quadro";
        v.deviceid = "0x25b6";
        v.subsystemid = "0x14a9";
        // Grows with the type: 1024M for the first, 16384M for the sixteenth.
        v.fbmemory = std::to_string(1024 * (t + 1)) + "M";
        v.frl = "60";
        v.license = "Quadro-Virtual-DWS,5.0;GRID-Virtual-WS,2.0";
        v.mdev_type = "nvidia-" + std::to_string(700 + t);
        // Integer division gives 17 for the first type, 9 for the second and 2 for the last. The
        // smallest value, 2, is also the largest that instances can take below, so no type reports
        // more instances than its maximum.
        v.maxinstances = 16 / (t + 1) + 1;
        v.instances = uint32_t((node + g + t) % 3);
        v.displayheads = 4;
        v.resolutionx = 5120;
        v.resolutiony = 2880;
        // supported lists the same names as vgpu, in the same order.
        p.supported.push_back(v.name);
        p.vgpu.push_back(v);
    }
    return p;
}

// The cluster all four benchmarks share. It is filled once, directly through Cm and without node
// connections, and then queried on the benchmark thread.
struct Cluster_master {
    asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    std::string addr = "127.0.0.1";
    std::unique_ptr<Cm> cm;
    std::unique_ptr<Unix_socket_server> commands;
    Unix_socket_ptr_t conn;

    Cluster_master()
    {
        cm_bench::write_settings();
        MAVO::log.set_level(PELOR_LOG_WARN);
        // A socket file left by an earlier run would make binding to this path fail.
        unlink(cm_socket);
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        // The handlers run on this thread only: no io context is run.
        for (int i = 0; i < node_count; ++i) {
            Slot_t slot = -1;
            const std::string a =
                "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            Node& node = *cm->assign_node(a, "uuid-" + std::to_string(i), 3001 + i, slot);
            node.role = "vdi";
            node.gpu_resource.SetTotal(gpus_per_node);
            for (int g = 0; g < gpus_per_node; ++g) {
                node.vgpu_resource.Append(physical_gpu(i, g));
                GPU_Instance_t gpu;
                char busid[32];
                snprintf(busid, sizeof(busid), "0000:%02x:00.0", 0x40 + g);
                gpu.busid = busid;
                gpu.vid = 0x10de;
                gpu.pid = 0x1eb8;
                gpu.model = "Tesla T4";
                gpu.svendor = "NVIDIA Corporation";
                gpu.switch_ = "PEX 8747";
                // Alternates 0 and 1, so both values occur in every node's answer.
                gpu.status = uint32_t(g % 2);
                node.gpu_resource.Insert(gpu);
            }
        }
        commands = std::make_unique<Unix_socket_server>(*cm, unix_ios, cm_socket);
        conn = cm->new_unix_socket_messenger(*commands, 2001, unix_ios);
    }
    // Runs one command line through the same parser the socket uses and returns what the handler
    // wrote to out. conn is there because the parser takes a messenger; unix_ios is never run, so
    // no socket traffic is part of the cost.
    std::string command(const char* line)
    {
        std::ostringstream out;
        cm->cmd_parser(line, static_cast<Command_messenger&>(*conn), out);
        return out.str();
    }
};

// The first benchmark to call this builds the cluster before its timed loop, so the setup is not
// measured.
Cluster_master& cluster_master()
{
    static Cluster_master* cm = new Cluster_master;  // lives until the process ends
    return *cm;
}

void BM_vgpus_command(benchmark::State& state)
{
    Cluster_master& c = cluster_master();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string answer = c.command("vgpus");
        // Overwritten in each iteration, so the counter shows the size of the last answer.
        bytes = answer.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["bytes"] = double(bytes);
}

void BM_vgpus_prebuilt_trees(benchmark::State& state)
{
    Cluster_master& c = cluster_master();
    // Built outside the timed loop, which leaves only the writing to be measured. The gap to
    // BM_vgpus_command is the cost of building the trees and of the command dispatch.
    std::vector<Json::Value> trees;
    for (const auto& [slot, node] : c.cm->nodes())
        trees.push_back(vgpu_tree(node.vgpu_resource, node.management_address));
    size_t bytes = 0;
    for (auto _ : state) {
        std::ostringstream out;
        // The frame around the trees has to match the command's own, down to the " ," separator
        // and the final newline, or the check after the loop fails.
        out << "{\"servers\": [";
        for (size_t i = 0; i < trees.size(); ++i) {
            if (i > 0)
                out << " ,";
            write_styled(out, trees[i]);
        }
        out << "]}\n";
        std::string answer = out.str();
        bytes = answer.size();
        benchmark::DoNotOptimize(answer);
    }
    // Compares the lengths, outside the timed loop.
    if (bytes != c.command("vgpus").size())
        state.SkipWithError("the prebuilt trees' text differs from the command's");
    state.counters["bytes"] = double(bytes);
}

void BM_gpus_command(benchmark::State& state)
{
    Cluster_master& c = cluster_master();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string answer = c.command("gpus");
        bytes = answer.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["bytes"] = double(bytes);
}

// The layout with no escaping and no stream: what the texts cost at the least.
void BM_gpus_snprintf(benchmark::State& state)
{
    Cluster_master& c = cluster_master();
    std::string answer;
    for (auto _ : state) {
        // clear() keeps the buffer, so after the first iteration the string hardly needs to
        // allocate again.
        answer.clear();
        char buf[256];
        // snprintf returns the length the full text needs, and append copies that many characters
        // from buf. Each piece must therefore stay under 256 characters; the svendor field, for
        // example, takes 33.
        auto add = [&](int n) { answer.append(buf, size_t(n)); };
        answer += "{\"servers\": [";
        bool first = true;
        for (const auto& [slot, node] : c.cm->nodes()) {
            if (!first)
                answer += " ,";
            first = false;
            // Taken by reference, so no GPU list is copied inside the timed loop.
            const GPU_Resource& r = node.gpu_resource;
            add(snprintf(buf, sizeof(buf), "{\"ip\": \"%s\"", node.management_address.c_str()));
            add(snprintf(buf, sizeof(buf), ", \"gpu\": {\"total\": %u, \"items\": [", r.total));
            for (size_t i = 0; i < r.counted(); ++i) {
                const GPU_Instance_t& g = r.items[i];
                if (i > 0)
                    answer += " ,";
                add(snprintf(buf, sizeof(buf), "{\"busid\": \"%s\"", g.busid.c_str()));
                // Four hex digits, padded with zeros: 0x10de becomes 10de, and 0x5 would become
                // 0005.
                add(snprintf(buf, sizeof(buf), ", \"vid\": \"%04x\"", g.vid));
                add(snprintf(buf, sizeof(buf), ", \"pid\": \"%04x\"", g.pid));
                add(snprintf(buf, sizeof(buf), ", \"model\": \"%s\"", g.model.c_str()));
                add(snprintf(buf, sizeof(buf), ", \"svendor\": \"%s\"", g.svendor.c_str()));
                add(snprintf(buf, sizeof(buf), ", \"switch\": \"%s\"", g.switch_.c_str()));
                add(snprintf(buf, sizeof(buf), ", \"status\": %u}", g.status));
            }
            // Closes the items array, the gpu object and the node's object. Each item closed
            // itself with its status field.
            answer += "]}}";
        }
        answer += "]}";
        benchmark::DoNotOptimize(answer);
    }
    // Compares the whole text of the last iteration, so a change to the command's layout must be
    // repeated in the formats above.
    if (answer != c.command("gpus"))
        state.SkipWithError("the snprintf text differs from the command's");
    state.counters["bytes"] = double(answer.size());
}

}  // namespace

// All the work is done on the calling thread, so the default CPU time is the full cost and real
// time need not be requested.
BENCHMARK(BM_vgpus_command)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vgpus_prebuilt_trees)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gpus_command)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gpus_snprintf)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
