// The QEMU command line of server desktops, built after the real configuration phases of a
// desktop laid out with the desktop model: whole vectors against golden files, the GPU
// allocation through stand-in control scripts, firmware files, and the disk helpers.
#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "disk_config.h"
#include "firmware.h"
#include "gpu_allocation.h"
#include "host_probes.h"
#include "runtime_fixture.h"
#include "server_command_line.h"

using namespace Runtime;
using namespace runtime_test;

namespace {

// One element a line; the optional groups follow as "[group]" and their elements.
std::string render(const Qemu_args& a)
{
    std::ostringstream out;
    for (const std::string& arg : a.args())
        out << arg << "\n";
    for (const auto& [group, list] : a.optional_args()) {
        out << "[" << group << "]\n";
        for (const std::string& arg : list)
            out << arg << "\n";
    }
    return out.str();
}

// Builds the line in the child after phase 3 (or 2 while installing).
std::string build_line()
{
    Qemu_args a(cfg.qemu_kvm_exe.str());
    set_kvm_args(a);
    const char* ld = getenv("LD_LIBRARY_PATH");
    // What the builder leaves behind besides the arguments.
    return render(a) + "LD_LIBRARY_PATH=" + (ld ? ld : "") + "\ncfg cores=" + std::to_string(cfg.cpu_cores) + "/" +
           std::to_string(cfg.max_cpu_cores) + "\n";
}

void expect_golden(const std::string& name, const std::string& text)
{
    const std::string path = std::string(PELOR_TEST_DATA_DIR) + "/runtime/argv/" + name + ".argv";
    if (getenv("PELOR_WRITE_GOLDEN"))
        write_file(path, text);
    EXPECT_EQ(try_read_file(path).value_or("<missing " + path + ">"), text) << name;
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
        {"aarch64", "", "", 1, nullptr},
        {"loongson", "", "", 2, nullptr},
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
}

}  // namespace
