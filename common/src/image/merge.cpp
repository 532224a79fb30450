// Folding image versions together: commit one version into its base, flatten a chain, and keep
// the newest versions of a gold while the older ones become the base.
//
// Every merge checks its inputs first and prepares new files under scratch names; the file
// steps that follow are journalled, so a failure puts the directory back instead of leaving a
// half-renumbered chain behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "image_util.h"
#include "layer_pair.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/env.h"
#include "merge_txn.h"

// Turns a gold's chain of numbered layers into a shorter one, either by converting a layer with
// its backing files into a new base or by committing upper layers down into lower ones. Inputs and
// layer files are checked first; after that the renames, rebases and set-aside files go through a
// Txn, which is rolled back on failure and committed at the end. The renumbered details and mtime
// lists are built beside the file steps and written as metadata last. A commit changes a layer's
// data in place and is not in the journal, so the commit-based merges cannot undo it, while the
// convert-based ones work on a scratch file.
static MAVO::Log_func flog("", "");

namespace MAVO {

namespace Image {

// Each version has one entry, so callers compare the result's size with the version number.
// "10-20" gives two entries, and a trailing dash as in "10-" still gives two, the second one
// empty.
std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t pos = list.find('-', start);
    out.push_back(list.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

}  // namespace Image

namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "-" : "") + parts[i];
  return out;
}

// A stat that fails for any reason counts as absent, not just a missing file.
bool have(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string metadata_text(const std::string& type, int version, const std::string& details,
                          const std::string& mtime, const std::string& distro) {
  std::ostringstream out;
  out << "type=" << type << "\n"
      << "version=" << version << "\n"
      << "details=" << details << "\n"
      << "mtime=" << mtime << "\n";
  // An empty distro leaves the key out instead of writing it with no value.
  if (!distro.empty()) out << "distro=" << distro << "\n";
  return out.str();
}

// The limit and list checks shared by the directory merges; 0 or -1.
int check_merge_inputs(const Disk_image& image, int limit, int version, std::vector<std::string>& d,
                       std::vector<std::string>& m) {
  if (limit < 1) {
    flog.ss << "limit time is " << limit << ", nothing to merge";
    flog.log(PELOR_LOG_WARN);
    return -1;
  }
  // The limit is the number of versions left afterwards, so it must lie in 1..version-1; a limit
  // equal to the version would fold nothing.
  if (limit >= version) {
    flog.ss << "limit time is " << limit << ", and it greater than or equal to version " << version;
    flog.log(PELOR_LOG_WARN);
    return -1;
  }
  d = Image::split_list(image.details());
  m = Image::split_list(image.mtime());
  // A list with more or fewer entries than versions means the metadata does not describe this
  // chain, so the merge stops before it touches a file. The directory merges use only this verdict
  // and rebuild their lists from the new files.
  if (static_cast<int>(d.size()) != version || static_cast<int>(m.size()) != version) {
    flog.ss << "detail is " << image.details() << ", and mtime is " << image.mtime() << ", version is "
            << version;
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  return 0;
}

// 0 when every layer from..to exists in dir, else -1 (logged).
int check_layers(const std::string& dir, int from, int to) {
  for (int i = from; i <= to; ++i) {
    std::string path = dir + "/" + Disk_image::layer_name(i);
    if (!have(path)) {
      flog.ss << "layer " << path << " is missing, not merging";
      flog.log(PELOR_LOG_ERR);
      return -1;
    }
  }
  return 0;
}

// The pair of a layer when it has one, without complaints about layers that have none.
bool quiet_pair(const std::string& path, std::string& s, std::string& e) {
  s.clear();
  e.clear();
  std::string raw = Image::save_pair_area(path);
  // An empty or zero-led area is taken as having no pair, and read_pair is not called for it.
  if (raw.empty() || raw[0] == '\0') return false;
  return Image::read_pair(s, e, path) == 0;
}

void debug_lists(const std::string& d, const std::string& m, int version) {
  if (MAVO::log.level_dbg()) {
    flog.ss << "detail is " << d << ", and mtime is " << m << ", version is " << version;
    flog.log(PELOR_LOG_DBG);
  }
}

}  // namespace

// Works in two halves: up to the conversion, errors just return, as only the scratch file can have
// appeared; from there on the steps are journalled. With version 5 and limit 2, k is 3: layer 4 is
// converted into the new base, layers 2 to 4 are set aside, and layer 5 becomes layer 2 on top of
// that base.
int Image::convert_merge_staged(const Disk_image& image, const std::string& dir, int limit,
                                const std::string& meta_path, Txn& outer) {
  int version = image.version();
  // A limit of -1 selects import mode, which keeps one version and so converts the head itself; it
  // also changes the default metadata name.
  bool import = limit == -1;
  if (import) limit = 1;
  std::string meta = !meta_path.empty() ? meta_path
                                        : dir + (import ? "/mavo.gold.import" : "/mavo.gold.merge");
  std::vector<std::string> d, m;
  if (check_merge_inputs(image, limit, version, d, m) != 0) return -1;
  int k = version - limit;
  // Layers below k+1 are not required by name here, which is why the steps further down test for
  // them with have() before setting them aside.
  if (check_layers(dir, k + 1, version) != 0) return -1;

  std::string scratch = dir + "/GUEST.IMG.merge";
  if (::unlink(scratch.c_str()) != 0 && errno != ENOENT) {
    flog.ss << "unlink " << scratch << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  // The new base spans versions 1..k+1: it starts where version 1 started and ends where
  // version k+1 ended.
  std::string s1, e1, sk, ek;
  // Both pairs are read before any rename, because afterwards these names stand for other files or
  // for none.
  bool pair_ok = quiet_pair(dir + "/GUEST.IMG", s1, e1) &&
                 quiet_pair(dir + "/" + Disk_image::layer_name(k + 1), sk, ek);
  std::string from = dir + "/" + Disk_image::layer_name(k + 1);
  // The conversion reads k+1 through its backing files, so it has to run while the old chain still
  // has its names. The result needs no backing file.
  if (Disk_image::convert_to_qcow2(from, scratch) != 0) {
    ::unlink(scratch.c_str());
    flog.ss << "convert " << from << " to " << scratch << " failed";
    flog.log(PELOR_LOG_ERR);
    return -1;
  }

  Txn txn;
  // Recorded ahead of the rename onto the base. Rollback runs backwards, so it first moves the new
  // base back to the scratch name, then restores the old base, and finally removes the scratch
  // file.
  txn.created(scratch);
  std::vector<std::string> nd, nm;
  std::string base = dir + "/GUEST.IMG";
  bool ok = true;
  if (have(base)) ok = txn.set_aside(base) == 0;
  ok = ok && txn.rename(scratch, base) == 0;
  // The base is a new file here, so its pair area needs no saving; rollback brings back the old
  // file whole.
  if (ok && pair_ok) ok = Image::write_pair(s1, ek, base) == 0;
  if (ok) {
    nd.push_back(image.location_size(1, dir));
    nm.push_back(image.location_time(1, dir));
  }
  // These slots must be free before the upper layers move down into them.
  for (int i = 2; ok && i <= k + 1; ++i) {
    std::string path = dir + "/" + Disk_image::layer_name(i);
    if (have(path)) ok = txn.set_aside(path) == 0;
  }
  // Ascending order matters. With version 5 and limit 4, k is 1: layer 3 moves to 2, then 4 to 3,
  // then 5 to 4, each into a slot emptied just before. Each moved layer is then rebased, since the
  // name of the layer below it has changed too.
  for (int i = k + 2; ok && i <= version; ++i) {
    std::string to = dir + "/" + Disk_image::layer_name(i - k);
    ok = txn.rename(dir + "/" + Disk_image::layer_name(i), to) == 0 &&
         txn.rebase(to, Disk_image::layer_name(i - k - 1)) == 0;
    if (ok) {
      nd.push_back(image.location_size(i - k, dir));
      nm.push_back(image.location_time(i - k, dir));
    }
  }
  if (ok) {
    debug_lists(join(nd), join(nm), limit);
    ok = Disk_image::write_metadata_file(
             meta, metadata_text(image.type(), limit, join(nd), join(nm), image.distro())) == 0;
    if (ok) txn.created(meta);
  }
  if (!ok) return txn.rollback() ? -1 : -2;
  // Nothing set aside is deleted yet; the caller's journal now decides whether the merge stays or
  // is undone.
  outer.absorb(txn);
  return 0;
}

// The journal is committed at once, which deletes the old layers. On failure the staged merge has
// already rolled itself back, so there is nothing left to undo here.
int Disk_image::convert_merge(const std::string& dir, int limit) {
  Image::Txn txn;
  int r = Image::convert_merge_staged(*this, dir, limit, "", txn);
  if (r == 0) txn.commit();
  return r;
}

// Folds the oldest versions together by committing in place, so unlike the convert variant it
// needs no full copy of the base. The return value tells whether data was changed: -1 means no
// commit succeeded, -2 that at least one did.
int Disk_image::merge(const std::string& dir, int limit) {
  int version = this->version();
  std::vector<std::string> d, m;
  if (check_merge_inputs(*this, limit, version, d, m) != 0) return -1;
  if (check_layers(dir, 1, version) != 0) return -1;
  int k = version - limit;
  std::string s1, e1, sk, ek;
  bool pair_ok = quiet_pair(dir + "/GUEST.IMG", s1, e1) &&
                 quiet_pair(dir + "/" + layer_name(k + 1), sk, ek);

  // Goes from the top down so that the data gathers on its way to the base. With version 5 and
  // limit 2, k is 3: layer 4 goes into 3, 3 into 2, 2 into 1, and layer 1 ends up holding versions
  // 1 to 4. Going upwards, layer 4's data would stop in layer 3.
  for (int j = k; j >= 1; --j) {
    std::string top = dir + "/" + layer_name(j + 1), base = dir + "/" + layer_name(j);
    if (commit_to_backing_file(top, base) != 0) {
      flog.ss << "commit " << top << " to " << base << " failed";
      flog.log(PELOR_LOG_ERR);
      // After the first commit the lower versions hold newer data; the chain still reads as
      // before at its head, and the old metadata still describes it.
      return j == k ? -1 : -2;
    }
    if (MAVO::log.level_info()) {
      flog.ss << "commit " << top << " to " << base << " success";
      flog.log(PELOR_LOG_INFO);
    }
  }

  Image::Txn txn;
  std::vector<std::string> nd, nm;
  std::string base = dir + "/GUEST.IMG";
  bool ok = true;
  if (pair_ok) {
    // The base file stays in place in this variant, so its old pair area must be saved before
    // write_pair changes it.
    txn.keep_pair_area(base);
    ok = Image::write_pair(s1, ek, base) == 0;
  }
  if (ok) {
    nd.push_back(location_size(1, dir));
    nm.push_back(location_time(1, dir));
  }
  for (int i = 2; ok && i <= k + 1; ++i) ok = txn.set_aside(dir + "/" + layer_name(i)) == 0;
  for (int i = k + 2; ok && i <= version; ++i) {
    std::string to = dir + "/" + layer_name(i - k);
    ok = txn.rename(dir + "/" + layer_name(i), to) == 0 && txn.rebase(to, layer_name(i - k - 1)) == 0;
    if (ok) {
      nd.push_back(location_size(i - k, dir));
      nm.push_back(location_time(i - k, dir));
    }
  }
  if (ok) {
    debug_lists(join(nd), join(nm), version - k);
    ok = write_metadata_file(dir + "/mavo.gold.merge",
                             metadata_text(type(), version - k, join(nd), join(nm), m_distro)) == 0;
  }
  if (!ok) {
    txn.rollback();
    // Even a complete rollback gives -2, because names and headers are restored but the commits
    // into the lower layers remain.
    return -2;
  }
  txn.commit();
  return 0;
}

// Folds version n+1 into version n and closes the gap, leaving one version fewer. The type raz3 is
// left alone and reported as success.
int Disk_image::commit_merge(int n) {
  if (m_invalid) Image::fatal(__PRETTY_FUNCTION__, "trying to commit merge an invalid disk image");
  if (type() == "raz3") return 0;
  int version = this->version();
  if (version < 2)
    Image::fatal(__PRETTY_FUNCTION__, "Disk_image commit merge can't handle version " + std::to_string(version));
  if (MAVO::log.level_dbg()) {
    flog.ss << "gold version is " << version;
    flog.log(PELOR_LOG_DBG);
  }
  // Layer n+1 must exist, so n runs from 1 to version-1.
  if (n >= version || n < 1) return -PELOR_ERR_SESS_VER;
  if (MAVO::log.level_dbg()) {
    flog.ss << "commit merge version is " << n;
    flog.log(PELOR_LOG_DBG);
  }
  std::vector<std::string> d = Image::split_list(m_details), m = Image::split_list(m_mtime);
  if (static_cast<int>(d.size()) != version || static_cast<int>(m.size()) != version) {
    flog.ss << "detail is " << m_details << ", and mtime is " << m_mtime << ", version is " << version;
    flog.log(PELOR_LOG_ERR);
    return -85;
  }
  if (check_layers(m_imgdir, n, version) != 0) return -85;

  std::string gold = m_dir + "/mavo.gold", held = m_dir + "/mavo.gold.merge";
  Image::Txn meta;
  // The metadata is moved away before any data changes, so mavo.gold is absent while the layers
  // and their numbering are in flux. It has its own journal, to be undone after the layer steps.
  if (meta.rename(gold, held) != 0) return -85;
  std::string top = m_imgdir + "/" + layer_name(n + 1), base = m_imgdir + "/" + layer_name(n);
  int r = commit_to_backing_file(top, base);
  if (r != 0) {
    flog.ss << "commit " << top << " to " << base << " failed";
    flog.log(PELOR_LOG_ERR);
    // The commit's own error is passed on only when the metadata got its name back; otherwise the
    // result is -85.
    return meta.rollback() ? r : -85;
  }
  if (MAVO::log.level_info()) {
    flog.ss << "commit " << top << " to " << base << " success";
    flog.log(PELOR_LOG_INFO);
  }

  // Layer n now holds n+1's data too; version n+1 goes, everything above moves down by one.
  Image::Txn txn;
  bool ok = txn.set_aside(top) == 0;
  std::vector<std::string> nd, nm;
  // The index is zero-based while layers count from 1. With version 4 and n = 2, index 0 keeps its
  // old entry, index 1 measures layer 2 again, index 2 matches no branch and so drops version 3,
  // and index 3 moves layer 4 to 3 and rebases it onto layer 2.
  for (int i = 0; ok && i < version; ++i) {
    if (i < n - 1) {
      nd.push_back(d[i]);
      nm.push_back(m[i]);
    } else if (i == n - 1) {
      nd.push_back(location_size(n, m_imgdir));
      nm.push_back(location_time(n, m_imgdir));
    } else if (i > n) {
      std::string to = m_imgdir + "/" + layer_name(i);
      ok = txn.rename(m_imgdir + "/" + layer_name(i + 1), to) == 0 &&
           txn.rebase(to, layer_name(i - 1)) == 0;
      if (ok) {
        nd.push_back(location_size(i, m_imgdir));
        nm.push_back(location_time(i, m_imgdir));
      }
    }
  }
  if (ok) {
    std::ostringstream out;
    write_mavo_gold(out, join(nd), join(nm), n);
    ok = write_metadata_file(gold, out.str()) == 0;
    if (ok && MAVO::log.level_info()) {
      flog.ss << "wrote " << gold;
      flog.log(PELOR_LOG_INFO);
    }
  }
  if (!ok) {
    txn.rollback();
    meta.rollback();
    return -85;
  }
  txn.commit();
  // From here the merge stands. A -1 below means only that the held copy of the old metadata could
  // not be removed.
  if (::unlink(held.c_str()) != 0) {
    flog.ss << "unlink " << held << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  return 0;
}

// Flattens the whole chain into one version by converting the head, whose view includes the layers
// below it. The new base takes the start of version 1's pair and the end of the head's.
int Disk_image::convert_merge() {
  if (m_invalid) Image::fatal(__PRETTY_FUNCTION__, "trying to commit merge an invalid disk image");
  if (type() == "raz3") return 0;
  int version = this->version();
  if (check_layers(m_imgdir, 1, version) != 0) return -1;
  std::string gold = m_dir + "/mavo.gold", held = m_dir + "/mavo.gold.merge";
  std::string scratch = m_imgdir + "/GUEST.IMG.merge", base = m_imgdir + "/GUEST.IMG";
  std::string s1, e1, sv, ev;
  bool pair_ok = quiet_pair(base, s1, e1) && quiet_pair(head(), sv, ev);

  Image::Txn meta;
  if (meta.rename(gold, held) != 0) return -1;
  ::unlink(scratch.c_str());
  if (convert_to_qcow2(head(), scratch) != 0) {
    ::unlink(scratch.c_str());
    flog.ss << "convert " << head() << " to " << scratch << " failed";
    flog.log(PELOR_LOG_ERR);
    return meta.rollback() ? -1 : -85;
  }
  Image::Txn txn;
  txn.created(scratch);
  bool ok = txn.set_aside(base) == 0 && txn.rename(scratch, base) == 0;
  if (ok && pair_ok) ok = Image::write_pair(s1, ev, base) == 0;
  struct stat st;
  // Taken after the pair is written, so the recorded mtime is not older than that write. These two
  // numbers become the one-entry details and mtime lists.
  if (ok && ::stat(base.c_str(), &st) != 0) {
    flog.ss << "stat " << base << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    ok = false;
  }
  for (int i = 2; ok && i <= version; ++i) ok = txn.set_aside(m_imgdir + "/" + layer_name(i)) == 0;
  if (ok) {
    ok = write_metadata_file(gold, metadata_text(type(), 1, std::to_string(st.st_size),
                                                 std::to_string(st.st_mtime), m_distro)) == 0;
    if (ok && MAVO::log.level_info()) {
      flog.ss << "wrote " << gold;
      flog.log(PELOR_LOG_INFO);
    }
  }
  if (!ok) {
    bool back = txn.rollback();
    // The metadata rollback stands first in the condition so that it runs even when the layer
    // rollback has failed.
    return meta.rollback() && back ? -1 : -85;
  }
  txn.commit();
  if (::unlink(held.c_str()) != 0) {
    flog.ss << "unlink " << held << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  return 0;
}

}  // namespace MAVO
