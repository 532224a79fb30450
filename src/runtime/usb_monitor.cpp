// Messages to the USB monitor of a client device, through its SysV queue. The runtime does not
// check that a monitor runs: a message sent without one waits in the queue.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstring>

#include "guest_io.h"
#include "configuration.h"
#include "mavo/debug.h"

namespace Runtime {

namespace {
constexpr int usb_monitor_project = 12852;
constexpr long usb_monitor_type = 1234;
struct Usb_monitor_msg {
    long type;
    char text[16];
};
}  // namespace

void msg_send_to_usbmonitor(int command)
{
    if (!is_tevo_mode())
        return;
    const key_t key = ftok("/tmp", usb_monitor_project);
    if (key == -1) {
        MAVO::log.printf(PELOR_LOG_ERR, "ftok error");
        return;
    }
    const int queue = msgget(key, IPC_CREAT | 0666);
    if (queue < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "msgget error");
        return;
    }
    Usb_monitor_msg msg{usb_monitor_type, {}};
    msg.text[0] = static_cast<char>(command);
    int rc;
    do
        rc = msgsnd(queue, &msg, sizeof msg.text, 0);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        MAVO::log.printf(PELOR_LOG_ERR, "msgsnd error");
    else
        MAVO::log.printf(PELOR_LOG_INFO, "send:%c to usb monitor", '0' + command);
}

}  // namespace Runtime
