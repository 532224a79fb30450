// The tiny test guest (tests/support/make-test-guest.sh) for tests that boot real QEMU through
// tests/fakes/qemu-standin, and the ways to reach it headless: its text screen, its keyboard and
// the VNC framebuffer.
//
// A test program that includes this header gets the ctest fixture "pelor_test_guest", which
// builds the images once per build tree into image_dir() before the program runs.
//
// Typical use (in the sandbox, so the test's own network namespace):
//   pelor_test::guest::make_overlay(run_dir + "/SNAPSHOT.IMG");      // the disk QEMU writes
//   ... start qemu-standin with the runtime's line, its run dir run_dir ...
//   pelor_test::guest::Qmp qmp(pelor_test::guest::test_qmp_path(run_dir));
//   ASSERT_TRUE(pelor_test::guest::wait_for_prompt(qmp));
//   pelor_test::guest::type_line(qmp, "echo hello");
//   auto frame = pelor_test::guest::vnc_grab(run_dir + "/vnc.socket");
// Allow a minute for the prompt: a loaded machine boots the guest in 5 s of CPU, much later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelor_test::guest {

// The build-tree directory holding GUEST.IMG (the system disk: compressed qcow2) and
// GUEST-2.IMG (an empty qcow2 layer over it, backing file named relatively). Throws
// std::runtime_error when the fixture has not built them.
std::string image_dir();

// The directory of a variant whose initramfs also holds files: {host file, absolute path in the
// guest}. An executable "/bin/pelor-test-agent" is started on ttyS0. Built on first use from the
// packages the fixture fetched (no network needed), cached by content. Throws on failure.
std::string variant_dir(const std::vector<std::pair<std::string, std::string>>& files);

// A new empty qcow2 layer at path over GUEST.IMG of dir (the base is never written, so tests
// side by side share it). Throws on failure.
void make_overlay(const std::string& path, const std::string& dir = image_dir());

// The second QMP monitor qemu-standin gives QEMU for tests ("<run dir>/qemu-standin/
// qmp-test.socket"): the runtime keeps its own monitor and "qmp.socket".
std::string test_qmp_path(const std::string& run_dir);

// A QMP client: connects (waiting up to the deadline for the socket to appear), negotiates
// capabilities. Events that arrive are kept in events().
class Qmp {
public:
    explicit Qmp(const std::string& path, std::chrono::milliseconds deadline = std::chrono::seconds(30));
    ~Qmp();
    Qmp(const Qmp&) = delete;
    Qmp& operator=(const Qmp&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends {"execute": command, "arguments": arguments_json} (arguments_json: a JSON object text,
    // or "" for none) and returns the reply line ({"return": ...} or {"error": ...}); "" when the
    // connection failed or no reply came within 30 s.
    std::string execute(const std::string& command, const std::string& arguments_json = "");
    // HMP through QMP ("human-monitor-command"); the command's output text.
    std::string hmp(const std::string& command_line);
    const std::vector<std::string>& events() const { return events_; }

private:
    std::string read_line(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string input_;
    std::vector<std::string> events_;
};

// The VGA text memory (32 KiB at 0xB8000, read with QMP "pmemsave"): 80-column rows with trailing
// blanks cut, joined with "\n". The console scrolls by moving its start, so this is the whole
// window, older lines included. "" when QEMU cannot be asked.
std::string screen_text(Qmp& qmp);

// Polls screen_text until pred holds (true) or the timeout passes (false).
bool wait_for_screen(Qmp& qmp, const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(90));
// The shell prompt "pelor-guest:" is on the screen. Under TCG the guest's boot takes what CPU
// the machine leaves it: 25 to 45 s on a quiet one, more than 90 s at a load of 60 on 15 cores
// (the suite's start, when the roads boot their nodes' guests); the roads give the same guest's
// prompt 240 s.
bool wait_for_prompt(Qmp& qmp, std::chrono::milliseconds timeout = std::chrono::seconds(240));

// Types text and then Enter on the guest's keyboard (printable ASCII of a US keyboard), through
// QMP "send-key" or through the human monitor on monitor_fd ("sendkey", output not read).
// False when a key could not be sent or a character has no key.
bool type_line(Qmp& qmp, const std::string& text);
bool type_line_hmp(int monitor_fd, const std::string& text);

// One RFB framebuffer picture, 8-bit RGB triples row by row.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    std::string name;  // the desktop name the server announced

    bool save_ppm(const std::string& path) const;
    bool save_png(const std::string& path) const;  // through ImageMagick's convert
};

// Connects to a VNC server on a unix socket (RFB 3.8, security None, as QEMU's unix display
// has), asks one non-incremental update in raw encoding and returns the frame; nullopt with the
// reason in *error (when given) on failure or after the deadline.
std::optional<Frame> vnc_grab(const std::string& unix_socket, std::string* error = nullptr,
                              std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace pelor_test::guest
