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
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "disk_provisioning.h"
#include "mavo/debug.h"
#include "mavo/err.h"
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
};
std::vector<Held> held;

std::vector<std::string> persistent_images()
{
    std::vector<std::string> images = {cfg.user_img.str(), cfg.delta_img.str(), cfg.snapshot_img.str()};
    for (const std::string& disk : data_disk_paths())
        images.push_back(disk);
    return images;
}

[[noreturn]] void refuse(const std::string& image)
{
    MAVO::log.printf(PELOR_LOG_ERR, "%s is written by another running copy of this desktop, not starting",
                     image.c_str());
    // Every image belongs to the running copy: the exit clean-up must leave them all.
    state.set_flag(State_flag::keep_images);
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
    for (const Held& h : held)
        if (h.dev == st.st_dev && h.ino == st.st_ino) {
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
    held.push_back({st.st_dev, st.st_ino, fd});
    return Image_hold::taken;
}

void release_image_holds()
{
    for (const Held& h : held)
        ::close(h.fd);
    held.clear();
}

void hold_desktop_images()
{
    for (const std::string& image : persistent_images())
        if (!image.empty() && hold_image(image) == Image_hold::elsewhere)
            MAVO::log.printf(PELOR_LOG_ERR, "%s is held by another running copy of this desktop", image.c_str());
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
