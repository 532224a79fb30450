// Test guests with extra initramfs files: cached by content, reproducible to the byte, and an
// added /bin/pelor-test-agent runs on the guest's COM1, which the stand-in puts on the runtime's
// descriptor 6.
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "default_desktop.h"
#include "qemu_guest.h"
#include "sandbox.h"
#include "standin_test_util.h"

using namespace std::chrono_literals;
using namespace standin_test;
namespace guest = pelor_test::guest;

namespace {

// Builds with the script into cache (its packages linked from the fixture's); the printed
// directory, "" on failure.
std::string build_into(const std::string& cache, const std::string& add)
{
    ::mkdir(cache.c_str(), 0755);
    ::mkdir((cache + "/debs").c_str(), 0755);
    const std::string debs = guest::image_dir() + "/debs";
    DIR* d = ::opendir(debs.c_str());
    if (!d)
        return "";
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0)
            (void)!::symlink((debs + "/" + name).c_str(), (cache + "/debs/" + name).c_str());
    }
    ::closedir(d);
    int out[2];
    if (::pipe(out) != 0)
        return "";
    const std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-test-guest.sh";
    const pid_t pid = launch("/bin/bash", {"/bin/bash", script, "--add", add, cache}, {-1, out[1], 2});
    ::close(out[1]);
    std::string dir = pelor_test::read_to_end(out[0]);
    ::close(out[0]);
    int status = -1;
    ::waitpid(pid, &status, 0);
    while (!dir.empty() && dir.back() == '\n')
        dir.pop_back();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? dir : "";
}

TEST(GuestVariant, CachedByContentAndReproducible)
{
    pelor_test::Temp_dir tmp("guest-variant");
    pelor_test::write_file(tmp / "note.txt", "one\n");
    const std::string first = guest::variant_dir({{tmp / "note.txt", "/etc/pelor-note"}});
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.rfind(std::string(PELOR_TEST_BINARY_DIR) + "/test-guest/variant-", 0), 0u) << first;
    const std::string image = pelor_test::read_file(first + "/GUEST.IMG");
    EXPECT_NE(image, pelor_test::read_file(guest::image_dir() + "/GUEST.IMG"));

    // Asked again: the same directory, not rebuilt.
    struct stat before = {}, after = {};
    ASSERT_EQ(::stat((first + "/GUEST.IMG").c_str(), &before), 0);
    EXPECT_EQ(guest::variant_dir({{tmp / "note.txt", "/etc/pelor-note"}}), first);
    ASSERT_EQ(::stat((first + "/GUEST.IMG").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // Other content, another variant.
    pelor_test::write_file(tmp / "note.txt", "two\n");
    const std::string second = guest::variant_dir({{tmp / "note.txt", "/etc/pelor-note"}});
    EXPECT_NE(second, first);

    // The first content built elsewhere gives the same bytes.
    pelor_test::write_file(tmp / "note.txt", "one\n");
    const std::string again = build_into(tmp / "cache", tmp / "note.txt:/etc/pelor-note");
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(pelor_test::read_file(again + "/GUEST.IMG") == image) << "GUEST.IMG differs between builds";
    EXPECT_EQ(pelor_test::read_file(again + "/GUEST-2.IMG"), pelor_test::read_file(first + "/GUEST-2.IMG"));
}

TEST(GuestVariant, AddedTestAgentRunsOnComOne)
{
    pelor_test::Temp_dir tmp("guest-agent");
    pelor_test::write_file(tmp / "agent", "#!/bin/sh\necho PELOR-AGENT-UP\nread line\necho \"agent got $line\"\n", 0755);
    Default_desktop desk(guest::variant_dir({{tmp / "agent", "/bin/pelor-test-agent"}}));
    ASSERT_TRUE(desk.start(standin_path()));

    std::string got;
    // The agent comes up at the end of the guest's boot, which under TCG takes the boot's budget
    // of wait_for_prompt: over 90 s at a load of 60 on 15 cores.
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    auto wait_for = [&](const std::string& text) {
        while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {desk.service, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buf[256];
            const ssize_t n = ::read(desk.service, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, n);
        }
        return got.find(text) != std::string::npos;
    };
    ASSERT_TRUE(wait_for("PELOR-AGENT-UP")) << got;
    ASSERT_EQ(::write(desk.service, "hello\n", 6), 6);
    EXPECT_TRUE(wait_for("agent got hello")) << got;
}

}  // namespace
