// The disk watch's decisions: a guest paused at a failed write resumes only once a check begun
// after the pause finds every lock held again, tells the operator once per episode, is ended at
// once when another copy took a lock, and is ended when its storage stays away too long; a copy
// whose storage stopped answering is paused before its guest writes anything.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "disk_provisioning.h"
#include "disk_watch.h"
#include "gtest/gtest.h"
#include "runtime_core.h"
#include "sandbox.h"

using namespace Runtime;
using Action = Disk_watch::Action;

namespace {

Hold_checks checks(time_t started, std::vector<Hold_state> states)
{
    Hold_checks c;
    c.started = started;
    const char* names[] = {"/vol/alice/USER.IMG", "/vol/alice/DELTA.IMG", "/vol/alice/DATA.IMG"};
    for (size_t i = 0; i < states.size(); ++i)
        c.images.push_back({names[i], states[i], states[i] == Hold_state::held ? 0
                                                  : states[i] == Hold_state::taken_over ? EAGAIN : ENOTCONN});
    return c;
}

constexpr Hold_state H = Hold_state::held, T = Hold_state::taken_over, U = Hold_state::unreachable;

// One input to the watch at a time, with the actions it must give.
struct Step {
    enum Kind { status, check, tick } kind;
    time_t now;
    Vm_status vm = Vm_status::unknown;
    time_t started = 0;
    std::vector<Hold_state> holds = {};
    std::vector<Action> expected = {};
};

void play(Disk_watch& w, const std::vector<Step>& steps)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        std::vector<Action> got;
        if (s.kind == Step::status)
            got = w.on_status(s.now, s.vm);
        else if (s.kind == Step::check)
            got = w.on_checks(s.now, checks(s.started, s.holds));
        else
            got = w.on_tick(s.now);
        EXPECT_EQ(got, s.expected) << "step " << i << " at " << s.now;
    }
}

}  // namespace

TEST(DiskWatch, GuestPausedAtAFailedWriteResumesOnceTheStorageAnswersAgainAndTellsOncePerEpisode)
{
    Disk_watch w(600);
    play(w, {
                {Step::check, 100, {}, 95, {H, H}},
                {Step::status, 101, Vm_status::running},
                // The cut: QEMU paused the guest at its first failed write.
                {Step::status, 110, Vm_status::io_error, 0, {}, {Action::tell_failure}},
                {Step::status, 112, Vm_status::io_error},
                // Begun before the pause: says nothing about the storage now.
                {Step::check, 111, {}, 105, {H, H}},
                {Step::check, 125, {}, 115, {U, U}},
                {Step::tick, 126},
                {Step::check, 170, {}, 165, {H, H}, {Action::resume}},
                // QEMU's retried request failed once more: paused again, no second ERR.
                {Step::status, 172, Vm_status::io_error},
                {Step::check, 176, {}, 175, {H, H}, {Action::resume}},
                {Step::status, 180, Vm_status::running},
                {Step::status, 192, Vm_status::running},
                // The next fault is a new episode, told again.
                {Step::status, 300, Vm_status::io_error, 0, {}, {Action::tell_failure}},
            });
    EXPECT_EQ(w.since(), 300);
}

TEST(DiskWatch, CopyThatCannotReachItsStorageIsPausedBeforeItWritesAndEndsWhenReplaced)
{
    Disk_watch w(600);
    play(w, {
                {Step::check, 100, {}, 95, {H, H, H}},
                {Step::check, 120, {}, 110, {H, U, U}, {Action::pause, Action::tell_failure}},
                {Step::status, 122, Vm_status::paused},
                {Step::check, 140, {}, 130, {U, U, U}},
                // The link is back and a copy started elsewhere took the lock meanwhile.
                {Step::check, 200, {}, 198, {H, T, H}, {Action::end_taken_over}},
            });
    EXPECT_EQ(w.disks(), "/vol/alice/DELTA.IMG");
    EXPECT_NE(w.cause().find("another copy"), std::string::npos);

    // Taken over while the guest ran: ended at once as well.
    Disk_watch running(600);
    play(running, {{Step::check, 100, {}, 95, {T}, {Action::end_taken_over}}});
}

TEST(DiskWatch, FailureNamesTheUnreachableDisksAndACheckBeforeThePauseResumesNothing)
{
    Disk_watch w(600);
    play(w, {
                {Step::check, 100, {}, 90, {H, U}, {Action::pause, Action::tell_failure}},
                {Step::status, 101, Vm_status::io_error},
                {Step::check, 102, {}, 99, {H, H}},
            });
    EXPECT_EQ(w.disks(), "/vol/alice/DELTA.IMG");
    EXPECT_NE(w.cause().find(strerror(ENOTCONN)), std::string::npos);
    EXPECT_TRUE(w.paused());
}

TEST(DiskWatch, GuestPausedLongerThanTheLimitIsEndedOthersNever)
{
    Disk_watch limited(60);
    play(limited, {
                      {Step::status, 100, Vm_status::io_error, 0, {}, {Action::tell_failure}},
                      {Step::tick, 159},
                      {Step::tick, 160, {}, 0, {}, {Action::end_too_long}},
                  });
    // A resumed guest is not counted as paused.
    Disk_watch resumed(60);
    play(resumed, {
                      {Step::status, 100, Vm_status::io_error, 0, {}, {Action::tell_failure}},
                      {Step::check, 150, {}, 140, {H}, {Action::resume}},
                      {Step::tick, 170},
                  });
    Disk_watch unlimited(0);
    play(unlimited, {
                        {Step::status, 100, Vm_status::io_error, 0, {}, {Action::tell_failure}},
                        {Step::tick, 100000},
                    });
    // A guest paused by its user or a migration is none of the watch's business.
    Disk_watch other(60);
    play(other, {
                    {Step::status, 100, Vm_status::paused},
                    {Step::check, 101, {}, 100, {H, H}},
                    {Step::tick, 1000},
                });
    EXPECT_FALSE(other.holding_guest());
}

TEST(DiskWatch, StatusAnswersOfQemu)
{
    const std::pair<const char*, Vm_status> cases[] = {
        {"running", Vm_status::running},
        {"paused (io-error)", Vm_status::io_error},
        {"paused", Vm_status::paused},
        {"paused (inmigrate)", Vm_status::paused},
        {"paused (postmigrate)", Vm_status::paused},
        {"", Vm_status::unknown},
        {"shutdown", Vm_status::unknown},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(vm_status_of(text), expected) << text;
}

// The check takes the runtime's own lock again through the descriptor that holds it: held on
// a working file system, and every held image is checked.
TEST(DiskWatch, CheckOfTheHoldsFindsEveryHeldImageHeld)
{
    pelor_test::Temp_dir tmp{"disk-watch"};
    const std::string user = tmp / "USER.IMG", delta = tmp / "DELTA.IMG";
    pelor_test::write_file(user, "user disk");
    pelor_test::write_file(delta, "layer");
    ASSERT_EQ(hold_image(user), Image_hold::taken);
    ASSERT_EQ(hold_image(delta), Image_hold::taken);
    const time_t before = time(nullptr);
    const Hold_checks c = check_image_holds();
    ASSERT_EQ(c.images.size(), 2u);
    EXPECT_GE(c.started, before);
    for (const Hold_check& one : c.images) {
        EXPECT_EQ(one.state, Hold_state::held) << one.image << ": " << strerror(one.error);
        EXPECT_TRUE(one.image == user || one.image == delta) << one.image;
    }
    // Another process still cannot take what the check took again.
    const int fd = ::open(user.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_start = 400;
    lock.l_len = 1;
    EXPECT_NE(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    ::close(fd);
    release_image_holds();
    EXPECT_TRUE(check_image_holds().images.empty());
}
