// The qcow2 format of an image directory: existence, version, size and records.
#include "mavo/qcow2.h"

#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/map.h"

// Answers questions about a qcow2 image directory from its mavo.gold and its layer files. exists()
// is the entry point: it reads the version that the size query and the record writers then use,
// and it remembers its answer. The virtual size can also be read straight from a file's header,
// without running qemu-img.
static MAVO::Log_func flog("", "");

namespace MAVO {

Qcow2::Qcow2() = default;

Qcow2::Qcow2(const std::string& imgdir, const std::string& dir) : m_dir(dir), m_imgdir(imgdir) {}

bool Qcow2::exists() {
  if (m_exists_known) return true;
  if (m_missing_known) return false;
  // Set up front so that each failing return below is remembered as missing; the two successful
  // exits clear it. An object that has answered false therefore does not notice a mavo.gold that
  // appears later.
  m_missing_known = true;

  std::string gold = m_dir + "/mavo.gold";
  if (!MAVO::file_exists(gold)) return false;
  MAVO::Env::File f(gold);
  bool checked_out = f.get_tf("checked_out", false);
  m_version = f.get_int("version", -1);
  m_merge = f.get_str("merge");

  if (m_version == -1) {
    flog.ss << m_dir << " no version or no mavo.gold";
    flog.log(PELOR_LOG_ERR);
    return false;
  }
  // Version 0 (or any other number below 1) names no layer: its head would be fatal to ask for.
  if (m_version < 1) {
    flog.ss << m_dir << " has no layer for version " << m_version;
    flog.log(PELOR_LOG_ERR);
    return false;
  }
  // A checked out copy returns before the provisioned version and the head file are looked at, so
  // true does not prove here that the head exists.
  if (checked_out) {
    if (MAVO::log.level_info()) {
      if (m_dir != m_imgdir)
        flog.ss << m_dir << " and " << m_imgdir << " is a checked out copy, not updating sizes";
      else
        flog.ss << m_dir << " is a checked out copy, not updating sizes";
      flog.log(PELOR_LOG_INFO);
    }
    m_missing_known = false;
    m_exists_known = true;
    return true;
  }
  int provisioned = f.get_int("provisioned_version", -1);
  // With version 5, a provisioned version of 3 makes layer 3 the head, 7 is logged and ignored,
  // and 0 or a missing key changes nothing.
  if (provisioned > 0) {
    if (provisioned > m_version) {
      flog.ss << "ignoring provisioned version " << provisioned << ", larger than " << m_version;
      flog.log(PELOR_LOG_ERR);
    } else {
      if (MAVO::log.level_verbose()) {
        flog.ss << "using provisioned version " << provisioned;
        flog.log(PELOR_LOG_VERBOSE);
      }
      m_version = provisioned;
    }
  }
  std::string head = m_imgdir + "/" + Disk_image::layer_name(m_version);
  if (!MAVO::file_exists(head)) {
    flog.ss << m_imgdir << " is missing " << head;
    flog.log(PELOR_LOG_ERR);
    return false;
  }
  m_missing_known = false;
  m_exists_known = true;
  return true;
}

int Qcow2::size_in_gigs() {
  if (m_size_gigs > 0) return m_size_gigs;
  // Needs a version from exists() or deserialize(); without one there is no layer to ask about.
  if (m_version < 1) return -85;
  std::string path = m_imgdir + "/" + Disk_image::layer_name(m_version);
  int gigs = 0;
  // A guessed size could make an overlay smaller than its base: a failed query is an error.
  if (Disk_image::query_size(path, gigs) != 0 || gigs <= 0) {
    flog.ss << "failed to query size of " << path;
    flog.log(PELOR_LOG_ERR);
    return -85;
  }
  m_size_gigs = gigs;
  return m_size_gigs;
}

mavo_gold_t Qcow2::gold_version() const {
  mavo_gold_t g;
  // The cast is unsigned, so a version of -1 would come out as 4294967295.
  g.carry = static_cast<uint32_t>(m_version);
  return g;
}

void Qcow2::serialize(std::ostream& out) const {
  out << "type: qcow2\n"
      << "version: " << m_version << "\n";
}

// Same facts as serialize(), but in the key=value form that mavo.gold uses.
void Qcow2::to_env(std::ostream& out) const {
  out << "type=qcow2\n"
      << "version=" << m_version << "\n";
}

int Qcow2::deserialize(const MAVO::Util::Map& record) {
  m_version = record.as_int("version");
  return 0;
}

int64_t Disk_image::obtain_virtual_size(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    flog.ss << "[obtain_virtual_size] open file " << path << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  uint64_t be = 0;
  // The qcow2 header keeps the virtual size in bytes at offset 24 as a big-endian 64-bit number.
  // Bytes 00 00 00 05 00 00 00 00 give 21474836480, which is 20 GiB. The format is not checked, so
  // the path must name a qcow2 file.
  ssize_t n = pread(fd, &be, sizeof be, 24);
  if (n != static_cast<ssize_t>(sizeof be)) {
    flog.ss << "[obtain_virtual_size] pread file " << path << " failed: "
            << (n < 0 ? strerror(errno) : "file too short");
    flog.log(PELOR_LOG_ERR);
    ::close(fd);
    return -1;
  }
  ::close(fd);
  uint64_t size = be64toh(be);
  // The result is signed and negative means failure, so a larger value could not be told from an
  // error.
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    flog.ss << "[obtain_virtual_size] file " << path << " has an impossible virtual size";
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  if (MAVO::log.level_dbg()) {
    flog.ss << "[obtain_virtual_size] file " << path << " virtual size is " << size;
    flog.log(PELOR_LOG_DBG);
  }
  return static_cast<int64_t>(size);
}

}  // namespace MAVO
