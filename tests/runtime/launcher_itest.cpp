// Starting QEMU (here the recording stand-in) with the descriptor map: which object each of
// the child's descriptors is, the argument vector across group switches, the account
// variables a client-device child gets, and the vfio devices of host passthrough against a
// fixture driver tree mounted over the real path.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../support/sandbox.h"
#include "gtest/gtest.h"
#include "runtime_core.h"

using namespace Runtime;
using pelor_test::read_file;
using pelor_test::write_file;

namespace {

const std::string fake_qemu = std::string(PELOR_TEST_FAKES_BIN) + "/fake-qemu";

// Device and inode name the open object whatever number it has, so a descriptor of the child can
// be compared with one of the parent, and duplicates compare equal.
std::string identity(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "closed";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string identity(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return "missing";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// fds-N.txt of the stand-in: descriptor -> "DEV:INO".
std::map<int, std::string> inherited(const std::string& file)
{
    std::map<int, std::string> out;
    std::istringstream in(read_file(file));
    int fd;
    std::string kind, id;
    // The middle word is read only to step over it; just the number and the identity are kept.
    while (in >> fd >> kind >> id)
        out[fd] = id;
    return out;
}

// A wait interrupted by a signal is tried again. A child ended by a signal gives -1, which no exit
// status can equal.
int wait_exit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class LauncherTest : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"launcher"};
    void SetUp() override
    {
        setenv("FAKE_QEMU_DIR", tmp.path().c_str(), 1);
        write_file(tmp / "plan", "exit 0\nexit 0\n");
    }
};

}  // namespace

TEST_F(LauncherTest, ChildSeesExactlyTheMappedObjects)
{
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(pipe(b), 0);
    const int file = open((tmp / "disk").c_str(), O_RDWR | O_CREAT, 0600);
    const int stray_low = open((tmp / "stray").c_str(), O_RDWR | O_CREAT, 0600);
    // A second stray at 200 or above lies far beyond the map, so it must be closed in the child,
    // while the low one falls inside the map.
    const int stray_high = fcntl(stray_low, F_DUPFD, 200);
    ASSERT_GE(file, 0);
    ASSERT_GE(stray_high, 200);
    // Taken before the launch, so that the child's view is compared with what the parent had open
    // at that time.
    const std::string id_a = identity(a[1]), id_b = identity(b[1]), id_file = identity(file);
    const std::string id_null = identity("/dev/null");

    // A swapped pair below n: each entry names the other's number, so the child must take all
    // duplicates before moving any into place.
    const int n = std::max({a[1], b[1], file, stray_low}) + 3;
    std::vector<int> map(n, -1);
    map[2] = 2;
    map[a[1]] = b[1];
    map[b[1]] = a[1];
    map[n - 1] = file;
    // stray_low is open in the parent at a number below n, mapped -1: /dev/null in the child.

    Launcher launcher(fake_qemu);
    const pid_t pid = launcher.launch(map.data(), n);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 0);

    const auto seen = inherited(tmp / "fds-1.txt");
    // Every number below n has to be open in the child. Descriptors 0 and 1 are mapped to -1 like
    // the stray one and so must be /dev/null too, not missing.
    for (int fd = 0; fd < n; ++fd) {
        SCOPED_TRACE("descriptor " + std::to_string(fd));
        ASSERT_TRUE(seen.count(fd));
        if (fd == a[1])
            EXPECT_EQ(seen.at(fd), id_b);
        else if (fd == b[1])
            EXPECT_EQ(seen.at(fd), id_a);
        else if (fd == n - 1)
            EXPECT_EQ(seen.at(fd), id_file);
        else if (fd == 2)
            EXPECT_EQ(seen.at(fd), identity(2));
        else
            EXPECT_EQ(seen.at(fd), id_null);
    }
    // lower_bound(n) is the first recorded descriptor not below n, so reaching the end means there
    // was none.
    EXPECT_EQ(seen.lower_bound(n), seen.end()) << "a descriptor at or above n was inherited";
    for (int fd : {a[0], a[1], b[0], b[1], file, stray_low, stray_high})
        close(fd);
}

// Optional arguments are kept under their group's name and join the vector only while that group
// is enabled. They come after all the plain ones, although here they are pushed between "-m" and
// "-name".
TEST_F(LauncherTest, GroupsOnlyChangeTheEndOfTheVectorAndValuesAreCut)
{
    Launcher launcher(fake_qemu);
    launcher.push("-nodefaults");
    launcher.push("-m", "%d", 2048);
    launcher.push_optional("dynamic-ad-join", "-drive", "file=%s,snapshot=on", "sys.img");
    launcher.push_optional("normal-life-joined", "-drive", "file=%s,snapshot=off", "sys.img");
    // A formatted value keeps at most 4095 characters, so 5000 go in and 4095 are expected below.
    launcher.push("-name", "%s", std::string(5000, 'n').c_str());
    char first[] = "pelor-runtime", a1[] = "-a", extra[] = "-no-hpet";
    char* argv[] = {first, a1, extra};
    // Takes the entries from index 2 up to but not including 3, so only "-no-hpet" is passed on,
    // not the runtime's own name or "-a".
    launcher.push_args(2, 3, argv);
    launcher.push_args(3, 3, argv);  // nothing after the last

    const int map[] = {-1, -1, 2};
    launcher.enable("dynamic-ad-join");
    ASSERT_EQ(wait_exit(launcher.launch(map, 3)), 0);
    // Enabling a group replaces the one enabled before: the second start has snapshot=off and no
    // trace of snapshot=on.
    launcher.enable("normal-life-joined");
    ASSERT_EQ(wait_exit(launcher.launch(map, 3)), 0);

    const auto one = lines(read_file(tmp / "argv-1.txt")), two = lines(read_file(tmp / "argv-2.txt"));
    const std::vector<std::string> plain = {fake_qemu, "-nodefaults", "-m", "2048", "-name",
                                            std::string(4095, 'n'), "-no-hpet"};
    auto with = [&](const char* tail) {
        auto v = plain;
        v.push_back("-drive");
        v.push_back(tail);
        return v;
    };
    EXPECT_EQ(one, with("file=sys.img,snapshot=on"));
    EXPECT_EQ(two, with("file=sys.img,snapshot=off"));

    // A group never pushed adds nothing.
    launcher.enable("no-such-group");
    // argv() shows the vector without a launch. The unknown name also drops the group that was
    // enabled until now.
    EXPECT_EQ(launcher.argv(), plain);
}

TEST_F(LauncherTest, ClientDeviceChildrenRunAsRootWhileTheRuntimeKeepsItsAccount)
{
    const int out = open((tmp / "env.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    setenv("HOME", "/home/marun-mavo", 1);
    setenv("USER", "marun-mavo", 1);
    // With LOGNAME missing in the parent, the child's value can only come from the launcher, and
    // the null check further down shows that the parent's environment was not changed.
    unsetenv("LOGNAME");
    const int saved_tevo = state.tevo_mode;
    state.tevo_mode = 1;
    Launcher launcher("/usr/bin/env");
    // The child's standard output is the file, so env writes there exactly the variables it was
    // given.
    const int map[] = {-1, out, 2};
    const pid_t pid = launcher.launch(map, 3);
    // Put back right after the launch, before an assertion can leave the test with the mode still
    // changed.
    state.tevo_mode = saved_tevo;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 0);
    close(out);

    const std::string env = read_file(tmp / "env.txt");
    for (const char* line : {"HOME=/root\n", "USER=root\n", "LOGNAME=root\n"})
        EXPECT_NE(env.find(line), std::string::npos) << line << env;
    EXPECT_STREQ(getenv("HOME"), "/home/marun-mavo");
    EXPECT_STREQ(getenv("USER"), "marun-mavo");
    EXPECT_EQ(getenv("LOGNAME"), nullptr);

    // On a server the child inherits the runtime's own values.
    Launcher server("/usr/bin/env");
    const int out2 = open((tmp / "env2.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int map2[] = {-1, out2, 2};
    EXPECT_EQ(wait_exit(server.launch(map2, 3)), 0);
    close(out2);
    EXPECT_NE(read_file(tmp / "env2.txt").find("HOME=/home/marun-mavo\n"), std::string::npos);
}

TEST_F(LauncherTest, AProgramThatCannotRunEndsWith79)
{
    Launcher launcher(tmp / "no-such-qemu");
    const int map[] = {-1, -1, -1};
    // The launch itself succeeds, since the child exists before it tries to run the program. The
    // failure shows only in its exit status.
    const pid_t pid = launcher.launch(map, 3);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 79);
}

TEST(PciPassthrough, OnlyDevicesBoundToVfioAreHandedOver)
{
    // The driver tree of this sandbox's own mount namespace: two devices, one bound.
    const char* drivers = "/sys/bus/pci/drivers";
    // The empty tmpfs hides the machine's real drivers, so the outcome depends only on the
    // directories made below.
    ASSERT_EQ(mount("tmpfs", drivers, "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    ASSERT_EQ(mkdir("/sys/bus/pci/drivers/vfio-pci", 0755), 0);
    // The tree has the address with its domain, 0000:01:00.0, while the lists below leave the
    // domain out, so the lookup has to add it.
    ASSERT_EQ(mkdir("/sys/bus/pci/drivers/vfio-pci/0000:01:00.0", 0755), 0);

    // GPU, audio and USB controller entries are passed only if bound, so 02:00.0 drops out. VGA
    // entries are passed without that check: 03:00.0 and 04:00.0 are not in the tree. A fixed slot
    // adds addr=0x8.0x0; VGA without one gets the romfile instead. Commas, semicolons, dashes and
    // spaces separate entries, and empty ones are skipped, so "1-2,,3-4" gives four USB devices.
    struct {
        PCI_PT_TYPE type;
        const char* list;
        int fixed_slot;
        std::vector<std::string> added;
    } cases[] = {
        {PCI_PT_GPU, "01:00.0,02:00.0", 1, {"-device", "vfio-pci,host=01:00.0,addr=0x8.0x0"}},
        {PCI_PT_AUDIO, "02:00.0;01:00.0", 0, {"-device", "vfio-pci,host=01:00.0"}},
        {PCI_PT_USB_CONTROLLER, "02:00.0", 0, {}},
        {PCI_PT_VGA, "03:00.0 - 04:00.0", 1,
         {"-device", "vfio-pci,host=03:00.0,addr=0x8.0x0,x-vga=on", "-device",
          "vfio-pci,host=04:00.0,addr=0x8.0x0,x-vga=on"}},
        {PCI_PT_VGA, "03:00.0", 0, {"-device", "vfio-pci,host=03:00.0,x-vga=on,romfile=/usr/lib/mavo/etc/nvidia.rom"}},
        {PCI_PT_USB_DEVICE, "1-2,,3-4", 0, {"-usbdevice", "host:1", "-usbdevice", "host:2", "-usbdevice", "host:3",
                                            "-usbdevice", "host:4"}},
        {PCI_PT_GPU, "", 1, {}},
        {PCI_PT_AUDIO, nullptr, 1, {}},
    };
    for (const auto& c : cases) {
        // A std::string must not be built from a null pointer, and one case passes null as its
        // list.
        SCOPED_TRACE(std::string(c.list ? c.list : "(null)") + " type " + std::to_string(c.type));
        pelor_test::Log_capture log(PELOR_LOG_VERBOSE);
        Launcher launcher("qemu");
        launcher.push_pci_pt(c.type, c.list, c.fixed_slot);
        std::vector<std::string> expected = {"qemu"};
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(launcher.argv(), expected);
        if (!c.list || !*c.list) {
            EXPECT_TRUE(log.has(PELOR_LOG_WARN, "Warning: push_pci_pt, No PCI devices for passthrough, type=" +
                                                    std::to_string(c.type)));
        }
        // VGA is left out because its entries are not looked up in the driver tree, so no such
        // line is logged for them.
        if (c.list && std::string(c.list).find("02:00.0") != std::string::npos && c.type != PCI_PT_VGA) {
            EXPECT_TRUE(log.has(PELOR_LOG_INFO, "No  bind vfio-pci , ignore device 02:00.0"));
        }
    }
    // Uncovers the real driver tree again for whatever runs later in this process.
    umount(drivers);
}
