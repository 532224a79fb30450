// Desktop model: loading desktops from their directories, and building and reading the runtime
// state record (the node service does both on every update of a running desktop).
//
// The loading benchmark works on real directories of the service account, so the program first
// enters the same private namespaces as the tests (tmpfs over /home, /var/lib/mavo, ...).
#include <benchmark/benchmark.h>

#include <sstream>

#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/session.h"
#include "mavo/session_state.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace {

// Measures loading desktops from disk and turning a runtime state record into text and back. main
// enters the sandbox, silences the log and has make_desktops write one gold image and the desktops
// based on it, and only then starts the benchmarks. The loading benchmark depends on those
// directories and on g_owner, while the record benchmarks work purely in memory on what
// sample_state returns.
constexpr int kDesktops = 10000;

// Null until make_desktops sets it, and dereferenced unchecked by the loading benchmark; it is
// kept until the process ends.
MAVO::Composite_user* g_owner = nullptr;

void make_desktops() {
    const std::string home = pelor_test::service_home();
    // Names the service account, so it is written before the first call to Mc_user::get().
    pelor_test::write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\n");
    MAVO::mkdir_p(home + "/mavo-orgs", nullptr);
    MAVO::mkdir_p(home + "/.mavo", nullptr);
    MAVO::Mc_user::get();
    MAVO::Env::set_multi_tenant_separation(true);
    pelor_test::write_file(home + "/.mavo/imagetab", "benchgold=\"" + home + "\"\n");
    const std::string gold = home + "/mavo-orgs/org-0/gold/benchgold";
    MAVO::mkdir_p(gold, nullptr);
    {
        // The inner block ends this session object before the gold's own files are written below.
        MAVO::Session g(MAVO::Mc_user::get(), "benchgold", false);
        g.update_gold_flags(PELOR_SFLG_GOLD | PELOR_SFLG_PUBLISHED, "");
    }
    pelor_test::write_file(gold + "/mavo.gold", "version=3\ndistro=win10\n");
    // Left empty, with the same 3 in its name as in the version line written just above.
    pelor_test::write_file(gold + "/GUEST-3.IMG", "");
    pelor_test::write_file(gold + "/settings.local", "PELOR_TITLE=\"Bench\"\nPELOR_MACH_TYPE=\"53\"\n");
    g_owner = new MAVO::Composite_user("bench", false);
    for (int i = 0; i < kDesktops; ++i) {
        // Names run from d0 to d9999 under g_owner; the loading benchmark rebuilds the same names,
        // so both loops must change together.
        MAVO::Session s(*g_owner, "d" + std::to_string(i), false);
        s.update_provisioned_session_info(PELOR_SFLG_PROVISIONED_FOR_VDI, gold, "org-0", "-", "-", "0", "0", 0);
    }
}

void BM_LoadStatic10000(benchmark::State& state) {
    for (auto _ : state) {
        int loaded = 0;
        for (int i = 0; i < kDesktops; ++i) {
            // A new object for each load, so nothing held in an earlier Session object can shorten
            // the work.
            MAVO::Session s(*g_owner, "d" + std::to_string(i), false);
            loaded += s.load_static() == 0;
        }
        // One failed load, 9999 instead of 10000, already voids the result, since failing early
        // could pass for being fast.
        if (loaded != kDesktops)
            state.SkipWithError("a generated desktop did not load");
    }
    state.SetItemsProcessed(state.iterations() * kDesktops);
}
// Three fixed passes make 30000 loads. The time shown is for a whole pass, the item rate for
// single desktops.
BENCHMARK(BM_LoadStatic10000)->Unit(benchmark::kMillisecond)->Iterations(3);

MAVO::Session_records::State sample_state() {
    MAVO::Session_records::State s;
    s.init(5, 1);
    // A reference into s, so the assignments below fill the record that is returned.
    auto& r = s.run();
    r.username = "alice";
    r.desktop = "win10";
    r.r_pid = 1000;
    r.v_pid = 1001;
    r.title = "Windows 10";
    r.master = "/home/svc/mavo-orgs/org-0/gold/win10";
    r.uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    r.memsize = 4194304;
    r.vcpus = 2;
    r.computer_name = "DESK-0001";
    r.guest_states = "agent=up,display=on";
    r.net_state.bridge = "br0";
    r.net_state.tap = "tap-1";
    r.net_states.info()["eth1"].bridge = "br1";
    r.gpu_states.driver_version = "535";
    r.gpu_states.info()["0000:3b:00.0"].busid = "0000:3b:00.0";
    // Uses the same key as the line above, so the process joins that GPU's entry instead of
    // starting a second one.
    r.gpu_states.info()["0000:3b:00.0"].processes.push_back({42, "C", "qemu", 1024});
    return s;
}

void BM_StateBuild(benchmark::State& state) {
    MAVO::Session_records::State s = sample_state();
    for (auto _ : state) {
        // A new stream each pass keeps the text from growing; the copy made by str() is timed too.
        std::ostringstream out;
        s.serialize(out);
        benchmark::DoNotOptimize(out.str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateBuild);

void BM_StateParse(benchmark::State& state) {
    std::ostringstream out;
    // Serialized once outside the loop, so only parsing the text into the map and building the
    // State from it are timed.
    sample_state().serialize(out);
    const std::string text = out.str();
    for (auto _ : state) {
        MAVO::Util::Map m;
        m.parse(text, '0');
        MAVO::Session_records::State s(m);
        benchmark::DoNotOptimize(s.sid());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateParse);

void BM_ReportToCm(benchmark::State& state) {
    MAVO::Session_records::State s = sample_state();
    for (auto _ : state) {
        std::ostringstream out;
        s.report_to_cm(out);
        benchmark::DoNotOptimize(out.str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportToCm);

}  // namespace

int main(int argc, char** argv) {
    // Must come first, because make_desktops writes to /var/lib/mavo and the service home, which
    // should be the private copies by then.
    pelor_test::enter_sandbox();
    // Loading logs one line per desktop without a storage location; keep it off the terminal.
    MAVO::log.to_file("/dev/null", false);
    make_desktops();
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so anything left is unknown and ends the run
    // before a benchmark starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
