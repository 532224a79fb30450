// The QEMU command line of server desktops, built after the real configuration phases of a
// desktop laid out with the desktop model: whole vectors against golden files, the GPU
// allocation through stand-in control scripts, firmware files, and the disk helpers.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>

#include <cstdio>
#include <sstream>

#include "argv_golden.h"
#include "disk_config.h"
#include "mavo/aes.h"
#include "firmware.h"
#include "gpu_allocation.h"
#include "host_probes.h"
#include "nic_args.h"
#include "runtime_core.h"
#include "qemu_img.h"
#include "runtime_fixture.h"
#include "server_command_line.h"

using namespace Runtime;
using namespace runtime_test;

namespace {

// Builds the line in the child after phase 3 (or 2 while installing).
std::string build_line()
{
    Qemu_args a(cfg.qemu_kvm_exe.str());
    set_kvm_args(a);
    const char* ld = getenv("LD_LIBRARY_PATH");
    // What the builder leaves behind besides the arguments.
    int serial_paths = 0;
    for (const std::string& p : state.report.serial_port)
        serial_paths += !p.empty();
    return render(a) + "LD_LIBRARY_PATH=" + (ld ? ld : "") + "\ncfg cores=" + std::to_string(cfg.cpu_cores) + "/" +
           std::to_string(cfg.max_cpu_cores) + " serial=" + std::to_string(cfg.max_serial_num) +
           " serial paths=" + std::to_string(serial_paths) + "\n";
}

using pelor_test::make_luks_image;

// Reads from fd until `text` has appeared `count` times in `got`; false at end of file or
// after the deadline.
bool read_until(int fd, std::string& got, const std::string& text, int count = 1, int seconds = 90)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto seen = [&] {
        int n = 0;
        for (size_t at = got.find(text); at != std::string::npos; at = got.find(text, at + 1))
            ++n;
        return n >= count;
    };
    while (!seen()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        got.append(buf, n);
    }
    return true;
}

// Starts stock QEMU with the composed line, its monitor on a socket pair at 0 and 1 and a
// real tap at 3, as the runtime starts it; asks "info block" and "info network" and ends it.
// The two product-only forms of the line are mapped as the QEMU stand-in maps them: SPICE is
// served on a private socket, and vhost is off (no vhost-net here). The monitor transcript,
// then QEMU's command line and the key file's mode while it ran.
std::string run_real_qemu(Qemu_args& a)
{
    std::vector<std::string> words = a.argv();
    for (std::string& w : words)
        if (w == "tap,fd=3,id=hostnet0,vhost=on")
            w = "tap,fd=3,id=hostnet0,vhost=off";
    words.push_back("-spice");
    words.push_back("unix=on,addr=" + cfg.rundir.str() + "/stock-spice.sock,disable-ticketing=on");
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return "socketpair failed";
    const int tap = pelor_test::open_tap("tap-stock0");
    if (tap < 0)
        return "no tap";
    const int fds[4] = {sv[1], sv[1], 2, tap};
    const pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, argv[0], argv.data(), fds, 4, nullptr);
    ::close(sv[1]);
    ::close(tap);
    std::string monitor;
    std::string out;
    if (read_until(sv[0], monitor, "(qemu) ")) {
        out += "ready\n";
        struct stat st = {};
        ::stat(disk_key_path().c_str(), &st);
        out += "key mode " + std::to_string(st.st_mode & 07777) + "\n";
        out += "cmdline " + try_read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("") + "\n";
        const std::string info = "info block\n";
        ::write(sv[0], info.data(), info.size());
        read_until(sv[0], monitor, "(qemu) ", 2);
        const std::string network = "info network\n";
        ::write(sv[0], network.data(), network.size());
        read_until(sv[0], monitor, "(qemu) ", 3);
        ::write(sv[0], "quit\n", 5);
    }
    ::close(sv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out + "monitor " + monitor;
}

class ServerLineTest : public Runtime_test {
protected:
    void SetUp() override
    {
        Runtime_test::SetUp();
        ::setenv("LD_LIBRARY_PATH", "/opt/x", 1);
        pelor_test::install_fake("gpu-ctl", "mavo-gpu-ctl.py");
        pelor_test::install_fake("gpu-ctl", "mavo-vgpu-ctl.py");
        pelor_test::install_fake("gpu-ctl", "mavo-mxgpu-ctl.py");
        for (const char* s : {"mavo-gpu-ctl.py", "mavo-vgpu-ctl.py", "mavo-mxgpu-ctl.py"}) {
            ::unlink((std::string("/var/log/mavo/fake/") + s + ".argv").c_str());
            ::unlink((std::string("/var/log/mavo/fake/") + s + ".answer").c_str());
        }
    }

    // A desktop of alice from gold `gold` with the policy's settings; after phase 3, `tweak`
    // adjusts what the host or the configuration would give, then the line is built.
    Start line(const std::string& settings, const std::string& gold = "", int arch = 0,
               const std::function<void()>& tweak = nullptr)
    {
        const std::string dir = provision("alice", "d1", PELOR_SFLG_PROVISIONED_FOR_VDI, settings,
                                          gold.empty() ? "" : H + "/mavo-orgs/org-0/gold/" + gold);
        write_file(dir + "/USER.IMG", "");
        return start(runtime_args({}), 3, [arch, tweak] {
            m_arch_type = arch;
            if (tweak)
                tweak();
            return build_line();
        });
    }
    // A desktop being installed from a medium, of the given machine type (configuration
    // phase 3 is not run for installations).
    Start install_line(const std::string& mach_type, const std::string& settings = "",
                       const std::function<void()>& tweak = nullptr)
    {
        const std::string iso = H + "/ISO/install.iso";
        write_file(iso, "iso");
        MAVO::Composite_user alice("alice", false);
        MAVO::Session s(alice, "inst", false);
        EXPECT_EQ(MAVO::mkdir_p_helper(s.dir(), false, nullptr), 0);
        write_file(s.dir() + "/settings.local", "PELOR_MACH_TYPE=\"" + mach_type + "\"\n");
        write_file(s.dir() + "/GUEST.IMG", "");
        write_file(s.dir() + "/USER.IMG", "");
        write_file(H + "/.mavo/settings.pol1", settings);
        extra_session_info("{}", "", "inst");
        EXPECT_EQ(MAVO::Session::create_session_info_installing(s.dir() + "/.session-info", iso, "", "", "USER.1024", "",
                                                                "pol1", "op-9", 64, 2, 4, 0),
                  0);
        return start({"pelor-runtime", "-C", "inst", "-N", "alice"}, 2, [tweak] {
            m_arch_type = 0;
            compute_serial_and_uuid();
            if (tweak)
                tweak();
            return build_line();
        });
    }
    void gpu_answer(const std::string& script, const std::string& text)
    {
        write_file("/var/log/mavo/fake/" + script + ".answer", text);
    }
    std::string gpu_argv(const std::string& script)
    {
        return try_read_file("/var/log/mavo/fake/" + script + ".argv").value_or("");
    }
    std::string gpu_gold(const std::string& name, const std::string& descriptor)
    {
        const std::string dir = make_gold(name, 1);
        write_file(dir + "/mavo.gold.gpu", descriptor);
        return name;
    }
};

TEST_F(ServerLineTest, WholeLinesAgainstGoldenFiles)
{
    make_gold("glx", 1, "PELOR_MACH_TYPE=\"2\"\n");
    make_gold("gxp", 1, "PELOR_MACH_TYPE=\"10\"\n");
    make_gold("g22", 1, "PELOR_MACH_TYPE=\"22\"\n");
    const std::string uefi = gpu_gold("guefi", "is_uefi=yes\n");
    auto xp32 = [](int version) {
        return [version] {
            cfg.cpu_bits = 32;
            cfg.guest_install_version = version;
        };
    };
    struct Case {
        const char* golden;
        std::string settings;
        std::string gold;
        int arch;
        std::function<void()> tweak;
        const char* kvm_ver = nullptr;  // MAVO_KVM_VER of the process environment
    };
    const std::vector<Case> cases = {
        {"default-210-windows", "", "", 0, nullptr},
        {"default-210-linux", "", "glx", 0, nullptr},
        // Old timing and interrupt options only without a version flag.
        {"kvm-212", "PELOR_KVM_KERNEL_PIT_DISABLED=\"1\"\nPELOR_GUEST_TDF_ENABLED=\"1\"\n", "", 0, nullptr, "212"},
        {"kvm-410-linux", "", "glx", 0, nullptr, "410"},
        {"vcpus-24", "PELOR_GUEST_CPU_CORES=\"24\"\nPELOR_MAX_GUEST_CPU_CORES=\"24\"\n", "", 0, nullptr},
        {"xp-659", "", "gxp", 0, xp32(659)},
        {"xp-660", "", "gxp", 0, xp32(660)},
        {"dynamic-join", "", "", 0,
         [] {
             cfg.set_flag(Cfg_flag::needs_ad_join);
             cfg.set_flag(Cfg_flag::delta_only_for_ad_join);
         }},
        {"uefi", "", uefi, 0, nullptr},
        // Custom arguments, a title with a comma, the shared-memory device, a VNC port and an
        // incoming migration.
        {"extras", "PELOR_QEMU_KVM_CUSTOM_ARGS=\"-a1  -b2\"\nMAVO_NAA_ENABLE=\"on\"\n", "", 0,
         [] {
             cfg.title = "Desk, one";
             cfg.incoming = "4444";
             state.vncserver_port = 7;
         }},
        {"aarch64", "", "", 1, nullptr},
        {"loongson", "", "", 2, nullptr},
        // The user-mode network forwards the inherited listeners to the guest's services.
        {"kvm-410-windows", "", "", 0, nullptr, "410"},
        {"user-net-disabled", "MAVO_USER_NET_DISABLED=\"yes\"\n", "", 0, nullptr},
        // Native USB: controllers and redirection channels only with a version that has them.
        {"usb-native-210", "MAVO_DEV_USB_SCHEME=\"native\"\n", "", 0, nullptr},
        {"usb-native-212", "MAVO_DEV_USB_SCHEME=\"native\"\n", "", 0, nullptr, "212"},
        {"usb-native-5-channels", "MAVO_DEV_USB_SCHEME=\"native\"\nMAVO_NATIVE_USB_NUM=\"5\"\n", "", 0, nullptr},
        {"usb-native-xhci", "MAVO_DEV_USB_SCHEME=\"native\"\nMAVO_NATIVE_USB_MODE=\"3\"\n", "", 0, nullptr},
        {"usb-native-loongson", "MAVO_DEV_USB_SCHEME=\"native\"\n", "", 2, nullptr},
        // At most fourteen virtual serial ports; the setting is lowered with them.
        {"serial-20", "PELOR_MAX_SERIAL_NUM=\"20\"\nPELOR_MAX_PARALLEL_NUM=\"2\"\n", "", 0, nullptr},
        {"serial-mach-22", "PELOR_DEV_SERIAL=\"/dev/ttyS3\"\n", "g22", 0, nullptr},
    };
    for (const Case& c : cases) {
        if (c.kvm_ver)
            setenv("MAVO_KVM_VER", c.kvm_ver, 1);
        const Start run = line(c.settings, c.gold, c.arch, c.tweak);
        unsetenv("MAVO_KVM_VER");
        ASSERT_EQ(run.status, 0) << c.golden << "\n" << run.err;
        expect_golden(c.golden, run.facts);
    }
}

// The three control scripts are stand-ins that record their words and print a chosen answer.
TEST_F(ServerLineTest, GpuDevicesFromTheControlScripts)
{
    const std::string vfio = tmp / "vfio";
    write_file(vfio + "/0000:00:02.0", "");
    write_file(vfio + "/0000:00:03.1", "");
    const auto bound = [vfio] { vfio_pci_driver_dir = vfio + "/"; };
    const std::string nvidia = gpu_gold("gnv", "is_gpu=yes\ngpu_vid=10de\ngpu_pid=1eb8\ngpu_model=pt\n");
    const std::string vgpu = gpu_gold("gvg", "is_gpu=yes\ngpu_vid=10de\ngpu_pid=1eb8\ngpu_model=vgpu\n");
    const std::string mxgpu = gpu_gold("gmx", "is_gpu=yes\ngpu_vid=1002\ngpu_pid=692f\ngpu_model=mxgpu\n");

    // A whole NVIDIA card: the answer is taken only without a line end.
    gpu_answer("mavo-gpu-ctl.py", "00:02.0|10de|1eb8");
    Start run = line("PELOR_GPU_USAGE_MODE=\"force\"\n", nvidia, 0, bound);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_golden("gpu-nvidia-passthrough", run.facts);
    EXPECT_EQ(gpu_argv("mavo-gpu-ctl.py"), "-c\nallocate\n-d\n10de:1eb8\n\n");
    EXPECT_TRUE(run.logged("Success allocate gpu 00:02.0 => 10de:1eb8")) << run.err;
    // On aarch64 the GPU root ports follow the sixteen ports pci.8 to pci.23.
    run = line("PELOR_GPU_USAGE_MODE=\"force\"\n", nvidia, 1, bound);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_golden("aarch64-gpu", run.facts);

    gpu_answer("mavo-gpu-ctl.py", "00:02.0|10de|1eb8\n");
    run = line("PELOR_GPU_USAGE_MODE=\"force\"\n", nvidia, 0, bound);
    EXPECT_EQ(run.status, 100) << run.err;
    EXPECT_TRUE(run.logged("Invalid data: 00:02.0|10de|1eb8")) << run.err;
    EXPECT_TRUE(run.logged("failed to allocate GPU for passthrough")) << run.err;
    EXPECT_TRUE(pelor_test::wait_until([&] {
        return events().find("|message=session.error.runtime_allocate_gpu_failed") != std::string::npos;
    })) << events();

    // "optional" starts without the card and files nothing.
    const std::string before = events();
    run = line("PELOR_GPU_USAGE_MODE=\"optional\"\n", nvidia, 0, bound);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.facts.find("-vga\nqxl\n"), std::string::npos) << run.facts;
    EXPECT_EQ(run.facts.find("vfio-pci"), std::string::npos) << run.facts;
    EXPECT_EQ(events(), before);

    // vGPU: 57 and 59 characters (line end counted) are skipped, the 58 without a line end taken.
    const std::string mdev = "/sys/bus/mdev/devices/";
    const std::string uuid = "0d7a6d5e-7c1b-4c39-9a63-4c1b2f0e7a11";
    gpu_answer("mavo-vgpu-ctl.py", mdev + uuid.substr(0, 34) + "\n" + mdev + uuid + "\n" + mdev + uuid);
    run = line("PELOR_GPU_USAGE_MODE=\"force\"\nPELOR_VGPU_MODE=\"GRID-P40-2Q\"\n", vgpu, 0, bound);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_golden("gpu-vgpu", run.facts);
    EXPECT_EQ(gpu_argv("mavo-vgpu-ctl.py"), "-c\nallocate\n-m\nGRID-P40-2Q\n\n");
    EXPECT_TRUE(run.logged("Invalid data: " + mdev + uuid + "\n")) << run.err;

    // MxGPU: the virtual function goes to the fixed slot.
    gpu_answer("mavo-mxgpu-ctl.py", "00:03.1");
    run = line("PELOR_GPU_USAGE_MODE=\"force\"\nPELOR_MXGPU_MODE=\"Tonga-4\"\n", mxgpu, 0, bound);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_golden("gpu-mxgpu", run.facts);

    // The profile reaches the script as one word; no shell ever sees it.
    const std::string marker = tmp / "X";
    ::unlink("/var/log/mavo/fake/mavo-vgpu-ctl.py.argv");
    gpu_answer("mavo-vgpu-ctl.py", "");
    run = line("PELOR_GPU_USAGE_MODE=\"optional\"\nPELOR_VGPU_MODE=\"GRID';touch " + marker + ";'\"\n", vgpu, 0, bound);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(gpu_argv("mavo-vgpu-ctl.py"), "-c\nallocate\n-m\nGRID';touch " + marker + ";'\n\n");
    EXPECT_FALSE(MAVO::file_exists(marker));

    // Desktop and gold that do not match, and a GPU image on Loongson.
    struct Refusal {
        std::string settings, gold;
        int arch;
        const char* error;
    };
    for (const Refusal& r : std::vector<Refusal>{
             {"PELOR_VGPU_MODE=\"GRID-P40-2Q\"\n", nvidia, 0, "session_and_gold_image_dismatch"},
             {"PELOR_MXGPU_MODE=\"Tonga-4\"\n", vgpu, 0, "session_and_gold_image_dismatch"},
             {"PELOR_GPU_USAGE_MODE=\"disable\"\n", nvidia, 2, "arch_error"},
         }) {
        run = line(r.settings, r.gold, r.arch, bound);
        EXPECT_EQ(run.status, 100) << r.error << run.err;
        EXPECT_TRUE(pelor_test::wait_until([&] {
            return events().find(std::string("|message=session.error.runtime_") + r.error) != std::string::npos;
        })) << r.error << events();
    }
    // "disable" runs no script, and a profile merely containing "GRID" is no vGPU desktop.
    ::unlink("/var/log/mavo/fake/mavo-gpu-ctl.py.argv");
    run = line("PELOR_GPU_USAGE_MODE=\"disable\"\nPELOR_VGPU_MODE=\"xGRID\"\n", nvidia, 0, bound);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(gpu_argv("mavo-gpu-ctl.py"), "");
}

TEST_F(ServerLineTest, FirmwareFiles)
{
    provision("alice", "d1");
    // A locator keeps its first answer for the life of the process.
    write_file("/usr/lib/mavo/etc/pc-bios-2.6/bios.bin", "bios");
    Start run = start(runtime_args({}), 1, [] {
        const std::string first = MAVO::Config::bios_path_26();
        ::unlink("/usr/lib/mavo/etc/pc-bios-2.6/bios.bin");
        return first + " " + MAVO::Config::bios_path_26() + " " + MAVO::Config::bios_path_23();
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts, "/usr/lib/mavo/etc/pc-bios-2.6 /usr/lib/mavo/etc/pc-bios-2.6 /usr/lib/mavo/GPL/etc/pc-bios-2.3");
    run = start(runtime_args({}), 1, [] { return MAVO::Config::bios_path_26(); });
    EXPECT_EQ(run.facts, "/usr/lib/mavo/GPL/etc/pc-bios-2.6");

    auto zeros = [](const std::string& path, size_t size) {
        const std::string data = try_read_file(path).value_or("missing");
        return data.size() == size && data.find_first_not_of('\0') == std::string::npos;
    };
    // x86-64 UEFI: an existing variables file is kept, a missing one made as 128 KiB of zeros.
    const std::string uefi = gpu_gold("guefi", "is_uefi=yes\n");
    const std::string vars = H + "/mavo-orgs/org-0/gold/guefi/OVMF_VARS-pure-efi.fd";
    write_file(vars, "kept");
    ASSERT_EQ(line("", uefi).status, 0);
    EXPECT_EQ(read_file(vars), "kept");
    ::unlink(vars.c_str());
    ASSERT_EQ(line("", uefi).status, 0);
    EXPECT_TRUE(zeros(vars, 131072));

    // ARM: an installation zeroes its variables file (64 MiB) again at every line.
    MAVO::Composite_user alice("alice", false);
    MAVO::Session inst(alice, "inst", false);
    const std::string arm_vars = inst.imgdir() + "/MARUN_ARM-pure-efi.fd";
    write_file(arm_vars, "old content");
    run = install_line("73", "", [] { m_arch_type = 1; });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.facts.find("if=pflash,format=raw,unit=1,file=" + arm_vars + "\n"), std::string::npos) << run.facts;
    EXPECT_TRUE(zeros(arm_vars, 64u << 20));
    // A link planted at that name (the directory is the service account's) is not zeroed through.
    const std::string secret = tmp / "secret";
    write_file(secret, "root only\n", 0600);
    ASSERT_EQ(::unlink(arm_vars.c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), arm_vars.c_str()), 0);
    run = install_line("73", "", [] { m_arch_type = 1; });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(secret), "root only\n");
}

TEST_F(ServerLineTest, DataDisksFromThePolicysDisksFile)
{
    provision("alice", "d1");
    const std::string plain = tmp / "DISK1.IMG", luks = tmp / "DISK3.IMG";
    ASSERT_EQ(system(("/usr/bin/qemu-img create -q -f qcow2 '" + plain + "' 16M").c_str()), 0);
    ASSERT_TRUE(make_luks_image(luks, "pass", "16M"));
    write_file(H + "/.mavo/disks.pol1",
               "// data disks\n[{\"id\": \"1\", \"bus\": \"virtio\", \"cachemode\": \"none\", \"writebps\": 2048, "
               "\"readbps\": \"5\", \"readiops\": 100, \"size\": 20, \"cleardisk\": \"yes\"},\n"
               " {\"id\": \"2\", \"bus\": \"scsi\", \"cachemode\": \"writeback\", \"cleardisk\": \"Yes\"},\n"
               " {\"id\": \"3\", \"bus\": \"virtio\", \"cachemode\": \"none\"}]\n");
    const std::string plain_copy = plain, luks_copy = luks;
    auto disks = [plain_copy, luks_copy](int arch) {
        return [=] {
            m_arch_type = arch;
            cfg.next_disk_index = arch == 1 ? 8 : 0;
            load_disk_info();
            std::ostringstream f;
            for (_DiskCfg& d : cfg.disks) {
                f << d.id << " busid=" << d.virtio_busid << " w=" << d.writebps << " r=" << d.readbps
                  << " riops=" << d.readiops << " size=" << d.size << " clear=" << d.cleardisk << "\n";
                d.diskpath = d.id == "3" ? luks_copy : plain_copy;
            }
            f << "list=" << state.report.disklist << "\n";
            Qemu_args a("q");
            set_multidisk_args(a);
            return f.str() + render(a);
        };
    };
    Start run = start(runtime_args({}), 3, disks(0));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts,
              "1 busid=0 w=2147483648 r=5242880 riops=100 size=20 clear=1\n"
              "2 busid=0 w=0 r=0 riops=0 size=0 clear=0\n"
              "3 busid=1 w=0 r=0 riops=0 size=0 clear=0\n"
              "list=1,2,3\n"
              "q\n"
              "-drive\nif=none,id=multidisk-1,file=" + plain + ",cache=none,aio=threads,werror=stop,rerror=stop\n"
              "-device\nvirtio-blk-pci,scsi=off,bus=pci.3,addr=0,drive=multidisk-1,serial=f4816bcfb011-1\n"
              "-drive\nif=none,id=multidisk-2,file=" + plain + ",cache=writeback,aio=threads,werror=stop,rerror=stop\n"
              "-device\nscsi-hd,bus=scsi0.0,scsi-id=0,drive=multidisk-2,id=device-multidisk-2,serial=f4816bcfb011-2\n"
              "-drive\nif=none,id=multidisk-3,file=" + luks + ",cache=none,aio=threads,encrypt.format=luks,"
              "encrypt.key-secret=sec0,werror=stop,rerror=stop\n"
              "-device\nvirtio-blk-pci,scsi=off,bus=pci.3,addr=1,drive=multidisk-3,serial=f4816bcfb011-3\n");

    run = start(runtime_args({}), 3, disks(1));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.facts.find("virtio-blk-pci,scsi=off,bus=pci.8,addr=0x0,drive=multidisk-1,"), std::string::npos);
    EXPECT_NE(run.facts.find("virtio-blk-pci,scsi=off,bus=pci.9,addr=0x0,drive=multidisk-3,"), std::string::npos);
    run = start(runtime_args({}), 3, disks(2));
    EXPECT_NE(run.facts.find("list=1,2,3\nq\n"), std::string::npos) << run.facts;
    EXPECT_EQ(run.facts.find("-drive"), std::string::npos) << run.facts;

    // Not JSON: no disks, no message. A nested value: the error, the disks read so far stay.
    struct Bad {
        const char* text;
        const char* facts;
        bool error;
    };
    for (const Bad& b : std::vector<Bad>{
             {"[{\"id\": \"1\",", "list=\nq\n", false},
             {"[]", "list=\nq\n", false},
             {"[{\"id\": \"1\"}, {\"id\": [2]}]", "1 busid=0 w=0 r=0 riops=0 size=0 clear=0\nlist=\nq\n-drive\n", true},
             {"{\"id\": \"1\"}", "list=\nq\n", true},
         }) {
        write_file(H + "/.mavo/disks.pol1", b.text);
        run = start(runtime_args({}), 3, disks(0));
        EXPECT_EQ(run.facts.substr(0, std::string(b.facts).size()), b.facts) << b.text;
        EXPECT_EQ(run.logged("Error: parse String to JSON:"), b.error) << b.text;
    }
}

TEST_F(ServerLineTest, StorageRulesOfTheLocationTable)
{
    provision("alice", "d1");
    write_file(H + "/.mavo/locationtab", "# storage\nalice\td1\t/s/a\nalice\td2\t/s/b\t/s/b2\nbob\td1\t/s/c\n\n"
                                         "alice\td1\t/s/late\n");
    struct Case {
        std::string user, desktop, expected;
    };
    for (const Case& c : std::vector<Case>{{"alice", "d1", "/s/a "},
                                           {"alice", "d2", "/s/b /s/b2 "},
                                           {"bob", "d1", "/s/c "},
                                           {"bob", "d2", ""},
                                           {"carol", "d1", ""}}) {
        Start run = start(runtime_args({}), 1, [c] {
            MAVO::Composite_user user(c.user, false);
            std::vector<std::string> out;
            std::string text = std::to_string(get_storage(user, c.desktop, out)) + ":";
            for (auto& p : out)
                text += p + " ";
            return text;
        });
        EXPECT_EQ(run.facts, "0:" + c.expected) << c.user << " " << c.desktop;
    }
    // "*" with "-" first: nobody gets storage. Too few fields end the runtime.
    write_file(H + "/.mavo/locationtab", "*\t-\tx\nalice\td1\t/s/a\n");
    Start run = start(runtime_args({}), 1, [] {
        std::vector<std::string> out;
        return std::to_string(get_storage(*cfg.user, "d1", out)) + ":" + std::to_string(out.size());
    });
    EXPECT_EQ(run.facts, "0:0");
    write_file(H + "/.mavo/locationtab", "alice\td1\n");
    run = start(runtime_args({}), 1, [] {
        std::vector<std::string> out;
        get_storage(*cfg.user, "d1", out);
        return std::string("went on");
    });
    EXPECT_EQ(run.status, 85);
    EXPECT_TRUE(run.logged("rule 1: missing required fields: alice\td1")) << run.err;
    ::unlink((H + "/.mavo/locationtab").c_str());
    run = start(runtime_args({}), 1, [] {
        std::vector<std::string> out;
        return std::to_string(get_storage(*cfg.user, "d1", out));
    });
    EXPECT_EQ(run.facts, "-1");
}

// The line built so far, started for real on stock QEMU under TCG, from real qemu-img images:
// a system disk whose name holds a comma over a gold layer, and a LUKS user disk opened
// through the "sec0" key file.
TEST_F(ServerLineTest, TheLineStartsStockQemu)
{
    const std::string secret = "Kx7-secret-42";
    const std::string d1 = provision("alice", "d1", PELOR_SFLG_PROVISIONED_FOR_VDI,
                                     "PELOR_USERIMG_PASSWD=\"" + secret + "\"\nPELOR_KVM_HD0_CACHE_VALUE=\"writethrough\"\n");
    const std::string base = gold_dir + "/base.qcow2", system_disk = d1 + "/a,b.qcow2";
    auto qemu_img = [](const std::string& args) { return system(("/usr/bin/qemu-img " + args).c_str()); };
    ASSERT_EQ(qemu_img("create -q -f qcow2 '" + base + "' 64M"), 0);
    ASSERT_EQ(qemu_img("create -q -f qcow2 -F qcow2 -b '" + base + "' '" + system_disk + "'"), 0);
    ASSERT_TRUE(make_luks_image(d1 + "/USER.IMG", secret, "32M"));
    for (const char* floppy : {"/usr/lib/mavo/etc/BLANK.IMG", "/usr/lib/mavo/etc/PELORPRO7.IMG"})
        write_file(floppy, std::string(1474560, '\0'));

    const Start run = start(runtime_args({}), 3, [system_disk] {
        m_arch_type = 0;
        cfg.run_img = system_disk;
        Qemu_args a("/usr/bin/qemu-system-x86_64");
        set_kvm_args(a);
        return run_real_qemu(a);
    });
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.facts.substr(0, 6), "ready\n") << run.facts << run.err;
    EXPECT_NE(run.facts.find("key mode 384\n"), std::string::npos) << run.facts;  // 0600
    const std::string& m = run.facts;
    EXPECT_NE(m.find("virtio0-hd0 (#block"), std::string::npos) << m;
    EXPECT_NE(m.find(system_disk + " (qcow2)"), std::string::npos) << m;
    EXPECT_NE(m.find("Cache mode:       writethrough"), std::string::npos) << m;
    EXPECT_NE(m.find("Backing file:     " + base + " (chain depth: 1)"), std::string::npos) << m;
    EXPECT_NE(m.find("virtio0-hd1 (#block"), std::string::npos) << m;
    EXPECT_NE(m.find(d1 + "/USER.IMG\"}} (qcow2, encrypted)"), std::string::npos) << m;
    EXPECT_NE(m.find("Cache mode:       writeback, ignore flushes"), std::string::npos) << m;
    EXPECT_NE(m.find("ide1-cd0: [not inserted]"), std::string::npos) << m;
    // Both standard cards: the tap on descriptor 3 and the user-mode network.
    EXPECT_NE(m.find("hostnet0: index=0,type=tap,fd=3"), std::string::npos) << m;
    EXPECT_NE(m.find("hostnet1: index=0,type=user"), std::string::npos) << m;
    // The key reaches QEMU only through the file, which is gone with the runtime.
    std::string encoded;
    MAVO::Util::Base64::encode(secret.data(), static_cast<int>(secret.size()), encoded);
    for (const std::string& key : {secret, encoded}) {
        EXPECT_EQ(run.facts.find(key), std::string::npos) << key;
        EXPECT_EQ(run.err.find(key), std::string::npos) << key;
    }
    // The key file goes when the runtime exits.
    const std::string key_file = "/var/run/mavo/users/alice/d1/sec0.key";
    start(runtime_args({}), 3, [] {
        write_disk_key_file();
        exit(0);
        return std::string();
    });
    EXPECT_FALSE(MAVO::file_exists(key_file));
}

TEST(BlockDeviceSpec, DeviceTexts)
{
    EXPECT_EQ(block_device_spec("virtio-blk-pci", "virtio", "pci", "V", "0", "S", 1),
              "virtio-blk-pci,drive=virtio0-hd0,bus=pci.0,serial=S,bootindex=1");
    EXPECT_EQ(block_device_spec("ide-drive", "ide", "ide", "V", "1", nullptr, 0), "ide-drive,drive=ide0-hd1,bus=ide.0,unit=1,ver=V");
    EXPECT_EQ(block_device_spec("virtio-blk-pci", "virtio", "pci", "V", "1", "S-user", 0),
              "virtio-blk-pci,drive=virtio0-hd1,bus=pci.0,serial=S-user");
    EXPECT_EQ(block_device_spec("virtio-blk-pci", "virtio", "pci", "V", "2", nullptr, 0), "virtio-blk-pci,drive=virtio0-hd2,bus=pci.0");
}

TEST_F(ServerLineTest, InstallationLines)
{
    Start run = install_line("73");
    ASSERT_EQ(run.status, 0) << run.err << run.out << run.facts;
    expect_golden("install-windows", run.facts);
    MAVO::Composite_user alice("alice", false);
    MAVO::Session s(alice, "inst", false);
    EXPECT_TRUE(MAVO::file_exists(std::string("/var/run/mavo/users/alice/inst/DUMMY.IMG"))) << run.facts;

    run = install_line("2");
    ASSERT_EQ(run.status, 0) << run.err;
    expect_golden("install-linux", run.facts);

    // A Windows 10 installation gets no tablet; an installation no folder-sharing channel and,
    // with 410, only the forwardings that do not need the normal run's listeners.
    run = install_line("70");
    ASSERT_EQ(run.status, 0) << run.err;
    expect_golden("install-windows10", run.facts);
    EXPECT_TRUE(run.logged("runmode_installing  win10iso installling noting to add")) << run.err;
    setenv("MAVO_KVM_VER", "410", 1);
    run = install_line("2");
    unsetenv("MAVO_KVM_VER");
    ASSERT_EQ(run.status, 0) << run.err;
    expect_golden("install-linux-410", run.facts);
}

}  // namespace

namespace {

// One card of state.net_states: kind 1 (a tap passed by the node), kind 2 (a persistent tap).
MAVO::Session_records::Net_state card(int kind, int fd, const std::string& mac = "", const std::string& type = "")
{
    MAVO::Session_records::Net_state s;
    s.kind = kind;
    s.fd = fd;
    s.mac = mac;
    s.type = type;
    return s;
}

// The cards' arguments and the descriptor map built as the run loop builds it.
std::string nic_line(const std::vector<std::pair<std::string, MAVO::Session_records::Net_state>>& cards, int arch)
{
    m_arch_type = arch;
    s_qemu_fd_count = 15;
    cfg.nic1_default_model = "e1000";
    state.net_states.info().clear();
    for (const auto& [tap, s] : cards)
        state.net_states.info()[tap] = s;
    Qemu_args a("q");
    set_kvm_nic_args(a);
    std::vector<int> map(s_qemu_fd_count, -1);
    set_kvm_nic_fds(map);
    std::string out = render(a) + "map";
    for (size_t i = 15; i < map.size(); ++i)
        out += " " + std::to_string(i) + "=" + std::to_string(map[i]);
    return out + " of " + std::to_string(map.size()) + "\n";
}

}  // namespace

TEST(NicArgs, CardsGetNumbersFrom15InTapNameOrderAndOnlySixPlaces)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, MAVO::Session_records::Net_state>> cards;
        int arch;
        std::string expected;
    };
    std::vector<std::pair<std::string, MAVO::Session_records::Net_state>> seven, extra_first;
    for (int i = 1; i <= 7; ++i)
        seven.push_back({"tap" + std::to_string(i), card(1, 40 + i, "m" + std::to_string(i), "e1000")});
    extra_first.push_back({"aaa", card(2, -1)});
    for (char c = 'b'; c <= 'g'; ++c)
        extra_first.push_back({std::string("tap") + c, card(1, 100 + c, std::string("m") + c, "rtl8139")});
    const Case cases[] = {
        {"no cards", {}, 0, "q\nmap of 15\n"},
        {"tapb and tapa: names decide, the default model stands in for auto",
         {{"tapb", card(1, 40, "52:54:00:00:00:0b", "e1000")}, {"tapa", card(1, 41, "52:54:00:00:00:0a", "auto")}},
         0,
         "q\n-device\ne1000,netdev=hostnet15,id=net15,mac=52:54:00:00:00:0a\n-netdev\ntap,fd=15,id=hostnet15,vhost=on\n"
         "-device\ne1000,netdev=hostnet16,id=net16,mac=52:54:00:00:00:0b\n-netdev\ntap,fd=16,id=hostnet16,vhost=on\n"
         "map 15=41 16=40 of 17\n"},
        {"seven cards: the seventh gets nothing", seven, 0,
         "q\n-device\ne1000,netdev=hostnet15,id=net15,mac=m1\n-netdev\ntap,fd=15,id=hostnet15,vhost=on\n"
         "-device\ne1000,netdev=hostnet16,id=net16,mac=m2\n-netdev\ntap,fd=16,id=hostnet16,vhost=on\n"
         "-device\ne1000,netdev=hostnet17,id=net17,mac=m3\n-netdev\ntap,fd=17,id=hostnet17,vhost=on\n"
         "-device\ne1000,netdev=hostnet18,id=net18,mac=m4\n-netdev\ntap,fd=18,id=hostnet18,vhost=on\n"
         "-device\ne1000,netdev=hostnet19,id=net19,mac=m5\n-netdev\ntap,fd=19,id=hostnet19,vhost=on\n"
         "-device\ne1000,netdev=hostnet20,id=net20,mac=m6\n-netdev\ntap,fd=20,id=hostnet20,vhost=on\n"
         "map 15=41 16=42 17=43 18=44 19=45 20=46 of 21\n"},
        {"an extra card sorting first takes one of the six places: taph gets none", extra_first, 0,
         "q\n-device\nrtl8139,netdev=hostnet15,id=net15,mac=mb\n-netdev\ntap,fd=15,id=hostnet15,vhost=on\n"
         "-device\nrtl8139,netdev=hostnet16,id=net16,mac=mc\n-netdev\ntap,fd=16,id=hostnet16,vhost=on\n"
         "-device\nrtl8139,netdev=hostnet17,id=net17,mac=md\n-netdev\ntap,fd=17,id=hostnet17,vhost=on\n"
         "-device\nrtl8139,netdev=hostnet18,id=net18,mac=me\n-netdev\ntap,fd=18,id=hostnet18,vhost=on\n"
         "-device\nrtl8139,netdev=hostnet19,id=net19,mac=mf\n-netdev\ntap,fd=19,id=hostnet19,vhost=on\n"
         "map 15=198 16=199 17=200 18=201 19=202 of 20\n"},
        {"aarch64: virtio models become virtio-net-pci", {{"t", card(1, 7, "m", "virtio")}, {"u", card(1, 8, "n", "")}}, 1,
         "q\n-netdev\ntap,fd=15,id=hostnet15,vhost=on\n-device\nvirtio-net-pci,netdev=hostnet15,id=net15,mac=m\n"
         "-netdev\ntap,fd=16,id=hostnet16,vhost=on\n-device\ne1000,netdev=hostnet16,id=net16,mac=n\nmap 15=7 16=8 of 17\n"},
        {"Loongson: always virtio, no vhost", {{"t", card(1, 7, "m", "e1000")}}, 2,
         "q\n-netdev\ntap,fd=15,id=hostnet15\n-device\nvirtio-net-pci,netdev=hostnet15,id=net15,mac=m\nmap 15=7 of 16\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nic_line(c.cards, c.arch), c.expected) << c.what;
    state.net_states.info().clear();
    s_qemu_fd_count = 15;
}

// A virtio card of a graphics gold made for servers uses the device form of the GPU root ports;
// one made for client devices does not.
TEST_F(ServerLineTest, VirtioCardsOfAServerGraphicsGold)
{
    struct Case {
        const char* gold;
        const char* descriptor;
        const char* device;
    };
    for (const Case& c : {Case{"gvs", "is_gpu=yes\n", "virtio-net-pci,mac=m,netdev=hostnet15,id=net15\n"},
                          Case{"gvr", "is_gpu=yes\nis_rud=yes\n", "virtio-net-pci,netdev=hostnet15,id=net15,mac=m\n"}}) {
        const std::string gold = gpu_gold(c.gold, c.descriptor);
        const std::string dir = provision("alice", "d1", PELOR_SFLG_PROVISIONED_FOR_VDI, "",
                                          H + "/mavo-orgs/org-0/gold/" + gold);
        write_file(dir + "/USER.IMG", "");
        const Start nic = start(runtime_args({}), 3,
                                [] { return nic_line({{"t", card(1, 7, "m", "virtio")}}, 0); });
        EXPECT_NE(nic.facts.find("-device\n" + std::string(c.device) + "-netdev\ntap,fd=15,"), std::string::npos)
            << nic.facts;
    }
}
