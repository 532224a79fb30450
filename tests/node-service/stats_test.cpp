// Host statistics from fixture /proc files bind-mounted in a private mount namespace (exact
// figures), the disk-rate sampler, disk health, the change test, and the bridge list from a
// real ovsdb-server with a private database.
#include "stats.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <sstream>

#include "log_capture.h"
#include "sandbox.h"

namespace {

const std::string fixtures = std::string(PELOR_TEST_DATA_DIR) + "/node-service/stats/";

// Runs fn in a child with its own mount namespace, where it may bind fixtures over host files.
// fn's gtest failures are reported by the child; the result tells whether it had any.
bool in_private_mounts(const std::function<void()>& fn)
{
    pelor_test::write_service_settings();
    int st = pelor_test::run_in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 2;
        fn();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void bind(const std::string& fixture, const char* target)
{
    ASSERT_EQ(mount((fixtures + fixture).c_str(), target, nullptr, MS_BIND, nullptr), 0) << target << ": " << strerror(errno);
}

void unbind(const char* target) { umount2(target, MNT_DETACH); }

std::map<std::string, std::string> lines_of(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out[line.substr(0, line.find(": "))] = line.substr(line.find(": ") + 2);
    return out;
}

const Stats::sessions_t no_sessions;

}  // namespace

TEST(Stats, ComputeAndSerializeFromFixtureProcFiles)
{
    bool ok = in_private_mounts([] {
        bind("loadavg", "/proc/loadavg");
        bind("meminfo", "/proc/meminfo");
        bind("stat1", "/proc/stat");
        bind("cpuinfo", "/proc/cpuinfo");
        Stats first(4, no_sessions);
        first.compute();
        unbind("/proc/stat");
        bind("stat2", "/proc/stat");
        Stats second(4, no_sessions);
        second.compute();
        std::ostringstream out;
        second.serialize(out);
        std::vector<std::string> keys;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);)
            keys.push_back(line.substr(0, line.find(':')));
        EXPECT_EQ(keys, (std::vector<std::string>{"loadavg", "mem_util", "mem_eff", "mem_threshold", "disk_util",
                                                  "disk_root", "disk_log", "disk_home", "net_info", "diskIO_sum",
                                                  "mem_used", "mem_total", "cpu_util", "cpu_total", "cpu_sockets",
                                                  "cpu_cores", "cpu_threads", "disk_total", "net_bridge", "disk_health",
                                                  "disk_io", "disk_read_average", "disk_write_average",
                                                  "disk_read_write_average", "net_read_average", "net_write_average"}));
        auto v = lines_of(out.str());
        EXPECT_EQ(v["loadavg"], "0.4");  // 1.60 over 4 threads
        EXPECT_EQ(v["mem_used"], "4000");
        EXPECT_EQ(v["mem_total"], "8000");
        EXPECT_EQ(v["mem_util"], "50");
        EXPECT_EQ(v["mem_eff"], "0");
        EXPECT_EQ(v["mem_threshold"], "95");
        EXPECT_EQ(v["cpu_threads"], "4");
        EXPECT_EQ(v["cpu_total"], "5");  // 2400 + 2600.04 MHz, one decimal
        // The first sample averages since boot (20 % busy), the second measures between the two.
        EXPECT_EQ(first.cpu_util, 20);
        EXPECT_EQ(v["cpu_util"], "50");
        EXPECT_EQ(v["disk_log"], "0");  // no separate /var/log mount of a /dev device
        EXPECT_EQ(v["net_bridge"], "mavoinat0");
        EXPECT_NE(second.show().find("loadavg 0.400, memory: 4000 MB (50%) used, of that VMs use 0 MB (0%), disk: "),
                  std::string::npos)
            << second.show();
        EXPECT_NE(second.show().find("% usednetwork: receive bandwidth: "), std::string::npos);

        // No /proc/loadavg: the figure reads 0.01.
        ASSERT_EQ(mount("/dev/null", "/proc/loadavg", nullptr, MS_BIND, nullptr), 0);
        Stats none(4, no_sessions);
        EXPECT_DOUBLE_EQ(none.get_short_term_loadavg(), 0.01);
    });
    EXPECT_TRUE(ok);
}

// Rates between successive samples of the process-wide sampler; a device mounted twice counts
// once; no elapsed time or no processor line gives rates of 0.
TEST(Stats, DiskRatesBetweenSamples)
{
    bool ok = in_private_mounts([] {
        bind("cpuinfo", "/proc/cpuinfo");
        bind("diskstats1", "/proc/diskstats");
        bind("stat1", "/proc/stat");
        const std::vector<std::string> names = {"sda1", "sda1", "sda2", "vdz9"};
        const std::vector<std::string> labels = {"/dev/sda1", "/dev/bind-of-sda1", "/dev/sda2", "/dev/vdz9"};
        struct Expect {
            uint64_t iops1;
            double read1, write1, read2, write2;
            uint64_t total_iops;
        };
        auto sample = [&](const Expect& e) {
            Stats s(2, no_sessions);
            ASSERT_EQ(s.get_disk_IO_rate(names, labels), 0);
            EXPECT_EQ(s.fs_iops.count("/dev/bind-of-sda1"), 0u);
            EXPECT_EQ(s.fs_iops.count("/dev/vdz9"), 0u);  // no diskstats line: no rate entry
            EXPECT_EQ(s.fs_iops["/dev/sda1"], e.iops1);
            EXPECT_DOUBLE_EQ(s.fs_read_kbps["/dev/sda1"], e.read1);
            EXPECT_DOUBLE_EQ(s.fs_write_kbps["/dev/sda1"], e.write1);
            EXPECT_DOUBLE_EQ(s.fs_read_kbps["/dev/sda2"], e.read2);  // the short line form
            EXPECT_DOUBLE_EQ(s.fs_write_kbps["/dev/sda2"], e.write2);
            EXPECT_EQ(s.disk_read_write_average, e.total_iops);
            EXPECT_DOUBLE_EQ(s.disk_read_average, e.read1 + e.read2);
        };
        // From boot: 1000 jiffies over 2 CPUs = 5000 ms.
        sample({30, 200, 100, 2, 4, 30});
        unbind("/proc/diskstats");
        unbind("/proc/stat");
        bind("diskstats2", "/proc/diskstats");
        bind("stat2", "/proc/stat");
        // 200 jiffies over 2 CPUs = 1000 ms.
        sample({150, 1000, 500, 20, 20, 150});
        // Nothing elapsed since the last sample.
        sample({0, 0, 0, 0, 0, 0});
        unbind("/proc/cpuinfo");
        bind("cpuinfo-noproc", "/proc/cpuinfo");
        unbind("/proc/stat");
        bind("stat1", "/proc/stat");
        sample({0, 0, 0, 0, 0, 0});
    });
    EXPECT_TRUE(ok);
}

TEST(Stats, DiskHealthFile)
{
    const std::string path = "/var/lib/mavo/disk_health";
    pelor_test::write_file(path, "# written by the health job\nsda|PASSED\nsdb|FAILED\n\nsdc|OK\nsdd|PASSED|extra\n");
    {
        pelor_test::Log_capture log;
        Stats s(1, no_sessions);
        s.get_disk_health_info();
        EXPECT_EQ(s.disk_health, (std::map<std::string, std::string>{
                                     {"sda", "Healthy"}, {"sdb", "Not healthy"}, {"sdc", "Healthy"}}));
        EXPECT_EQ(log.count("data sdd|PASSED|extra is exception"), 1);
    }
    struct utimbuf old{time(nullptr) - 200, time(nullptr) - 200};
    ASSERT_EQ(utime(path.c_str(), &old), 0);
    {
        pelor_test::Log_capture log;
        Stats s(1, no_sessions);
        s.disk_health["sda"] = "Unknown";
        s.get_disk_health_info();
        EXPECT_EQ(s.disk_health["sda"], "Unknown");
        EXPECT_EQ(log.count("[get_disk_health_info] disk health file not update excceed 2 minutes! file:" + path), 1);
    }
    unlink(path.c_str());
    pelor_test::Log_capture log;
    Stats s(1, no_sessions);
    s.get_disk_health_info();
    EXPECT_TRUE(s.disk_health.empty());
    EXPECT_EQ(log.count("[get_disk_health_info]disk health file not exist! file:" + path), 1);
}

// Only load, memory, home disk use and the receive and transmit rates take part in the change
// test; an assignment copies exactly those.
TEST(Stats, ChangeTestAndAssignment)
{
    Stats a(2, no_sessions), b(2, no_sessions);
    a.net_rx_kbps["eth0"] = 100;
    a.net_tx_kbps["eth0"] = 50;
    b = a;
    EXPECT_TRUE(a == b);
    struct Case {
        const char* what;
        std::function<void(Stats&)> change;
        bool equal;
    } cases[] = {
        {"cpu_util", [](Stats& s) { s.cpu_util = 77; }, true},
        {"disk rates", [](Stats& s) { s.fs_read_kbps["/dev/sda1"] = 9; s.diskIO_sum = 3; }, true},
        {"tx ratio", [](Stats& s) { s.net_tx_ratio["eth0"] = 0.5; }, true},
        {"disk health", [](Stats& s) { s.disk_health["sda"] = "Not healthy"; }, true},
        {"rx +1", [](Stats& s) { s.net_rx_kbps["eth0"] += 1; }, false},
        {"tx +1", [](Stats& s) { s.net_tx_kbps["eth0"] += 1; }, false},
        {"mem_util", [](Stats& s) { s.mem_util = 1; }, false},
        {"loadavg", [](Stats& s) { s.loadavg = 0.2; }, false},
    };
    for (auto& c : cases) {
        Stats x(2, no_sessions);
        x = a;
        c.change(x);
        EXPECT_EQ(x == a, c.equal) << c.what;
    }
    Stats target(2, no_sessions);
    target.cpu_util = 12;
    target.fs_iops["/dev/sda1"] = 7;
    target.net_rx_ratio["eth0"] = 3;
    Stats source(2, no_sessions);
    source.loadavg = 0.75;
    source.cpu_util = 99;
    target = source;
    EXPECT_TRUE(target == source);
    EXPECT_EQ(target.cpu_util, 12);
    EXPECT_EQ(target.fs_iops["/dev/sda1"], 7u);
    EXPECT_FLOAT_EQ(target.net_rx_ratio["eth0"], 3);
    EXPECT_DOUBLE_EQ(target.loadavg_delta(a), 0.75);
}

TEST(Stats, SplitAndTrim)
{
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {""}}, {"a b", {"a", "b"}}, {"a  b", {"a", "", "b"}}, {"a b ", {"a", "b"}}, {" a", {"", "a"}},
    };
    for (auto& c : cases) {
        std::vector<std::string> out;
        Stats::split_string(c.text, out, ' ');
        EXPECT_EQ(out, c.pieces) << "'" << c.text << "'";
    }
    std::string t = "\n\n x y \n";
    Stats::trim(t);
    EXPECT_EQ(t, " x y ");
}

// The bridge list from a real ovsdb-server with a private database (no datapath needed for
// the listing), and the text forms that carry the figures.
TEST(Stats, BridgesFromTheSwitchDatabase)
{
    pelor_test::Temp_dir dir("ovsdb");
    bool ok = in_private_mounts([&] {
        // A private /run holds the switch's socket; the service's own dirs are not used here.
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, nullptr), 0);
        Stats bare(1, no_sessions);
        bare.get_net_bridge();
        EXPECT_EQ(bare.net_bridge, "mavoinat0");

        ASSERT_EQ(mkdir("/run/openvswitch", 0755), 0);
        std::string db = dir / "conf.db";
        ASSERT_EQ(system(("/usr/bin/ovsdb-tool create " + db + " /usr/share/openvswitch/vswitch.ovsschema").c_str()), 0);
        pid_t server = fork();
        if (server == 0) {
            execl("/usr/sbin/ovsdb-server", "ovsdb-server", db.c_str(), "--remote=punix:/var/run/openvswitch/db.sock",
                  ("--unixctl=" + dir / "ctl").c_str(), "--log-file=/dev/null", (char*)nullptr);
            _exit(79);
        }
        ASSERT_TRUE(pelor_test::wait_until([] { return access("/var/run/openvswitch/db.sock", F_OK) == 0; }));
        std::filesystem::create_directories("/usr/lib/mavo/bin");
        std::filesystem::remove("/usr/lib/mavo/bin/ovs-vsctl");
        std::filesystem::create_symlink("/usr/bin/ovs-vsctl", "/usr/lib/mavo/bin/ovs-vsctl");
        const std::string vsctl = "/usr/bin/ovs-vsctl --db=unix:/var/run/openvswitch/db.sock --no-wait ";
        EXPECT_EQ(system((vsctl + "init").c_str()), 0);
        EXPECT_EQ(system((vsctl + "add-br br2").c_str()), 0);
        EXPECT_EQ(system((vsctl + "add-br br1").c_str()), 0);
        Stats s(1, no_sessions);
        EXPECT_EQ(s.get_net_bridge(), 0);
        EXPECT_EQ(s.net_bridge, "br1,br2");
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
    });
    EXPECT_TRUE(ok);
}

TEST(Stats, TextForms)
{
    Stats s(1, no_sessions);
    s.disk_capacity = {{"sda", 500.107862016}, {"nvme0n1", 1024.2}};
    s.disk_type = {{"sda", "sata HDD"}};
    s.disk_health = {{"sda", "Healthy"}, {"nvme0n1", "Unknown"}};
    EXPECT_EQ(s.disk_map_to_string("disk_health"), "nvme0n1,1024.2,0,Unknown&sda,500.108,sata HDD,Healthy");
    s.fs_total_gb = {{"/dev/sda1", 100}};
    s.fs_used_gb = {{"/dev/sda1", 25.5}};
    s.fs_used_pct = {{"/dev/sda1", 25.5}};
    s.fs_read_kbps = {{"/dev/sda1", 12.25}};
    s.fs_iops = {{"/dev/sda1", 9}};
    EXPECT_EQ(s.disk_map_to_string("disk_io"), "/dev/sda1,100,25.5,25.5,12.25,0,9");
    EXPECT_EQ(s.disk_map_to_string("other"), "");
    EXPECT_EQ(s.map_to_string(), "");
    // An interface ethtool knows nothing of: duplex and link unknown; the ratios in fixed notation.
    s.net_rx_kbps = {{"nosuch0", 2048}};
    s.net_rx_ratio = {{"nosuch0", 0.2f}};
    EXPECT_EQ(s.map_to_string(), "nosuch0,2048,0,0.20,Full,Not Connected,0");
    // Rated against 1000 Mbit/s without a speed; above 1000 Mbit/s against 10000.
    EXPECT_FLOAT_EQ(s.get_netratio("nosuch0", 1024 * 100), 10.0f);
    EXPECT_FLOAT_EQ(s.get_netratio("nosuch0", 1024 * 2000), 20.0f);
    EXPECT_EQ(s.get_netratio("", 5), 0.0f);
}
