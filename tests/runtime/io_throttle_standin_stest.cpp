// Disk limits on stock QEMU through the QEMU stand-in: the server line of a desktop with one
// data disk, the runtime's monitor commands, and the values QEMU reports for each drive in QMP
// "query-block" on the runtime's own "qmp.socket".
#include <json/json.h>
#include <sys/wait.h>

#include <sstream>

#include "io_throttle.h"
#include "qemu_guest.h"
#include "runtime_fixture.h"
#include "server_command_line.h"
#include "standin_qemu.h"

using namespace Runtime;
using namespace runtime_test;
namespace guest = pelor_test::guest;

namespace {

// Gives each test a provisioned desktop whose system, user and data disks are real overlays that a
// QEMU can open. The base SetUp comes first because the gold image, the desktop and the H path
// build on it.
class Io_throttle_standin : public Runtime_test {
protected:
    std::string desktop;
    void SetUp() override
    {
        Runtime_test::SetUp();
        make_gold("glx", 1, "PELOR_MACH_TYPE=\"2\"\n");
        desktop = provision("alice", "d1", PELOR_SFLG_PROVISIONED_FOR_VDI, "", H + "/mavo-orgs/org-0/gold/glx");
        guest::make_overlay(desktop + "/SNAPSHOT.IMG");
        guest::make_overlay(desktop + "/USER.IMG");
        guest::make_overlay(desktop + "/DATA-7.IMG");
        write_file("/usr/lib/mavo/etc/LINUX32.IMG", "");
        write_file("/usr/lib/mavo/etc/BLANK.IMG", std::string(1474560, '\0'));
        // Set in the test's own environment so that the run started later inherits it; TearDown
        // removes it again so that it does not reach other tests.
        setenv("MAVO_KVM_VER", "410", 1);
    }
    void TearDown() override
    {
        unsetenv("MAVO_KVM_VER");
        Runtime_test::TearDown();
    }
};

// "drive: bps_rd bps_wr iops_rd iops_wr" for each drive QEMU has, in its order.
std::string limits(guest::Qmp& qmp)
{
    Json::Value reply;
    std::istringstream in(qmp.execute("query-block"));
    Json::CharReaderBuilder reader;
    std::string errors;
    // A reply that cannot be parsed becomes part of the returned text, so it shows in the compared
    // facts.
    if (!Json::parseFromStream(reader, in, &reply, &errors))
        return "bad reply: " + errors;
    std::ostringstream out;
    for (const Json::Value& b : reply["return"]) {
        // A drive without a medium has no "inserted" member. Indexing the const value then yields
        // null, and the drive is left out of the list.
        const Json::Value& d = b["inserted"];
        if (d.isNull())
            continue;
        // Read as 64 bits because a limit such as 2147483648 does not fit a signed 32-bit integer.
        out << b["device"].asString() << ": " << d["bps_rd"].asUInt64() << " " << d["bps_wr"].asUInt64() << " "
            << d["iops_rd"].asUInt64() << " " << d["iops_wr"].asUInt64() << "\n";
    }
    return out.str();
}

}  // namespace

TEST_F(Io_throttle_standin, LimitsReachQemuAndAreLiftedAgain)
{
    // A local copy lets the lambda capture the path by value instead of reaching the fixture
    // through this.
    const std::string dir = desktop;
    const Start run = start(runtime_args({}), 3, [dir] {
        std::ostringstream f;
        m_arch_type = 0;
        _DiskCfg data;
        data.id = "7";
        data.diskpath = dir + "/DATA-7.IMG";
        data.bus = "virtio";
        data.cachemode = "none";
        data.virtio_busid = 5;
        // The data disk's rates are given directly in bytes, here 3 MiB and 1 MiB per second,
        // while the system and user rates below go through mib_per_second().
        data.readbps = 3145728;
        data.writebps = 1048576;
        data.readiops = 30;
        data.writeiops = 40;
        cfg.disks = {data};
        // 2048 MiB/s is 2147483648 bytes, one more than a signed 32-bit value holds, so a
        // narrowing anywhere on the way to QEMU would change the reported number.
        cfg.sys_read_bps = mib_per_second(2048);
        cfg.sys_write_bps = mib_per_second(1);
        cfg.sys_read_iops = 100;
        cfg.sys_write_iops = 200;
        cfg.user_read_bps = mib_per_second(4);
        // Only the user disk's read rate and write operations are limited. The zeros between them
        // must come back as zeros, which also shows that no value lands in another's column.
        cfg.user_write_bps = 0;
        cfg.user_read_iops = 0;
        cfg.user_write_iops = 50;
        Qemu_args line(std::string(PELOR_TEST_FAKES_BIN) + "/qemu-standin");
        set_kvm_args(line);
        open_listener_sockets();
        const int tap = pelor_test::open_tap("tap-alice-d1");
        // Static because state.monitor keeps a pointer to it beyond this statement's scope.
        static Monitor monitor;
        state.monitor = &monitor;
        const pid_t qemu = start_qemu(line, tap);
        guest::Qmp qmp(cfg.qmp_socket.str());
        f << "qmp " << qmp.connected() << "\n";
        f << "before\n" << limits(qmp);
        check_io_throttle();
        // The data disk's command goes out after those of the system and user disks, so once its
        // new rate is reported the other two are in force as well.
        serve_monitor_until([&] { return limits(qmp).find("multidisk-7: 3145728") != std::string::npos; });
        f << "limited\n" << limits(qmp);
        clear_io_throttle();
        serve_monitor_until([&] { return limits(qmp).find("multidisk-7: 0 0 0 0") != std::string::npos; });
        f << "cleared\n" << limits(qmp);
        qmp.hmp("quit");
        int status = 0;
        // QEMU is reaped before the facts are returned, so it does not outlive the run.
        waitpid(qemu, &status, 0);
        return f.str();
    });
    ASSERT_EQ(run.status, 0) << run.err;
    // The CD-ROM and floppy drives of the line keep no limits throughout.
    const std::string zero = "virtio0-hd0: 0 0 0 0\nvirtio0-hd1: 0 0 0 0\nmultidisk-7: 0 0 0 0\n";
    const std::string cd = "ide1-cd1: 0 0 0 0\n", floppies = "floppy0: 0 0 0 0\nfloppy1: 0 0 0 0\n";
    // The order is the one QEMU reports: CD-ROM, the three disks, then the floppies. The user
    // disk's 4 MiB/s appears as 4194304.
    EXPECT_EQ(run.facts, "qmp 1\nbefore\n" + cd + zero + floppies + "limited\n" + cd +
                             "virtio0-hd0: 2147483648 1048576 100 200\nvirtio0-hd1: 4194304 0 0 50\n"
                             "multidisk-7: 3145728 1048576 30 40\n" +
                             floppies + "cleared\n" + cd + zero + floppies)
        << run.err;
}
