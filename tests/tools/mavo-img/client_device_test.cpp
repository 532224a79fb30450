// The start-counter rewrite on a client device, where the last-boot file carries no spice
// line. The host kind is decided once per process from a marker file under /etc, so the
// rewrite runs in a child that sees the marker on a private /etc; nothing else in this program
// may ask for the host kind first.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "markers.h"
#include "mavo/env.h"
#include "sandbox.h"

namespace {

using pelor_test::read_file;
using pelor_test::write_file;

TEST(ClientDevice, LastBootFileLosesTheSpiceLine)
{
    pelor_test::Temp_dir tmp{"last-boot-client"};
    const std::string path = tmp / "mavo.last_boot";
    write_file(path, "spice_security=\"tls\"\nhost_uuid=\"abc\"\nstart_count=\"12\"\n");
    int status = pelor_test::run_in_child([&] {
        // A private /etc holding only the client-device marker; the machine's /etc is untouched.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/etc", "tmpfs", 0, "size=1m") != 0)
            return 2;
        write_file("/etc/yum.repos.d/tevo.repo.baseurl", "x");
        if (!MAVO::Env::is_tevo())
            return 3;
        reset_start_count(path);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(0, WEXITSTATUS(status));
    const std::string golden = std::string(PELOR_TEST_DATA_DIR) + "/mavo-img/last_boot_client.txt";
    if (getenv("PELOR_UPDATE_GOLDEN"))
        std::ofstream(golden) << read_file(path);
    EXPECT_EQ(read_file(golden), read_file(path));
    EXPECT_FALSE(MAVO::file_exists("/etc/yum.repos.d/tevo.repo.baseurl")) << "the marker stayed in the child";
}

}  // namespace
