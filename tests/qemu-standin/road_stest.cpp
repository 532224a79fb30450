// The runtime's default server line through qemu-standin on stock QEMU with the tiny test guest:
// one boot, walked through as the runtime and its users meet it (monitor, screen, VNC, SPICE on
// descriptor 8 with its event bytes on 10, the 410 forwards, a guest forward to a PORT- listener,
// COM1 on descriptor 6, reboot, quit).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mavo/tcp.h"
#include "mavo/unix.h"
#include "qemu_guest.h"
#include "sandbox.h"
#include "default_desktop.h"
#include "standin_test_util.h"

using namespace std::chrono_literals;
using namespace standin_test;
namespace guest = pelor_test::guest;

namespace {


// One byte from fd within the timeout; -1 on time-out, -2 at end of file.
int read_byte(int fd, std::chrono::milliseconds timeout)
{
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return -1;
    unsigned char b = 0;
    return ::read(fd, &b, 1) == 1 ? b : -2;
}

// Reads fd until text has arrived (true), end of file or the deadline.
bool read_until(int fd, std::string& got, const std::string& text, std::chrono::milliseconds timeout = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        got.append(buf, n);
    }
    return true;
}

// What a client of the runtime's forward listener on port gets: the whole answer.
std::string ask(int port)
{
    const int fd = pelor_tcp_connect_timed("127.0.0.1", static_cast<unsigned short>(port), 5000);
    if (fd < 0)
        return "";
    std::string got;
    read_until(fd, got, "\n", 10s);
    ::close(fd);
    return got;
}

// Every cell of the VGA text screen (80 x 25 cells of 9 x 16 pixels) has ink in the frame
// exactly where the guest's text memory holds a character: the picture is that text. Returns the
// first text row of the best-matching 25-row window and its mismatched cells (the blinking cursor
// may add one).
std::pair<int, int> match_frame(const guest::Frame& frame, const std::vector<std::string>& rows)
{
    auto ink = [&](int r, int c) {
        for (int y = r * 16; y < r * 16 + 16; ++y)
            for (int x = c * 9; x < c * 9 + 9; ++x) {
                const uint8_t* p = &frame.rgb[(static_cast<size_t>(y) * frame.width + x) * 3];
                if (p[0] || p[1] || p[2])
                    return true;
            }
        return false;
    };
    std::vector<std::vector<bool>> cells(25, std::vector<bool>(80));
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c)
            cells[r][c] = ink(r, c);
    std::pair<int, int> best = {-1, 25 * 80};
    for (size_t start = 0; start + 25 <= rows.size(); ++start) {
        int wrong = 0;
        for (int r = 0; r < 25; ++r)
            for (int c = 0; c < 80; ++c) {
                const std::string& row = rows[start + r];
                const bool text = c < static_cast<int>(row.size()) && row[c] != ' ';
                wrong += text != cells[r][c];
            }
        if (wrong < best.second)
            best = {static_cast<int>(start), wrong};
    }
    return best;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class StandinRoad : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"standin-road"};
    Default_desktop desk{guest::image_dir()};
    const int& monitor = desk.monitor;
    const int& service = desk.service;
    const int& events = desk.events;
    const std::string kRunDir = Default_desktop::run_dir;

    // Through a link named like the product's QEMU.
    void start()
    {
        const std::string via = tmp / "qemu-kvm";
        ASSERT_EQ(::symlink(standin_path().c_str(), via.c_str()), 0);
        ASSERT_TRUE(desk.start(via));
    }

    void type(guest::Qmp& qmp, const std::string& line) { ASSERT_TRUE(guest::type_line(qmp, line)) << line; }
};

TEST_F(StandinRoad, DefaultLineBootsTheGuestWithEveryChannel)
{
    ASSERT_NO_FATAL_FAILURE(start());

    std::string hmp;
    ASSERT_TRUE(read_until(monitor, hmp, "(qemu) ")) << hmp;
    EXPECT_TRUE(contains(hmp, "QEMU 7.2")) << hmp;
    EXPECT_EQ(pelor_test::try_read_file("/proc/" + std::to_string(desk.qemu) + "/comm").value_or(""), "qemu-kvm\n");

    guest::Qmp qmp(guest::test_qmp_path(kRunDir));
    ASSERT_TRUE(qmp.connected());
    EXPECT_TRUE(contains(qmp.hmp("info status"), "running"));
    ASSERT_TRUE(guest::wait_for_prompt(qmp)) << guest::screen_text(qmp);
    const std::string screen = guest::screen_text(qmp);
    EXPECT_TRUE(contains(screen, "*** PELOR TEST GUEST *** kernel ")) << screen;
    EXPECT_TRUE(contains(screen, "pelor-guest:/#")) << screen;

    {
        SCOPED_TRACE("the unix VNC socket shows the guest's text screen");
        std::string why;
        bool shown = false;
        pelor_test::wait_until(
            [&] {
                const auto frame = guest::vnc_grab(kRunDir + "/vnc.socket", &why);
                if (!frame || frame->width != 720 || frame->height != 400)
                    return false;
                const std::vector<std::string> rows = lines(guest::screen_text(qmp));
                const auto [start, wrong] = match_frame(*frame, rows);
                for (int r = std::max(start, 0); start >= 0 && r < start + 25; ++r)
                    if (contains(rows[r], "PELOR TEST GUEST") && wrong <= 2) {
                        shown = frame->save_png(tmp / "vnc.png");
                        return shown;
                    }
                return false;
            },
            60s, 200ms);
        EXPECT_TRUE(shown) << why;
        EXPECT_EQ(pelor_test::read_file(tmp / "vnc.png").substr(1, 3), "PNG");
    }

    {
        SCOPED_TRACE("a SPICE client on descriptor 8: refused until the monitor sets the password, then its "
                     "event bytes 1 then 2 on descriptor 10");
        auto shot = [&](const std::vector<std::string>& password) {
            const int out = ::open((tmp / "spicy.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::vector<std::string> argv = {"spicy-screenshot", "-h", "127.0.0.1", "-p", std::to_string(desk.spice.port),
                                             "-o", tmp / "spice.ppm"};
            argv.insert(argv.end(), password.begin(), password.end());
            ::unlink((tmp / "spice.ppm").c_str());
            const pid_t viewer = launch("/usr/bin/spicy-screenshot", argv, {-1, out, out});
            ::close(out);
            int status = -1;
            EXPECT_TRUE(pelor_test::wait_until([&] { return ::waitpid(viewer, &status, WNOHANG) == viewer; }, 60s));
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                   pelor_test::try_read_file(tmp / "spice.ppm").value_or("").substr(0, 2) == "P6";
        };
        EXPECT_FALSE(shot({})) << "no password set yet";
        // As the runtime's monitor line gives it; here through QMP, which answers when it is done.
        const std::string answer = qmp.hmp("set_password spice dsk-spice-1");
        EXPECT_FALSE(contains(answer, "Error")) << answer;
        EXPECT_FALSE(shot({"-w", "guessed"}));
        EXPECT_TRUE(shot({"-w", "dsk-spice-1"})) << pelor_test::try_read_file(tmp / "spicy.log").value_or("");
        EXPECT_EQ(read_byte(events, 30s), 1);
        EXPECT_EQ(read_byte(events, 30s), 2);
    }

    {
        SCOPED_TRACE("the 410 forwards on descriptors 4 and 11 reach the guest's ports 22 and 5901");
        std::string hello22, hello5901;
        // The tap card comes first (eth0, no DHCP server behind it: the guest's client gives up
        // on it after about a minute), the user-mode card second.
        EXPECT_TRUE(pelor_test::wait_until(
            [&] { return contains(hello22 = ask(desk.rdp.port), "eth1=10.0.2.15"); }, 180s, 250ms))
            << hello22;
        EXPECT_TRUE(contains(hello22, "PELOR-GUEST-HELLO port=22 ")) << hello22;
        hello5901 = ask(desk.vnc.port);
        EXPECT_TRUE(contains(hello5901, "PELOR-GUEST-HELLO port=5901 ")) << hello5901;
    }

    {
        SCOPED_TRACE("a guest forward row reaches the runtime's PORT- listener, both ways");
        const int listener = pelor_unix_create(kRunDir + "/PORT-guestsvc");
        ASSERT_GE(listener, 0);
        type(qmp, "nc 10.0.2.4 1984");
        pollfd p = {listener, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1);
        const int conn = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(conn, 0);
        ASSERT_EQ(::write(conn, "PELOR-PORT-PONG\n", 16), 16);
        EXPECT_TRUE(guest::wait_for_screen(qmp, [](const std::string& s) { return contains(s, "\nPELOR-PORT-PONG"); }));
        type(qmp, "PELOR-PORT-PING");
        std::string got;
        EXPECT_TRUE(read_until(conn, got, "PELOR-PORT-PING\n")) << got;
        ::close(conn);
        ::close(listener);
    }

    {
        SCOPED_TRACE("10.0.2.6:5900 is the display of the guest's own QEMU (the VNC server behind 5901 uses it)");
        type(qmp, "sleep 5 | nc 10.0.2.6 5900 | head -c 12");
        EXPECT_TRUE(guest::wait_for_screen(qmp, [](const std::string& s) { return contains(s, "\nRFB 003.008"); }))
            << guest::screen_text(qmp);
    }

    {
        SCOPED_TRACE("descriptor 6 is the guest's COM1 (typed through the runtime's monitor)");
        ASSERT_TRUE(guest::type_line_hmp(monitor, "echo PELOR-COM1-$((6*7)) > /dev/ttyS0"));
        std::string got;
        EXPECT_TRUE(read_until(service, got, "PELOR-COM1-42")) << got;
    }

    {
        SCOPED_TRACE("a guest reboot gives one event byte 3, and the guest comes back");
        type(qmp, "reboot -f");
        EXPECT_EQ(read_byte(events, 60s), 3);
        EXPECT_TRUE(guest::wait_for_screen(qmp, [](const std::string& s) { return !contains(s, "pelor-guest:"); }));
        EXPECT_TRUE(guest::wait_for_prompt(qmp));
        EXPECT_EQ(read_byte(events, 0ms), -1) << "a second byte for one reboot";
    }

    ASSERT_EQ(::write(monitor, "quit\n", 5), 5);
    int status = -1;
    EXPECT_TRUE(pelor_test::wait_until([&] { return ::waitpid(desk.qemu, &status, WNOHANG) == desk.qemu; }, 60s));
    desk.qemu = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_byte(events, 30s), -2) << "the event channel ends with QEMU";
}

}  // namespace
