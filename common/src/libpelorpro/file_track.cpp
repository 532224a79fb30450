// File change tracking by modification time and, optionally, content digest.
#include "mavo/file_track.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/host.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Util {

namespace {

bool stat_file(const std::string& path, struct stat& st) {
    if (stat(path.c_str(), &st) == 0)
        return true;
    flog.ss << "stat " << path << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return false;
}

}  // namespace

File_tracker::File_tracker(const std::string& path, bool hashing)
    : m_path(path), m_hashing(hashing) {}

bool File_tracker::has_changed() {
    struct stat st;
    if (!stat_file(m_path, st))
        return false;
    if (st.st_mtime == m_mtime)
        return false;
    if (!m_hashing)
        return true;
    std::string digest;
    if (file_sha(m_path, digest) != 0)
        return false;
    return digest != m_hash;
}

bool File_tracker::exists() { return file_exists(m_path); }

bool File_tracker::missing() { return file_missing(m_path); }

int File_tracker::update() {
    struct stat st;
    if (!stat_file(m_path, st))
        return 0;
    m_mtime = st.st_mtime;
    if (!m_hashing)
        return 0;
    return file_sha(m_path, m_hash);
}

std::ostream& File_tracker::show(std::ostream& out) {
    out << m_path << ", ts: " << MAVO::Sys::time_to_str_full(m_mtime);
    if (m_hashing)
        out << ", hash: " << m_hash;
    out << "\n";
    return out;
}

}  // namespace Util
}  // namespace MAVO
