// The test guest's guest-service agent: plays a script (tests/fakes/guest_script.h) on the
// guest's first serial port, in raw mode, and logs the answers to the console. When the
// initramfs holds /etc/pelor-test-agent.virtio it speaks on the virtio serial port of a
// client-device line instead, found by the port's name once the driver has made it.
//
//   pelor-test-agent [DEVICE [SCRIPT]]   (defaults /dev/ttyS0, /etc/pelor-test-agent.script)
#include <dirent.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "../../../src/runtime/client_command_line.h"
#include "../guest_script.h"

namespace {

// What ends the agent is also said on the guest's screen: its standard error leads nowhere, and
// a test whose wait for the agent runs out shows the screen.
void say_on_screen(const std::string& text)
{
    fprintf(stderr, "%s\n", text.c_str());
    if (FILE* tty = fopen("/dev/tty1", "w")) {
        fprintf(tty, "%s\n", text.c_str());
        fclose(tty);
    }
}

// "/dev/vportNpM" of the port named `name`, once the driver has made it. The driver's module is
// loaded in the background of the boot, which takes what CPU a loaded host leaves the guest:
// the test that boots the guest decides how long that may take.
std::string virtio_port(const char* name)
{
    for (int tries = 0;; ++tries) {
        if (tries == 600)
            say_on_screen(std::string("PELOR-TEST-AGENT: no virtio port ") + name + " after 60 s; waiting on");
        if (DIR* d = opendir("/sys/class/virtio-ports")) {
            while (dirent* e = readdir(d)) {
                char text[256] = "";
                const std::string file = std::string("/sys/class/virtio-ports/") + e->d_name + "/name";
                if (FILE* f = fopen(file.c_str(), "r")) {
                    if (fgets(text, sizeof text, f)) {
                        std::string got = text;
                        while (!got.empty() && got.back() == '\n')
                            got.pop_back();
                        if (got == name) {
                            fclose(f);
                            const std::string dev = std::string("/dev/") + e->d_name;
                            closedir(d);
                            return dev;
                        }
                    }
                    fclose(f);
                }
            }
            closedir(d);
        }
        usleep(100000);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string found;
    if (argc <= 1 && access("/etc/pelor-test-agent.virtio", F_OK) == 0)
        found = virtio_port(Runtime::guest_agent_port_name);
    const char* device = argc > 1 ? argv[1] : !found.empty() ? found.c_str() : "/dev/ttyS0";
    const char* script_path = argc > 2 ? argv[2] : "/etc/pelor-test-agent.script";
    const int fd = open(device, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        say_on_screen("PELOR-TEST-AGENT: " + std::string(device) + ": " + strerror(errno));
        return 1;
    }
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        tcsetattr(fd, TCSANOW, &t);
    }
    FILE* script = fopen(script_path, "r");
    if (!script) {
        say_on_screen("PELOR-TEST-AGENT: " + std::string(script_path) + ": " + strerror(errno));
        return 1;
    }
    fprintf(stderr, "PELOR-TEST-AGENT on %s\n", device);
    return guest_script::play(fd, script, stderr);
}
