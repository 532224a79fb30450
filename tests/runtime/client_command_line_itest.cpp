// The QEMU command line of client-device desktops, built after the real configuration phases
// of a device user's desktop: whole vectors against golden files, the host's memory and
// processors, the passthrough control scripts (recording stand-ins, with a recording `python`
// and `init` on PATH), and the USB monitor by scheme.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "argv_golden.h"
#include "client_command_line.h"
#include "host_probes.h"
#include "kvm_args.h"
#include "log_capture.h"
#include "mavo/host.h"
#include "pci_passthrough.h"
#include "runtime_core.h"
#include "runtime_fixture.h"
#include "usb_redirection.h"

using namespace Runtime;
using namespace runtime_test;

namespace {

const std::string fake_log = "/var/log/mavo/fake/";

std::string meminfo(int total_mb, int free_mb)
{
    return "MemTotal:       " + std::to_string(total_mb * 1024) + " kB\nMemFree:        " +
           std::to_string(free_mb * 1024) + " kB\nBuffers:               0 kB\nCached:                0 kB\n";
}

class ClientLineTest : public Runtime_test {
protected:
    std::string bin = tmp / "bin";
    std::string mem = tmp / "meminfo";
    bool restore_after = false;

    void SetUp() override
    {
        Runtime_test::SetUp();
        unsetenv("LD_LIBRARY_PATH");
        mkdir("/var/log/mavo/fake", 0777);
        pelor_test::install_fake("gpu-ctl", "mavo-vdegpu-ctl.py");
        pelor_test::install_fake("gpu-ctl", "mavo-vdevfio-ctl.py");
        pelor_test::install_fake("pelor-usb-monitor");
        // The interpreter and the host's run-level switch record their words; rmmod and
        // modprobe are the monitor's end.
        for (const char* name : {"python", "init"})
            write_file(bin + "/" + name, read_file(std::string(PELOR_TEST_FAKES_BIN) + "/gpu-ctl"), 0755);
        for (const char* name : {"rmmod", "modprobe"})
            write_file(bin + "/" + name, read_file(std::string(PELOR_TEST_FAKES_BIN) + "/device-script"), 0755);
        setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
        write_file(mem, meminfo(16384, 12000));
        for (const char* name : {"python", "init", "mavo-vdegpu-ctl.py", "mavo-vdevfio-ctl.py", "pelor-usb-monitor"})
            ::unlink((fake_log + name + ".argv").c_str());
    }

    // A device user's desktop from a gold with `gold_settings` (and, when given, its GPU
    // descriptor "mavo.gold.gpu"), the policy's `settings`; after phase 3 `tweak` adjusts
    // what the host or the configuration would give, then the line is built.
    Start line(const std::string& settings, const std::string& gold_settings = "PELOR_MACH_TYPE=\"70\"\n",
               int arch = 0, const std::function<void()>& tweak = nullptr, const std::string& gpu = "")
    {
        const std::string gold = make_gold("rg", 1, gold_settings);
        if (!gpu.empty())
            write_file(gold + "/mavo.gold.gpu", gpu);
        MAVO::Composite_user owner("alice", true);
        MAVO::Session s(owner, "d1", true);
        MAVO::Sys::rmdir(s.dir());
        EXPECT_EQ(MAVO::mkdir_p_helper(s.dir(), false, nullptr), 0);
        EXPECT_EQ(MAVO::Session::create_session_info(s.dir() + "/.session-info", PELOR_SFLG_PROVISIONED_FOR_TEVO, "", 0,
                                                     gold, "org-0", "-", "-", "0", "0"),
                  0);
        write_file(s.dir() + "/settings.local.policy", "PELOR_POLICY=\"pol1\"\n");
        write_file(s.dir() + "/settings.local", gold_settings);
        write_file(s.dir() + "/macaddr", "macaddr=\"52:54:00:aa:bb:0c\"\nmacaddr_id=\"17\"\n");
        write_file(s.dir() + "/USER.IMG", "");
        write_file(H + "/.mavo/settings.pol1", settings);
        dir = s.dir();
        ::unlink((fake_log + "pelor-usb-monitor.argv").c_str());
        const bool restore = restore_after;
        return start({"pelor-runtime", "-1", "-C", "d1", "-N", "alice"}, 3, [this, arch, tweak, restore] {
            m_arch_type = arch;
            meminfo_path = mem;
            if (tweak)
                tweak();
            Launcher l(cfg.qemu_kvm_exe.str());
            set_kvm_args_for_rud(l);
            const char* ld = getenv("LD_LIBRARY_PATH");
            std::string facts = render(l) + "LD_LIBRARY_PATH=" + (ld ? ld : "<unset>") + "\ncores=" +
                                std::to_string(cfg.cpu_cores) + "/" + std::to_string(cfg.max_cpu_cores) +
                                " serial0=" + state.report.serial_port[0] +
                                " monitor=" + (state.usb_monitor_pid > 0 ? "started" : "none") + "\n";
            // The monitor records its words once it runs; it is ended only after that.
            if (state.usb_monitor_pid > 0)
                pelor_test::wait_until([] { return MAVO::file_exists(fake_log + "pelor-usb-monitor.argv"); });
            if (restore)
                restore_host_devices();
            else if (state.usb_monitor_pid > 0)
                kill_usb_monitor();
            return facts;
        });
    }
    std::string recorded_argv(const std::string& name) { return try_read_file(fake_log + name + ".argv").value_or(""); }
    std::string dir;
};

bool has(const std::string& facts, const std::string& lines) { return facts.find(lines) != std::string::npos; }

}  // namespace

TEST_F(ClientLineTest, WholeLinesAgainstGoldenFiles)
{
    struct Case {
        const char* golden;
        std::string settings;
        std::string gold_settings;
        int arch;
        std::function<void()> tweak;
        const char* kvm_ver;  // MAVO_KVM_VER of the process environment
    };
    const std::string win10 = "PELOR_MACH_TYPE=\"70\"\n", xp = "PELOR_MACH_TYPE=\"10\"\n",
                      linux_gold = "PELOR_MACH_TYPE=\"2\"\n";
    const std::vector<Case> cases = {
        // 210 is raised to 212 on a device.
        {"rud-default", "", win10, 0, [] { unsetenv("LD_LIBRARY_PATH"); }, nullptr},
        {"rud-winxp", "", xp, 0, nullptr, nullptr},
        // Emulated controllers and the USB monitor's QMP socket.
        {"rud-usb-native", "MAVO_DEV_USB_SCHEME=\"native\"\n", win10, 0, nullptr, nullptr},
        // A version without a flag: the older firmware directory and the plain descriptor forms.
        {"rud-kvm-300", "", win10, 0, nullptr, "300"},
        {"rud-winxp-300", "", xp, 0, nullptr, "300"},
        {"rud-linux-410", "PELOR_MAX_SERIAL_NUM=\"5\"\nMAVO_USER_NET_RESTRICT=\"yes\"\n", linux_gold, 0, nullptr, "410"},
        {"rud-windows-410", "PELOR_NIC2_MODEL=\"e1000\"\n", win10, 0, [] { cfg.set_flag(Cfg_flag::pxe_boot); }, "410"},
        {"rud-20183", "", win10, 0, nullptr, "20183"},
        {"rud-aarch64", "MAVO_USER_NET_RESTRICT=\"yes\"\n", win10, 1, nullptr, "410"},
        {"rud-loongson", "MAVO_USER_NET_RESTRICT=\"yes\"\n", win10, 2, nullptr, nullptr},
        {"rud-extras", "MAVO_NAA_ENABLE=\"on\"\nPELOR_DISK_READ_RATE_LIMIT_SYS=\"20\"\nPELOR_ENCRYPT_USERIMG=\"yes\"\n",
         win10, 0,
         [] {
             cfg.title = "Desk, one";
             cfg.incoming = "4444";
             state.vncserver_port = 7;
         },
         nullptr},
    };
    for (const Case& c : cases) {
        if (c.kvm_ver)
            setenv("MAVO_KVM_VER", c.kvm_ver, 1);
        const Start run = line(c.settings, c.gold_settings, c.arch, c.tweak);
        unsetenv("MAVO_KVM_VER");
        ASSERT_EQ(run.status, 0) << c.golden << "\n" << run.err;
        expect_golden(c.golden, run.facts);
    }
}

// The host's memory decides the guest's; too little of it ends the start before QEMU.
TEST_F(ClientLineTest, MemoryIsFittedToTheDeviceAndTooLittleRefusesTheStart)
{
    Start run = line("MAVO_TEVO_ALL_RAM=\"yes\"\nPELOR_MAX_RAM_SIZE=\"4096\"\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.facts, "-m\n11744\n")) << run.facts;
    EXPECT_TRUE(run.logged("tevo_all_ram, set RAM size=12528 MB on total 16384 MB")) << run.err;
    EXPECT_TRUE(run.logged("leave 256MB for qemu-kvm, reset RAM size=11744 MB on free 12000 MB")) << run.err;

    // Plenty free: the setting unchanged, neither note.
    run = line("PELOR_MAX_RAM_SIZE=\"4096\"\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.facts, "-m\n4096\n")) << run.facts;
    EXPECT_FALSE(run.logged("reset RAM size")) << run.err;

    // 300 MB free leaves 44 MB for the guest: refused, whatever the desktop's own minimum;
    // a minimum below 256 MB is what counts when it is smaller.
    struct Case {
        int free_mb;
        const char* settings;
        int status;
    } cases[] = {
        {300, "PELOR_MAX_RAM_SIZE=\"4096\"\nPELOR_RAM_SIZE=\"1024\"\n", 85},
        {300, "PELOR_MAX_RAM_SIZE=\"4096\"\nPELOR_RAM_SIZE=\"32\"\n", 0},
        {256, "PELOR_MAX_RAM_SIZE=\"4096\"\nPELOR_RAM_SIZE=\"1\"\n", 85},
    };
    for (const Case& c : cases) {
        write_file(mem, meminfo(4096, c.free_mb));
        const std::string before = events();
        run = line(c.settings);
        EXPECT_EQ(run.status, c.status) << c.free_mb << " " << c.settings << run.err;
        if (c.status == 85) {
            EXPECT_TRUE(run.logged("not enough free memory for the desktop")) << run.err;
            EXPECT_TRUE(run.facts.empty()) << run.facts;
            EXPECT_TRUE(pelor_test::wait_until([&] {
                return events().find("|message=session.error.vm_out_of_memory") != std::string::npos &&
                       events() != before;
            })) << events();
        } else {
            EXPECT_TRUE(has(run.facts, "-m\n44\n")) << run.facts;
        }
    }
}

TEST_F(ClientLineTest, VcpusAreFittedToTheDeviceProcessors)
{
    const int saved_cores = cfg.cpu_cores, saved_max = cfg.max_cpu_cores;
    struct Case {
        int count, cores, max;
        bool all_cpus;
        const char* vga_ids;
        int want_cores, want_max;
        bool physical_warning, max_warning;
    } cases[] = {
        {8, 4, 4, true, "1d17:3a03", 6, 6, true, false},
        {8, 4, 4, true, "", 8, 8, true, false},
        {6, 4, 4, true, "1d17:3a03", 6, 6, true, false},  // 7 or fewer keep all
        {4, 6, 6, false, "", 4, 4, true, false},
        {32, 24, 24, false, "", 16, 16, false, true},
        {32, 4, 20, false, "", 4, 16, false, false},
        {32, 4, 4, false, "", 4, 4, false, false},
    };
    for (const Case& c : cases) {
        pelor_test::Log_capture log;
        cfg.cpu_cores = c.cores;
        cfg.max_cpu_cores = c.max;
        cfg.set_flag(Cfg_flag::tevo_all_cpus, c.all_cpus);
        cfg.pci_pt_vga_ids = c.vga_ids;
        fit_tevo_vcpus(c.count);
        EXPECT_EQ(cfg.cpu_cores, c.want_cores) << c.count << "/" << c.cores;
        EXPECT_EQ(cfg.max_cpu_cores, c.want_max) << c.count << "/" << c.cores;
        EXPECT_EQ(log.has(PELOR_LOG_WARN, "VCPUs over the physical upper limit"), c.physical_warning) << c.count;
        EXPECT_EQ(log.has(PELOR_LOG_WARN, "VCPUs over the MAX_VCPUS limit, set 24 VCPUs to max 16"), c.max_warning);
    }
    cfg.clear_flag(Cfg_flag::tevo_all_cpus);
    cfg.pci_pt_vga_ids.reset();
    // The desktops built after this start from the defaults again.
    cfg.cpu_cores = saved_cores;
    cfg.max_cpu_cores = saved_max;

    // Through the whole line on the real host: 5 vCPUs of a Windows guest are 2 sockets of 2.
    if (MAVO::Sys::get_cpu_count() < 5)
        GTEST_SKIP() << "fewer than 5 processors";
    const Start run = line("PELOR_GUEST_CPU_CORES=\"5\"\nPELOR_MAX_GUEST_CPU_CORES=\"5\"\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.facts, "-smp\n4,maxcpus=5,sockets=2,cores=2\n")) << run.facts;
}

// The device's Intel graphics: the ROM by processor generation and boot mode, the two
// combinations that cannot boot, and the control script's words.
TEST_F(ClientLineTest, IntelGraphicsPassthrough)
{
    const std::string cpus = tmp / "cpuinfo";
    const auto generation = [cpus](const char* model) {
        return [cpus, model] {
            cpuinfo_path = cpus;
            write_file(cpus, std::string("processor\t: 0\nmodel name\t: ") + model + "\n");
        };
    };
    const char* gen12 = "12th Gen Intel(R) Core(TM) i5-12500";
    const char* gen9 = "Intel(R) Core(TM) i5-9500 CPU @ 3.00GHz";
    const std::string settings = "PELOR_GPU_USAGE_MODE=\"force\"\nPELOR_INTEL_PCI_PT_VGA_ARGS=\"00:02.0\"\n";
    const std::string rud_uefi = "is_rud=yes\nis_uefi=yes\n", rud_legacy = "is_rud=yes\n";
    const std::string win10 = "PELOR_MACH_TYPE=\"70\"\n";

    setenv("MAVO_KVM_VER", "212", 1);
    Start run = line(settings, win10, 0, generation(gen9), rud_legacy);
    unsetenv("MAVO_KVM_VER");
    ASSERT_EQ(run.status, 0) << run.err;
    expect_golden("rud-gvt-d-212", run.facts);
    EXPECT_EQ(recorded_argv("mavo-vdegpu-ctl.py"), "-c\nprepare_intel\n\n");

    struct Case {
        const char* cpu;
        std::string gpu;
        std::string ids;
        int status;
        const char* expect;
    } cases[] = {
        {gen12, rud_uefi, "", 0, "/usr/lib/mavo/etc/vbios_gvt_uefi_2.0.rom,bus=pci.0,addr=0x2\n"},
        {gen9, rud_uefi, "PELOR_INTEL_PCI_PT_VGA_IDS=\"8086 9bc8\"\n", 0,
         "/usr/lib/mavo/etc/vbios_gvt_uefi.rom,bus=pci.0,addr=0x2\n"},
        {gen9, rud_uefi, "PELOR_INTEL_PCI_PT_VGA_IDS=\"8086 3e92\"\n", 85,
         "In void set_kvm_args_for_rud(Launcher&): Error! UEFI booting is not supported on intel cpus before generation 10 !"},
        {gen12, rud_legacy, "", 85,
         "In void set_kvm_args_for_rud(Launcher&): Error! legacy booting is not supported on intel cpus after generation 11 !"},
    };
    for (const Case& c : cases) {
        run = line(settings + c.ids, win10, 0, generation(c.cpu), c.gpu);
        EXPECT_EQ(run.status, c.status) << c.expect << "\n" << run.err;
        EXPECT_TRUE(c.status ? run.logged(c.expect) : has(run.facts, c.expect)) << c.expect << "\n" << run.facts;
    }
    // An administrator's session keeps the screen and gets the network VNC server.
    MAVO::Composite_user owner("alice", true);
    write_file(owner.home() + "/is_mc_admin", "");
    run = line(settings, win10, 0,
               [g = generation(gen9)] {
                   g();
                   state.vncserver_port = 3;
               },
               rud_legacy);
    ::unlink((owner.home() + "/is_mc_admin").c_str());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(has(run.facts, "-nographic")) << run.facts;
    EXPECT_TRUE(has(run.facts, "-vnc\n127.0.0.1:3,password=on\n")) << run.facts;
    EXPECT_FALSE(has(run.facts, "unix:")) << run.facts;
}

// A discrete card: the preparation by vendor, the device, and its restoration; invalid ids end
// the start before any script runs.
TEST_F(ClientLineTest, CardPassthroughByVendor)
{
    const std::string gpu = "is_rud=yes\n";
    const std::string win10 = "PELOR_MACH_TYPE=\"70\"\n";
    auto settings = [](const std::string& ids) {
        return "PELOR_GPU_USAGE_MODE=\"force\"\nPELOR_PCI_PT_VGA_ARGS=\"01:00.0\"\nPELOR_PCI_PT_VGA_IDS=\"" + ids + "\"\n";
    };
    restore_after = true;
    // The default scheme passes the USB controllers too: prepared after the card, given back
    // before it.
    const std::string vfio = "/usr/lib/mavo/bin/mavo-vdevfio-ctl.py\n--command\n";
    const std::string usb_prepare = vfio + "prepare\n--type\n0c03\n\n", usb_restore = vfio + "restore\n--type\n0c03\n\n";
    struct Case {
        const char* golden;
        const char* ids;
        int arch;
        const char* gpu_script;   // mavo-vdegpu-ctl.py's words, prepare and restore
        std::string vfio_script;  // what `python` was given
        const char* init;
    } cases[] = {
        {"rud-pt-nvidia", "10de:1eb8", 0, "-c\nprepare_nvidia\n\n-c\nrestore_nvidia\n\n", usb_prepare + usb_restore, ""},
        {"rud-pt-amd", "1002:67df", 0, "",
         vfio + "prepare\n--type\n0300\n--vendor\n1002\n--devices\n67df\n\n" + usb_prepare + usb_restore + vfio +
             "restore\n--type\n0300\n--vendor\n1002\n--devices\n67df\n\n",
         ""},
        {"rud-pt-1d17", "1d17:3a03", 0, "",
         vfio + "prepare\n--type\n0300\n--vendor\n1d17\n--devices\n3a03\n\n" + usb_prepare + usb_restore + vfio +
             "restore\n--type\n0300\n--vendor\n1d17\n--devices\n3a03\n\n",
         ""},
        // aarch64 passes no USB controllers.
        {"rud-pt-jmgpu-aarch64", "0731:9200", 1, "", "", "5\n\n"},
    };
    for (const Case& c : cases) {
        for (const char* name : {"python", "init", "mavo-vdegpu-ctl.py"})
            ::unlink((fake_log + name + ".argv").c_str());
        const Start run = line(settings(c.ids), win10, c.arch, nullptr, gpu);
        ASSERT_EQ(run.status, 0) << c.golden << "\n" << run.err;
        expect_golden(c.golden, run.facts);
        EXPECT_EQ(recorded_argv("mavo-vdegpu-ctl.py"), c.gpu_script) << c.golden;
        EXPECT_EQ(recorded_argv("python"), c.vfio_script) << c.golden;
        EXPECT_EQ(recorded_argv("init"), c.init) << c.golden;
    }

    // The vendor alone: refused before anything is prepared.
    for (const char* name : {"python", "init", "mavo-vdegpu-ctl.py"})
        ::unlink((fake_log + name + ".argv").c_str());
    const Start run = line(settings("10de"), win10, 0, nullptr, gpu);
    EXPECT_EQ(run.status, 85) << run.err;
    EXPECT_TRUE(run.logged("Error! Graphics will passthrough but the vga ids is invalid !")) << run.err;
    EXPECT_EQ(recorded_argv("mavo-vdegpu-ctl.py") + recorded_argv("python"), "");

    // Ids that a shell would run as commands reach the script as two plain words.
    const Start odd = line(settings(";id;:;id;") + "MAVO_DEV_USB_SCHEME=\"native\"\n", win10, 0, nullptr, gpu);
    ASSERT_EQ(odd.status, 0) << odd.err;
    EXPECT_EQ(recorded_argv("python"), vfio + "prepare\n--type\n0300\n--vendor\n;id;\n--devices\n;id;\n\n" + vfio +
                                           "restore\n--type\n0300\n--vendor\n;id;\n--devices\n;id;\n\n");
}

// The USB scheme decides the controllers, the QMP socket of the monitor and the monitor itself.
TEST_F(ClientLineTest, UsbControllersAndTheMonitorByScheme)
{
    MAVO::Composite_user owner("alice", true);
    const std::string policy_rules = owner.home() + "/.mavo/usbSettings.pol1";
    write_file(policy_rules, "[{\"name\":\"StorageDevice\"}]");
    const std::string qmp = "-qmp\ntcp:127.0.0.1:48906,server,nowait\n";

    Start run = line("MAVO_DEV_USB_SCHEME=\"native\"\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.facts, "-device\nusb-ehci,id=usbehci,bus=pci.0,addr=0x12\n-device\n"
                               "nec-usb-xhci,id=xhci,bus=pci.0,addr=0x13\n" + qmp)) << run.facts;
    EXPECT_TRUE(has(run.facts, "monitor=started")) << run.facts;
    EXPECT_EQ(recorded_argv("pelor-usb-monitor").substr(0, recorded_argv("pelor-usb-monitor").find("environ:")),
              "pelor-usb-monitor\n" + policy_rules + "\ndisable_hid\nnative\n");
    EXPECT_EQ(try_read_file(dir + "/.usbfilter.txt").value_or("<none>"), "[{\"name\":\"StorageDevice\"}]");

    run = line("MAVO_DEV_USB_SCHEME=\"forbid\"\nPELOR_DEV_USB_LIST=\"0x0781:0x5567,0x08\"\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.facts, "monitor=started")) << run.facts;
    const std::string monitor = recorded_argv("pelor-usb-monitor");
    const std::string rule_file = monitor.substr(18, monitor.find('\n', 18) - 18);
    EXPECT_EQ(try_read_file(rule_file).value_or("<none " + rule_file + ">"), "0x0781:0x5567,0x08");
    EXPECT_NE(monitor.find("\nforbid\n"), std::string::npos) << monitor;

    ::unlink((fake_log + "pelor-usb-monitor.argv").c_str());
    run = line("MAVO_DEV_USB_SCHEME=\"standalone\"\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.logged("Unknow usb scheme :standalone")) << run.err;
    EXPECT_TRUE(has(run.facts, "monitor=none")) << run.facts;
    EXPECT_EQ(recorded_argv("pelor-usb-monitor"), "");

    // Controllers passed through: of vendor 1d17 with a blacklist the device's own controllers
    // also get emulated ones, the QMP socket and the monitor with the default rules; without a
    // blacklist only the passed controllers. The preparation names only the class.
    const std::string passed = "MAVO_DEV_USB_SCHEME=\"standlone\"\nPELOR_PCI_PT_USB_CONTROLLER_ARGS=\"00:10.0\"\n"
                               "PELOR_PCI_PT_USB_CONTROLLER_IDS=\"1d17:3a64\"\n";
    restore_after = true;
    const std::string vfio = tmp / "vfio";
    write_file(vfio + "/0000:00:10.0", "");
    const auto bound = [vfio] { vfio_pci_driver_dir = vfio + "/"; };
    run = line(passed + "PELOR_PCI_PT_USB_CONTROLLER_BLACKLIST=\"00:12.0\"\n", "PELOR_MACH_TYPE=\"70\"\n", 0, bound);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_golden("rud-usb-controllers-1d17", run.facts);
    EXPECT_EQ(try_read_file(dir + "/.usbfilter.txt").value_or("<none>"), default_usb_rules);
    EXPECT_EQ(recorded_argv("python"),
              "/usr/lib/mavo/bin/mavo-vdevfio-ctl.py\n--command\nprepare\n--type\n0c03\n\n"
              "/usr/lib/mavo/bin/mavo-vdevfio-ctl.py\n--command\nrestore\n--type\n0c03\n\n");
    // USB controllers are given back first, then the graphics, then the monitor ends.
    const size_t usb = run.err.find("restore to host for usbctl"), kill = run.err.find("kill the usb monitor:");
    EXPECT_NE(usb, std::string::npos) << run.err;
    EXPECT_NE(kill, std::string::npos) << run.err;
    EXPECT_LT(usb, kill);

    ::unlink((dir + "/.usbfilter.txt").c_str());
    run = line(passed, "PELOR_MACH_TYPE=\"70\"\n", 0, bound);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.facts, "vfio-pci,host=00:10.0")) << run.facts;
    EXPECT_FALSE(has(run.facts, "-qmp")) << run.facts;
    EXPECT_FALSE(has(run.facts, "usb-ehci")) << run.facts;
    EXPECT_TRUE(has(run.facts, "monitor=none")) << run.facts;

    // On aarch64 the scheme passes nothing through and runs the monitor as native.
    for (const char* name : {"python", "pelor-usb-monitor"})
        ::unlink((fake_log + name + ".argv").c_str());
    run = line(passed, "PELOR_MACH_TYPE=\"70\"\n", 1);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(recorded_argv("python"), "");
    EXPECT_TRUE(has(run.facts, "-device\nqemu-xhci,id=usb0,bus=pci.4,addr=0x0\n")) << run.facts;
    EXPECT_TRUE(has(run.facts, qmp + "-name")) << run.facts;
    EXPECT_TRUE(has(run.facts, "monitor=started")) << run.facts;
}

TEST_F(ClientLineTest, DisksOfAdministratorsInstallationsAndDomainJoins)
{
    MAVO::Composite_user owner("alice", true);
    write_file(owner.home() + "/is_mc_admin", "");
    // The session keeps its changes even when configuration chose snapshot mode.
    Start run = line("PELOR_DISK_WRITE_RATE_LIMIT_SYS=\"1\"\n", "PELOR_MACH_TYPE=\"70\"\n", 0,
                     [] { cfg.set_flag(Cfg_flag::run_image_is_readonly); });
    ::unlink((owner.home() + "/is_mc_admin").c_str());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.facts, "cache=writethrough,aio=threads,snapshot=off,throttling.bps-read=0,"
                               "throttling.bps-write=1048576\n")) << run.facts;

    // Installing Windows: unthrottled IDE disks and the placeholder disk.
    run = line("", "PELOR_MACH_TYPE=\"70\"\n", 0, [] { state.run_mode = 1; });
    ASSERT_EQ(run.status, 0) << run.err;
    expect_golden("rud-install-windows", run.facts);
    EXPECT_TRUE(MAVO::file_exists(dir + "/DUMMY.IMG")) << run.err;
    // A Linux installation: no user disk and no placeholder.
    run = line("", "PELOR_MACH_TYPE=\"2\"\n", 0, [] { state.run_mode = 1; });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(has(run.facts, "hd1")) << run.facts;
    EXPECT_FALSE(has(run.facts, "virtio-dummy")) << run.facts;

    // A domain join: only the two group variants of the system disk.
    run = line("", "PELOR_MACH_TYPE=\"70\"\n", 0, [] {
        cfg.set_flag(Cfg_flag::needs_ad_join);
        cfg.set_flag(Cfg_flag::delta_only_for_ad_join);
    });
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t groups = run.facts.find("[dynamic-ad-join]");
    ASSERT_NE(groups, std::string::npos) << run.facts;
    EXPECT_EQ(run.facts.find("-hd0,file="), run.facts.find("-hd0,file=", groups)) << run.facts;
    EXPECT_TRUE(has(run.facts, "[normal-life-joined]\n-drive\nif=none,id=virtio0-hd0,")) << run.facts;
}

TEST_F(ClientLineTest, UefiVariablesComeFromTheMasterElseAreMadeEmpty)
{
    const std::string gpu = "is_uefi=yes\n";
    Start run = line("", "PELOR_MACH_TYPE=\"70\"\n", 0, nullptr, gpu);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(try_read_file(dir + "/OVMF_VARS-pure-efi.fd"), std::string(131072, '\0'));
    EXPECT_TRUE(has(run.facts, "-drive\nif=pflash,format=raw,unit=0,file=/usr/lib/mavo/etc/OVMF-h510.fd,readonly=on\n"
                               "-drive\nif=pflash,format=raw,unit=1,file=" + dir + "/OVMF_VARS-pure-efi.fd\n"))
        << run.facts;

    write_file(H + "/mavo-orgs/org-0/gold/rg/OVMF_VARS-pure-efi.fd", "master's variables");
    run = line("", "PELOR_MACH_TYPE=\"70\"\n", 0, nullptr, gpu);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(try_read_file(dir + "/OVMF_VARS-pure-efi.fd"), "master's variables") << run.err;

    // The desktop's directory is the service account's and this runtime is root: a link it
    // plants at the variables' name makes no file where it points, from the master or empty.
    const std::string planted = tmp / "planted";
    const auto plant = [planted] {
        ::symlink(planted.c_str(), (cfg.session->dir() + "/OVMF_VARS-pure-efi.fd").c_str());
    };
    for (const bool master : {true, false}) {
        SCOPED_TRACE(master ? "from the master" : "made empty");
        if (!master)
            ::unlink((H + "/mavo-orgs/org-0/gold/rg/OVMF_VARS-pure-efi.fd").c_str());
        run = line("", "PELOR_MACH_TYPE=\"70\"\n", 0, plant, gpu);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(try_read_file(planted)) << run.err;
    }
}

TEST_F(ClientLineTest, NicModels)
{
    struct Case {
        std::string settings;
        const char* tap_model;
        const char* nic1;
        const char* lines;
    } cases[] = {
        {"PELOR_NIC1_MODEL=\"virtio-net\"\n", "virtio-net", "virtio-net",
         "-device\nvirtio-net-pci,netdev=hostnet0,id=net0,mac=52:54:00:aa:bb:0c\n-device\nvirtio-net,netdev=hostnet1,id=net1\n"
         "-netdev\ntap,fd=3,id=hostnet0,vhost=on\n-netdev\nuser,id=hostnet1\n"},
        {"PELOR_NIC1_MODEL=\"virtio\"\nMAVO_USER_NET_DISABLED=\"yes\"\n", "e1000", "virtio",
         "-device\ne1000,netdev=hostnet0,id=net0,mac=52:54:00:aa:bb:0c\n-netdev\ntap,fd=3,id=hostnet0,vhost=on\n-serial"},
    };
    for (const Case& c : cases) {
        const std::string model = c.tap_model;
        const Start run = line(c.settings, "PELOR_MACH_TYPE=\"70\"\n", 0, [model] { state.net_state.type = model; });
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(has(run.facts, c.lines)) << c.settings << run.facts;
    }
}
