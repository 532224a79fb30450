// The runtime's two disk-configuration readers beside their peers: `load_disk_info` of a
// 30-disk file against jsoncpp parsing the same file alone, and `get_storage` over a
// 10,000-rule locationtab against grep selecting the same user's lines. Run as root inside
// the test sandbox (scripts/bench does so): the files live under the service user's home.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "configuration.h"
#include "disk_config.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/vuser.h"

namespace {

// Times two readers of disk configuration, each next to a plain peer working on the same generated
// file. The input is written once, when the first benchmark asks for the shared World, and no
// benchmark changes it, so reader and peer see the same bytes. Every benchmark calls world()
// before its timed loop, which keeps the set-up out of the figures.
void write(const std::string& path, const std::string& text)
{
    MAVO::mkdir_p_helper(path, true, nullptr);
    // The temporary stream ends with this statement, so the file is flushed and closed before
    // anything reads it.
    std::ofstream(path) << text;
}

struct World {
    std::string disks, locationtab;
    World()
    {
        const std::string user = getenv("PELOR_MC_USER") ? getenv("PELOR_MC_USER") : "marun-mavo";
        write("/var/lib/mavo/settings.node", "PELOR_MC_USER=\"" + user + "\"\nPELOR_DBG_MOD_ALL=ERR\n");
        const std::string home = MAVO::Env::service_home();
        write(home + "/.mavo-local/settings.cluster", "# cluster\n");
        write(home + "/.mavo/settings.global.mc", "# global\n");
        MAVO::log.set_level(PELOR_LOG_ERR);
        disks = home + "/.mavo/disks.bench";
        std::string json = "[\n";
        // Disks 0, 3, 6 ... 27 get "scsi" and the other 20 "virtio". The limits mix JSON numbers
        // with a quoted one ("readbps").
        for (int i = 0; i < 30; ++i)
            json += std::string(i ? ",\n" : "") + "{\"id\": \"" + std::to_string(i) + "\", \"bus\": \"" +
                    (i % 3 ? "virtio" : "scsi") +
                    "\", \"cachemode\": \"none\", \"writebps\": 100, \"readbps\": \"200\", \"writeiops\": 500, "
                    "\"readiops\": 600, \"size\": 20, \"cleardisk\": \"no\"}";
        write(disks, json + "\n]\n");
        locationtab = Runtime::locationtab_path();
        std::string rules = "# rules\n";
        // User i gets one rule, for desktop d(i % 7). The last is user9999 with 9999 % 7 = 3, so
        // d3 and /s/9999: the pair BM_get_storage asks for. Change the count or the modulus and
        // both locationtab benchmarks need new names.
        for (int i = 0; i < 10000; ++i)
            rules += "user" + std::to_string(i) + "\td" + std::to_string(i % 7) + "\t/s/" + std::to_string(i) + "\n";
        write(locationtab, rules);
    }
};

World& world()
{
    static World w;
    return w;
}

void BM_load_disk_info(benchmark::State& st)
{
    Runtime::cfg.disks_path = world().disks;
    for (auto _ : st) {
        // The configuration is process-wide, so each pass starts again from an empty list and
        // index 0.
        Runtime::cfg.disks.clear();
        Runtime::cfg.next_disk_index = 0;
        Runtime::load_disk_info();
        benchmark::DoNotOptimize(Runtime::cfg.disks.data());
    }
}
BENCHMARK(BM_load_disk_info);

void BM_jsoncpp_parse_alone(benchmark::State& st)
{
    const std::string path = world().disks;
    for (auto _ : st) {
        // Opened inside the loop, so that reading the file is timed along with parsing it.
        std::ifstream in(path);
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        Json::Value root;
        std::string errors;
        Json::parseFromStream(builder, in, &root, &errors);
        benchmark::DoNotOptimize(root.size());
    }
}
BENCHMARK(BM_jsoncpp_parse_alone);

// The last user of the table, so both read the whole file.
void BM_get_storage(benchmark::State& st)
{
    world();
    MAVO::Composite_user user("user9999", false);
    for (auto _ : st) {
        std::vector<std::string> out;
        Runtime::get_storage(user, "d3", out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_get_storage);

void BM_grep_same_user(benchmark::State& st)
{
    const std::string path = world().locationtab;
    for (auto _ : st) {
        // Each iteration pays for fork, exec and exit as well as the scan.
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl("/bin/grep", "grep", "^user9999\t", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_grep_same_user);

}  // namespace

BENCHMARK_MAIN();
