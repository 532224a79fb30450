// The stand-in's choice between the line's KVM acceleration and TCG: the probe, the setting
// that forces TCG, and the fallback of a real run, which says why.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sandbox.h"
#include "standin_test_util.h"

using namespace standin_test;

namespace {

// /dev/kvm replaced by /dev/null in this test's mount namespace: a node that answers no KVM
// request, as on a host whose module is missing.
struct Broken_kvm {
    bool mounted = ::mount("/dev/null", "/dev/kvm", nullptr, MS_BIND, nullptr) == 0;
    ~Broken_kvm()
    {
        if (mounted)
            ::umount2("/dev/kvm", MNT_DETACH);
    }
};

const std::vector<std::string> kKvmLine = {"/usr/bin/qemu-system", "-enable-kvm", "-machine", "pc,accel=kvm",
                                           "-cpu", "host,+vmx", "-tb-size", "64", "-m", "128"};

class StandinAccel : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"standin-accel"};
    std::optional<std::string> forced;  // the run's own PELOR_FORCE_TCG, given back at the end
    void SetUp() override
    {
        if (::access("/dev/kvm", F_OK) != 0)
            GTEST_SKIP() << "no /dev/kvm to break on this machine";
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        ::setenv("PELOR_STANDIN_QEMU", "/bin/echo", 1);
        // A suite run under PELOR_FORCE_TCG=1 (as on a host without KVM) would otherwise
        // answer every case with the setting's reason: each case sets it where it wants it.
        if (const char* f = ::getenv("PELOR_FORCE_TCG"))
            forced = f;
        ::unsetenv("PELOR_FORCE_TCG");
    }
    void TearDown() override
    {
        ::unsetenv("TMPDIR");
        ::unsetenv("PELOR_STANDIN_QEMU");
        if (forced)
            ::setenv("PELOR_FORCE_TCG", forced->c_str(), 1);
        else
            ::unsetenv("PELOR_FORCE_TCG");
    }
};

TEST_F(StandinAccel, ProbeNamesWhyItFallsBack)
{
    struct Row {
        const char* force;  // PELOR_FORCE_TCG, or null: unset
        bool broken;        // /dev/kvm answers no KVM request
        const char* probe;
    };
    const Row rows[] = {
        {"1", false, "tcg (PELOR_FORCE_TCG is set)\n"},
        {"yes", true, "tcg (PELOR_FORCE_TCG is set)\n"},
        {"0", true, "tcg (/dev/kvm: Inappropriate ioctl for device)\n"},
        {"", true, "tcg (/dev/kvm: Inappropriate ioctl for device)\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("PELOR_FORCE_TCG=") + r.force + (r.broken ? ", broken /dev/kvm" : ""));
        ::setenv("PELOR_FORCE_TCG", r.force, 1);
        std::optional<Broken_kvm> broken;
        if (r.broken) {
            broken.emplace();
            ASSERT_TRUE(broken->mounted);
        }
        EXPECT_EQ(run_standin({"qemu-standin", "--probe-accel"}).out, r.probe);
    }
}

// Where KVM fails, the line runs under TCG, and QEMU's log (the stand-in's error output) says why.
TEST_F(StandinAccel, RunWithoutKvmMapsToTcgAndSaysSo)
{
    Broken_kvm broken;
    ASSERT_TRUE(broken.mounted);
    const Output o = run_standin(kKvmLine);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("-accel tcg -machine pc -cpu max -m 128"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("kvm"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("tb-size"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "qemu-standin: /dev/kvm: Inappropriate ioctl for device: the line's KVM acceleration runs under TCG\n");
}

// Where it works, the line's KVM options reach QEMU as given (TCG's buffer size goes, as it does
// under TCG), unless the setting forces TCG.
TEST_F(StandinAccel, RunWithKvmKeepsTheLinesAcceleration)
{
    if (!host_kvm_works())
        GTEST_SKIP() << "no working /dev/kvm on this machine";
    Output o = run_standin(kKvmLine);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("-enable-kvm -machine pc,accel=kvm -cpu host,+vmx -m 128"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("tb-size"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "");

    ::setenv("PELOR_FORCE_TCG", "1", 1);
    o = run_standin(kKvmLine);
    EXPECT_NE(o.out.find("-accel tcg -machine pc -cpu max"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "qemu-standin: PELOR_FORCE_TCG is set: the line's KVM acceleration runs under TCG\n");
}

}  // namespace
