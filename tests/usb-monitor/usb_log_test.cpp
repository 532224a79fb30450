#include "usb_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "sandbox.h"

namespace {

TEST(Usb_log, StampsLinesAndRotatesAtTenMebibytes)
{
    pelor_test::Temp_dir dir;
    set_usb_log_dir(dir.path() + "/made/on/demand");
    write_usb_log("first %d\n", 1);
    const std::string path = usb_log_path();
    EXPECT_TRUE(std::regex_match(pelor_test::read_file(path),
                                 std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} first 1\n")));

    // Grow the file to just below the limit; the line that crosses it is the old file's last.
    ASSERT_EQ(truncate(path.c_str(), usb_log_rotate_size - 10), 0);
    write_usb_log("crossing\n");
    write_usb_log("fresh\n");
    const std::string prev = pelor_test::read_file(path + ".prev");
    EXPECT_GE(prev.size(), static_cast<std::size_t>(usb_log_rotate_size));
    EXPECT_EQ(prev.substr(prev.size() - 9), "crossing\n");
    EXPECT_EQ(pelor_test::read_file(path).substr(20), "fresh\n");
}

TEST(Usb_log, PlantedLinkReceivesNothing)
{
    pelor_test::Temp_dir dir;
    const std::string target = dir.path() + "/target";
    pelor_test::write_file(target, "");
    ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/zovirizuvoziv.txt").c_str()), 0);
    set_usb_log_dir(dir.path());
    write_usb_log("secret\n");
    EXPECT_EQ(pelor_test::read_file(target), "");

    // A log file of another account is left alone as well.
    pelor_test::Temp_dir other;
    pelor_test::write_file(other.path() + "/zovirizuvoziv.txt", "");
    ASSERT_EQ(chown((other.path() + "/zovirizuvoziv.txt").c_str(), pelor_test::service_uid(), pelor_test::service_gid()),
              0);
    set_usb_log_dir(other.path());
    write_usb_log("secret\n");
    EXPECT_EQ(pelor_test::read_file(other.path() + "/zovirizuvoziv.txt"), "");
}

}  // namespace
