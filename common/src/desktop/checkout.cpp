// Checkout: a new desktop made out of an existing one. The source keeps its image; the
// destination gets a copy of a RAZ3 image or one new qcow2 layer over the source's layers,
// the source's settings files and a fresh ".session-info" of a plain, unprovisioned desktop.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mavo/checkin.h"
#include "mavo/checkout.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/safe_open.h"
#include "mavo/org.h"
#include "mavo/session.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

int64_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The path itself, or its nearest ancestor that exists: where the new directories will be made.
std::string existing_part(std::string path) {
    struct stat st;
    while (!path.empty() && ::stat(path.c_str(), &st) != 0) {
        const auto slash = path.rfind('/');
        path = slash == 0 ? "/" : slash == std::string::npos ? "" : path.substr(0, slash);
    }
    return path;
}

bool is_settings_file(const std::string& name) {
    return name == "mavo-gen-smbconf.sh" || name == "macaddr" || name.compare(0, 9, "settings.") == 0;
}

int make_dir(const std::string& path, bool separation) {
    if (dir_exists(path))
        return 0;
    const int r = separation ? mkdir_p(path, &Mc_user::get()) : MAVO::mkdir(path, 0755);
    if (r != 0) {
        flog.ss << "mkdir " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_CREATE;
    }
    return 0;
}

}  // namespace

// k KiB as the space message shows it: one decimal of the integer quotient plus 0.05.
std::string checkout_size_text(uint64_t k) {
    uint64_t n = k;
    const char* unit = "KB";
    if (k >= 1044480) {
        n = k / 1044480;
        unit = "GB";
    } else if (k > 1023) {
        n = k / 1024;
        unit = "MB";
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%0.1lf %s", static_cast<double>(n) + 0.05, unit);
    return buf;
}

int64_t Session::co_size() {
    return file_size(m_guest_img) + file_size(m_imgdir + "/USER.IMG");
}

int Session::checkout_no_new_layer(Session& destination, const std::string&) {
    return checkout(destination, "", "", false);
}

int Session::checkout(Session& destination, const std::string& title, const std::string& session_uuid,
                      bool new_layer) {
    if (!destination.name_ok() || !m_name_ok)
        return -PELOR_ERR_USAGE;
    // The source's paths come from its loading.
    if (!exists()) {
        flog.ss << "cannot checkout " << m_user_desktop << ", it does not load";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_NOT_FOUND;
    }
    if (destination.exists()) {
        flog.ss << "cannot checkout, " << *destination << " already exists";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_EXISTS;
    }
    User& du = destination.get_user();
    const bool separation = Env::multi_tenant_separation();
    const bool to_service = Mc_user::get().is_same_as(du);
    // Without a storage location the destination's layers live below its owner's home (an empty
    // prefix would otherwise root them at "/").
    const std::string L = destination.storlocprefix().empty()
                              ? du.home()
                              : Util::assembly_path(destination.storlocprefix(), du.data_home());
    // L itself may not exist yet: its nearest existing ancestor is where it will be made.
    const std::string L_base = existing_part(L);
    if (!(to_service && separation) && !Sys::on_same_file_system(L_base, m_guest_img)) {
        flog.ss << "source and destination directories are on different file systems";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_DIFFERENT_FILE_SYSTEMS;
    }

    const std::string H = du.home();
    const std::string M = destination.basename();
    std::string O, R;
    if (du.is_branch_upload_user()) {
        O = R = destination.dir();
    } else if (separation) {
        std::string name, org;
        Util::separate_org(M, name, org);
        if (to_service) {
            O = H + "/mavo-orgs/" + org + "/gold/" + name;
            R = L + "/mavo-orgs/" + org + "/gold/" + name;
        } else if (org == Util::org0) {
            O = H + "/" + name;
            R = L + "/" + name;
        } else {
            O = H + "/" + M;
            R = L + "/" + M;
        }
    } else {
        O = H + "/" + M;
        R = L + "/" + M;
    }

    const uint64_t need = static_cast<uint64_t>(co_size()) / 1024 + 64;
    const int64_t free_kb = MAVO::Sys::free_space_kb(L_base);
    if (free_kb < 0)
        return -PELOR_ERR_SYSTEM;
    const uint64_t avail = static_cast<uint64_t>(free_kb);
    if (avail < need) {
        flog.ss << "Copy of " << M << " requires " << checkout_size_text(need) << " but only "
                << checkout_size_text(avail) << " is free";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_OUT_OF_SPACE;
    }

    if (int r = make_dir(O, separation); r != 0)
        return r;
    if (R != O)
        if (int r = make_dir(R, separation); r != 0)
            return r;

    Disk_image image(m_imgdir, m_dir);
    if (!image.exists())
        MAVO::log.fatal("int MAVO::Session::checkout(MAVO::Session&, const std::string&, const std::string&, bool)",
              m_dir + " is not a valid image directory");

    if (image.type() == "raz3") {
        const std::string target = R + "/GUEST.IMG";
        flog.ss << "Will copy " << m_guest_img << " to " << target << ", " << co_size() / 1048576 << "MB";
        flog.log(PELOR_LOG_NOTE);
        if (Sys::copy_file(m_guest_img, target, nullptr) != 0)
            return -PELOR_ERR_COPY;
        // The copy is the desktop's disk: the service account's alone, whatever the gold's mode.
        const int fd = open_no_follow(target, O_RDONLY, 0600);
        if (fd < 0)
            return -PELOR_ERR_COPY;
        ::close(fd);
        if (MAVO::log.level_info()) {
            flog.ss << "Copied";
            flog.log(PELOR_LOG_INFO);
        }
    } else if (int r = image.checkout(O, R, new_layer); r < 0) {
        return r;
    }

    if (DIR* d = ::opendir(m_dir.c_str())) {
        int r = 0;
        while (struct dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (!is_settings_file(name))
                continue;
            struct stat st;
            // Regular files only: a link in the source is not copied as what it points to.
            if (::lstat((m_dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            if (Sys::copy_file(m_dir + "/" + name, O + "/" + name, nullptr) != 0) {
                r = -PELOR_ERR_COPY;
                break;
            }
        }
        ::closedir(d);
        if (r != 0)
            return r;
    }

    auto undo = [&](int r) {
        Sys::rmdir(O, false);
        if (R != O)
            Sys::rmdir(R, false);
        return r;
    };
    const std::string settings = O + "/settings.local";
    if (!session_uuid.empty())
        if (int r = Env::replace_in_file(settings, "MAVO_SESSION_UUID", session_uuid); r < 0)
            return undo(r);
    if (!title.empty())
        if (int r = Env::replace_in_file(settings, "PELOR_TITLE", title); r < 0)
            return undo(r);

    const std::string info = O + "/.session-info";
    if (int r = create_session_info(info, m_flags & ~static_cast<uint32_t>(PELOR_SFLG_PUBLISHED),
                                    destination.storlocprefix(), 0, "", "", "-", "-", "0", "0");
        r < 0)
        return undo(r);
    du.will_own(info);
    return 0;
}

}  // namespace MAVO
