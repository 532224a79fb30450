// Whether another copy of the desktop still runs on its images. QEMU takes open-file-description
// locks on every image it opens, also across the nodes of a shared file system: a process with
// write access holds a shared lock on byte 100 + 1 (its "write" permission). A desktop started
// again elsewhere (high availability after a node was cut off) must not delete, recreate or
// rewrite the images under a copy that still writes them; its own QEMU would refuse the
// persistent disks, but only after the start-up had already replaced the layers and templates.
#include <fcntl.h>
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

}  // namespace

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
    std::vector<std::string> images = {cfg.user_img.str(), cfg.delta_img.str(), cfg.snapshot_img.str()};
    for (const std::string& disk : data_disk_paths())
        images.push_back(disk);
    for (const std::string& image : images) {
        if (image.empty() || !image_written_elsewhere(image))
            continue;
        MAVO::log.printf(PELOR_LOG_ERR, "%s is written by another running copy of this desktop, not starting",
                         image.c_str());
        // Every image belongs to the running copy: the exit clean-up must leave them all.
        state.set_flag(State_flag::keep_images);
        exit(PELOR_ERR_SESS_EXISTS);
    }
}

}  // namespace Runtime
