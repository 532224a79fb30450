// The layers a desktop's guest writes to, never the gold image: DELTA.IMG (the desktop's own
// layer, or an empty placeholder) and SNAPSHOT.IMG (thrown away at exit); the read lock held on
// a RAZ3 guest image while the desktop runs; and the exit handlers that delete the throw-away
// files unless another runtime now owns them.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "disk_provisioning.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/safe_open.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

namespace Runtime {

namespace {

constexpr const char* prepare_signature = "void prepare_guest_image_overlay()";
constexpr const char* overlay_signature = "int create_overlay_img(const std::string&, const std::string&)";

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// QEMU still writing the layers (the runtime ends while its guest runs on) counts as handed
// over: deleting them would pull the disk from under the guest.
bool qemu_still_runs()
{
    if (state.qemu_pid <= 0)
        return false;
    int status = 0;
    return ::waitpid(state.qemu_pid, &status, WNOHANG) == 0;
}

bool files_handed_over() { return state.flag(State_flag::keep_images) || qemu_still_runs(); }

void remove_marker(const std::string& delta)
{
    const std::string marker = delta + ".is_unsafe";
    if (exists(marker))
        ::unlink(marker.c_str());
}

void delete_logged(const std::string& path, const char* what)
{
    ::unlink(path.c_str());
    MAVO::log.printf(PELOR_LOG_INFO, "%s%s", what, path.c_str());
}

// A qcow2 file of the base's virtual size backed by the base.
void create_layer(const char* signature, const std::string& base, const std::string& layer)
{
    int gigs = 0;
    if (MAVO::Disk_image::query_size(base, gigs) != 0)
        MAVO::log.fatal(signature, "failed to look up size of " + base);
    if (MAVO::Disk_image::create(layer, gigs, "G", "qcow2", base) != 0)
        MAVO::log.fatal(signature, "failed to create " + layer);
}

uid_t owner_uid;
gid_t owner_gid;

int give_to_owner(const char* path, const struct stat*, int, struct FTW*)
{
    // The link itself, never what it points to; single failures do not stop the walk.
    (void)::lchown(path, owner_uid, owner_gid);
    return 0;
}

}  // namespace

int prepare_guest_image_overlay()
{
    const bool raz3 = !cfg.disk_image || cfg.disk_image->type() == "raz3";
    const std::string guest = cfg.guest_img.str(), delta = cfg.delta_img.str(), snapshot = cfg.snapshot_img.str();
    const bool delta_used = cfg.flag(Cfg_flag::uses_delta_image) || cfg.flag(Cfg_flag::delta_only_for_ad_join);
    if (delta_used && !exists(delta)) {
        create_layer(prepare_signature, guest, delta);
    } else if (!delta_used && exists(delta) && !cfg.incoming) {
        MAVO::log.printf(PELOR_LOG_INFO, "deleting %s, not used by guest", delta.c_str());
        if (::unlink(delta.c_str()) != 0)
            MAVO::log.printf(PELOR_LOG_ERR, "failed to delete %s: %s", delta.c_str(), strerror(errno));
        remove_marker(delta);
    }
    // A migration destination starts on the files of a source that still runs and holds them:
    // a file put in the place of one of them would be one the source does not hold, so the
    // destination's wait for the source's hold would end at once and prove nothing, and the
    // source would take the new file as a copy of the desktop that is not its own.
    if (!delta_used && is_not_gold() && !(cfg.incoming && exists(delta))) {
        const int fd = MAVO::open_no_follow(delta, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            MAVO::log.fatal(prepare_signature, "failed to create " + delta + ": " + strerror(errno));
        MAVO::log.printf(PELOR_LOG_INFO, "created empty %s", delta.c_str());
        ::close(fd);
    }
    if (!delta_used && is_not_gold())
        atexit(deltaimg_clean);
    if (cfg.flag(Cfg_flag::needs_ad_join))
        atexit(deltaimg_clean);
    if (!cfg.flag(Cfg_flag::local_snapshot) && !cfg.flag(Cfg_flag::uses_delta_image) &&
        !cfg.flag(Cfg_flag::has_ad_configuration) && is_not_gold()) {
        if (!cfg.incoming)
            snapshot_img_clean();
        create_overlay_img(guest, snapshot);
        atexit(snapshot_img_clean);
    }
    if (raz3) {
        const int fd = ::open(guest.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            MAVO::log.fatal(prepare_signature, std::string("failed to open guest disk image: ") + strerror(errno));
        state.overlay_fd = fd;
        if (!cfg.flag(Cfg_flag::disable_posix_locks)) {
            struct flock lock {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            if (::fcntl(fd, F_SETLK, &lock) != 0)
                MAVO::log.fatal(prepare_signature, "F_SETLK " + guest + " failed: " + strerror(errno));
        }
    }
    return 0;
}

int create_overlay_img(const std::string& base, const std::string& overlay)
{
    if (exists(overlay)) {
        std::string backing;
        if (MAVO::Disk_image::query_backing_file(overlay, backing) != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "backing file query failed for %s", overlay.c_str());
            return -1;
        }
        if (backing != base)
            MAVO::Disk_image::change_backing_store(overlay, base);
        return 0;
    }
    create_layer(overlay_signature, base, overlay);
    return 0;
}

void snapshot_img_clean()
{
    if (files_handed_over())
        return;
    delete_logged(cfg.snapshot_img.str(), "deleted snapshot image ");
}

void userimg_clean()
{
    if (files_handed_over() || !cfg.flag(Cfg_flag::user_disk_non_persistent))
        return;
    ::unlink(cfg.last_boot.str().c_str());
    delete_logged(cfg.user_img.str(), "deleted non-persistent user disk ");
}

void deltaimg_clean()
{
    if (files_handed_over())
        return;
    const std::string delta = cfg.delta_img.str();
    remove_marker(delta);
    if (cfg.flag(Cfg_flag::uses_delta_image))
        return;
    if (!cfg.flag(Cfg_flag::delta_only_for_ad_join))
        delete_logged(delta, "deleted pseudo-delta image ");
    else if (cfg.flag(Cfg_flag::needs_ad_join) && !state.flag(State_flag::ad_join_reported))
        delete_logged(delta, "deleted due to failure to join: ");
    else if (is_pool_instance())
        delete_logged(delta, "deleted for pool instance: ");
}

void chown_dir_to_mc_user()
{
    if (!cfg.dir)
        return;
    MAVO::log.printf(PELOR_LOG_INFO, "chown_dir_to_mc_user %s", cfg.dir.c_str());
    MAVO::Mc_user& mc = MAVO::Mc_user::get();
    owner_uid = mc.uid();
    owner_gid = mc.gid();
    // FTW_PHYS: links are entries, not ways into other trees; FTW_MOUNT: one file system.
    ::nftw(cfg.dir.c_str(), give_to_owner, 16, FTW_PHYS | FTW_MOUNT);
}

}  // namespace Runtime
