// The host facts the command line adapts to: processor families from fixture processor
// information files, the guest's vCPU topology, and a free TCP port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../support/log_capture.h"
#include "../support/sandbox.h"
#include "gtest/gtest.h"
#include "host_probes.h"
#include "runtime_core.h"

using namespace Runtime;

// The cases share the global cpuinfo_path and expect different answers one after another, so the
// probes must read the file again on each call and not keep an earlier result.
TEST(HostProbes, OnlyTheFirstModelNameLineCounts)
{
    pelor_test::Temp_dir tmp("cpuinfo");
    const std::string intel12 = "processor\t: 0\nvendor_id\t: GenuineIntel\n"
                                "model name\t: 12th Gen Intel(R) Core(TM) i7-12700\nflags\t: fpu\n";
    // The first processor block names an AMD model and only the second a Hygon one. A probe that
    // searched the whole file would say true for is_hygon_cpu(); the case expects false.
    const std::string hygon_second = "processor\t: 0\nmodel name\t: AMD EPYC 7302\n\nprocessor\t: 1\n"
                                     "model name\t: Hygon C86 7185 32-core Processor\n";
    const struct {
        const char* name;
        std::string text;  // empty: no file
        bool ft1500, loongson, hygon, intel10;
    } cases[] = {
        {"intel 12th gen", intel12, false, false, false, true},
        {"hygon on a later line only", hygon_second, false, false, false, false},
        {"hygon", "model name\t: Hygon C86 7185 32-core Processor\n", false, false, true, false},
        {"phytium", "model name\t: FT-1500a\n", true, false, false, false},
        {"loongson", "system type\t: generic-loongson-machine\nmodel name\t: Loongson-3A R4 (Loongson-3A4000)\n",
         false, true, false, false},
        {"aarch64 without model name", "processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\n", false,
         false, false, false},
        {"no file", "", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is set even when there is no text, so the last case points at a name that was
        // never written, and all four probes must answer false.
        cpuinfo_path = tmp / c.name;
        if (!c.text.empty())
            pelor_test::write_file(cpuinfo_path, c.text);
        EXPECT_EQ(is_ft1500(), c.ft1500);
        EXPECT_EQ(is_loongson4000(), c.loongson);
        EXPECT_EQ(is_hygon_cpu(), c.hygon);
        EXPECT_EQ(is_intel_cpu_after_10th(), c.intel10);
    }
    pelor_test::Log_capture log;
    // The file the first case wrote is still in tmp, and the capture began after the loop, so the
    // note has to come from this one call.
    cpuinfo_path = tmp / "intel 12th gen";
    is_intel_cpu_after_10th();
    EXPECT_TRUE(log.has(PELOR_LOG_NOTE, "cpuinfo model name\t: 12th Gen Intel(R) Core(TM) i7-12700"));
    // The temporary directory goes away with this test, so later tests in the process need the
    // real path back.
    cpuinfo_path = "/proc/cpuinfo";
}

// Kind 1 gets at most two sockets and shares the count between them in whole cores: 5 becomes 2
// sockets of 2 cores, and the odd one is dropped. Kind 5 gets one socket per vCPU.
TEST(HostProbes, VcpuTopologyByGuestKind)
{
    const struct {
        int os_type, count, sockets, cores;
    } cases[] = {
        {1, 1, 1, 1}, {1, 2, 2, 1}, {1, 3, 2, 1}, {1, 5, 2, 2}, {1, 8, 2, 4}, {5, 8, 8, 1}, {5, 1, 1, 1},
    };
    const int saved = cfg.os_type;
    for (const auto& c : cases) {
        cfg.os_type = c.os_type;
        // Neither value can be a result, so an output that calc_smp() leaves unset shows up.
        int sockets = -1, cores = -1;
        calc_smp(c.count, sockets, cores);
        EXPECT_EQ(sockets, c.sockets) << c.os_type << " " << c.count;
        EXPECT_EQ(cores, c.cores) << c.os_type << " " << c.count;
    }
    cfg.os_type = saved;
}

TEST(HostProbes, AFreePortCanBeBoundAfterwards)
{
    int port = 0;
    ASSERT_TRUE(getAvaliablePort(port));
    ASSERT_GT(port, 0);
    ASSERT_LT(port, 65536);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind succeeds only if the probe has not left the port taken by a socket of its own.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    close(fd);
}
