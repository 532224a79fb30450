#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "clone.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/org.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "mavo_img.h"
#include "removal.h"
#include "snapshots.h"

namespace {

std::vector<std::string> split_list(const std::string& text)
{
    std::vector<std::string> out;
    if (!text.empty())
        MAVO::Util::split(out, text, ',');
    return out;
}

bool decimal(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return isdigit(c); });
}

// The digits of a name read as one number; 0 without any.
unsigned long long digit_key(const std::string& name)
{
    unsigned long long key = 0;
    for (unsigned char c : name)
        if (isdigit(c))
            key = key * 10 + (c - '0');
    return key;
}

// The path when it lies at or below `base`.
bool below(const std::filesystem::path& path, const std::string& base)
{
    std::error_code ec;
    const auto root = std::filesystem::weakly_canonical(base, ec);
    if (ec || root.empty())
        return false;
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (r->empty() && std::next(r) == root.end())
            break;  // a trailing separator
        else if (p == path.end() || *p != *r)
            return false;
    return true;
}

}  // namespace

bool image_file_less(const std::string& a, const std::string& b)
{
    if (a == "GUEST.IMG" || b == "GUEST.IMG")
        return a == "GUEST.IMG" && b != "GUEST.IMG";
    return digit_key(a) < digit_key(b);
}

int Mavo_img::clone_server()
{
    if (m_new_desktop.empty())
        return print_error("operation requires --new-desktop");
    if (m_title.empty())
        return print_error("operation requires --title");
    if (m_value.empty())
        return print_error("operation requires --val");
    if (m_new_user == nullptr)
        return print_error("operation requires --new-user");
    // --value names the new VM's settings file; the clone type and the id are written quoted.
    if (!img_is_uuid(m_value))
        return print_error("invalid --value \"" + MAVO::Log::printable(m_value) + "\"");
    if (!MAVO::Session::shell_safe(m_clone_type) || !MAVO::Session::shell_safe(m_op_id))
        return print_error("invalid --clone-type or --op-id");
    auto failed = [this](const std::string& detail, int code, int result) {
        m_status.put_domain_task("failed", detail, code);
        return result;
    };

    if (m_storage_location.empty())
        m_storage_location = MAVO::mc_user.home();
    MAVO::Session dest(*m_new_user, m_new_desktop, false, 0);
    dest.update_storage_location(m_storage_location);
    const std::string src_dir = m_session->dir(), src_img = m_session->imgdir();
    const std::string dst_dir = dest.dir(), dst_img = dest.imgdir();
    img_say(PELOR_LOG_INFO, "src_dir, " + src_dir);
    img_say(PELOR_LOG_INFO, "dst_dir, " + dst_dir);
    img_say(PELOR_LOG_INFO, "src_dir_img, " + src_img);
    img_say(PELOR_LOG_INFO, "dst_dir_img, " + dst_img);

    if (MAVO::file_exists(dst_dir)) {
        img_say(PELOR_LOG_ERR, "cannot clone, " + dst_dir + " already exists");
        return failed("dst config dir is exists", 1205, -PELOR_ERR_SYSTEM);
    }
    if (MAVO::file_exists(dst_img)) {
        img_say(PELOR_LOG_ERR, "cannot clone, " + dst_img + " already exists");
        return failed("dst image dir is exists", 1205, -PELOR_ERR_SYSTEM);
    }
    MAVO::Disk_image source(src_img, src_dir);
    if (!source.valid()) {
        img_say(PELOR_LOG_ERR, "cannot clone, " + src_dir + " is not a valid image directory");
        return failed("src image dir not exists", 1204, -PELOR_ERR_SYSTEM);
    }

    Path_cleanup undo;
    if (MAVO::mkdir(dst_dir, 0755) != 0) {
        img_say(PELOR_LOG_ERR, "mkdir " + dst_dir + " failed: " + strerror(errno));
        return failed("mkdir dst config dir failed", 0, -PELOR_ERR_SYSTEM);
    }
    undo.push_front(dst_dir);
    if (MAVO::mkdir_p(dst_img, nullptr) != 0) {
        img_say(PELOR_LOG_ERR, "mkdir " + dst_img + " failed: " + strerror(errno));
        return failed("mkdir dst image dir failed", 0, -PELOR_ERR_SYSTEM);
    }
    // The image directory may lie inside the configuration directory: it goes first.
    undo.push_front(dst_img);

    std::vector<std::string> files;
    list_image_files(src_img, files);
    std::sort(files.begin(), files.end(), image_file_less);

    MAVO::Env::File src_settings(src_dir + "/settings.local");
    const std::string src_uuid = src_settings.get_str("MAVO_SESSION_UUID");
    if (src_uuid.empty()) {
        img_say(PELOR_LOG_ERR, "MAVO_SESSION_UUID is not in settings.local");
        return failed("MAVO_SESSION_UUID is not in settings.local file", 0, -PELOR_ERR_SYSTEM);
    }
    MAVO::Env::File src_console(MAVO::mc_user.home() + "/.mavo/settings." + src_uuid);
    const std::string src_index_text = src_console.get_str("DISK_INDEX");
    img_say(PELOR_LOG_INFO, "DISK_INDEX_src_disk_index" + src_index_text);
    const auto src_index = split_list(src_index_text);
    std::string src_clone_type;
    if (MAVO::file_exists(src_dir + "/.cloneinfo")) {
        MAVO::Env::File info(src_dir + "/.cloneinfo");
        src_clone_type = info.get_def("CLONE_TYPE", "0");
    }
    if (src_clone_type == "1" && m_clone_type == "1")
        return failed("this src server vm is link cloned,can not link clone", 1252, -1);
    MAVO::Env::File dst_console(MAVO::mc_user.home() + "/.mavo/settings." + m_value);
    const std::string dst_index_text = dst_console.get_str("DISK_INDEX");
    img_say(PELOR_LOG_INFO, "DISK_INDEX_disk_index" + dst_index_text);
    const auto dst_index = split_list(dst_index_text);
    const auto make_mode = split_list(src_console.get_str("DISK_MAKE_MODE"));

    int64_t last_size = 0;
    time_t last_mtime = time(nullptr);
    for (size_t i = 0; i < src_index.size(); ++i) {
        std::string from, to;
        if (i < files.size() && files[i] == "GUEST.IMG") {
            from = src_img + "/GUEST.IMG";
            to = dst_img + "/GUEST.IMG";
        } else {
            if (i >= dst_index.size()) {
                img_say(PELOR_LOG_ERR, "DISK_INDEX of the new server vm has no entry " + std::to_string(i));
                return failed("DISK_INDEX of the new server vm is too short", 0, -1);
            }
            from = src_img + "/DISK" + src_index[i] + ".IMG";
            to = dst_img + "/DISK" + dst_index[i] + ".IMG";
        }
        img_say(PELOR_LOG_INFO, "img_path " + from + "dst_img_path " + to);
        if (!MAVO::file_exists(from))
            continue;
        undo.push_front(to);
        if (m_clone_type == "1") {
            std::string format;
            if (MAVO::Disk_image::query(from, "format", format) != 0)
                return failed("create image file failed", 1207, -PELOR_ERR_SYSTEM);
            if (MAVO::Disk_image::exec_qemu_img({"create", "-f", "qcow2", "-b", from, "-F", format, to}) != 0)
                return failed("create image file failed", 1207, -PELOR_ERR_SYSTEM);
        } else {
            std::string option;
            if (make_mode.size() == src_index.size())
                option = make_mode[i] == "thin"    ? ""
                         : make_mode[i] == "thick" ? "preallocation=full"
                                                   : "preallocation=metadata";
            if (int r = MAVO::Disk_image::convert_to_qcow2_option(from, to, option); r < 0)
                return failed("convert_to_qcow2_option failed", 1207, r);
        }
        struct stat st;
        if (::stat(to.c_str(), &st) != 0) {
            img_say(PELOR_LOG_ERR, "stat " + to + " failed: " + strerror(errno));
            return failed("stat image file failed", 1207, -PELOR_ERR_SYSTEM);
        }
        last_size = st.st_size;
        last_mtime = st.st_mtime;
    }

    if (!m_clone_type.empty()) {
        const std::string path = dst_dir + "/.cloneinfo";
        undo.push_front(path);
        if (MAVO::Disk_image::write_metadata_file(path, "CLONE_SRC_UUID=\"" + src_uuid + "\"\nCLONE_TYPE=\"" +
                                                            m_clone_type + "\"\nOP_ID=\"" + m_op_id + "\"\n") != 0)
            return failed("write cloneinfo failed", 0, -1);
    }
    MAVO::Env::File src_gold(src_dir + "/mavo.gold");
    const std::string gold_path = dst_dir + "/mavo.gold";
    undo.push_front(gold_path);
    if (MAVO::Disk_image::write_metadata_file(gold_path,
                                              clone_mavo_gold_text(last_size, last_mtime, src_gold.get_str("distro"))) != 0)
        return -PELOR_ERR_SYSTEM;
    if (MAVO::file_exists(src_dir + "/mavo.gold.gpu")) {
        undo.push_front(dst_dir + "/mavo.gold.gpu");
        if (MAVO::Sys::copy_file(src_dir + "/mavo.gold.gpu", dst_dir + "/mavo.gold.gpu", nullptr) != 0)
            return failed("copy mavo.gold.gpu failed", 0, -PELOR_ERR_SYSTEM);
    }

    const std::string info = dst_dir + "/.session-info";
    undo.push_front(info);
    if (MAVO::Sys::copy_file(src_dir + "/.session-info", info, nullptr) != 0)
        return failed("copy .session-info failed", 0, -PELOR_ERR_SYSTEM);
    if (int r = MAVO::Env::replace_in_file(info, "PELOR_STORAGE_LOCATION", m_storage_location); r < 0)
        return failed("replace PELOR_STORAGE_LOCATION failed", 0, r);
    {
        MAVO::Env::File copied(info);
        if (!copied.get_str("PELOR_POLICY").empty())
            if (int r = MAVO::Env::replace_in_file(info, "PELOR_POLICY", m_value); r < 0)
                return failed("replace .session-info PELOR_POLICY failed", 0, r);
    }
    img_say(PELOR_LOG_INFO, "wrote " + info);
    if (m_session->is_published())
        dest.update_gold_flags(PELOR_SFLG_GOLD, "");

    const std::string settings = dst_dir + "/settings.local";
    undo.push_front(settings);
    if (MAVO::Sys::copy_file(src_dir + "/settings.local", settings, nullptr) != 0)
        return failed("copy settings.local failed", 0, -PELOR_ERR_SYSTEM);
    if (int r = MAVO::Env::replace_in_file(settings, "PELOR_TITLE", m_title); r < 0)
        return failed("replace PELOR_TITLE failed", 0, r);
    if (int r = MAVO::Env::replace_in_file(settings, "MAVO_SESSION_UUID", m_value); r < 0)
        return failed("replace MAVO_SESSION_UUID failed", 0, r);
    img_say(PELOR_LOG_INFO, "wrote " + settings);
    undo.clear();

    // After the commit only a real failure counts: a source without a policy file has no policy
    // to rebind.
    const std::string policy = dst_dir + "/settings.local.policy";
    if (MAVO::Sys::copy_file(src_dir + "/settings.local.policy", policy, nullptr) != 0) {
        img_say(PELOR_LOG_WARN, "copy policy settings  from " + src_dir + " to " + dst_dir + "failed.");
    } else {
        img_say(PELOR_LOG_NOTE, "copy policy settings  from " + src_dir + " to " + dst_dir + "succ.");
        if (int r = MAVO::Env::replace_in_file(policy, "PELOR_POLICY", m_value); r < 0)
            return failed("replace PELOR_POLICY failed", 0, r);
    }
    switch (write_parent_record(source, m_session->goldname(), src_dir, dst_dir)) {
    case Parent_record::open_failed:
        return failed("open dst mavo.parent failed", 0, -PELOR_ERR_SYSTEM);
    case Parent_record::no_mtime:
        return failed("gold mtime size error, can not clone", 0, -PELOR_ERR_SYSTEM);
    case Parent_record::written:
        break;
    }
    copy_optional(src_dir + "/MARUN_ARM-pure-efi.fd", dst_dir + "/MARUN_ARM-pure-efi.fd",
                  "MARUN_ARM-pure-efi.fd from " + src_dir, dst_dir, "succ.", "failed.");
    m_status.put_task("success");
    m_status.send_pelor_event(0, "Server Image Clone", "");
    return 0;
}

int Mavo_img::servervm_exists_disk_create()
{
    if (m_disk_path.empty())
        return print_error("operation requires --disk-path");
    if (m_disk_index.empty())
        return print_error("operation requires --disk-index");
    img_say(PELOR_LOG_INFO, "servervm_exists_disk_create");
    auto failed = [this](const std::string& detail, int code, int result) {
        m_status.put_domain_task("failed", detail, code);
        return result;
    };
    if (!m_session->exists()) {
        img_say(PELOR_LOG_ERR, "desktop " + m_username + ":" + m_desktop + " does not exist");
        return failed("this server vm is not exists", 1204, -PELOR_ERR_SESS_READ);
    }
    const auto paths = split_list(m_disk_path), indexes = split_list(m_disk_index);
    const auto flags = split_list(m_delete_flag), modes = split_list(m_op_file_type);
    if (paths.size() != indexes.size()) {
        img_say(PELOR_LOG_ERR, "diskpath and diskindex size is not equal");
        return failed("diskpath and diskindex size is not equal", 0, -1);
    }
    for (const auto& index : indexes)
        if (!decimal(index)) {
            img_say(PELOR_LOG_ERR, "disk index " + MAVO::Log::printable(index) + " is not decimal");
            return failed("disk index " + index + " is not decimal", 0, -PELOR_ERR_USAGE);
        }

    // The disks are handed to the service account and moved into a VM: only regular files that
    // already lie on the product's storage qualify.
    std::vector<std::string> bases = {MAVO::mc_user.home(), m_session->storlocprefix()};
    {
        std::string dir;
        MAVO::Util::all_gold_storage_location(bases, dir);
    }
    for (const auto& path : paths) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            img_say(PELOR_LOG_ERR, "origin disk " + path + "is not exists");
            return failed("origin disk " + path + " is not exists", 1212, -1);
        }
        std::error_code ec;
        const auto canonical = std::filesystem::canonical(path, ec);
        bool allowed = path[0] == '/' && S_ISREG(st.st_mode) && !ec &&
                       std::any_of(bases.begin(), bases.end(),
                                   [&](const std::string& b) { return !b.empty() && below(canonical, b); });
        if (!allowed) {
            img_say(PELOR_LOG_ERR, "origin disk " + MAVO::Log::printable(path) + " is no disk file of the storage");
            return failed("origin disk " + path + " is not a disk file of the storage", 1212, -1);
        }
    }

    std::string owner = MAVO::mc_user.name() + ":";
    if (const struct group* g = getgrgid(MAVO::mc_user.gid()))
        owner += g->gr_name;
    MAVO::Sys::Launcher chown(std::string(BINPATH) + "/mavo-mc-runas");
    std::string cmd = std::string(BINPATH) + "/mavo-mc-runas root chown " + owner;
    chown.push("root");
    chown.push("chown");
    chown.push(owner);
    for (const auto& path : paths) {
        chown.push(path);
        cmd += " " + path;
    }
    img_say(PELOR_LOG_INFO, "cmd : " + cmd);
    const int fds[3] = {-1, STDERR_FILENO, STDERR_FILENO};
    const pid_t pid = chown.launch(fds, 3);
    if (pid < 0) {
        img_say(PELOR_LOG_WARN, "Failed to open " + cmd);
        return -1;
    }
    MAVO::Sys::waitpid(pid);

    std::string target;
    for (size_t i = 0; i < paths.size(); ++i) {
        target = m_session->imgdir() + (indexes[i] == "0" ? "/GUEST.IMG" : "/DISK" + indexes[i] + ".IMG");
        const std::string scratch = target + "-tmp";
        // Without a mode the disk is copied: the source stays where it was.
        const bool copy = i >= modes.size() || modes[i] == "cp";
        if (copy) {
            if (MAVO::Sys::copy_file(paths[i], scratch, nullptr) != 0)
                return failed("copy " + paths[i] + " to " + scratch + " failed", 1212, -1);
            if (::rename(scratch.c_str(), target.c_str()) != 0) {
                ::unlink(scratch.c_str());
                return failed("mv " + scratch + " to " + target + " failed", 1212, -1);
            }
            if (i < flags.size() && flags[i] == "1")
                unlink_if_exists(paths[i]);
        } else {
            if (::rename(paths[i].c_str(), scratch.c_str()) != 0)
                return failed("mv " + paths[i] + " to " + scratch + " failed", 1212, -1);
            if (::rename(scratch.c_str(), target.c_str()) != 0) {
                // The scratch file is the only copy of the disk now: it goes back.
                if (::rename(scratch.c_str(), paths[i].c_str()) != 0)
                    img_say(PELOR_LOG_ERR, "cannot move " + scratch + " back to " + paths[i]);
                return failed("mv " + scratch + " to " + target + " failed", 1212, -1);
            }
        }
    }

    std::vector<std::string> snaps;
    if (list_snapshot_names(target, snaps) != 0)
        img_say(PELOR_LOG_WARN, "query exist disk snapshot name shot failed");
    img_say(PELOR_LOG_INFO, "snapVec.size : " + std::to_string(snaps.size()));
    const std::string qemu_img = MAVO::Disk_image::get_qemu_img_file();
    for (size_t i = 0; i < snaps.size(); ++i) {
        img_say(PELOR_LOG_INFO, "snapVec[" + std::to_string(i) + "] :" + snaps[i]);
        if (MAVO::Disk_image::exec_qemu_img({"snapshot", target, "-d", snaps[i]}) != 0)
            img_say(PELOR_LOG_ERR, "exec " + qemu_img + " failed");
    }
    m_status.put_domain_task("success", "success", 0);
    return 0;
}
