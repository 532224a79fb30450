// The fake guest against the runtime's own guest-service reader: its framed commands are taken
// for a guest's, its status queries arm the user-information steps, and the process started
// for it holds the descriptor map and ends with the runtime.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "fake_guest.h"
#include "guest_fixture.h"
#include "sandbox.h"

using namespace guest_test;

namespace {

class FakeGuest : public Guest_channel_test {
protected:
    // Serves the runtime's end until `child` has ended; its exit status.
    int serve_until_exit(pid_t child)
    {
        int status = -1;
        const bool ended = pelor_test::wait_until(
            [&] {
                fd_set set;
                FD_ZERO(&set);
                int bound = 0;
                io.fd_set_fill(set, bound);
                timeval tv = {0, 20000};
                if (bound > 0 && ::select(bound, &set, nullptr, nullptr, &tv) > 0)
                    io.select_proc(set);
                return waitpid(child, &status, WNOHANG) == child;
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(ended);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(FakeGuest, ItsCommandsAreReadAsAGuestsAndItsAnswersTaken)
{
    state.set_flag(State_flag::user_assigned);
    // A gold answers "$" itself, without the node service this test does not have.
    cfg.pelor_flags = PELOR_SFLG_GOLD;
    const pid_t child = fork();
    if (child == 0) {
        ::close(io.fd());
        State_machine machine(getppid(), guest);
        machine.start();
        machine.connect();
        machine.connect2();
        machine.report_computer_name();
        machine.available();
        // The first status with "user available" arms the two later steps, once.
        const size_t before = machine.actions().size();
        machine.send_q(70);
        const bool armed = machine.user_info_armed() && machine.actions().size() >= before + 1;
        machine.send_q(71);
        machine.get_user_info();
        machine.spice_available();
        _exit(armed && machine.is_connected() ? 0 : 1);
    }
    EXPECT_EQ(serve_until_exit(child), 0);
    EXPECT_TRUE(io.vm_start_status());
    EXPECT_EQ(state.report.computer_name, "fake-" + std::to_string(child));
    EXPECT_TRUE(state.report.flags & DESKTOP_AVAILABLE);
    EXPECT_EQ(state.report.pmask & 4, 4u);
    EXPECT_EQ(logs.count("error message from guest"), 0) << "every frame was whole";
    EXPECT_EQ(logs.count("unknown guest cmd"), 0);
    for (const char* line : {"CG: guest completed initialization of the protocol", "CG: (S) [watchdog]guest service",
                             "CG: (F) sending features flags", "CG: (f) sending service feature flags",
                             "CG: (l) guest indicates pre-start hook", "CG: (L) guest indicates desktop is Available",
                             "CG: (p) got protocol availability"})
        EXPECT_EQ(logs.count(line), 1) << line;
}

TEST_F(FakeGuest, ItsScheduleDrawsItsSeconds)
{
    State_machine machine(getpid(), -1);
    // Five steps in their windows: start 10-17, connect 20-27, connect2 30-37, name 40-47,
    // available 60-137.
    std::vector<std::pair<int, State_machine::Action>> rows(machine.actions().begin(), machine.actions().end());
    ASSERT_EQ(rows.size(), 5u);
    const std::pair<int, int> windows[] = {{10, 17}, {20, 27}, {30, 37}, {40, 47}, {60, 137}};
    const State_machine::Action order[] = {&State_machine::start, &State_machine::connect, &State_machine::connect2,
                                           &State_machine::report_computer_name, &State_machine::available};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_GE(rows[i].first, windows[i].first);
        EXPECT_LE(rows[i].first, windows[i].second);
        EXPECT_TRUE(rows[i].second == order[i]);
    }
    // The same draws give the same second: the later action replaces the earlier.
    srand(7);
    machine.schedule(200, 3, "first", &State_machine::start);
    srand(7);
    machine.schedule(200, 3, "second", &State_machine::connect);
    EXPECT_EQ(machine.actions().size(), 6u);
    EXPECT_TRUE(machine.actions().rbegin()->second == &State_machine::connect);
    EXPECT_EQ(logs.count(PELOR_LOG_INFO, "action second: at "), 1);
}

// Which object a descriptor of `pid` is.
std::string object_of(pid_t pid, int fd)
{
    char link[256] = {};
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, n) : "";
}

std::string object_of_own(int fd) { return object_of(getpid(), fd); }

TEST_F(FakeGuest, ItHoldsTheMapAndEndsWithTheRuntime)
{
    // The map names descriptors below its own length in other places: 4 and 6 swapped, 5
    // none, 9 taken from 3.
    int a[2], b[2], c[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
    const std::string at4 = object_of_own(a[1]), at6 = object_of_own(b[1]), at3 = object_of_own(c[1]);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // A stand-in for the runtime: its descriptors 3, 4 and 6 are the three sockets; it starts
    // the fake guest, tells its pid, and waits.
    const pid_t runtime = fork();
    if (runtime == 0) {
        dup2(a[1], 4);
        dup2(b[1], 6);
        dup2(c[1], 3);
        int map[15] = {0, 1, 2, 3, 6, -1, 4, -1, -1, 3, -1, -1, -1, -1, 6};
        const pid_t fake = fake_guest_launch(map, 15);
        (void)!::write(report[1], &fake, sizeof fake);
        pause();
        _exit(0);
    }
    pid_t fake = -1;
    ASSERT_EQ(::read(report[0], &fake, sizeof fake), static_cast<ssize_t>(sizeof fake));
    ASSERT_TRUE(pelor_test::wait_until([&] { return object_of(fake, 14) == at6; }, std::chrono::seconds(30)));
    EXPECT_EQ(object_of(fake, 4), at6);
    EXPECT_EQ(object_of(fake, 6), at4);
    EXPECT_EQ(object_of(fake, 3), at3);
    EXPECT_EQ(object_of(fake, 9), at3);
    EXPECT_EQ(object_of(fake, 5), "/dev/null");
    EXPECT_EQ(object_of(fake, 15), "") << "nothing above the map";

    // The runtime goes; the fake guest follows (the sandbox's init collects it).
    kill(runtime, SIGKILL);
    int status;
    waitpid(runtime, &status, 0);
    EXPECT_TRUE(pelor_test::wait_until([&] { return ::kill(fake, 0) != 0; }, std::chrono::seconds(30)));
    for (int fd : {a[0], a[1], b[0], b[1], c[0], c[1], report[0], report[1]})
        ::close(fd);
}

}  // namespace
