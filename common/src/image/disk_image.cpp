// Image directories: loading "mavo.gold" and "mavo.gold.gpu", the accessors and the metadata
// writers.
#include "mavo/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "image_util.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/qcow2.h"
#include "mavo/raz3.h"
#include "mavo/safe_open.h"

// Loads an image directory into one object and writes its metadata back as key=value text.
// from_disk picks the format object held in m_impl, fills the text members from the two metadata
// files and leaves either m_valid or m_invalid set. The accessors then read those members, or ask
// the format through require_impl, which ends the process when no format was loaded. The functions
// that store metadata build the whole text in memory and hand it to write_metadata_file, which
// replaces the target by a rename. Sizes and times are dash-separated lists, oldest layer first.
static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

const char* const UNLOADED_DIR = "/u/n/i/n/i/t/i/a/l/i/z/e/d";

// Last entry of a dash-separated list: "100-200-300" gives "300", and a list without a dash is
// returned whole.
std::string last_part(const std::string& list) {
  size_t pos = list.rfind('-');
  return pos == std::string::npos ? list : list.substr(pos + 1);
}

// An empty head adds no leading dash, so a list can be grown from nothing: "" and "50" give "50",
// then "50" and "70" give "50-70".
std::string join(const std::string& head, const std::string& tail) {
  return head.empty() ? tail : head + "-" + tail;
}

// Size and time of a layer, or of its ".dl" file while it is being downloaded.
bool layer_stat(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 || ::stat((path + ".dl").c_str(), &st) == 0;
}

// write_metadata_file, and "wrote <path>" at INFO when it succeeded.
int write_reported(const std::string& path, const std::string& content) {
  int r = Disk_image::write_metadata_file(path, content);
  if (r != 0) return r;
  if (MAVO::log.level_info()) {
    flog.ss << "wrote " << path;
    flog.log(PELOR_LOG_INFO);
  }
  return 0;
}

}  // namespace

// m_impl stays null here, so type(), version() and the other accessors that go through
// require_impl end the process until from_disk or deserialize has succeeded.
Disk_image::Disk_image() : m_dir(UNLOADED_DIR) {}

// The return value of from_disk is dropped, so a failed load shows only in the object's state and
// in the log.
Disk_image::Disk_image(const std::string& imgdir, const std::string& dir) { from_disk(imgdir, dir); }

Disk_image::Disk_image(const std::string& dir) { from_disk(dir, dir); }

Disk_image::~Disk_image() = default;
Disk_image::Disk_image(Disk_image&&) noexcept = default;
Disk_image& Disk_image::operator=(Disk_image&&) noexcept = default;

// The layers are looked up in imgdir and the metadata files in dir; the two may be the same
// directory. Returns 0 only when the chosen format object reports that its image exists.
int Disk_image::from_disk(const std::string& imgdir, const std::string& dir) {
  // A reload starts from scratch: nothing of an earlier directory may leak into this one.
  m_impl.reset();
  m_dir = dir;
  m_imgdir = imgdir;
  m_details.clear();
  m_master_details.clear();
  m_mtime.clear();
  m_master_mtime.clear();
  m_distro.clear();
  m_checkout_mtime.clear();
  m_is_rud = m_is_voi = m_is_gpu = m_is_uefi = "no";
  m_gpu_model.clear();
  m_valid = m_invalid = m_merging = m_checked_out = false;
  m_uuid_chain.clear();

  // Points at the first directory that is missing, the image directory before the metadata
  // directory, so the message names just one.
  const std::string* missing = nullptr;
  if (!MAVO::is_directory(m_imgdir))
    missing = &m_imgdir;
  else if (m_dir != m_imgdir && !MAVO::is_directory(m_dir))
    missing = &m_dir;
  if (missing) {
    if (MAVO::log.level_info()) {
      flog.ss << "directory " << *missing << " does not exist";
      flog.log(PELOR_LOG_INFO);
    }
    m_invalid = true;
    return -1;
  }

  std::string gold = m_dir + "/mavo.gold";
  if (MAVO::file_exists(gold)) {
    MAVO::Env::File f(gold);
    std::string type = f.get_str("type");
    if (type == "raz3")
      m_impl = std::make_unique<Raz3>(m_imgdir + "/GUEST.IMG");
    else if (type == "qcow2")
      m_impl = std::make_unique<Qcow2>(m_imgdir, m_dir);
    else {
      // An unknown type does not end the load: m_impl stays null, the other keys are still read,
      // and the Qcow2 fallback further down is tried.
      flog.ss << "no type in " << gold << "???";
      flog.log(PELOR_LOG_ERR);
    }
    m_details = f.get_str("details");
    m_mtime = f.get_str("mtime");
    m_distro = f.get_str("distro");
    // The master_ values and the checkout time are read only for a checked-out image. Otherwise
    // they keep the empty strings set above, and the steps below rely on that emptiness.
    m_checked_out = f.get_tf("checked_out", false);
    if (m_checked_out) {
      m_master_details = f.get_str("master_details");
      m_master_mtime = f.get_str("master_mtime");
      m_checkout_mtime = f.get_str("checkout_mtime");
    }
    // Layer sizes belong to qcow2 chains; a RAZ3 image (whose metadata also says version 1)
    // shows its gold version instead.
    if (m_details.empty() && type != "raz3") {
      // Rebuilds the list from the master's sizes plus the measured size of the layer named by
      // "version". With master_details "100-200", version 3 and a GUEST-3.IMG of 50 bytes,
      // m_details becomes "100-200-50". Without a version key the default -1 skips the
      // measurement, since layer_name ends the process for numbers below 1.
      if (!m_master_details.empty()) m_details = m_master_details;
      int v = f.get_int("version", -1);
      if (v >= 1) {
        std::string layer = m_imgdir + "/" + layer_name(v);
        struct stat st;
        if (::stat(layer.c_str(), &st) == 0) {
          m_details = join(m_details, std::to_string(st.st_size));
          if (MAVO::log.level_dbg()) {
            flog.ss << "version " << v << " details:" << st.st_size << ", m_details:" << m_details;
            flog.log(PELOR_LOG_DBG);
          }
        } else if (MAVO::log.level_info()) {
          flog.ss << layer << " is not exists";
          flog.log(PELOR_LOG_INFO);
        }
      }
    }
    // Master times "10-20" and checkout time "30" give "10-20-30"; without master times the
    // checkout time stands alone. For an image that is not checked out both are empty, and so is
    // the result.
    if (m_mtime.empty())
      m_mtime = m_master_mtime.empty() ? m_checkout_mtime : m_master_mtime + "-" + m_checkout_mtime;
  } else if (MAVO::file_exists(m_dir + "/mavo.gold.merge")) {
    // Set only when there is a merge file and no mavo.gold. It does not decide validity, which
    // still depends on exists() below.
    m_merging = true;
  }

  std::string gpu = m_dir + "/mavo.gold.gpu";
  if (MAVO::file_exists(gpu)) {
    MAVO::Env::File f(gpu);
    m_is_rud = f.get_def("is_rud", "no");
    m_is_gpu = f.get_def("is_gpu", "no");
    m_is_uefi = f.get_def("is_uefi", "no");
    m_is_voi = f.get_def("is_voi", "no");
    m_gpu_model = f.get_str("gpu_model");
  } else if (MAVO::log.level_info()) {
    flog.ss << "mavo_gold_gpu:" << gpu << " is not exists!";
    flog.log(PELOR_LOG_INFO);
  }

  // Without a recorded, known type the directory is tried as qcow2, so layers that have no
  // mavo.gold beside them can still load.
  if (!m_impl) m_impl = std::make_unique<Qcow2>(m_imgdir, m_dir);
  if (m_impl->exists()) {
    m_valid = true;
    return 0;
  }
  // Dropping the format object makes a later type() or version() stop in require_impl instead of
  // answering for an image that is not there. It also means that after a load m_valid implies a
  // set m_impl, which details() and mtime() rely on when they dereference it.
  m_impl.reset();
  m_invalid = true;
  return -1;
}

// Image::fatal does not return, so the dereference is reached only with a format object. Callers
// pass their own signature so that the message names the accessor that was used too early.
Disk_image_interface& Disk_image::require_impl(const char* signature) const {
  if (!m_impl) Image::fatal(signature, "no image format for " + m_dir);
  return *m_impl;
}

// The gold version stands in for empty details only when the format does not compare images by
// details. A format that does gets the empty string, so a version is never compared as if it were
// a list of sizes.
std::string Disk_image::details() const {
  if (!m_valid) return "No info";
  if (m_details.empty() && !m_impl->use_details_in_comparisons()) return m_impl->gold_version().str();
  return m_details;
}

std::string Disk_image::mtime() const {
  if (!m_valid) return "No info";
  if (m_mtime.empty() && !m_impl->use_mtime_in_comparisons()) return m_impl->gold_version().str();
  return m_mtime;
}

std::string Disk_image::uuid_chain() const { return m_valid ? m_uuid_chain : "No info"; }

// Looks at the whole path, so a match in a parent directory's name counts too. create_mavo_gold
// treats such an image like a checked-out one.
bool Disk_image::is_from_tevo() const { return m_dir.find("tevo") != std::string::npos; }

std::string Disk_image::type() const { return require_impl(__PRETTY_FUNCTION__).type(); }
int Disk_image::version() const { return require_impl(__PRETTY_FUNCTION__).version(); }
std::string Disk_image::version_merge() const {
  return require_impl(__PRETTY_FUNCTION__).version_merge();
}
mavo_gold_t Disk_image::gold_version() const {
  return require_impl(__PRETTY_FUNCTION__).gold_version();
}

std::string Disk_image::head() const { return m_imgdir + "/" + layer_name(version()); }

// Versions start at 1 and the first layer carries no number: 1 gives "GUEST.IMG" and 3 gives
// "GUEST-3.IMG". Anything lower ends the process, so a caller with a doubtful number has to test
// it first.
std::string Disk_image::layer_name(int version) {
  if (version < 1) Image::fatal(__PRETTY_FUNCTION__, "layer name with version " + std::to_string(version));
  if (version == 1) return "GUEST.IMG";
  return "GUEST-" + std::to_string(version) + ".IMG";
}

bool Disk_image::version_exists(int version) const {
  if (!m_valid) return false;
  // 0 asks for the current version. The range test comes after this replacement because the
  // format's own answer may also be below 1, which layer_name would not survive.
  if (version == 0) version = this->version();
  if (version < 1) return false;
  return MAVO::file_exists(m_imgdir + "/" + layer_name(version));
}

std::string Disk_image::mtime_of_rud(const std::string& gold) {
  // The name becomes one path component; anything that would leave the gold directory is no
  // gold image at all.
  if (gold.empty() || gold == "." || gold == ".." || gold.find('/') != std::string::npos)
    return "No info";
  std::string path = MAVO::Env::service_home() + "/mavo-orgs/org-0/gold/" + gold + "/mavo.gold";
  if (!MAVO::file_exists(path)) return "No info";
  MAVO::Env::File f(path);
  return f.get_str("mtime");
}

// An empty details or mtime argument selects the member of the same meaning. The merge line comes
// last and has no newline.
void Disk_image::write_mavo_gold(std::ostream& out, const std::string& details,
                                 const std::string& mtime, int merged) {
  const std::string& d = details.empty() ? m_details : details;
  const std::string& m = mtime.empty() ? m_mtime : mtime;
  // Any positive merged value lowers the written version by exactly one: at version 5, merged 1
  // and merged 3 both write version=4.
  int version = this->version() - (merged > 0 ? 1 : 0);
  out << "type=" << type() << "\n"
      << "version=" << version << "\n"
      << "details=" << d << "\n"
      << "mtime=" << m << "\n";
  if (!m_distro.empty()) out << "distro=" << m_distro << "\n";
  std::string mark = version_merge();
  if (merged < 1) {
    // An existing merge mark is carried over only when both lists come from the members; once the
    // caller supplies either of them the mark is left out.
    if (details.empty() && mtime.empty() && !mark.empty()) out << "merge=" << mark;
  } else if (mark.empty()) {
    // The first mark is made of the newest size, the newest time and the merged value: details
    // "100-200", mtime "10-20" and merged 2 give "merge=200-20-2". Later merges append their value
    // to the existing mark.
    out << "merge=" << last_part(m_details) << "-" << last_part(m_mtime) << "-" << merged;
  } else {
    out << "merge=" << mark << "-" << merged;
  }
}

// Fills a scratch file next to the target and renames it over the target, so a reader finds the
// old content or the new, not a part of it. ok and err carry the first failure past the remaining
// steps, so the clean-up calls cannot replace the reported cause.
int Disk_image::write_metadata_file(const std::string& path, const std::string& content) {
  // Root writes in the service account's desktop and gold directories: the directory is walked
  // to without following a link the account planted on the way, and the scratch is made (through
  // the descriptor's own /proc name, which names that directory whatever is swapped in later) and
  // renamed in it. The account's own tools write by name.
  const auto [dir, name] = split_dir_name(path);
  const bool as_root = geteuid() == 0 && !name.empty();
  const int dfd = as_root ? open_dir_no_follow(dir) : -1;
  const bool walked = dfd >= 0;
  // Taken before the string work below can change errno; it is the reported cause when the walk to
  // the directory failed.
  int err = errno;
  std::string scratch = (walked ? "/proc/self/fd/" + std::to_string(dfd) + "/" + name : path) + ".tmp.XXXXXX";
  int fd = -1;
  // When root could not walk to the directory nothing is created: fd stays -1, ok becomes false
  // and control falls through to the error report.
  if (walked || !as_root) {
    fd = ::mkostemp(scratch.data(), O_CLOEXEC);
    err = errno;
  }
  bool ok = fd >= 0;
  // Must follow mkostemp, which replaces the XXXXXX in place; renameat and unlinkat need the final
  // name.
  const std::string scratch_name = scratch.substr(scratch.rfind('/') + 1);
  // mkostemp creates the file readable by its owner only. fchmod is not subject to the umask, so
  // the mode is 0644 in every case.
  if (ok && fchmod(fd, 0644) != 0) {
    ok = false;
    err = errno;
  }
  size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // An interrupted write is repeated from the same position, and a short one continues after the
    // bytes already taken. A return of 0 sets no errno, so ENOSPC is reported for it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      err = n < 0 ? errno : ENOSPC;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // The content has to reach the disk before the rename, or a crash could leave the target's name
  // on an empty or partial file.
  if (ok && fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  // Some file systems report a failed write only at close, so its result counts, but it does not
  // replace an earlier error.
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && (walked ? ::renameat(dfd, scratch_name.c_str(), dfd, name.c_str())
                    : ::rename(scratch.c_str(), path.c_str())) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok && fd >= 0) {
    if (walked)
      ::unlinkat(dfd, scratch_name.c_str(), 0);
    else
      ::unlink(scratch.c_str());
  }
  if (walked) ::close(dfd);
  if (!ok) {
    flog.ss << "ofstream " << path << " failed";
    flog.log(PELOR_LOG_ERR);
    if (MAVO::log.level_info()) {
      flog.ss << "writing " << path << ": " << strerror(err);
      flog.log(PELOR_LOG_INFO);
    }
    return -PELOR_ERR_SYSTEM;
  }
  return 0;
}

// Fills in the times of the oldest layers when mtime has fewer entries than details. Details
// "100-200-300" with mtime "30" lack two, so GUEST.IMG and GUEST-2.IMG are measured, and times 10
// and 20 give "10-20-30". If one of those layers cannot be read, mtime is returned unchanged, not
// half completed.
std::string Disk_image::complete_mtime(const std::string& details, const std::string& mtime,
                                      const std::string& imgdir) {
  auto count = [](const std::string& list) {
    return list.empty() ? 0 : 1 + static_cast<int>(std::count(list.begin(), list.end(), '-'));
  };
  const int missing = count(details) - count(mtime);
  if (missing <= 0) return mtime;
  std::string head;
  for (int n = 1; n <= missing; ++n) {
    struct stat st;
    if (::stat((imgdir + "/" + layer_name(n)).c_str(), &st) != 0) return mtime;
    head = join(head, std::to_string(st.st_mtime));
  }
  return mtime.empty() ? head : head + "-" + mtime;
}

int Disk_image::create_mavo_gold(const std::string& path_arg) {
  std::string path = path_arg.empty() ? m_dir + "/mavo.gold" : path_arg;
  std::string details = m_details;
  std::string mtime = complete_mtime(m_details, m_mtime, m_imgdir);
  // The head of such an image is measured now instead of taken from m_details. A checkout time
  // already known is kept; a new one is stored in the member, so later calls write the same value.
  // 0 stands for a head found neither under its own name nor as ".dl".
  if (m_checked_out || is_from_tevo()) {
    struct stat st;
    bool have = layer_stat(head(), st);
    details = join(m_master_details, std::to_string(have ? st.st_size : 0));
    if (m_checkout_mtime.empty()) m_checkout_mtime = std::to_string(have ? st.st_mtime : 0);
    mtime = join(m_master_mtime, m_checkout_mtime);
  }
  std::ostringstream out;
  write_mavo_gold(out, details, mtime, 0);
  return write_reported(path, out.str());
}

void Disk_image::to_env(std::ostream& out) const {
  if (m_impl)
    m_impl->to_env(out);
  else
    out << "# impl not initialized\n";
  out << "details=" << m_details << "\n"
      << "mtime=" << m_mtime << "\n";
  if (m_checked_out)
    out << "master_details=" << m_master_details << "\n"
        << "master_mtime=" << m_master_mtime << "\n"
        << "checkout_mtime=" << m_checkout_mtime << "\n"
        << "checked_out=true\n"
        << "distro=" << m_distro << "\n";
}

// Stores the members as they stand, while create_mavo_gold completes or measures the lists before
// writing.
int Disk_image::store_mavo_gold(const std::string& path) const {
  std::ostringstream out;
  to_env(out);
  return write_reported(path, out.str());
}

void Disk_image::write_mavo_gold_gpu(std::ostream& out) const {
  out << "is_rud=\"" << m_is_rud << "\"\n"
      << "is_gpu=\"" << m_is_gpu << "\"\n"
      << "is_uefi=\"" << m_is_uefi << "\"\n"
      << "is_voi=\"" << m_is_voi << "\"\n"
      << "gpu_vid=\"\"\n"
      << "gpu_pid=\"\"\n"
      << "gpu_model=" << m_gpu_model << "\n";
}

// The size and time lists are absent from a new file: from_disk later measures layer 1 for the
// details and uses checkout_mtime as the mtime.
int Disk_image::create_new_mavo_gold(const std::string& dir, const std::string& type) {
  std::ostringstream out;
  out << "type=" << type << "\n"
      << "version=1\n";
  // A RAZ3 image is never a checked-out copy: its metadata only selects the format.
  if (type != "raz3")
    out << "checkout_mtime=" << time(nullptr) << "\n"
        << "checked_out=true\n"
        << "# details(master_details) and mtime(master_mtime) not available yet\n";
  return write_metadata_file(dir + "/mavo.gold", out.str());
}

int Disk_image::create_new_mavo_gold_gpu(const std::string& dir, const std::string& is_rud,
                                         const std::string& is_gpu) {
  std::string content = "is_rud=" + is_rud + "\n" + "is_gpu=" + is_gpu + "\n";
  int r = write_metadata_file(dir + "/mavo.gold.gpu", content);
  if (r != 0) return r;
  // The members change only after the write succeeded, so a failure leaves them as they were.
  m_is_rud = is_rud;
  m_is_gpu = is_gpu;
  return 0;
}

}  // namespace MAVO
