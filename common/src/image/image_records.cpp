// Image descriptions as records and settings text, updating an image from a record, equality,
// the per-layer size and time measurements, and the chain check and removal of an image.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

#include "image_util.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/map.h"
#include "mavo/qcow2.h"
#include "mavo/raz3.h"

// Turns an image into record text and back, compares images, and measures, checks or deletes their
// layer files. deserialize replaces the format object and the text members together, after which
// the image counts as valid. The measuring methods build paths from m_imgdir and layer_name and
// read the file system on each call, without caching. guest_size and verify instead start at the
// head and follow the backing names stored in the layers.
static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

// Stands in for both directories of an image built from a record alone. It is not a real path, so
// such an image's layers are found only through an explicit location.
const char* const FROM_MSG = "initialized from msg";

// The file, or its ".dl" file while it is being downloaded.
bool stat_or_dl(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 || ::stat((path + ".dl").c_str(), &st) == 0;
}

}  // namespace

void Disk_image::serialize(std::ostream& out) const {
  if (m_impl)
    m_impl->serialize(out);
  else
    out << "# impl not initialized\n";
  out << "details: " << m_details << "\n"
      << "mtime: " << m_mtime << "\n"
      << "gpu_model:" << m_gpu_model << "\n"
      << "uuid_chain:" << m_uuid_chain << "\n";
  if (m_checked_out)
    out << "master_details: " << m_master_details << "\n"
        << "master_mtime: " << m_master_mtime << "\n"
        << "checkout_mtime: " << m_checkout_mtime << "\n"
        << "checked_out: true\n"
        << "distro: " << m_distro << "\n";
}

// Everything that can be refused is tested on a separate object first, so each return of -85
// leaves the image as it was. An image that already has a format accepts only a record of the same
// type that is_compatible_with agrees to.
int Disk_image::deserialize(const MAVO::Util::Map& record) {
  std::string type = record["type"];
  // Any type other than "qcow2" is handled as raz3, here and in the choice below, so both places
  // must agree.
  if (m_impl && m_impl->type() != (type == "qcow2" ? "qcow2" : "raz3")) {
    flog.ss << "disk image type mismatch";
    flog.log(PELOR_LOG_ERR);
    return -85;
  }
  std::unique_ptr<Disk_image_interface> fresh;
  if (type == "qcow2")
    fresh = std::make_unique<Qcow2>();
  else
    fresh = std::make_unique<Raz3>();
  if (fresh->deserialize(record) != 0) {
    flog.ss << "disk image record does not describe an image";
    flog.log(PELOR_LOG_ERR);
    return -85;
  }
  if (m_impl) {
    if (!m_impl->is_compatible_with(*fresh)) {
      flog.ss << "attempting to update disk image with incompatible image";
      flog.log(PELOR_LOG_ERR);
      return -85;
    }
  } else {
    // Only an image that had no format gets the placeholder; an update keeps the directories it
    // was loaded from.
    m_dir = m_imgdir = FROM_MSG;
  }
  m_impl = std::move(fresh);
  m_details = record["details"];
  m_mtime = record["mtime"];
  m_master_details = record["master_details"];
  m_master_mtime = record["master_mtime"];
  m_checkout_mtime = record["checkout_mtime"];
  m_distro = record["distro"];
  m_checked_out = record["checked_out"] == "true";
  m_valid = true;
  m_invalid = false;
  return 0;
}

// An image without a format equals nothing, not even itself. The left operand's format decides
// whether the detail lists or the format objects are compared.
bool operator==(const Disk_image& a, const Disk_image& b) {
  if (!a.impl() || !b.impl()) return false;
  if (a.impl()->use_details_in_comparisons()) return a.details() == b.details();
  return a.impl()->equals(*b.impl());
}

// An empty location means the image's own directory. A missing file gives 0, the same as an empty
// one; guest_size_rud is the variant that tells them apart.
int64_t Disk_image::layer_size(int version, const std::string& location) const {
  std::string path = (location.empty() ? m_imgdir : location) + "/" + layer_name(version);
  struct stat st;
  return stat_or_dl(path, st) ? static_cast<int64_t>(st.st_size) : 0;
}

int64_t Disk_image::layer_time(int version, const std::string& location) const {
  std::string path = (location.empty() ? m_imgdir : location) + "/" + layer_name(version);
  struct stat st;
  return stat_or_dl(path, st) ? static_cast<int64_t>(st.st_mtime) : 0;
}

std::string Disk_image::location_size(int version, const std::string& location) const {
  return std::to_string(layer_size(version, location));
}

std::string Disk_image::location_time(int version, const std::string& location) const {
  return std::to_string(layer_time(version, location));
}

// The finished layer is looked for in location, but the partial ".dl" file in the image's own
// directory, unlike layer_size, which looks for both in one place.
int64_t Disk_image::layer_size_rud(const std::string& location, int version) const {
  struct stat st;
  if (::stat((location + "/" + layer_name(version)).c_str(), &st) == 0) return st.st_size;
  if (::stat((m_imgdir + "/" + layer_name(version) + ".dl").c_str(), &st) == 0) return st.st_size;
  return 0;
}

std::string Disk_image::head_size() const { return std::to_string(layer_size(version(), "")); }

std::string Disk_image::head_time() const {
  struct stat st;
  return stat_or_dl(m_imgdir + "/" + layer_name(version()), st) ? std::to_string(st.st_mtime) : "0";
}

int Disk_image::guest_size_rud(int64_t& size, int version) const {
  size = 0;
  std::string path = m_imgdir + "/" + layer_name(version);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    size = st.st_size;
    return 0;
  }
  if (MAVO::log.level_info()) {
    flog.ss << path << " is not exists";
    flog.log(PELOR_LOG_INFO);
  }
  return -1;
}

// Adds up the file sizes from the head down the backing chain: a head of 50 bytes on layers of 200
// and 100 gives 350. The sum ends at the first layer that is missing or names no backing file, and
// the result is still 0. A checked-out image ends the process.
int Disk_image::guest_size(int64_t& size) const {
  if (!m_valid) {
    flog.ss << "not valid, cannot get guest size";
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  if (m_checked_out) Image::fatal(__PRETTY_FUNCTION__, "should not update details of checked out image");
  size = 0;
  std::string path = head();
  // A chain that points back at itself must not make the walk endless.
  for (int steps = 0; steps < 4096; ++steps) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) break;
    size += st.st_size;
    std::string backing;
    if (query_backing_file(path, backing) != 0 || backing.empty()) break;
    // A relative backing name counts from the directory of the layer that holds it, not from the
    // working directory: "/a/GUEST-2.IMG" naming "GUEST.IMG" leads to "/a/GUEST.IMG".
    if (backing[0] != '/') {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos) backing = path.substr(0, slash + 1) + backing;
    }
    if (!MAVO::file_exists(backing)) break;
    path = backing;
  }
  return 0;
}

// Master sizes plus the head as it is now: "100-200" and a head of 50 bytes give "100-200-50", the
// same form from_disk builds.
std::string Disk_image::co_details() const {
  if (!m_valid || !m_checked_out)
    Image::fatal(__PRETTY_FUNCTION__, "co_details on !valid or !checked out: " + m_dir);
  return m_master_details.empty() ? head_size() : m_master_details + "-" + head_size();
}

std::string Disk_image::tracked_path() const {
  if (m_impl && m_impl->type() == "raz3") return head();
  std::string gold = m_dir + "/mavo.gold";
  return MAVO::file_exists(gold) ? gold : head();
}

// False means that the image is not valid, a file of the chain is missing or the chain does not
// end. Sizes that differ from the recorded ones are only logged as a warning, and the result stays
// true.
bool Disk_image::verify(std::ostream& out) const {
  if (!m_valid) {
    flog.ss << "can only verify valid gold images";
    flog.log(PELOR_LOG_NOTE);
    return false;
  }
  std::vector<int64_t> sizes;  // head first
  std::string path = head();
  for (size_t steps = 0;; ++steps) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      flog.ss << "stat " << path << " failed: " << strerror(errno);
      flog.log(PELOR_LOG_ERR);
      return false;
    }
    sizes.push_back(st.st_size);
    std::string backing;
    if (query_backing_file(path, backing) != 0 || backing.empty()) break;
    if (backing[0] != '/') {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos) backing = path.substr(0, slash + 1) + backing;
    }
    if (!MAVO::file_exists(backing)) {
      flog.ss << "backing file " << backing << " for " << path << " does not exist";
      flog.log(PELOR_LOG_ERR);
      return false;
    }
    // Bounds the walk when layers name each other in a circle, which would otherwise grow sizes
    // without end.
    if (steps >= 4096) {
      flog.ss << "backing chain of " << head() << " does not end";
      flog.log(PELOR_LOG_ERR);
      return false;
    }
    out << "backing file:       " << backing << "\n";
    path = backing;
  }
  if (m_checked_out) {
    out << "size of new layer:  " << sizes.front() << "\n";
    // The head of a checked-out image is not part of master_details, so it has to go before the
    // comparison.
    sizes.erase(sizes.begin());
  }
  std::string computed;
  // The walk collected the head first while recorded lists start with the oldest layer, so it is
  // read backwards: 300, 200, 100 becomes "100-200-300".
  for (auto it = sizes.rbegin(); it != sizes.rend(); ++it)
    computed += (computed.empty() ? "" : "-") + std::to_string(*it);
  out << "computed details:   " << computed << "\n";
  if (m_impl->use_details_in_comparisons()) {
    const std::string& recorded = m_checked_out ? m_master_details : m_details;
    if (recorded != computed) {
      flog.ss << "mismatch: " << recorded << ", computed " << computed;
      flog.log(PELOR_LOG_WARN);
    }
  }
  return true;
}

// Removes the metadata first, then the layers from 1 upwards. The count ends at the first number
// that has neither a layer nor a ".dl" file, so with layers 1, 2 and 4 the walk stops at 3.
// Failures are logged and do not stop it.
void Disk_image::delete_all(const std::string& dir) {
  std::string gold = dir + "/mavo.gold";
  if (MAVO::file_exists(gold)) {
    if (::unlink(gold.c_str()) != 0) {
      if (MAVO::log.level_info()) {
        flog.ss << "unlink " << gold << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_INFO);
      }
    } else if (MAVO::log.level_info()) {
      flog.ss << "deleted " << gold;
      flog.log(PELOR_LOG_INFO);
    }
  }
  for (int i = 1;; ++i) {
    std::string path = dir + "/" + layer_name(i);
    bool any = false;
    for (const std::string& p : {path, path + ".dl"}) {
      struct stat st;
      // lstat looks at the link itself, so a symbolic link whose target is gone is still found and
      // removed.
      if (::lstat(p.c_str(), &st) != 0) continue;
      // Set before the unlink, so a file that cannot be deleted does not end the walk early.
      any = true;
      if (::unlink(p.c_str()) != 0) {
        flog.ss << "unlink " << p << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
      } else if (MAVO::log.level_info()) {
        flog.ss << "deleted " << p;
        flog.log(PELOR_LOG_INFO);
      }
    }
    if (!any) break;
  }
}

}  // namespace MAVO
