// Data disks "DISK<id>.IMG": made from the user-disk templates chosen by their size, grown to
// the size asked for, never shrunk and never replaced once they exist. Hot-added disks go
// through the same steps after every QEMU start, which leaves an existing disk as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "disk_provisioning.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/safe_open.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"

namespace Runtime {

namespace {

// A data disk is the user's like the user disk: the service account's alone, set through the
// descriptor (the desktop's directory is that account's).
void make_private(const std::string& path)
{
    const int fd = MAVO::open_no_follow(path, O_RDONLY, 0600);
    if (fd >= 0)
        ::close(fd);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string disk_image_dir()
{
    std::string dir = cfg.session ? cfg.session->imgdir() : cfg.dir.str();
    if (is_pool_instance())
        dir += "/" + std::to_string(cfg.pool_instance);
    return dir;
}

// The encrypted or plain copy of a template under the disk's own name. 0 or negative.
int create_from(const std::string& from, const std::string& to)
{
    if (cfg.encrypt_userimg) {
        MAVO::log.printf(PELOR_LOG_INFO, "encrypt template user image: %s", from.c_str());
        return convert2enc(from, to);
    }
    return make_in_place(to, [&](const std::string& scratch) {
        return MAVO::Sys::copy_file_no_follow(from, scratch) == 0 ? 0 : -PELOR_ERR_SYSTEM;
    });
}

// The cached template of a disk and its path; sets diskpath.
std::string prepare_record(_DiskCfg& disk)
{
    std::string name;
    find_best_matching_disk_base(disk.size * 1024, name);
    const std::string cached = MAVO::Util::cacheio_dir(cfg.test_instance) + "/templates/" + name;
    MAVO::log.printf(PELOR_LOG_INFO, "disk_base %s", name.c_str());
    MAVO::log.printf(PELOR_LOG_INFO, "tmplates %s", cached.c_str());
    disk.diskpath = disk_image_dir() + "/DISK" + disk.id + ".IMG";
    return cached;
}

std::string product_template(const std::string& name)
{
    std::string path = std::string(ETCPATH) + "/" + name;
    if (!exists(path)) {
        const std::string fallback = std::string(ETCPATH) + "/USER.512";
        MAVO::log.printf(PELOR_LOG_WARN, "failed to access %s: %s", path.c_str(), strerror(errno));
        MAVO::log.printf(PELOR_LOG_WARN, "defaulting to %s", fallback.c_str());
        path = fallback;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "User image template file: %s", path.c_str());
    return path;
}

void measure(_DiskCfg& disk, const char* warning)
{
    int gigs = 0;
    if (MAVO::Disk_image::query_size(disk.diskpath, gigs) == 0)
        disk.size = gigs;
    else
        MAVO::log.printf(PELOR_LOG_WARN, "%s", warning);
}

// Steps from the product template at start-up: a failed plain copy is only logged.
void from_product_template(_DiskCfg& disk, const std::string& name, const char* warning)
{
    const std::string product = product_template(name);
    if (!exists(disk.diskpath)) {
        if (create_from(product, disk.diskpath) != 0) {
            if (cfg.encrypt_userimg)
                MAVO::log.fatal("void provision_disk_image()", "failed to create enc " + disk.diskpath);
            MAVO::log.printf(PELOR_LOG_ERR, "failed to create %s", disk.diskpath.c_str());
        }
    }
    diskimg_resize(disk.diskpath, disk.size);
    measure(disk, warning);
    make_private(disk.diskpath);
}

}  // namespace

void find_best_matching_disk_base(int size_mb, std::string& name)
{
    MAVO::log.printf(PELOR_LOG_NOTE, "Requested disk image size : %d MB", size_mb);
    const int step = template_step_mb(size_mb);
    MAVO::log.printf(PELOR_LOG_NOTE, "Best match user image size: %d MB", step);
    name = (std::string(guest_is_linux() ? "HOME" : "USER") + "." + std::to_string(step)).substr(0, 127);
}

std::vector<std::string> data_disk_paths()
{
    std::vector<std::string> out;
    for (const _DiskCfg& disk : cfg.disks)
        out.push_back(disk_image_dir() + "/DISK" + disk.id + ".IMG");
    return out;
}

void provision_disk_image()
{
    for (_DiskCfg& disk : cfg.disks) {
        const std::string cached = prepare_record(disk);
        if (disk.cleardisk)
            ::unlink(disk.diskpath.c_str());
        if (!exists(cached)) {
            std::string name;
            find_best_matching_disk_base(disk.size * 1024, name);
            from_product_template(disk, name, "Failed to get disk size");
            continue;
        }
        MAVO::log.printf(PELOR_LOG_INFO, "copy template user image: %s", cached.c_str());
        if (!exists(disk.diskpath) && create_from(cached, disk.diskpath) != 0)
            MAVO::log.fatal("void provision_disk_image()",
                            (cfg.encrypt_userimg ? "failed to create enc " : "failed to create ") + disk.diskpath);
        diskimg_resize(disk.diskpath, disk.size);
        measure(disk, "Failed to get disk size");
    }
}

int provision_hot_disk_image_one(_DiskCfg& disk)
{
    const std::string cached = prepare_record(disk);
    if (exists(cached)) {
        MAVO::log.printf(PELOR_LOG_INFO, "copy template user image: %s", cached.c_str());
        // A running desktop outlives a disk that cannot be made: the hot-add is refused instead.
        if (!exists(disk.diskpath) && create_from(cached, disk.diskpath) != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "In void provision_hot_disk_image_one(DiskCfg&): %s%s",
                             cfg.encrypt_userimg ? "failed to create enc " : "failed to create ",
                             disk.diskpath.c_str());
            return -PELOR_ERR_SYSTEM;
        }
        diskimg_resize(disk.diskpath, disk.size);
    }
    std::string name;
    find_best_matching_disk_base(disk.size * 1024, name);
    const std::string product = product_template(name);
    if (!exists(disk.diskpath) && create_from(product, disk.diskpath) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to create %s", disk.diskpath.c_str());
        return -PELOR_ERR_SYSTEM;
    }
    diskimg_resize(disk.diskpath, disk.size);
    measure(disk, "Failed to get hotplug disk size");
    make_private(disk.diskpath);
    return 0;
}

void provision_hot_disk_image()
{
    MAVO::log.printf(PELOR_LOG_INFO, "need add disknum %zu", cfg.hot_disks.size());
    for (_DiskCfg& disk : cfg.hot_disks)
        provision_hot_disk_image_one(disk);
}

int diskimg_resize(const std::string& path, int size_gb)
{
    int current = 0;
    if (const int r = MAVO::Disk_image::query_size(path, current); r != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to look up size of %s", path.c_str());
        return r;
    }
    if (current >= size_gb) {
        MAVO::log.printf(PELOR_LOG_NOTE, "requested size %dG <= current max size %dG, not resizing %s", size_gb,
                         current, path.c_str());
        return 0;
    }
    if (MAVO::Disk_image::query_img_encrypt(path)) {
        const int r = enc_userimg_resize(path, size_gb);
        if (r != 0)
            MAVO::log.printf(PELOR_LOG_ERR, "failed to resize %s", path.c_str());
        return r;
    }
    if (MAVO::Disk_image::resize(path, size_gb) == 0)
        MAVO::log.printf(PELOR_LOG_NOTE, "%s resized as requested", path.c_str());
    return 0;
}

}  // namespace Runtime
