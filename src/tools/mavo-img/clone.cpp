/*
 * Makes a new, independent gold image from an existing desktop. The clone method converts the
 * source's head image into one qcow2 file, gives it fresh ids, creates a torrent if the source
 * needs one, and then writes or copies the metadata beside it. Paths are collected in an undo list
 * until the settings have been edited; the policy file, parent record and firmware files follow
 * after that list is cleared. The parent record links the clone to its source and carries the
 * source's own ancestry along.
 */
#include "clone.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/session_state.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "mavo_img.h"
#include "removal.h"

// The version is fixed at 1 because the clone starts with a single layer. A size of 4096 and an
// mtime of 100 give "details=4096" and "mtime=100".
std::string clone_mavo_gold_text(int64_t size, time_t mtime, const std::string& distro)
{
    return "type=qcow2\nversion=1\ndetails=" + std::to_string(size) + "\nmtime=" +
           std::to_string(static_cast<long long>(mtime)) + "\ndistro=" + distro + "\n";
}

// Puts the line for the direct parent first and the source's own mavo.parent lines after it, so
// the file runs from the nearest ancestor to the farthest.
Parent_record write_parent_record(const MAVO::Disk_image& source, const std::string& goldname,
                                  const std::string& src_dir, const std::string& dst_dir)
{
    const std::string path = dst_dir + "/mavo.parent";
    const std::string mtime = source.mtime();
    const size_t dash = mtime.rfind('-');
    // Keeps what follows the last dash: "100-200" gives "200", and text without a dash is kept
    // whole. "100-" gives an empty string, which returns no_mtime before anything is written.
    const std::string last_time = dash == std::string::npos ? mtime : mtime.substr(dash + 1);
    if (last_time.empty()) {
        img_say(PELOR_LOG_ERR, "gold " + goldname + " mtime size error, can not clone");
        return Parent_record::no_mtime;
    }
    std::string name, org;
    MAVO::Util::separate_org(goldname, name, org);
    const int version = source.version();
    const std::string size1 = std::to_string(source.layer_size(1, ""));
    // For a source at version 1 this is the same layer as size1, so both sizes in the record are
    // equal.
    const std::string newest = std::to_string(source.layer_size(version, ""));
    std::string text = "name=" + name + "\tversion=" + std::to_string(version) + "\tsize=" + size1 +
                       "\tlast_img_time=" + last_time + "\tlast_img_size=" + newest + "\n";
    img_say(PELOR_LOG_NOTE, "parent of " + dst_dir + ": " + src_dir + " gold " + goldname + " version " +
                            std::to_string(version) + " size " + size1 + " last size " + newest + " last time " +
                            last_time);
    std::ifstream ancestry(src_dir + "/mavo.parent");
    std::string line;
    // A source without a mavo.parent file ends this loop at once, leaving only the direct parent's
    // line. Longer lines are cut to 1023 characters.
    while (std::getline(ancestry, line)) {
        if (line.size() > 1023)
            line.resize(1023);
        text += line + "\n";
    }
    // Read by the console and by later clones: written whole or not at all.
    if (MAVO::Disk_image::write_metadata_file(path, text) != 0)
        return Parent_record::open_failed;
    return Parent_record::written;
}

// A missing source file is passed over silently and a failed copy is only logged; the caller
// learns of neither, so use this just for files a clone can do without.
void copy_optional(const std::string& from, const std::string& to, const std::string& what_from,
                   const std::string& what_to, const std::string& ok, const std::string& bad)
{
    if (!MAVO::file_exists(from))
        return;
    if (MAVO::Sys::copy_file(from, to, nullptr) == 0)
        img_say(PELOR_LOG_NOTE, "copy " + what_from + " to " + what_to + ok);
    else
        img_say(PELOR_LOG_WARN, "copy " + what_from + " to " + what_to + bad);
}

int Mavo_img::clone()
{
    if (m_new_desktop.empty())
        return print_error("operation requires --new-desktop");
    if (m_title.empty())
        return print_error("operation requires --title");
    if (m_value.empty())
        return print_error("operation requires --val");
    if (m_storage_location.empty())
        m_storage_location = MAVO::mc_user.home();
    MAVO::Session dest(MAVO::mc_user.get_this(), m_new_desktop, false, 0);
    dest.update_storage_location(m_storage_location);

    // Only a running source is refused here; the gold and installation tests that checkout asks
    // for are not requested.
    if (int r = check_desktop(*m_session, CHECK_NOT_RUNNING); r != 0)
        return r;
    const std::string src_dir = m_session->dir();
    const std::string dst_dir = dest.dir();
    // A gold image of that name is never overwritten; a directory left by a failed clone is.
    if (dest.exists()) {
        img_say(PELOR_LOG_ERR, "cannot clone, " + m_new_desktop + " already exists");
        return -PELOR_ERR_SESS_EXISTS;
    }
    if (MAVO::is_directory(dst_dir)) {
        img_say(PELOR_LOG_NOTE, dst_dir + " already exists");
        MAVO::Sys::rmdir(dst_dir, false);
    }
    MAVO::Disk_image source(m_session->imgdir(), src_dir);
    if (!source.valid()) {
        img_say(PELOR_LOG_ERR, "cannot clone, " + src_dir + " is not a valid image directory");
        return -PELOR_ERR_SYSTEM;
    }

    // Each path goes to the front, so the directory, entered first, ends up behind the files
    // inside it.
    Path_cleanup undo;
    if (MAVO::mkdir_p(dst_dir, nullptr) != 0) {
        img_say(PELOR_LOG_ERR, "mkdir " + dst_dir + " failed: " + strerror(errno));
        return -PELOR_ERR_SYSTEM;
    }
    undo.push_front(dst_dir);
    const std::string guest = dst_dir + "/GUEST.IMG";
    // Listed before the conversion starts, so a partly written image is already covered when the
    // conversion fails.
    undo.push_front(guest);
    if (int r = MAVO::Disk_image::convert_to_qcow2(source.head(), guest); r < 0)
        return r;
    struct stat st;
    if (::stat(guest.c_str(), &st) != 0) {
        img_say(PELOR_LOG_ERR, "stat " + guest + " failed: " + strerror(errno));
        return -PELOR_ERR_SYSTEM;
    }
    const std::string A = MAVO::Util::uuid_generator(), B = MAVO::Util::uuid_generator();
    if (MAVO::Session::fill_qcow2_head(A, B, dst_dir, 1) != 0)
        return -PELOR_ERR_SYSTEM;

    std::vector<std::string> trackers;
    MAVO::Util::host_list(trackers);
    const std::string torrent_dir = MAVO::mc_user.home() + "/torrent/" + m_new_desktop;
    if (!MAVO::is_directory(torrent_dir) && MAVO::mkdir_p(torrent_dir, nullptr) != 0) {
        img_say(PELOR_LOG_ERR, "[clone] mkdir " + torrent_dir + " failed: " + strerror(errno));
        return -PELOR_ERR_SYSTEM;
    }
    if (trackers.empty()) {
        img_say(PELOR_LOG_ERR, "[clone] file /etc/hosts except, and tracker is null");
        return -PELOR_ERR_SYSTEM;
    }
    // The torrent directory and the tracker list are required for every clone, but a torrent is
    // made only for a source where is_voi holds.
    if (source.is_voi()) {
        img_say(PELOR_LOG_DBG, "[clone] will create torrent for ver 1");
        img_say(PELOR_LOG_DBG, "[clone] input file is " + guest + " where create torrent");
        // Must come before the new torrent is created, whose name starts with "1_" too.
        MAVO::Sys::vague_unlink_by_str(torrent_dir, "1_");
        // Takes the first group of A: an id starting "1b2c3d4e-" gives "1_1b2c3d4e.torrent". The
        // same A was passed to fill_qcow2_head, which ties the file name to the image.
        const std::string torrent = torrent_dir + "/1_" + A.substr(0, A.find('-')) + ".torrent";
        img_say(PELOR_LOG_DBG, "[clone] output file is " + torrent + " where create torrent");
        std::string hosts;
        for (const auto& h : trackers)
            hosts += (hosts.empty() ? "" : " ") + h;
        undo.push_front(torrent);
        if (MAVO::Disk_image::create_torrent(guest, torrent, hosts) < 0) {
            img_say(PELOR_LOG_WARN, "[clone] create torrent for ver 1 failed");
            return -PELOR_ERR_SYSTEM;
        }
        img_say(PELOR_LOG_INFO, "[clone] create torrent for ver 1 success");
    }

    MAVO::Env::File src_gold(src_dir + "/mavo.gold");
    const std::string gold_path = dst_dir + "/mavo.gold";
    if (MAVO::Disk_image::write_metadata_file(gold_path,
                                              clone_mavo_gold_text(st.st_size, st.st_mtime,
                                                                   src_gold.get_str("distro"))) != 0)
        return -PELOR_ERR_SYSTEM;
    img_say(PELOR_LOG_INFO, "wrote " + gold_path);
    undo.push_front(gold_path);

    // These three files are required: if one cannot be copied, the clone fails.
    for (const char* name : {"mavo.gold.gpu", ".session-info", "settings.local"}) {
        const std::string to = dst_dir + "/" + name;
        undo.push_front(to);
        if (MAVO::Sys::copy_file(src_dir + "/" + name, to, nullptr) != 0)
            return -PELOR_ERR_SYSTEM;
        // Follows the copy of .session-info. Passing PELOR_SFLG_GOLD alone keeps the source's
        // published state out of the clone's flags.
        if (std::string(name) == ".session-info" && m_session->is_published())
            dest.update_gold_flags(PELOR_SFLG_GOLD, m_storage_location);
        if (std::string(name) != "settings.local")
            img_say(PELOR_LOG_INFO, "wrote " + to);
    }
    const std::string settings = dst_dir + "/settings.local";
    // The copied settings still carry the source's title and id. Both must be replaced, or two
    // desktops would share one MAVO_SESSION_UUID.
    if (int r = MAVO::Env::replace_in_file(settings, "PELOR_TITLE", m_title); r < 0)
        return r;
    if (int r = MAVO::Env::replace_in_file(settings, "MAVO_SESSION_UUID", m_value); r < 0)
        return r;
    img_say(PELOR_LOG_INFO, "wrote " + settings);
    // From here on a failure no longer undoes the clone: an error from write_parent_record is
    // returned, but the image and its settings stay.
    undo.clear();

    if (MAVO::Sys::copy_file(src_dir + "/settings.local.policy", dst_dir + "/settings.local.policy", nullptr) != 0)
        img_say(PELOR_LOG_WARN, "copy policy settings  from " + src_dir + " to " + dst_dir + "failed.");
    else
        img_say(PELOR_LOG_NOTE, "copy policy settings  from " + src_dir + " to " + dst_dir + "succ.");

    switch (write_parent_record(source, m_session->goldname(), src_dir, dst_dir)) {
    case Parent_record::open_failed:
        return -PELOR_ERR_SYSTEM;
    case Parent_record::no_mtime:
        return -PELOR_ERR_SYSTEM;
    case Parent_record::written:
        break;
    }
    img_say(PELOR_LOG_NOTE, "cloned " + src_dir + " to " + dst_dir);

    const std::string guest_img = m_session->guest_img();
    // Cuts the file name off, so "/a/b/GUEST.IMG" gives "/a/b". The OVMF file is looked for beside
    // the guest image, the MARUN_ARM one in the session directory.
    const std::string guest_dir = guest_img.substr(0, guest_img.rfind('/'));
    for (const auto& [from_dir, name] : {std::pair{guest_dir, "OVMF_VARS-pure-efi.fd"},
                                         std::pair{src_dir, "MARUN_ARM-pure-efi.fd"}}) {
        const std::string from = from_dir + "/" + name, to = dst_dir + "/" + name;
        copy_optional(from, to, from, to, "succ!", " failed!");
    }
    return 0;
}
