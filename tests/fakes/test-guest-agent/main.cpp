// The test guest's guest-service agent: plays a script (tests/fakes/guest_script.h) on the
// guest's first serial port, in raw mode, and logs the answers to the console.
//
//   pelor-test-agent [DEVICE [SCRIPT]]   (defaults /dev/ttyS0, /etc/pelor-test-agent.script)
#include <fcntl.h>
#include <termios.h>

#include "../guest_script.h"

int main(int argc, char** argv)
{
    const char* device = argc > 1 ? argv[1] : "/dev/ttyS0";
    const char* script_path = argc > 2 ? argv[2] : "/etc/pelor-test-agent.script";
    const int fd = open(device, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror(device);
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
        perror(script_path);
        return 1;
    }
    fprintf(stderr, "PELOR-TEST-AGENT on %s\n", device);
    return guest_script::play(fd, script, stderr);
}
