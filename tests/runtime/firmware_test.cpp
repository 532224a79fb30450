// An ARM desktop's UEFI variables left in the desktop's directory by an older release are moved
// to the image directory. The desktop's directory is the service account's while a client
// device's runtime works there as root: a link planted at the old name is no old file.
#include "firmware.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sandbox.h"

using namespace Runtime;

namespace {

using pelor_test::read_file;
using pelor_test::try_read_file;
using pelor_test::write_file;

TEST(OldUefiVars, MovedOnlyAsAFileOfItsOwnAndKeptWhenTheCopyFails)
{
    pelor_test::Temp_dir dir{"uefi-vars"};
    const std::string old_path = dir / "old.fd", new_path = dir / "img/new.fd", secret = dir / "secret";
    ASSERT_EQ(mkdir((dir / "img").c_str(), 0755), 0);
    write_file(secret, "root only\n", 0600);

    // Nothing there: nothing moved.
    EXPECT_FALSE(move_old_uefi_vars(new_path, old_path));
    EXPECT_EQ(try_read_file(new_path), std::nullopt);

    // A link at the old name: its target is neither copied nor removed, nor the link taken.
    ASSERT_EQ(symlink(secret.c_str(), old_path.c_str()), 0);
    EXPECT_FALSE(move_old_uefi_vars(new_path, old_path));
    EXPECT_EQ(try_read_file(new_path), std::nullopt);
    EXPECT_EQ(read_file(secret), "root only\n");
    ASSERT_EQ(unlink(old_path.c_str()), 0);

    // A directory at the old name is no file either.
    ASSERT_EQ(mkdir(old_path.c_str(), 0755), 0);
    EXPECT_FALSE(move_old_uefi_vars(new_path, old_path));
    EXPECT_EQ(try_read_file(new_path), std::nullopt);
    ASSERT_EQ(rmdir(old_path.c_str()), 0);

    // The copy cannot be made: the old variables stay where they were.
    write_file(old_path, "variables", 0640);
    EXPECT_FALSE(move_old_uefi_vars(dir / "missing/new.fd", old_path));
    EXPECT_EQ(read_file(old_path), "variables");

    // A file of its own is moved, with its mode.
    EXPECT_TRUE(move_old_uefi_vars(new_path, old_path));
    EXPECT_EQ(read_file(new_path), "variables");
    struct stat st;
    ASSERT_EQ(stat(new_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(try_read_file(old_path), std::nullopt);
}

}  // namespace
