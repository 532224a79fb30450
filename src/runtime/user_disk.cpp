// The user disk USER.IMG: made once from a template sized by the policy (plain or encrypted),
// grown when the policy asks for more, never shrunk, and never made again once the desktop has
// run: a lost user disk is reported, not silently replaced by an empty one.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "configuration_phases.h"
#include "disk_config.h"
#include "disk_provisioning.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/sys.h"

namespace Runtime {

namespace {

constexpr const char* provision_signature = "void provision_user_image(int)";

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

int copy_template(const std::string& from, const std::string& to)
{
    return make_in_place(to, [&](const std::string& scratch) {
        return MAVO::Sys::copy_file_no_follow(from, scratch) == 0 ? 0 : -PELOR_ERR_SYSTEM;
    });
}

void copy_or_encrypt(const std::string& from, const std::string& to)
{
    if (cfg.encrypt_userimg) {
        if (convert2enc(from, to) != 0)
            MAVO::log.fatal(provision_signature, "failed to create enc " + to);
    } else if (copy_template(from, to) != 0) {
        MAVO::log.fatal(provision_signature, "failed to create " + to);
    }
}

}  // namespace

int template_step_mb(int size_mb)
{
    static const int steps[] = {32768, 16384, 8192, 4096, 2048, 1024};
    for (int step : steps)
        if (size_mb >= step)
            return step;
    return 1024;
}

std::string get_start_count_location()
{
    const std::string& prefix = cfg.storage_location.str();
    static const std::string main_storage = "/home/marun-mavo", data_storage = "/home/marun-data/";
    if (prefix.compare(0, main_storage.size(), main_storage) == 0)
        return "start_count_zuzozozo";
    if (prefix.compare(0, data_storage.size(), data_storage) == 0)
        return "start_count_" + prefix.substr(data_storage.size());
    return "start_count";
}

int get_start_count()
{
    if (!cfg.last_boot)
        return 0;
    ConfigurationFile file(cfg.last_boot.str());
    if (!file.read())
        return 0;
    const std::string key = get_start_count_location();
    for (const auto& e : file.items) {
        if (e.key != key)
            continue;
        // The record is written with the value in double quotes.
        std::string value = ConfigurationFile::strip_space(e.value);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return atoi(value.c_str());
    }
    return 0;
}

void find_best_matching_user_image_base()
{
    MAVO::log.printf(PELOR_LOG_NOTE, "Requested user image size meta-policy: %d MB", cfg.meta_usize);
    const int step = template_step_mb(cfg.meta_usize);
    MAVO::log.printf(PELOR_LOG_NOTE, "Best match user image size: %d MB", step);
    std::string name = std::string(guest_is_linux() ? "HOME" : "USER") + "." + std::to_string(step);
    cfg.userimg_base = name.substr(0, 127);
}

void provision_user_image(int start_count)
{
    const std::string user = cfg.user_img.str();
    if (start_count >= 1 && !is_tevo_mode()) {
        MAVO::log.printf(PELOR_LOG_ERR, "%s is missing after %d starts, not creating it", user.c_str(), start_count);
        report_session_error("session.error.userimg_not_exists");
        return;
    }
    if (cfg.meta_usize >= 0)
        find_best_matching_user_image_base();
    const std::string name = cfg.userimg_base.str();
    const std::string cached = MAVO::Util::cacheio_dir(cfg.test_instance) + "/templates/" + name;
    const bool qcow2 = cfg.userimg_fmt == "qcow2";
    if (qcow2 && exists(cached)) {
        MAVO::log.printf(PELOR_LOG_INFO, "%s template user image: %s", cfg.encrypt_userimg ? "encrypt" : "copy",
                         cached.c_str());
        copy_or_encrypt(cached, user);
        return;
    }
    std::string product = std::string(ETCPATH) + "/" + name;
    if (!exists(product)) {
        const std::string fallback = std::string(ETCPATH) + "/USER.512";
        MAVO::log.printf(PELOR_LOG_WARN, "failed to access %s: %s", product.c_str(), strerror(errno));
        MAVO::log.printf(PELOR_LOG_WARN, "defaulting to %s", fallback.c_str());
        product = fallback;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "User image template file: %s", product.c_str());
    if (!qcow2 && !cfg.encrypt_userimg) {
        const std::string format = cfg.userimg_fmt.str();
        MAVO::log.printf(PELOR_LOG_INFO, "convert template user image: %s %s", product.c_str(), format.c_str());
        const std::string qemu_img = cfg.qemu_img.str();
        const int r = make_in_place(user, [&](const std::string& scratch) {
            MAVO::Sys::Launcher run(qemu_img);
            for (const std::string& a : {std::string("convert"), std::string("-O"), format, product, scratch})
                run.push(a);
            const int fds[3] = {-1, 1, 2};
            const pid_t pid = run.launch(fds, 3);
            return pid < 0 ? PELOR_ERR_EXEC : MAVO::Sys::waitpid(pid);
        });
        if (r != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "exec %s failed", qemu_img.c_str());
            exit(PELOR_ERR_EXEC);
        }
        return;
    }
    // No mode by name afterwards: the disk is made 0600 through its descriptor (make_in_place).
    copy_or_encrypt(product, user);
}

int userimg_resize(const std::string& path, int size_mb)
{
    std::string format;
    if (const int r = MAVO::Disk_image::query(path, "format", format); r != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "without image type cannot resize %s", path.c_str());
        return r;
    }
    if (format != "qcow2") {
        const std::string fresh = path + ".new";
        // qemu-img writes through whatever stands at the name: a link planted in the disk's
        // directory (the service account's) goes first, so that a root runtime never converts
        // the disk into the file it points at.
        ::unlink(fresh.c_str());
        if (const int r = MAVO::Disk_image::convert_to_qcow2(path, fresh); r != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "conversion of %s to qcow2 failed", path.c_str());
            ::unlink(fresh.c_str());
            return r;
        }
        if (::rename(fresh.c_str(), path.c_str()) != 0) {
            const int e = errno;
            MAVO::log.printf(PELOR_LOG_ERR, "rename %s, %s failed: %s", fresh.c_str(), path.c_str(), strerror(e));
            return -e;
        }
    }
    int current = 0;
    if (const int r = MAVO::Disk_image::query_size(path, current); r != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to look up size of %s", path.c_str());
        return r;
    }
    cfg.user_disk_size = current;
    const int requested = size_mb / 1024;
    if (current >= requested) {
        MAVO::log.printf(PELOR_LOG_NOTE, "requested size %dG <= current max size %dG, not resizing %s", requested,
                         current, path.c_str());
        return 0;
    }
    if (MAVO::Disk_image::query_img_encrypt(path)) {
        const int r = enc_userimg_resize(path, requested);
        if (r != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "failed to resize %s", path.c_str());
            report_session_warn("session.warn.failed_resize");
        } else {
            cfg.user_disk_size = requested;
        }
        return r;
    }
    // The library logs "failed to resize" itself.
    if (MAVO::Disk_image::resize(path, requested) != 0) {
        report_session_warn("session.warn.failed_resize");
        return 0;
    }
    cfg.user_disk_size = requested;
    MAVO::log.printf(PELOR_LOG_NOTE, "%s resized as requested", path.c_str());
    return 0;
}

}  // namespace Runtime

namespace Runtime {

int prepare_desktop_disks()
{
    load_disk_info();
    refuse_start_beside_running_copy();
    if (cfg.flag(Cfg_flag::user_disk_non_persistent)) {
        // A migration destination's user disk is the running source's: a fresh one in its
        // place would lose what the guest wrote and leave the source on a deleted file.
        if (!cfg.incoming) {
            ::unlink(cfg.last_boot.str().c_str());
            ::unlink(cfg.user_img.str().c_str());
        }
        atexit(userimg_clean);
    }
    const int start_count = get_start_count();
    const std::string user = cfg.user_img.str();
    if (!exists(user))
        provision_user_image(start_count);
    if (cfg.meta_usize > 0 && exists(user))
        userimg_resize(user, cfg.meta_usize);
    if (cfg.flag(Cfg_flag::user_requested_snapshot) || is_not_gold()) {
        prepare_guest_image_overlay();
        cfg.set_flag(Cfg_flag::save_win_proflist);
    }
    if (m_arch_type == 0 || m_arch_type == 1)
        provision_disk_image();
    // The layers may be new files now: they are held as well. A destination's images are
    // the source's until it has handed the guest over.
    if (!cfg.incoming)
        hold_desktop_images();
    else
        await_desktop_images();
    return start_count;
}

}  // namespace Runtime
