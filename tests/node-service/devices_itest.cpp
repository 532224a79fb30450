// The GPU kinds as the real service finds them at start: a PCI fixture tree (an NVIDIA display
// controller and an AMD 0x6929) over /sys/bus and a mediated-device bus under /sys/class, in
// this program's mount namespace, which the service started from here shares.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "svc_itest_util.h"

using namespace svc_itest;

namespace {

void pci_function(const std::string& slot, const char* vendor, const char* device, const char* cls)
{
    std::string dir = "/sys/bus/pci/devices/" + slot;
    pelor_test::write_file(dir + "/vendor", std::string(vendor) + "\n");
    pelor_test::write_file(dir + "/device", std::string(device) + "\n");
    pelor_test::write_file(dir + "/class", std::string(cls) + "\n");
    pelor_test::write_file(dir + "/irq", "0\n");
    pelor_test::write_file(dir + "/resource", "0x0000000000000000 0x0000000000000000 0x0000000000000000\n");
    pelor_test::write_file(dir + "/config", std::string(64, '\0'));
}

}  // namespace

TEST(DevicesService, GpuKindsAtSupervisorStart)
{
    // /sys/class keeps its network view for the service: the real net directory is carried over.
    pelor_test::Temp_dir keep("sys-class-net");
    ASSERT_EQ(mount("/sys/class/net", keep.path().c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", "/sys/class", "tmpfs", 0, nullptr), 0) << strerror(errno);
    mkdir("/sys/class/net", 0755);
    ASSERT_EQ(mount(keep.path().c_str(), "/sys/class/net", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    umount2(keep.path().c_str(), MNT_DETACH);
    mkdir("/sys/class/mdev_bus", 0755);
    ASSERT_EQ(mount("tmpfs", "/sys/bus", "tmpfs", 0, nullptr), 0) << strerror(errno);
    pci_function("0000:00:00.0", "0x8086", "0x1237", "0x060000");
    pci_function("0000:01:00.0", "0x10de", "0x1eb8", "0x030200");
    pci_function("0000:02:00.0", "0x1002", "0x6929", "0x030000");

    write_node_settings();
    install_fakes();
    reset_fakes();
    Service svc(22, {"-nolaunch"});
    ASSERT_TRUE(svc.ready()) << read_log(22);
    EXPECT_TRUE(log_has(22, "parse gpu_ressource: 1, vgpu_resource: 1, mxgpu_resource: 1")) << read_log(22);
    svc.kill_all();
    reset_fakes();
}
