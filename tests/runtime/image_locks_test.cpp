// The runtime's own lock on the desktop's persistent images: a second runtime of the desktop
// (on any node of the shared storage) does not start while the first runs, whatever QEMU's own
// locks say; a migration destination is let through; images made or replaced later are held too.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "disk_provisioning.h"
#include "disk_watch.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "mavo/err.h"
#include "runtime_core.h"
#include "sandbox.h"

using namespace Runtime;

namespace {

class ImageLocks : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"image-locks"};
    std::string user = tmp / "USER.IMG";
    std::string delta = tmp / "DELTA.IMG";

    void SetUp() override
    {
        pelor_test::write_file(user, "user disk");
        pelor_test::write_file(delta, "layer");
        cfg.user_img = user;
        cfg.delta_img = delta;
        cfg.snapshot_img = tmp / "SNAPSHOT.IMG";  // not made yet
        cfg.incoming.reset();
    }
    void TearDown() override { release_image_holds(); }

    // The start check of a second runtime: a child process that holds nothing of its own.
    int second_start(bool incoming = false)
    {
        const int st = pelor_test::run_in_child([&] {
            release_image_holds();
            if (incoming)
                cfg.incoming = "22345";
            refuse_start_beside_running_copy();
            return 0;
        });
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // Whether some open file description other than the runtime's holds the runtime's byte.
    static bool locked_by_other(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDWR);
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = 400;
        l.l_len = 1;
        const bool held = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
        ::close(fd);
        return held;
    }
};

TEST_F(ImageLocks, SecondRuntimeDoesNotStartWhileTheFirstHoldsTheImages)
{
    // Nothing holds the images: the start goes on, and the first runtime now holds them.
    EXPECT_EQ(second_start(), 0);
    EXPECT_FALSE(locked_by_other(user)) << "the child's hold ended with it";
    refuse_start_beside_running_copy();
    EXPECT_TRUE(locked_by_other(user));
    EXPECT_TRUE(locked_by_other(delta));
    EXPECT_EQ(hold_image(user), Image_hold::taken) << "held once, kept";

    // QEMU holds no lock of its own here (as when it lost its process locks): still refused.
    EXPECT_EQ(second_start(), PELOR_ERR_SESS_EXISTS);
    // A migration destination starts beside its source.
    EXPECT_EQ(second_start(true), 0);

    // Once the first runtime lets go, a new start takes the images.
    release_image_holds();
    EXPECT_EQ(second_start(), 0);
}

TEST_F(ImageLocks, ImagesMadeOrReplacedLaterAreHeldToo)
{
    refuse_start_beside_running_copy();
    const std::string snapshot = cfg.snapshot_img.str();
    EXPECT_EQ(hold_image(snapshot), Image_hold::absent);
    // The start-up makes the layer and replaces the delta by a new file.
    const int old_delta = ::open(delta.c_str(), O_RDWR);
    pelor_test::write_file(snapshot, "run layer");
    ASSERT_EQ(::unlink(delta.c_str()), 0);
    pelor_test::write_file(delta, "new layer");
    EXPECT_FALSE(locked_by_other(snapshot));
    EXPECT_FALSE(locked_by_other(delta));
    hold_desktop_images();
    EXPECT_TRUE(locked_by_other(snapshot));
    EXPECT_TRUE(locked_by_other(delta));
    EXPECT_EQ(second_start(), PELOR_ERR_SESS_EXISTS);
    // The replaced file's hold ended: it fenced nothing, and its descriptor is checked no more.
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_start = 400;
    l.l_len = 1;
    ASSERT_EQ(::fcntl(old_delta, F_OFD_GETLK, &l), 0);
    EXPECT_EQ(l.l_type, F_UNLCK) << "the old delta is still held";
    ::close(old_delta);
    const std::vector<std::string> held = held_image_paths();
    EXPECT_EQ(std::count(held.begin(), held.end(), delta), 1) << "one hold per image";
}

// A migration destination starts while its source holds the images; it takes every hold over
// as the source lets go, without a word at ERR while it waits, and no other start gets in.
TEST_F(ImageLocks, MigrationDestinationTakesTheHoldsAsTheSourceLetsGo)
{
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t source = fork();
    if (source == 0) {
        refuse_start_beside_running_copy();
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);  // holds until told to hand the guest over
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    pelor_test::Log_capture log(PELOR_LOG_INFO);
    cfg.incoming = "22345";
    refuse_start_beside_running_copy();
    await_desktop_images();
    cfg.incoming.reset();  // the move is finished before the source has let go
    hold_desktop_images();
    EXPECT_EQ(hold_image(user), Image_hold::taken);
    EXPECT_EQ(log.count(PELOR_LOG_ERR, ""), 0);
    EXPECT_EQ(log.count(PELOR_LOG_NOTE, user + " is held by the migration's source"), 1);

    ASSERT_EQ(::write(go[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(source, &status, 0), source);
    // The holds are this runtime's now: another start is refused, and they are told once.
    // Each hold is granted on its own, as the source's descriptors close.
    EXPECT_TRUE(pelor_test::wait_until([&] {
        hold_desktop_images();
        return log.count(PELOR_LOG_INFO, "the migration's source let go of " + delta) == 1 &&
               log.count(PELOR_LOG_INFO, "the migration's source let go of " + user) == 1;
    }));
    EXPECT_EQ(log.count(PELOR_LOG_ERR, ""), 0);
    EXPECT_EQ(second_start(), PELOR_ERR_SESS_EXISTS);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
}

}  // namespace
