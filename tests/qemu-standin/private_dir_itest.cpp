// The stand-in's private directory in a runtime directory: held by every QEMU that uses it, it
// goes with its files once the last holder has ended, and never under a QEMU that holds it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"
#include "standin.h"

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(StandinPrivateDir, GoesWithTheLastQemuThatHeldIt)
{
    pelor_test::Temp_dir run("standin-run");
    const std::string dir = run / "qemu-standin";
    // The holder's descriptor outlives exec (QEMU keeps the lock) and sits above the map.
    const int first = Standin::hold_private_dir(dir);
    ASSERT_GE(first, 30);
    EXPECT_EQ(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
    pelor_test::write_file(dir + "/qmp-test.socket", "");
    ASSERT_EQ(::symlink("/usr/bin/qemu-system-x86_64", (dir + "/qemu-kvm").c_str()), 0);

    // A QEMU restarted (a guest's reboot) holds the directory before the old one's side process
    // looks: the directory stays for it.
    const int second = Standin::hold_private_dir(dir);
    ASSERT_GE(second, 30);
    ::close(first);
    Standin::remove_private_dir(dir);
    EXPECT_TRUE(exists(dir + "/qmp-test.socket"));

    // The last one ends: the directory goes with its files (the link, not what it names).
    ::close(second);
    Standin::remove_private_dir(dir);
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(exists("/usr/bin/qemu-system-x86_64"));

    // A holder held in another process (as QEMU holds it) is seen as well; its end frees it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        const int fd = Standin::hold_private_dir(dir);
        char c = fd >= 0 ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1)
            ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    Standin::remove_private_dir(dir);
    EXPECT_TRUE(exists(dir));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    Standin::remove_private_dir(dir);
    EXPECT_FALSE(exists(dir));
}

}  // namespace
