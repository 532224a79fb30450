// The node's lendable devices in-process: GPU kinds from a PCI fixture tree read by the real
// libpci, the GPU, PCI and session-device messages on a socket pair standing in for the
// cluster-master link (the product scripts are stand-ins that print fixture output), the
// server settings file, and the SR-IOV table with its lending.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <utime.h>

#include <json/json.h>

#include "log_capture.h"
#include "sandbox.h"
#include "svc_server.h"

namespace {

using pelor_test::write_file;

class Settings : public ::testing::Environment {
public:
    void SetUp() override { pelor_test::write_service_settings(); }
};
const auto* const settings = ::testing::AddGlobalTestEnvironment(new Settings);

std::string fake_log(const std::string& name)
{
    return pelor_test::try_read_file("/var/log/mavo/fake/" + name + ".log").value_or("");
}

void install_script(const std::string& name)
{
    pelor_test::install_fake("device-script", name);
    unlink(("/var/log/mavo/fake/" + name + ".log").c_str());
    for (const char* suffix : {".out", ".exit", ".hang", ".free.exit", ".report_sriov_iface.out"})
        unlink(("/var/lib/mavo/fake/" + name + suffix).c_str());
}

class Devices : public svc_test::Server {
protected:
    Devices()
    {
        mkdir("/var/log/mavo/fake", 0777);
        mkdir("/var/lib/mavo/fake", 0777);
        for (const char* s : {"mavo-gpu-ctl.py", "mavo-vgpu-ctl.py", "mavo-mxgpu-ctl.py", "mavo-pci-ctl.py"})
            install_script(s);
        g_gpu_resource = g_vgpu_resource = g_mxgpu_resource = false;
    }
    ~Devices() override { g_gpu_resource = g_vgpu_resource = g_mxgpu_resource = false; }
    std::vector<std::string> cm_frames()
    {
        std::vector<std::string> out;
        while (auto f = cm_frame())
            out.push_back(*f);
        return out;
    }
};

// One PCI function of the fixture tree, as libpci reads it through sysfs.
struct Pci_fn {
    const char* slot;
    unsigned vendor, device, cls;
};

void write_pci_tree(const std::vector<Pci_fn>& fns)
{
    for (auto& f : fns) {
        std::string dir = std::string("/sys/bus/pci/devices/") + f.slot;
        char text[32];
        snprintf(text, sizeof(text), "0x%04x\n", f.vendor);
        write_file(dir + "/vendor", text);
        snprintf(text, sizeof(text), "0x%04x\n", f.device);
        write_file(dir + "/device", text);
        snprintf(text, sizeof(text), "0x%06x\n", f.cls);
        write_file(dir + "/class", text);
        write_file(dir + "/irq", "0\n");
        std::string resource;
        for (int i = 0; i < 7; ++i)
            resource += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
        write_file(dir + "/resource", resource);
        std::string config(64, '\0');
        config[0] = char(f.vendor & 0xff);
        config[1] = char(f.vendor >> 8);
        config[2] = char(f.device & 0xff);
        config[3] = char(f.device >> 8);
        config[9] = char(f.cls & 0xff);
        config[10] = char((f.cls >> 8) & 0xff);
        config[11] = char(f.cls >> 16);
        write_file(dir + "/config", config);
    }
}

// Mounts the fixture over /sys/bus (and an mdev bus when asked) in a private mount namespace of
// a child, runs the scan there and returns the three flags as bits 0, 1, 2.
int detect_in_fixture(const std::vector<Pci_fn>& fns, bool mdev_bus, bool no_bus = false)
{
    int status = pelor_test::run_in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 90;
        if (mount("tmpfs", "/sys/bus", "tmpfs", 0, nullptr) != 0 || mount("tmpfs", "/sys/class", "tmpfs", 0, nullptr) != 0)
            return 91;
        write_pci_tree(fns);
        if (no_bus && access("/proc/bus/pci", F_OK) == 0 && mount("tmpfs", "/proc/bus", "tmpfs", 0, nullptr) != 0)
            return 92;
        if (mdev_bus)
            mkdir("/sys/class/mdev_bus", 0755);
        g_gpu_resource = g_vgpu_resource = g_mxgpu_resource = false;
        detect_gpu_resources();
        return int(g_gpu_resource) | int(g_vgpu_resource) << 1 | int(g_mxgpu_resource) << 2;
    });
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(GpuKinds, FromThePciBus)
{
    const Pci_fn bridge{"0000:00:00.0", 0x8086, 0x1237, 0x060000};
    const Pci_fn nvidia{"0000:01:00.0", 0x10de, 0x1eb8, 0x030200};
    const Pci_fn amd_mx{"0000:02:00.0", 0x1002, 0x6929, 0x030000};
    const Pci_fn amd{"0000:03:00.0", 0x1002, 0x67df, 0x030000};
    const Pci_fn other_vga{"0000:04:00.0", 0x8086, 0x3e92, 0x030000};
    const Pci_fn nvidia_audio{"0000:01:00.1", 0x10de, 0x10fa, 0x040300};
    const Pci_fn innosilicon{"0000:05:00.0", 0x1ec8, 0x8800, 0x030000};
    struct Case {
        std::vector<Pci_fn> fns;
        bool mdev;
        int flags;
    } cases[] = {
        {{bridge}, true, 0},
        {{bridge, other_vga, nvidia_audio}, true, 0},  // neither a listed vendor nor a display
        {{nvidia}, false, 1},
        {{nvidia}, true, 3},
        {{amd}, true, 1},
        {{amd_mx}, false, 5},
        {{innosilicon}, false, 1},
        {{bridge, nvidia, amd_mx}, true, 7},
    };
    for (auto& c : cases)
        EXPECT_EQ(detect_in_fixture(c.fns, c.mdev), c.flags) << c.fns.size() << " functions, mdev " << c.mdev;
    // A host without any PCI bus to read finds no GPU and goes on.
    EXPECT_EQ(detect_in_fixture({}, true, true), 0);
}

TEST_F(Devices, GpuMessagesCarryTheScriptOutputUnchanged)
{
    link_cm();
    write_file("/var/lib/mavo/fake/mavo-gpu-ctl.py.out", "gpu_count: 2\ngpu_0: 0000:01:00.0 free\n");
    write_file("/var/lib/mavo/fake/mavo-vgpu-ctl.py.out", "vgpu_types: GRID-1Q\n");
    write_file("/var/lib/mavo/fake/mavo-mxgpu-ctl.py.exit", "3\n");  // the status is not looked at
    g_gpu_resource = g_vgpu_resource = g_mxgpu_resource = true;
    svc.update_all_gpu_resources();
    EXPECT_EQ(cm_frames(), (std::vector<std::string>{"mavo_cmd: gpu_resource_update\ngpu_count: 2\ngpu_0: 0000:01:00.0 free\n",
                                                     "mavo_cmd: vgpu_update\nvgpu_types: GRID-1Q\n",
                                                     "mavo_cmd: mxgpu_update\n"}));
    EXPECT_EQ(fake_log("mavo-gpu-ctl.py"), "args=\n");

    svc.gpu_resource_free();
    EXPECT_EQ(fake_log("mavo-gpu-ctl.py"), "args=\nargs=-c free\n");
    EXPECT_EQ(fake_log("mavo-mxgpu-ctl.py"), "args=\nargs=-c free\n");
    EXPECT_TRUE(cm_frames().empty());
}

TEST_F(Devices, NoGpuKindOrNoLinkRunsNoScript)
{
    // No kind: neither the periodic update nor a session's end runs a script.
    link_cm();
    svc.update_all_gpu_resources();
    svc.gpu_resource_free();
    EXPECT_TRUE(cm_frames().empty());
    // Link down: the inventories run nothing and keep nothing for later.
    g_gpu_resource = g_vgpu_resource = g_mxgpu_resource = true;
    close(svc.cm_fd);
    svc.cm_fd = -1;
    svc.update_all_gpu_resources();
    svc.update_pci_devices();
    for (const char* s : {"mavo-gpu-ctl.py", "mavo-vgpu-ctl.py", "mavo-mxgpu-ctl.py", "mavo-pci-ctl.py"})
        EXPECT_EQ(fake_log(s), "") << s;
    int cm = link_cm();
    (void)cm;
    EXPECT_TRUE(cm_frames().empty());
}

TEST_F(Devices, MissingScriptIsLoggedAndSendsNothing)
{
    link_cm();
    unlink("/usr/lib/mavo/bin/mavo-gpu-ctl.py");
    g_gpu_resource = true;
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    svc.update_all_gpu_resources();
    EXPECT_EQ(log.exact(PELOR_LOG_ERR, "/usr/lib/mavo/bin/mavo-gpu-ctl.py not exist"), 1);
    EXPECT_TRUE(cm_frames().empty());
}

TEST_F(Devices, ScriptPastItsTimeIsKilledAndItsOutputDropped)
{
    link_cm();
    setenv("PELOR_DEVICE_SCRIPT_TIMEOUT", "1", 1);
    write_file("/var/lib/mavo/fake/mavo-gpu-ctl.py.out", "gpu_count: 1\n");
    write_file("/var/lib/mavo/fake/mavo-gpu-ctl.py.hang", "");
    g_gpu_resource = true;
    pelor_test::Log_capture log;
    svc.update_all_gpu_resources();
    unsetenv("PELOR_DEVICE_SCRIPT_TIMEOUT");
    EXPECT_EQ(log.count(PELOR_LOG_ERR, "mavo-gpu-ctl.py ran longer than 1 s and was killed"), 1);
    EXPECT_TRUE(cm_frames().empty());
    // The next tick runs it again.
    unlink("/var/lib/mavo/fake/mavo-gpu-ctl.py.hang");
    svc.update_all_gpu_resources();
    EXPECT_EQ(cm_frames(), std::vector<std::string>{"mavo_cmd: gpu_resource_update\ngpu_count: 1\n"});
}

TEST_F(Devices, PciMessages)
{
    link_cm();
    write_file("/var/lib/mavo/fake/mavo-pci-ctl.py.out", "[{\"slot\":\"0000:05:00.0\"}]");
    svc.update_pci_devices();
    EXPECT_EQ(cm_frames(), std::vector<std::string>{"mavo_cmd: update_pci_devices\npci_devices:[{\"slot\":\"0000:05:00.0\"}]\n"
                                                    "host_uuid:" + svc.host_uuid() + "\n"});

    MAVO::Util::Map request;
    request.parse("mavo_cmd: update_session_device\nusername: u1\ndesktop: d1\ndevice_type: pci\n"
                  "vm_uuid: vm-1\nhost_uuid: h-1\ndevice_info: 0000:05:00.0\n");
    int sfd = connect();
    EXPECT_EQ(svc.update_session_device(sfd, request), 0);
    EXPECT_EQ(cm_frames(), std::vector<std::string>{"mavo_cmd:update_session_pci_device\nusername:u1\ndesktop:d1\n"
                                                    "device_type:pci\nvm_uuid:vm-1\nhost_uuid:h-1\ndevice_info:0000:05:00.0\n"});
    EXPECT_FALSE(answer(sfd));

    close(svc.cm_fd);
    svc.cm_fd = -1;
    pelor_test::Log_capture log;
    EXPECT_EQ(svc.update_session_pci_device(sfd, request), -1);
    EXPECT_EQ(log.exact(PELOR_LOG_ERR, "update_session_pci_device failed,cm is not connected,vm_uuid:vm-1,device_info:0000:05:00.0"), 1);
}

TEST_F(Devices, ServerSettings)
{
    std::string path = tmp / "settings.server.node-1";
    svc.server_settings = path;
    svc.role = "vdi";
    svc.kvm_state = 1;
    unsigned deflt = unsigned(svc.cpus) * 32;

    // Missing file: no tags, the limit stays.
    svc.resource_tags = "old";
    svc.max_sessions = 5;
    svc.reload_resource_tags();
    EXPECT_EQ(svc.resource_tags, "");
    EXPECT_EQ(svc.max_sessions, 5u);

    auto write_at = [&](const std::string& text, time_t mtime) {
        write_file(path, text);
        utimbuf t{mtime, mtime};
        ASSERT_EQ(utime(path.c_str(), &t), 0);
    };
    write_at("MAVO_RESOURCE_TAGS=\"GPU,RUD\"\nMAVO_MAX_SESSIONS=7\n", 1000);
    svc.reload_resource_tags();
    EXPECT_EQ(svc.resource_tags, "GPU,RUD");
    EXPECT_EQ(svc.max_sessions, 7u);

    // Same modification time: not read again, whatever the content.
    write_at("MAVO_RESOURCE_TAGS=NEW\n", 1000);
    svc.reload_resource_tags();
    EXPECT_EQ(svc.resource_tags, "GPU,RUD");

    // The limit goes back to its default once the key is gone.
    write_at("MAVO_RESOURCE_TAGS=NEW\n", 1001);
    svc.reload_resource_tags();
    EXPECT_EQ(svc.resource_tags, "NEW");
    EXPECT_EQ(svc.max_sessions, deflt);

    // Without a usable KVM, or on a role without desktops, the limit stays 0.
    for (auto [role, kvm] : {std::pair{"vdi", 0}, std::pair{"cm", 1}}) {
        svc.role = role;
        svc.kvm_state = kvm;
        svc.max_sessions = 0;
        write_at("MAVO_RESOURCE_TAGS=T2\nMAVO_MAX_SESSIONS=9\n", svc.server_settings_mtime + 1);
        svc.reload_resource_tags();
        EXPECT_EQ(svc.resource_tags, "T2");
        EXPECT_EQ(svc.max_sessions, 0u) << role << " kvm " << kvm;
    }

    // The tags go out with the next "server_update".
    link_cm();
    svc.periodical_update_to_cm();
    auto frame = cm_frame();
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->find("\nresource_tags: T2\n"), std::string::npos) << *frame;
}

// One step of the SR-IOV table: a report from the script (null: none this step), then requests.
TEST_F(Devices, SriovTable)
{
    auto report = [&](const std::string& json) {
        write_file("/var/lib/mavo/fake/mavo-pci-ctl.py.report_sriov_iface.out", json);
        svc.update_sriov_iface();
    };
    auto table = [&] {
        std::string text;
        for (auto& [busid, i] : svc.sriov_ifaces)
            text += busid + "=" + i.sriov_name + "/" + i.sriov_physfn + "@" + i.vm_uuid + " ";
        return text;
    };
    int sfd = connect();
    auto ask = [&](const std::string& text) {
        send(sfd, text);
        return answer(sfd).value_or("<none>");
    };

    report(R"([{"sriov_busid":"0000:3b:10.2","sriov_name":"vf2","sriov_physfn":"eth1"},
               {"sriov_busid":"0000:3b:10.0","sriov_name":"vfX","sriov_physfn":"eth1"},
               {"sriov_busid":"0000:3b:10.0","sriov_name":"vf0","sriov_physfn":"eth1"},
               {"sriov_busid":"0000:3b:10.1","sriov_physfn":"eth2"},
               {"sriov_busid":null,"sriov_physfn":"eth1"},
               {"sriov_busid":"0000:3b:10.3","sriov_physfn":""},
               {"sriov_busid":7,"sriov_physfn":"eth1"},
               {"sriov_busid":"0000:3b:10.4","sriov_name":["x"],"sriov_physfn":"eth1"},
               "junk"])");
    EXPECT_EQ(table(), "0000:3b:10.0=vf0/eth1@ 0000:3b:10.1=/eth2@ 0000:3b:10.2=vf2/eth1@ ");

    // The smallest bus id of the physical function is lent first; then none is left.
    EXPECT_EQ(ask("mavo_cmd: allocate_one_sriov\nphysfn: eth1\nvm_uuid: vm-a\n"), "busid:0000:3b:10.0\nname:vf0\nphysfn:eth1\n");
    EXPECT_EQ(ask("mavo_cmd: allocate_one_sriov\nphysfn: eth1\nvm_uuid: vm-b\n"), "busid:0000:3b:10.2\nname:vf2\nphysfn:eth1\n");
    EXPECT_EQ(ask("mavo_cmd: allocate_one_sriov\nphysfn: eth1\nvm_uuid: vm-c\n"), "busid:\nname:\nphysfn:\n");

    // A merge keeps held functions, also when they are missing from the report or it is empty.
    report(R"([{"sriov_busid":"0000:3b:10.2","sriov_name":"vf2new","sriov_physfn":"eth1"}])");
    EXPECT_EQ(table(), "0000:3b:10.0=vf0/eth1@vm-a 0000:3b:10.2=vf2new/eth1@vm-b ");
    report("[]");
    EXPECT_EQ(table(), "0000:3b:10.0=vf0/eth1@vm-a 0000:3b:10.2=vf2new/eth1@vm-b ");
    EXPECT_EQ(ask("mavo_cmd: allocate_one_sriov\nphysfn: eth1\nvm_uuid: vm-c\n"), "busid:\nname:\nphysfn:\n");

    // Not JSON, or not an array: the table stays.
    pelor_test::Log_capture log;
    report("{oops");
    report(R"({"sriov_busid":"0000:3b:10.9"})");
    EXPECT_EQ(log.exact(PELOR_LOG_ERR, "Failed to parse sriov ifaces"), 1);
    EXPECT_EQ(log.count(PELOR_LOG_ERR, "invalid sriov ifaces json:"), 1);
    EXPECT_EQ(table(), "0000:3b:10.0=vf0/eth1@vm-a 0000:3b:10.2=vf2new/eth1@vm-b ");

    // Giving back: another desktop's or another physical function's bus id frees nothing.
    EXPECT_EQ(ask("mavo_cmd: free_sriov\nphysfn: eth1\nvm_uuid: vm-b\nbusid: 0000:3b:10.0\n"), "\n");
    EXPECT_EQ(ask("mavo_cmd: free_sriov\nphysfn: eth9\nvm_uuid: vm-a\nbusid: 0000:3b:10.0\n"), "\n");
    EXPECT_EQ(table(), "0000:3b:10.0=vf0/eth1@vm-a 0000:3b:10.2=vf2new/eth1@vm-b ");
    EXPECT_EQ(ask("mavo_cmd: free_sriov\nphysfn: eth1\nvm_uuid: vm-a\nbusid: 0000:3b:10.0\n"), "vf0\n");
    // Without a bus id every function of the desktop goes, and the answer is an empty line.
    report(R"([{"sriov_busid":"0000:3b:10.5","sriov_name":"vf5","sriov_physfn":"eth1"}])");
    EXPECT_EQ(ask("mavo_cmd: allocate_one_sriov\nphysfn: eth1\nvm_uuid: vm-b\n"), "busid:0000:3b:10.5\nname:vf5\nphysfn:eth1\n");
    EXPECT_EQ(table(), "0000:3b:10.2=vf2new/eth1@vm-b 0000:3b:10.5=vf5/eth1@vm-b ");
    EXPECT_EQ(ask("mavo_cmd: free_sriov\nphysfn: eth1\nvm_uuid: vm-b\n"), "\n");
    EXPECT_EQ(table(), "0000:3b:10.2=vf2new/eth1@ 0000:3b:10.5=vf5/eth1@ ");
    // Free entries no longer reported go at the next merge.
    report("[]");
    EXPECT_EQ(table(), "");
    EXPECT_EQ(fake_log("mavo-pci-ctl.py").find("args=-c report_sriov_iface\n"), 0u);
}
