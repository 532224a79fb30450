// Disk limits as monitor commands: the drives each host names, the values configured and
// cleared, and the timing that keeps them off while the guest boots.
#include "io_throttle.h"

#include <sstream>

#include "guest_fixture.h"

using namespace guest_test;

namespace {

// Each test starts with every limit at zero, virtio disks and run mode 2, the mode in which the
// periodic check throttles. Whether limits are applied and when the guest was seen started is
// remembered outside the fixture, so it is forgotten both before and after a test.
class Io_throttle : public Guest_channel_test {
protected:
    void SetUp() override
    {
        Guest_channel_test::SetUp();
        io_throttle_forget_guest();
        state.run_mode = 2;
        m_arch_type = 0;
        cfg.hard_drive_type = "virtio";
        cfg.sys_read_bps = cfg.sys_write_bps = cfg.user_read_bps = cfg.user_write_bps = 0;
        cfg.sys_read_iops = cfg.sys_write_iops = cfg.user_read_iops = cfg.user_write_iops = 0;
    }
    void TearDown() override
    {
        io_throttle_forget_guest();
        m_arch_type = 0;
        cfg.disks.clear();
        Guest_channel_test::TearDown();
    }
    // The arguments follow the order of the monitor command: read bytes, write bytes, read
    // operations, write operations.
    static _DiskCfg disk(const std::string& id, uint64_t rb, uint64_t wb, uint32_t ri, uint32_t wi)
    {
        _DiskCfg d;
        d.id = id;
        d.readbps = rb;
        d.writebps = wb;
        d.readiops = ri;
        d.writeiops = wi;
        return d;
    }
};

TEST_F(Io_throttle, RatesAreMebibytesInSixtyFourBits)
{
    // The values straddle the 32-bit edges: 2047 MiB is the last that fits a signed integer, 2048
    // the first that does not, and 4096 is the first beyond an unsigned one. A negative setting
    // gives 0, which means no limit, and not a huge unsigned rate.
    const struct {
        long long setting;
        uint64_t bytes;
    } cases[] = {{0, 0}, {1, 1048576}, {2047, 2146435072}, {2048, 2147483648ull}, {4096, 4294967296ull},
                 {2147483647, 2251799812636672ull}, {-5, 0}};
    for (auto& c : cases)
        EXPECT_EQ(mib_per_second(c.setting), c.bytes) << c.setting;
}

TEST_F(Io_throttle, CheckSendsTheConfiguredLimitsOnceAndClearZeroesEveryDrive)
{
    cfg.sys_read_bps = mib_per_second(2048);
    cfg.sys_write_bps = mib_per_second(10);
    cfg.sys_read_iops = 300;
    cfg.sys_write_iops = 200;
    cfg.user_read_bps = mib_per_second(5);
    cfg.user_write_iops = 7;
    cfg.disks = {disk("3", 1048576, 2097152, 11, 12), disk("data-b", 0, 4194304, 0, 13)};
    check_io_throttle();
    EXPECT_TRUE(io_throttle_applied());
    // After the drive name come total, read and write bytes, then total, read and write
    // operations. The totals stay 0 because QEMU does not accept a total together with separate
    // read and write limits. The system disk's 10 MiB/s write rate thus appears as 10485760 in the
    // third number.
    EXPECT_EQ(hmp_lines(), "block_set_io_throttle virtio0-hd0 0 2147483648 10485760 0 300 200\n"
                           "block_set_io_throttle virtio0-hd1 0 5242880 0 0 0 7\n"
                           "block_set_io_throttle multidisk-3 0 1048576 2097152 0 11 12\n"
                           "block_set_io_throttle multidisk-data-b 0 0 4194304 0 0 13\n"
                           "info block\n");
    EXPECT_EQ(logs.count("sys/c dev name: virtio0-hd0, read bps: 2147483648, write bps: 10485760, read iops: 300, "
                         "write iops: 200"),
              1);
    // While the limits are applied a further check sends nothing, not even "info block".
    check_io_throttle();
    EXPECT_EQ(hmp_lines(), "");

    clear_io_throttle();
    EXPECT_FALSE(io_throttle_applied());
    // Clearing names the same drives in the same order, including data disks that had only some
    // limits set.
    EXPECT_EQ(hmp_lines(), "block_set_io_throttle virtio0-hd0 0 0 0 0 0 0\n"
                           "block_set_io_throttle virtio0-hd1 0 0 0 0 0 0\n"
                           "block_set_io_throttle multidisk-3 0 0 0 0 0 0\n"
                           "block_set_io_throttle multidisk-data-b 0 0 0 0 0 0\n"
                           "info block\n");
    EXPECT_EQ(logs.count("clear multidisk throttle. dev name: multidisk-3"), 1);
}

TEST_F(Io_throttle, AllZeroLimitsAreStillSentOnTheDrivesOfTheHost)
{
    // With arch 0 the disk type picks the names, whatever its case, and an unknown type falls back
    // to the IDE names with a warning. With arch 1 the names are the SCSI ones for either type.
    const struct {
        int arch;
        const char* type;
        const char* sys;
        const char* user;
        bool warns;
    } cases[] = {{0, "virtio", "virtio0-hd0", "virtio0-hd1", false},
                 {0, "VirtIO", "virtio0-hd0", "virtio0-hd1", false},
                 {0, "ide", "ide0-hd0", "ide0-hd1", false},
                 {0, "scsi", "ide0-hd0", "ide0-hd1", true},
                 {2, "virtio", "virtio0-hd0", "virtio0-hd1", false},
                 {1, "ide", "drive-scsi0-0-0", "drive-scsi0-0-1", false},
                 {1, "virtio", "drive-scsi0-0-0", "drive-scsi0-0-1", false}};
    for (auto& c : cases) {
        // Without this the limits would still count as applied from the case before, and
        // check_io_throttle() would send nothing.
        io_throttle_forget_guest();
        // The warning is counted per case, so lines of earlier cases have to go.
        logs.lines.clear();
        m_arch_type = c.arch;
        cfg.hard_drive_type = c.type;
        check_io_throttle();
        std::ostringstream want;
        want << "block_set_io_throttle " << c.sys << " 0 0 0 0 0 0\n"
             << "block_set_io_throttle " << c.user << " 0 0 0 0 0 0\n"
             << "info block\n";
        EXPECT_EQ(hmp_lines(), want.str()) << c.arch << " " << c.type;
        EXPECT_EQ(logs.count("Unknown hard drive type: scsi, using IDE"), c.warns ? 1 : 0) << c.type;
    }
}

TEST_F(Io_throttle, LimitsComeThreeMinutesAfterTheGuestStartedAndGoWhenItStops)
{
    cfg.sys_read_iops = 50;
    const std::string limits = "block_set_io_throttle virtio0-hd0 0 0 0 0 50 0\n";
    const std::string zeros = "block_set_io_throttle virtio0-hd0 0 0 0 0 0 0\n";
    // Keeps only the first command, the one for the system disk. When nothing was sent, find()
    // gives npos, adding 1 wraps it to 0, and the result is empty.
    const auto sent = [&] {
        const std::string lines = hmp_lines();
        return lines.substr(0, lines.find('\n') + 1);
    };
    // Not started: minutes pass without limits.
    for (time_t t = 1000; t < 1400; t += 60)
        io_throttle_periodic(t, true);
    EXPECT_EQ(hmp_lines(), "");

    start_service();
    // Reading the lines also empties them, so what starting the service sent is not taken for a
    // throttle command below.
    hmp_lines();
    // The first call that sees the guest started begins the wait, so limits are due from 2180. At
    // 2179 they are one second early, and at 2185 the time has come but the second argument is
    // false, so they go out only at 2186.
    io_throttle_periodic(2000, true);
    io_throttle_periodic(2060, true);
    io_throttle_periodic(2179, true);
    io_throttle_periodic(2185, false);
    EXPECT_EQ(hmp_lines(), "");
    io_throttle_periodic(2180 + 6, true);
    EXPECT_EQ(sent(), limits);
    io_throttle_periodic(2246, true);
    EXPECT_EQ(hmp_lines(), "");

    // A stop seen on any second lifts them, once.
    command('s');
    hmp_lines();
    // Lifting does not depend on the second argument: false is enough here, where it held the
    // limits back before.
    io_throttle_periodic(2250, false);
    EXPECT_EQ(sent(), zeros);
    EXPECT_EQ(logs.count("Detect guest os from started to reboot/shutdown, clear io throttle."), 1);
    io_throttle_periodic(2251, true);
    EXPECT_EQ(hmp_lines(), "");

    // Two reboots within three minutes: the wait starts again each time.
    for (int boot = 0; boot < 2; ++boot) {
        // The boots begin at 3000 and 3170 and are polled at 0, 60 and 120 seconds, so neither
        // reaches 180. Counted from the first boot, the second one's later polls would be past the
        // limit, which is why a stop has to restart the wait.
        const time_t up = 3000 + boot * 170;
        start_service();
        hmp_lines();
        for (time_t t = up; t < up + 170; t += 60)
            io_throttle_periodic(t, true);
        command('s');
        hmp_lines();
        io_throttle_periodic(up + 169, false);
        // The zeros are sent at each stop, although no limits had been applied in that boot.
        EXPECT_EQ(sent(), zeros) << boot;
    }
    EXPECT_FALSE(io_throttle_applied());
}

TEST_F(Io_throttle, OnlyTheNormalRunIsThrottled)
{
    start_service();
    hmp_lines();
    for (int mode : {0, 1}) {
        state.run_mode = mode;
        // The polls cover 360 seconds with the guest started, twice the wait, so only the run mode
        // can be what holds the limits back.
        for (time_t t = 1000; t < 1400; t += 60)
            io_throttle_periodic(t, true);
    }
    EXPECT_EQ(hmp_lines(), "");
    EXPECT_FALSE(io_throttle_applied());
}

}  // namespace
