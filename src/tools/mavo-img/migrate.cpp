#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mavo/checkin.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/session_state.h"
#include "mavo/vuser.h"
#include "mavo_img.h"

namespace {

// The path with links and dots resolved as far as it exists, so that two spellings of one
// directory compare equal.
std::string canonical(const std::string& path)
{
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : p.string();
}

// Copies the regular files of S into D; -1 after the first failed stat or when any copy failed.
int copy_files(const std::string& S, const std::string& D)
{
    DIR* dir = opendir(S.c_str());
    if (!dir) {
        img_say(PELOR_LOG_ERR, "Opendir " + S + " failed: " + strerror(errno));
        return -1;
    }
    int result = 0;
    while (struct dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == ".session-info")
            continue;
        const std::string from = S + "/" + name, to = D + "/" + name;
        struct stat st;
        if (stat(from.c_str(), &st) != 0) {
            img_say(PELOR_LOG_ERR, "Stat " + from + " failed: " + strerror(errno));
            result = -1;
            break;
        }
        if (!S_ISREG(st.st_mode)) {
            img_say(PELOR_LOG_DBG, "Filter out non ordinary file " + from);
            continue;
        }
        if (MAVO::Sys::copy_file(from, to, nullptr) != 0) {
            img_say(PELOR_LOG_ERR, "Copy " + from + " to " + to + " failed!");
            result = -1;
        }
    }
    closedir(dir);
    return result;
}

}  // namespace

int Mavo_img::migrate()
{
    MAVO::Mc_user& service = MAVO::Mc_user::get();
    if (!service.is_same_as(*m_user)) {
        img_say(PELOR_LOG_ERR, "Only gold image migration is supported for the time being");
        return -1;
    }
    if (m_storage_location.empty())
        m_storage_location = service.home();

    MAVO::Session destination(*m_user, m_desktop, false, 0);
    destination.update_storage_location(m_storage_location);
    const std::string S = m_session->imgdir();
    const std::string D = destination.imgdir();

    MAVO::Disk_image image(S, m_session->dir());
    if (!image.valid()) {
        img_say(PELOR_LOG_ERR, "[migrate] " + m_session->dir() + " and " + S + " is not a valid disk image directory");
        return -PELOR_ERR_SYSTEM;
    }
    const int version = image.version();
    std::vector<std::string> chain;
    if (image.is_voi() && MAVO::Session::obtain_all_qcow2_head(chain, S, version) != 0) {
        img_say(PELOR_LOG_ERR, "[migrate] obtain gold " + m_desktop + " uuid chain failed");
        return -PELOR_ERR_SYSTEM;
    }
    if (int r = check_desktop(*m_session, CHECK_NOT_RUNNING))
        return r;
    // The backup step would move the source itself away before anything is copied.
    if (canonical(S) == canonical(D)) {
        img_say(PELOR_LOG_ERR, "[migrate] " + D + " is the image directory of " + m_desktop + " already");
        return -PELOR_ERR_USAGE;
    }

    img_say(PELOR_LOG_DBG, "Start migrate data from dir " + S + " to dir " + D);
    struct stat st;
    if (stat(D.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        img_say(PELOR_LOG_NOTE, "Dst dir " + D + " already exists, and back it up");
        std::string backup;
        for (int n = 0; n < 10000 && backup.empty(); ++n)
            if (lstat((D + "_" + std::to_string(n)).c_str(), &st) != 0)
                backup = D + "_" + std::to_string(n);
        if (backup.empty()) {
            img_say(PELOR_LOG_ERR, "Too many backup directories: 10000");
            return -1;
        }
        if (int r = MAVO::dir_rename(D, backup, 0))
            return r;
    }
    img_say(PELOR_LOG_DBG, "Create dst dir " + D);
    if (int r = MAVO::mkdir_p(D, nullptr))
        return r;
    if (copy_files(S, D) != 0) {
        if (stat(D.c_str(), &st) == 0) {
            img_say(PELOR_LOG_INFO, "Migrate data failed and rollback data, delelte dst dir " + D);
            MAVO::Sys::rmdir(D);
        }
        return -1;
    }
    destination.update_gold_flags(static_cast<int>(m_session->flags()), m_storage_location);

    if (!image.is_voi())
        return 0;
    std::vector<std::string> hosts;
    MAVO::Util::host_list(hosts);
    if (hosts.empty()) {
        img_say(PELOR_LOG_ERR, "[migrate] file /etc/hosts except, and tracker is null");
        return -PELOR_ERR_SYSTEM;
    }
    std::string trackers;
    for (const auto& h : hosts)
        trackers += (trackers.empty() ? "" : " ") + h;
    const std::string torrents = service.home() + "/torrent/" + m_desktop;
    if (stat(torrents.c_str(), &st) != 0 && MAVO::mkdir_p(torrents, nullptr) != 0) {
        img_say(PELOR_LOG_ERR, "[migrate] mkdir " + torrents + " failed: " + strerror(errno));
        return -PELOR_ERR_SYSTEM;
    }
    // The current version is distributed once it is published; only the older ones move here.
    for (int v = 1; v < version; ++v) {
        const std::string ver = std::to_string(v);
        img_say(PELOR_LOG_DBG, "[migrate] will create torrent for ver " + ver);
        const std::string input = D + "/" + MAVO::Disk_image::layer_name(v);
        img_say(PELOR_LOG_DBG, "[migrate] input file is " + input + " where create torrent");
        MAVO::Sys::vague_unlink_by_str(torrents, ver + "_");
        const std::string& start = chain[static_cast<size_t>(v - 1)];
        const std::string output = torrents + "/" + ver + "_" + start.substr(0, start.find('-')) + ".torrent";
        img_say(PELOR_LOG_DBG, "[migrate] output file is " + output + " where create torrent");
        if (MAVO::Disk_image::create_torrent(input, output, trackers) != 0) {
            img_say(PELOR_LOG_WARN, "[migrate] create torrent for ver " + ver + " failed");
            return -PELOR_ERR_SYSTEM;
        }
        img_say(PELOR_LOG_INFO, "[migrate] create torrent for ver " + ver + " success");
    }
    return 0;
}
