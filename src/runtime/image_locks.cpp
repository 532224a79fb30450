// Whether another copy of the desktop still runs on its images. QEMU takes open-file-description
// locks on every image it opens, also across the nodes of a shared file system: a process with
// write access holds a shared lock on byte 100 + 1 (its "write" permission). A desktop started
// again elsewhere (high availability after a node was cut off) must not delete, recreate or
// rewrite the images under a copy that still writes them; its own QEMU would refuse the
// persistent disks, but only after the start-up had already replaced the layers and templates.
// QEMU's locks alone are not enough: where QEMU cannot use open-file-description locks it falls
// back to process locks, which it loses on any close of another descriptor of the image, and a
// copy whose QEMU has not opened the images yet holds none. So the runtime holds a lock of its
// own, on a byte QEMU never locks, on every persistent image for as long as it runs; a second
// runtime of the desktop cannot take it and does not start.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configuration_phases.h"
#include "disk_watch.h"
#include "disk_provisioning.h"
#include "guest_shares.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "runtime_core.h"

namespace Runtime {

namespace {

constexpr off_t qemu_write_permission_byte = 101;
// Beside QEMU's permission bytes (100 and up) and its shared-permission bytes (200 and up).
constexpr off_t runtime_hold_byte = 400;

struct Held {
    dev_t dev;
    ino_t ino;
    int fd;
    std::string path;
};
// The holds, and the images a migration destination waits for: a waiting thread adds to them.
// Never destroyed, so that a hold granted while the process exits finds them still there.
struct Holds {
    std::mutex mutex;
    std::vector<Held> held;
    std::vector<Held> awaited;
    // Granted waits, told in the log by the main thread.
    std::vector<std::string> granted;
};
Holds& holds()
{
    static Holds* h = new Holds;
    return *h;
}
bool same_file(const Held& h, const struct stat& st) { return h.dev == st.st_dev && h.ino == st.st_ino; }

std::vector<std::string> persistent_images()
{
    std::vector<std::string> images = {cfg.user_img.str(), cfg.delta_img.str(), cfg.snapshot_img.str()};
    for (const std::string& disk : data_disk_paths())
        images.push_back(disk);
    return images;
}

// The copy that still writes is typically on a node that lost its link but not its power: the
// high-availability restart that its loss caused cannot succeed until that copy ends, and the
// operator is the one to end it. The console hears of it as a session error, and the cluster
// master logs it, where the operator of the cluster looks.
void tell_refusal(const std::string& image)
{
    report_session_error("session.error.disk_written_by_running_copy");
    if (!MAVO::Svc::client.connected())
        return;
    MAVO::Svc::Request request;
    request << "mavo_route: cm\n"
            << "mavo_cmd: session_refused\n"
            << "username:" << state.user_name << "\n"
            << "desktop:" << cfg.desktop_name.str() << "\n"
            << "image:" << image << "\n";
    request.send();
}

[[noreturn]] void refuse(const std::string& image)
{
    MAVO::log.printf(PELOR_LOG_ERR, "%s is written by another running copy of this desktop, not starting",
                     image.c_str());
    tell_refusal(image);
    // Every image belongs to the running copy: the exit clean-up must leave them all. What
    // this start made in the run directory goes.
    state.set_flag(State_flag::keep_images);
    remove_share_dirs_made_here();
    // The refusal is the news; the runtime's end is an orderly one.
    if (MAVO::Svc::client.connected())
        MAVO::Svc::client.disconnect(true);
    exit(PELOR_ERR_SESS_EXISTS);
}

}  // namespace

Image_hold hold_image(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return Image_hold::absent;  // not made yet, or not this runtime's to write
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return Image_hold::absent;
    }
    Holds& h = holds();
    std::lock_guard<std::mutex> guard(h.mutex);
    for (const Held& one : h.held)
        if (same_file(one, st)) {
            ::close(fd);
            return Image_hold::taken;
        }
    // Granted the moment the migration's source lets it go.
    for (const Held& one : h.awaited)
        if (same_file(one, st)) {
            ::close(fd);
            return Image_hold::taken;
        }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = runtime_hold_byte;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int e = errno;
        ::close(fd);
        return e == EAGAIN || e == EACCES ? Image_hold::elsewhere : Image_hold::absent;
    }
    // A file that replaced a held one (the start-up's new layers): the hold of the old file
    // fences nothing, as no copy finds it at the path any more, and ends. Kept, it was checked
    // for as long as the desktop ran, and on the volume the descriptor of an unlinked file that
    // missed a brick never gets it back: one fault of another brick later its lock failed for
    // good, and the guest stayed paused though its disks took every write.
    for (auto at = h.held.begin(); at != h.held.end();)
        if (at->path == path) {
            ::close(at->fd);
            at = h.held.erase(at);
        } else {
            ++at;
        }
    h.held.push_back({st.st_dev, st.st_ino, fd, path});
    return Image_hold::taken;
}

int take_hold_lock(int fd, struct flock* lock) { return ::fcntl(fd, F_OFD_SETLK, lock); }
int (*hold_lock_call)(int fd, struct flock* lock) = take_hold_lock;

namespace {

struct flock hold_lock()
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = runtime_hold_byte;
    lock.l_len = 1;
    return lock;
}
// The error of the lock, 0 when taken. The volume's client may interrupt a lock request even
// with no signal in sight: that says nothing of the descriptor, and is asked again.
int retake(int fd)
{
    for (;;) {
        struct flock lock = hold_lock();
        if (hold_lock_call(fd, &lock) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}
bool held_elsewhere(int error) { return error == EAGAIN || error == EACCES; }

// One hold as the check sees it: the image, the descriptor the hold was taken on, and the
// check's own copy of it.
struct Checked {
    std::string image;
    dev_t dev;
    ino_t ino;
    int held_fd;
    int fd;
};

// The hold's own descriptor failed, not for another copy: the descriptor may be what fails, not
// the storage. A descriptor of a replicated volume that was opened while a brick was down, or
// that lost one, may never get that brick back, and keeps failing its locks where every new
// descriptor of the file takes them. So a new descriptor of the image is asked: where it cannot
// be opened, or its lock fails for the same want of storage, the storage does not answer and
// the old hold stays as it is. Where its lock conflicts only with the old one (which still
// holds on what answers), the old one is let go and the hold taken through the new descriptor
// at once; should another copy have taken it in that moment, the check says so, and this copy
// ends without another write. The hold's entry keeps a descriptor of its own of the new open
// file description: the main thread may close the holds meanwhile.
void renew(Checked& one, int error, Hold_check& check)
{
    check.state = Hold_state::unreachable;
    check.error = error;
    const int fresh = ::open(one.image.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fresh < 0)
        return;
    struct stat st {};
    if (::fstat(fresh, &st) != 0 || st.st_dev != one.dev || st.st_ino != one.ino) {
        // Not the held file (replaced since): its hold is not this descriptor's to take over.
        ::close(fresh);
        return;
    }
    int e = retake(fresh);
    if (e != 0 && !held_elsewhere(e)) {
        check.error = e;
        ::close(fresh);
        return;
    }
    const int kept = ::fcntl(fresh, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) {
        ::close(fresh);
        return;
    }
    {
        Holds& h = holds();
        std::lock_guard<std::mutex> guard(h.mutex);
        Held* entry = nullptr;
        for (Held& held : h.held)
            if (held.fd == one.held_fd && held.dev == one.dev && held.ino == one.ino)
                entry = &held;
        if (entry == nullptr) {
            // Let go meanwhile: nothing to renew.
            ::close(kept);
            ::close(fresh);
            if (e == 0) {
                check.state = Hold_state::held;
                check.error = 0;
            }
            return;
        }
        ::close(entry->fd);
        entry->fd = kept;
        one.held_fd = kept;
    }
    // The old open file description ends with its last descriptor, and its lock with it.
    ::close(one.fd);
    one.fd = fresh;
    if (e != 0)
        e = retake(fresh);
    check.error = e;
    check.state = e == 0 ? Hold_state::held : held_elsewhere(e) ? Hold_state::taken_over : Hold_state::unreachable;
    check.renewed = error;
}

}  // namespace

Hold_checks check_image_holds()
{
    Hold_checks checks;
    checks.started = time(nullptr);
    // Own descriptors of the same open file descriptions (whose locks they share): the main
    // thread may close the holds while the storage keeps this one waiting.
    std::vector<Checked> mine;
    {
        Holds& h = holds();
        std::lock_guard<std::mutex> guard(h.mutex);
        for (const Held& one : h.held) {
            const int fd = ::fcntl(one.fd, F_DUPFD_CLOEXEC, 0);
            if (fd >= 0)
                mine.push_back({one.path, one.dev, one.ino, one.fd, fd});
        }
    }
    for (Checked& one : mine) {
        Hold_check check;
        check.image = one.image;
        if (const int e = retake(one.fd); e != 0) {
            if (held_elsewhere(e)) {
                check.state = Hold_state::taken_over;
                check.error = e;
            } else {
                renew(one, e, check);
            }
        }
        ::close(one.fd);
        checks.images.push_back(check);
    }
    return checks;
}

std::vector<std::string> held_image_paths()
{
    std::vector<std::string> paths;
    Holds& h = holds();
    std::lock_guard<std::mutex> guard(h.mutex);
    for (const Held& one : h.held)
        paths.push_back(one.path);
    return paths;
}

void release_image_holds()
{
    Holds& h = holds();
    std::lock_guard<std::mutex> guard(h.mutex);
    for (const Held& one : h.held)
        ::close(one.fd);
    h.held.clear();
}

void hold_desktop_images()
{
    std::vector<std::string> granted;
    {
        Holds& h = holds();
        std::lock_guard<std::mutex> guard(h.mutex);
        granted.swap(h.granted);
    }
    for (const std::string& image : granted)
        MAVO::log.printf(PELOR_LOG_INFO, "the migration's source let go of %s", image.c_str());
    for (const std::string& image : persistent_images())
        if (!image.empty() && hold_image(image) == Image_hold::elsewhere)
            MAVO::log.printf(PELOR_LOG_ERR, "%s is held by another running copy of this desktop", image.c_str());
}

namespace {

// Blocks until the lock is granted: the kernel grants it as the holder's last descriptor of it
// closes, so the image is never without a holder.
void await_hold(Held wait, std::string image)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = runtime_hold_byte;
    lock.l_len = 1;
    int rc;
    while ((rc = ::fcntl(wait.fd, F_OFD_SETLKW, &lock)) != 0 && errno == EINTR) {
    }
    const int e = errno;
    Holds& h = holds();
    {
        std::lock_guard<std::mutex> guard(h.mutex);
        for (auto at = h.awaited.begin(); at != h.awaited.end(); ++at)
            if (at->fd == wait.fd) {
                h.awaited.erase(at);
                break;
            }
        if (rc == 0) {
            h.held.push_back(wait);
            h.granted.push_back(image);
        } else {
            ::close(wait.fd);
            h.granted.push_back(image + " (" + strerror(e) + ")");
        }
    }
}

}  // namespace

void await_desktop_images()
{
    for (const std::string& image : persistent_images()) {
        if (image.empty())
            continue;
        const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;  // made afterwards, then held as any new file
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            continue;
        }
        Holds& h = holds();
        {
            std::lock_guard<std::mutex> guard(h.mutex);
            bool known = false;
            for (const Held& one : h.held)
                known = known || same_file(one, st);
            for (const Held& one : h.awaited)
                known = known || same_file(one, st);
            if (known) {
                ::close(fd);
                continue;
            }
            h.awaited.push_back({st.st_dev, st.st_ino, fd, image});
        }
        MAVO::log.printf(PELOR_LOG_NOTE, "%s is held by the migration's source until it has handed the guest over",
                         image.c_str());
        // The signals stay with the main loop: the waiting thread blocks them all.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        std::thread(await_hold, Held{st.st_dev, st.st_ino, fd, image}, image).detach();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
}

bool image_written_elsewhere(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = qemu_write_permission_byte;
    probe.l_len = 1;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

void refuse_start_beside_running_copy()
{
    if (cfg.incoming)
        return;  // the source's QEMU holds them until it hands the guest over
    for (const std::string& image : persistent_images()) {
        if (image.empty())
            continue;
        if (hold_image(image) == Image_hold::elsewhere || image_written_elsewhere(image))
            refuse(image);
    }
}

}  // namespace Runtime
