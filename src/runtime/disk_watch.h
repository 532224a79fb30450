// The disk watch: a desktop never runs on as if well while its disks take no writes. QEMU
// pauses the guest at its first failed read or write (the disks' error policy), and a thread
// asks the storage every few seconds, through the runtime's own lock on every persistent image,
// whether it still answers and whether the images are still this copy's. A copy that cannot
// reach its storage is paused even before its guest writes (once its link is back its reopened
// descriptors would write beside a copy started elsewhere meanwhile); it resumes only when
// every lock is held again, is ended at once (SIGKILL, never a clean quit: closing a qcow2
// writes its metadata) when another copy took a lock, and is ended and started again (the
// node service's high-availability restart) when its storage stays away for longer than the
// pause limit. A hold whose descriptor fails while a new descriptor of the image takes it is
// taken again through the new one: the descriptor failed, not the storage.
#pragma once

#include <fcntl.h>

#include <ctime>
#include <string>
#include <vector>

namespace Runtime {

enum class Vm_status { unknown, running, io_error, paused };
// QEMU's "info status" answer ("VM status: paused (io-error)").
Vm_status vm_status_of(const std::string& answer);

enum class Hold_state { held, taken_over, unreachable };
struct Hold_check {
    std::string image;
    Hold_state state = Hold_state::held;
    int error = 0;
    // The error of the hold's old descriptor when the check took the hold again through a new
    // one (0: the old one held).
    int renewed = 0;
};
struct Hold_checks {
    time_t started = 0;
    std::vector<Hold_check> images;
};

// Takes every hold again on the descriptor that holds it: the storage is asked anew (on a shared
// volume, the bricks; a brick that dropped this client and granted the lock to another copy
// refuses it). A descriptor that fails for want of storage, not for another copy, is told from
// a storage that does not answer by a new descriptor of the image, through which the hold is
// taken again when it answers. Blocks for as long as the storage does not answer.
Hold_checks check_image_holds();
// How the check takes a hold's lock (fcntl F_OFD_SETLK): a test stands in for a descriptor of a
// shared volume that lost a brick.
extern int (*hold_lock_call)(int fd, struct flock* lock);
int take_hold_lock(int fd, struct flock* lock);
std::vector<std::string> held_image_paths();

// The decisions, apart from QEMU and the storage.
class Disk_watch {
public:
    enum class Action { pause, tell_failure, resume, end_taken_over, end_too_long };
    // A guest paused longer than `pause_limit` seconds (0: never) is ended.
    explicit Disk_watch(int pause_limit) : m_pause_limit(pause_limit) {}
    std::vector<Action> on_status(time_t now, Vm_status status);
    // A check of every hold, begun at `checks.started`, has ended.
    std::vector<Action> on_checks(time_t now, const Hold_checks& checks);
    std::vector<Action> on_tick(time_t now);

    // The guest is paused for its disks (or has just been resumed and may pause again).
    bool holding_guest() const { return m_phase != Phase::healthy; }
    bool paused() const { return m_phase == Phase::failing; }
    time_t since() const { return m_since; }
    // The disks that failed (the images the last check could not reach, or the one another
    // copy took), and why.
    const std::string& disks() const { return m_disks; }
    const std::string& cause() const { return m_cause; }
    // A resumed guest that runs this long is well again.
    static constexpr int probation = 15;

private:
    enum class Phase { healthy, failing, resumed };
    Phase m_phase = Phase::healthy;
    int m_pause_limit;
    time_t m_since = 0, m_resumed_at = 0;
    std::string m_disks, m_cause, m_unreachable;
};

// The main loop's share, once a second: asks QEMU for its status, takes the checks the thread
// made, and acts on the decisions.
void disk_watch_periodic(time_t now);
// The guest is paused for its disks: the crash watchdog waits.
bool disk_watch_holds_guest();

}  // namespace Runtime
