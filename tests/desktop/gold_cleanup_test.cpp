// Removal of set-aside gold versions: real directory trees, a real qemu-io holding a base image
// open, symbolic links planted in the walked areas.
#include "mavo/gold_cleanup.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "gtest/gtest.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace {

using pelor_test::write_file;

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

void candidate(const std::string& dir, bool info = true) {
    ASSERT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
    if (info)
        write_file(dir + "/.session-info", "PELOR_SI_TYPE=\"0003\"\n");
    write_file(dir + "/settings.local", "PELOR_TITLE=\"old\"\n");
}

// qemu-io -r with the image open (and locked) until its standard input is closed.
struct Image_holder {
    pid_t pid = -1;
    int in = -1;
    explicit Image_holder(const std::string& image) {
        int p[2];
        if (pipe(p) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(p[0], 0);
            close(p[0]);
            close(p[1]);
            execlp("qemu-io", "qemu-io", "-r", image.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(p[0]);
        in = p[1];
    }
    void release() {
        if (in >= 0) {
            (void)!write(in, "quit\n", 5);
            close(in);
            in = -1;
        }
        if (pid > 0) {
            int status;
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }
    ~Image_holder() {
        if (pid > 0)
            kill(pid, SIGKILL);
        release();
    }
};

class GoldCleanup : public ::testing::Test {
protected:
    std::string H = pelor_test::service_home();
    void SetUp() override {
        write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\n");
        MAVO::Mc_user::get();
    }
    void TearDown() override {
        unsetenv("MAVO_CACHEIO_DIR");
        MAVO::Env::set_multi_tenant_separation(true);
    }
};

TEST_F(GoldCleanup, CacheCandidatesLocksMarkersAndLinks) {
    pelor_test::Temp_dir outside("cleanup-outside");
    write_file(outside / "keep/.session-info", "x");
    write_file(outside / "keep/GUEST.IMG", "");
    write_file(outside / "data/file", "precious");

    const std::string c = "/var/lib/mavo/cache-test";
    MAVO::Sys::rmdir(c, false);
    candidate(c + "/,1,free");                     // no base image: removed
    candidate(c + "/,2,plain", false);             // not a set-aside desktop: stays
    candidate(c + "/,3,marked");                   // checkin still moving it: stays
    write_file(c + "/,3,marked/do_not_cleanup", "");
    write_file(c + "/,file", "not a directory");  // stays
    candidate(c + "/,4,held");                     // base image open in qemu-io
    ASSERT_EQ(system(("qemu-img create -q -f qcow2 " + c + "/,4,held/GUEST.IMG 1M").c_str()), 0);
    ASSERT_EQ(symlink((outside / "keep").c_str(), (c + "/,5,link").c_str()), 0);
    candidate(c + "/,6,inner-link");  // removed, the link inside goes without its target
    ASSERT_EQ(symlink((outside / "data").c_str(), (c + "/,6,inner-link/data").c_str()), 0);
    candidate(c + "/,7,image-link");  // a base image that is a link counts as in use
    ASSERT_EQ(symlink((outside / "keep/GUEST.IMG").c_str(), (c + "/,7,image-link/GUEST.IMG").c_str()), 0);
    candidate(c + "/current");  // not a candidate

    Image_holder holder(c + "/,4,held/GUEST.IMG");
    ASSERT_GT(holder.pid, 0);
    ASSERT_TRUE(pelor_test::wait_until([&] { return gold_image_in_use(c + "/,4,held/GUEST.IMG"); }));

    setenv("MAVO_CACHEIO_DIR", c.c_str(), 1);
    MAVO::Env::set_multi_tenant_separation(false);
    MAVO::Util::delete_unused_gold_versions(true);

    EXPECT_FALSE(exists(c + "/,1,free"));
    EXPECT_TRUE(exists(c + "/,2,plain/settings.local"));
    EXPECT_TRUE(exists(c + "/,3,marked/.session-info"));
    EXPECT_TRUE(exists(c + "/,file"));
    EXPECT_TRUE(exists(c + "/,4,held/GUEST.IMG"));
    EXPECT_TRUE(exists(c + "/,5,link"));
    EXPECT_TRUE(exists(outside / "keep/.session-info"));
    EXPECT_FALSE(exists(c + "/,6,inner-link"));
    EXPECT_EQ(pelor_test::read_file(outside / "data/file"), "precious");
    EXPECT_TRUE(exists(c + "/,7,image-link/.session-info"));
    EXPECT_TRUE(exists(c + "/current/.session-info"));

    // Once the process that held the image is gone, the next run removes the version.
    holder.release();
    EXPECT_FALSE(gold_image_in_use(c + "/,4,held/GUEST.IMG"));
    MAVO::Util::delete_unused_gold_versions(true);
    EXPECT_FALSE(exists(c + "/,4,held"));
    EXPECT_TRUE(exists(c + "/,3,marked"));

    // Without the setting the cache clean-up does nothing (no default directory).
    unsetenv("MAVO_CACHEIO_DIR");
    candidate("/var/lib/mavo/cacheio/,1,x");
    MAVO::Util::delete_unused_gold_versions(true);
    EXPECT_TRUE(exists("/var/lib/mavo/cacheio/,1,x"));
    MAVO::Sys::rmdir(c, false);
}

TEST_F(GoldCleanup, GoldAreasOfTheServiceAccount) {
    struct Case {
        bool separation;
        std::vector<std::string> removed, kept;
    } cases[] = {
        {true,
         {"/mavo-orgs/org-1/gold/,1,g", "/mavo-orgs/org-0/gold/,2,g"},
         {"/mavo-orgs/org-1/users/,1,u", "/mavo-orgs/org-1/gold/sub/,1,deep", "/,1,top"}},
        {false, {"/,1,top"}, {"/mavo-orgs/org-1/gold/,1,g", "/sub/gold/,1,x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.separation ? "separation" : "no separation");
        for (const auto& d : c.removed)
            candidate(H + d);
        for (const auto& d : c.kept)
            candidate(H + d);
        // A link named "gold" in an organisation is never walked into.
        pelor_test::Temp_dir elsewhere("cleanup-gold");
        candidate(elsewhere / ",1,victim");
        ASSERT_EQ(MAVO::mkdir_p(H + "/mavo-orgs/org-2", nullptr), 0);
        ASSERT_EQ(symlink(elsewhere.path().c_str(), (H + "/mavo-orgs/org-2/gold").c_str()), 0);

        MAVO::Env::set_multi_tenant_separation(c.separation);
        MAVO::Util::delete_unused_gold_versions(false);
        for (const auto& d : c.removed)
            EXPECT_FALSE(exists(H + d)) << d;
        for (const auto& d : c.kept)
            EXPECT_TRUE(exists(H + d + "/.session-info")) << d;
        EXPECT_TRUE(exists(elsewhere / ",1,victim/.session-info"));
        MAVO::Sys::rmdir(H + "/mavo-orgs", false);
        MAVO::Sys::rmdir(H + "/,1,top", false);
        MAVO::Sys::rmdir(H + "/sub", false);
    }
}

}  // namespace
