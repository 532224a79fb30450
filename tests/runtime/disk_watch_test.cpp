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

namespace {

// A descriptor of a replicated volume that lost a brick: its locks fail (the volume's client
// says EBADFD), though the file answers every other descriptor; the old descriptor's lock
// still holds on the bricks that kept it, as the real file's lock holds here. The open file
// description is what lost the brick, so it carries the mark (O_NONBLOCK, nothing else reads
// it on a regular file), and every descriptor of it fails. `storage_error` set: the storage
// itself does not answer, any descriptor's lock fails so.
struct Lost_brick {
    static void lose_brick(const std::vector<int>& fds)
    {
        for (int fd : fds)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    static inline int storage_error = 0;
    // Lock requests the volume's client interrupts before it answers.
    static inline int interrupts = 0;
    // A path whose lock another open file description takes the moment the old one lets go
    // (another copy started elsewhere), and that description.
    static inline std::string thief_path;
    static inline int thief = -1;

    static int lock(int fd, struct flock* l)
    {
        if (interrupts > 0) {
            --interrupts;
            errno = EINTR;
            return -1;
        }
        if (storage_error != 0) {
            errno = storage_error;
            return -1;
        }
        if (::fcntl(fd, F_GETFL) & O_NONBLOCK) {
            errno = EBADFD;
            return -1;
        }
        if (!thief_path.empty() && thief < 0) {
            const int t = ::open(thief_path.c_str(), O_RDWR);
            struct flock mine = *l;
            if (take_hold_lock(t, &mine) == 0)
                thief = t;
            else
                ::close(t);
        }
        return take_hold_lock(fd, l);
    }
    Lost_brick() { hold_lock_call = lock; }
    ~Lost_brick()
    {
        hold_lock_call = take_hold_lock;
        storage_error = 0;
        thief_path.clear();
        if (thief >= 0)
            ::close(thief);
        thief = -1;
    }
};

// The descriptors this process has open on PATH.
std::vector<int> descriptors_of(const std::string& path)
{
    std::vector<int> fds;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == path)
            fds.push_back(fd);
    }
    return fds;
}

bool lock_free_for_others(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_start = 400;
    l.l_len = 1;
    const bool free = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type == F_UNLCK;
    ::close(fd);
    return free;
}

struct HeldImages : ::testing::Test {
    pelor_test::Temp_dir tmp{"disk-watch-brick"};
    std::string user = tmp / "USER.IMG", delta = tmp / "DELTA.IMG";
    Lost_brick brick;
    void SetUp() override
    {
        pelor_test::write_file(user, "user disk");
        pelor_test::write_file(delta, "layer");
        ASSERT_EQ(hold_image(user), Image_hold::taken);
        ASSERT_EQ(hold_image(delta), Image_hold::taken);
    }
    void TearDown() override { release_image_holds(); }
    const Hold_check& of(const Hold_checks& c, const std::string& image)
    {
        for (const Hold_check& one : c.images)
            if (one.image == image)
                return one;
        ADD_FAILURE() << image << " not checked";
        return c.images.front();
    }
};

}  // namespace

// The hold's descriptor lost a brick, the storage answers: the hold is taken again through a
// new descriptor, the image is never free for another copy, and the next checks go through the
// new descriptor (the old one gone). The image whose descriptor is sound is left as it was.
TEST_F(HeldImages, DescriptorThatLostABrickIsToldFromStorageThatDoesNotAnswer)
{
    const std::vector<int> old = descriptors_of(user);
    ASSERT_EQ(old.size(), 1u);
    Lost_brick::lose_brick(old);
    const std::vector<int> delta_fds = descriptors_of(delta);

    const Hold_checks c = check_image_holds();
    EXPECT_EQ(of(c, user).state, Hold_state::held) << strerror(of(c, user).error);
    EXPECT_EQ(of(c, user).renewed, EBADFD);
    EXPECT_EQ(of(c, delta).state, Hold_state::held);
    EXPECT_EQ(of(c, delta).renewed, 0);
    EXPECT_FALSE(lock_free_for_others(user));
    EXPECT_EQ(descriptors_of(delta), delta_fds);
    const std::vector<int> now = descriptors_of(user);
    ASSERT_EQ(now.size(), 1u) << "the old descriptor is closed, one new one holds";
    EXPECT_EQ(::fcntl(now[0], F_GETFL) & O_NONBLOCK, 0) << "the hold moved to a new descriptor";

    // The new descriptor holds, and fails nothing: no renewal again, nor for a lock request
    // that the client interrupted (asked again).
    Lost_brick::interrupts = 3;
    const Hold_checks again = check_image_holds();
    EXPECT_EQ(of(again, user).state, Hold_state::held);
    EXPECT_EQ(of(again, user).renewed, 0);
    EXPECT_EQ(of(again, delta).renewed, 0);
    EXPECT_EQ(descriptors_of(user), now);

    // The watch never pauses the guest for it.
    Disk_watch w(600);
    EXPECT_TRUE(w.on_checks(100, c).empty());
    EXPECT_FALSE(w.holding_guest());

    // Another copy still cannot start.
    const int fd = ::open(user.c_str(), O_RDWR);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_start = 400;
    l.l_len = 1;
    EXPECT_NE(::fcntl(fd, F_OFD_SETLK, &l), 0);
    ::close(fd);
}

// What stays "the storage does not answer" and what stays "another copy": a storage that fails
// every descriptor keeps the old hold (nothing let go); a file that cannot be opened, or that is
// not the held one any more, is no hold to renew; another copy that takes the image the moment
// the old descriptor lets go ends this copy.
TEST_F(HeldImages, StorageThatDoesNotAnswerKeepsTheHoldAndACopyThatTookItIsTold)
{
    struct Case {
        const char* what;
        int storage_error;
        bool replace;
        bool thief;
        Hold_state expected;
        bool still_held;
    } cases[] = {
        {"the storage does not answer", ENOTCONN, false, false, Hold_state::unreachable, true},
        {"the image was replaced", 0, true, false, Hold_state::unreachable, true},
        {"another copy takes it at once", 0, false, true, Hold_state::taken_over, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        release_image_holds();
        pelor_test::write_file(user, "user disk");
        ASSERT_EQ(hold_image(user), Image_hold::taken);
        const std::vector<int> old = descriptors_of(user);
        Lost_brick::lose_brick(old);
        Lost_brick::storage_error = k.storage_error;
        if (k.replace) {
            ASSERT_EQ(::rename(user.c_str(), (user + ".old").c_str()), 0);
            pelor_test::write_file(user, "another disk");
        }
        if (k.thief)
            Lost_brick::thief_path = user;

        const Hold_checks c = check_image_holds();
        const Hold_check& got = of(c, user);
        EXPECT_EQ(got.state, k.expected) << strerror(got.error);
        if (k.expected == Hold_state::unreachable) {
            EXPECT_NE(got.error, 0);
        }
        if (k.still_held) {
            EXPECT_EQ(descriptors_of(k.replace ? user + ".old" : user), old) << "the old hold is kept";
            Lost_brick::storage_error = 0;
            if (!k.replace) {
                EXPECT_FALSE(lock_free_for_others(user));
            }
        }
        Disk_watch w(600);
        const std::vector<Action> expected = k.expected == Hold_state::taken_over
                                                 ? std::vector<Action>{Action::end_taken_over}
                                                 : std::vector<Action>{Action::pause, Action::tell_failure};
        EXPECT_EQ(w.on_checks(100, c), expected);
        Lost_brick::thief_path.clear();
        if (Lost_brick::thief >= 0)
            ::close(Lost_brick::thief);
        Lost_brick::thief = -1;
        Lost_brick::storage_error = 0;
        ::unlink((user + ".old").c_str());
    }
}
