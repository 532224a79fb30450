// Checkout of a gold version into a working copy, checkin of the copy's new layer as the gold's
// next version, and the first version of a gold.
//
// Checkin checks everything it needs before it changes the gold, journals every file step,
// and installs the new metadata by one rename at the end: until then any failure puts the gold
// and the working copy back as they were.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "image_util.h"
#include "layer_pair.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/session_state.h"
#include "mavo/sys.h"
#include "merge_txn.h"
#include "torrent_stage.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

const char* const OP = "checkin";

void say(pelor_log_level_t level, const std::string& text) {
  flog.ss << "[" << OP << "] " << text;
  flog.log(level);
}

bool have(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A copy that does not stop the operation: missing source WARN, failure ERR. True when copied.
bool copy_optional(const std::string& from, const std::string& to) {
  if (!have(from)) {
    flog.ss << "file " << from << " is not exist!";
    flog.log(PELOR_LOG_WARN);
    return false;
  }
  if (MAVO::Sys::copy_file(from, to, nullptr) != 0) {
    flog.ss << "copy " << from << " to " << to << " failed!";
    flog.log(PELOR_LOG_ERR);
    return false;
  }
  return true;
}

std::string last_component(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

int Disk_image::checkout(const std::string& target_dir, const std::string& target_imgdir, bool new_layer) {
  if (m_invalid) Image::fatal(__PRETTY_FUNCTION__, "trying to checkout an invalid disk image");
  if (type() == "raz3") return 0;
  if (!have(m_dir + "/mavo.gold")) return -85;
  int v = version();
  std::string layer = target_imgdir + "/" + layer_name(v + 1);
  std::string t = "0";
  if (new_layer) {
    int gigs = m_impl->size_in_gigs();
    if (gigs < 0) return gigs;
    int r = create(layer, gigs, "G", type(), m_imgdir + "/" + layer_name(v));
    if (r < 0) return r;
    struct stat st;
    if (::stat(layer.c_str(), &st) == 0) t = std::to_string(st.st_mtime);
  }
  std::ostringstream out;
  out << "type=" << type() << "\n"
      << "version=" << v + 1 << "\n"
      << "#details and mtime not known yet\n"
      << "checked_out=true\n"
      << "master_details=" << m_details << "\n"
      << "master_mtime=" << complete_mtime(m_details, m_mtime, m_imgdir) << "\n"
      << "checkout_mtime=" << t << "\n";
  if (!m_distro.empty()) out << "distro=" << m_distro << "\n";
  if (write_metadata_file(target_dir + "/mavo.gold", out.str()) != 0) return -85;
  copy_optional(m_dir + "/mavo.gold.gpu", target_dir + "/mavo.gold.gpu");
  copy_optional(m_dir + "/OVMF_VARS-pure-efi.fd", target_imgdir + "/OVMF_VARS-pure-efi.fd");
  return 0;
}

int Disk_image::checkin(const std::string& gold_dir, int limit) {
  if (m_invalid) Image::fatal(__PRETTY_FUNCTION__, "trying to check in an invalid disk image");
  if (type() == "raz3") return 0;
  const int v = version();
  std::vector<std::string> chain;
  if (v < 2 || Image::read_chain(chain, gold_dir, v - 1) != 0) {
    if (v < 2 && !is_from_tevo())
      Image::fatal(__PRETTY_FUNCTION__, "Disk_image checkin can't handle version " + std::to_string(v));
    return -85;
  }
  // Below 1 there is nothing to keep: no merge at all (import mode belongs to the first version).
  bool need_merge = limit >= 1 && limit < v;
  if (MAVO::log.level_dbg())
    say(PELOR_LOG_DBG, "limit time is " + std::to_string(limit) + ", and version is " + std::to_string(v) +
                           ", need merge is: " + (need_merge ? "1" : "0"));

  // ---- every check before the gold changes
  std::string settings = m_dir + "/settings.local";
  if (!have(settings)) {
    say(PELOR_LOG_ERR, "file " + settings + " is not exist!");
    return -85;
  }
  std::string layer = m_imgdir + "/" + layer_name(v);
  if (!have(layer)) {
    say(PELOR_LOG_ERR, "new layer " + layer + " is not exist!");
    return -85;
  }
  const bool voi = is_voi();
  std::vector<std::string> hosts;
  std::string tdir;
  if (voi) {
    std::string name = last_component(gold_dir);
    if (Image::check_gold_name(name) != 0) return -85;
    MAVO::Util::host_list(hosts);
    if (hosts.empty()) {
      say(PELOR_LOG_ERR, "file /etc/hosts except, and tracker is null");
      return -85;
    }
    if (Image::torrent_dir(name, tdir) != 0) return -85;
  }

  copy_optional(m_dir + "/hints-text.txt", gold_dir + "/hints-text.txt");
  copy_optional(m_dir + "/hints-text-close.txt", gold_dir + "/hints-text-close.txt");
  Image::Txn tx;
  std::string staged_settings = gold_dir + "/settings.local.ci";
  if (MAVO::Sys::copy_file(settings, staged_settings, nullptr) != 0) {
    say(PELOR_LOG_ERR, "copy " + settings + " to " + gold_dir + "/settings.local failed!");
    return -85;
  }
  tx.created(staged_settings);
  Image::Torrent_stage torrents(tdir);
  auto fail = [&](int code) {
    torrents.rollback();
    tx.rollback();
    return code;
  };

  std::string gold = gold_dir + "/mavo.gold", held = gold_dir + "/mavo.gold.merge";
  if (need_merge && tx.rename(gold, held) != 0) {
    say(PELOR_LOG_WARN, "rename " + gold + " to " + held + " failed, and switch need merge to false");
    need_merge = false;
  }
  std::string ci = gold_dir + "/mavo.gold.ci";
  int r = create_mavo_gold(ci);
  if (r < 0) return fail(r);
  tx.created(ci);

  std::string moved = gold_dir + "/" + layer_name(v);
  if (tx.rename(layer, moved) != 0) return fail(-85);
  // The layer joins the gold's chain only under the exact name of the version below it: a layer
  // from a client device or an upload must not point the gold's guests at another file.
  std::string backing;
  if (Image::read_backing_name(moved, backing) != 0) {
    say(PELOR_LOG_ERR, "cannot read the backing file name of " + moved);
    return fail(-85);
  }
  if (backing != layer_name(v - 1) && tx.rebase(moved, layer_name(v - 1)) != 0) return fail(-85);

  auto fill = [&](const std::string& s, const std::string& e, int i) {
    std::string path = gold_dir + "/" + layer_name(i);
    if (MAVO::log.level_info()) say(PELOR_LOG_INFO, "need fill qcow2 head, ver is " + std::to_string(i));
    tx.keep_pair_area(path);
    if (Image::write_pair(s, e, path) != 0) {
      say(PELOR_LOG_WARN, "fill qcow2 head failed and ver is " + std::to_string(i));
      return false;
    }
    return true;
  };

  bool merged = false;
  if (need_merge) {
    r = Image::convert_merge_staged(*this, gold_dir, limit, ci, tx);
    if (r == 0) {
      merged = true;
      const int k = v - limit;
      for (int i = 1; i <= limit; ++i) {
        std::string s = i == 1 ? chain[0] : chain[i + k - 1], e;
        bool write = true;
        if (i < limit) {
          e = chain[i + k];
        } else {
          std::string fs, fe;
          if (Image::read_pair(fs, fe, gold_dir, i) != 0) {
            if (MAVO::log.level_info()) say(PELOR_LOG_INFO, "uuid is not exist");
            e = Util::uuid_generator();
          } else if (fs == s) {
            if (MAVO::log.level_dbg()) say(PELOR_LOG_DBG, "not need fill qcow2 head");
            write = false;
            e = fe;
          } else {
            e = fe;
          }
        }
        if (MAVO::log.level_info())
          say(PELOR_LOG_INFO, "ver is " + std::to_string(i) + ", s_uuid is " + s + ", e_uuid is " + e);
        if (write && !fill(s, e, i)) return fail(-85);
        if (voi && torrents.make(OP, i, gold_dir + "/" + layer_name(i), s, hosts) != 0) return fail(-85);
      }
    } else if (r != -1) {
      say(PELOR_LOG_ERR, "guest merge failed!");
      return fail(-85);
    }
  }
  if (!merged) {
    const std::string& last = chain.back();
    std::string s, e;
    bool write = true;
    if (Image::read_pair(s, e, moved) != 0) {
      if (MAVO::log.level_info()) say(PELOR_LOG_INFO, "uuid is not exist");
      s = last;
      e = Util::uuid_generator();
    } else if (s != last) {
      if (MAVO::log.level_info()) say(PELOR_LOG_INFO, "s_uuid is " + s + ", should is " + last);
      s = last;
    } else {
      if (MAVO::log.level_dbg()) say(PELOR_LOG_DBG, "not need fill qcow2 head");
      write = false;
    }
    if (MAVO::log.level_info()) say(PELOR_LOG_INFO, "s_uuid is " + s + ", e_uuid is " + e);
    if (write && !fill(s, e, v)) return fail(-85);
    if (voi && torrents.make(OP, v, moved, s, hosts) != 0) return fail(-85);
  }

  // ---- install: one rename makes the new version the gold's
  if (::rename(ci.c_str(), gold.c_str()) != 0) {
    say(PELOR_LOG_ERR, "rename " + ci + " to " + gold + " failed: " + strerror(errno));
    return fail(-85);
  }
  if (MAVO::log.level_info()) say(PELOR_LOG_INFO, "renamed " + ci + " to " + gold);
  if (need_merge) ::unlink(held.c_str());
  std::string gold_settings = gold_dir + "/settings.local";
  if (::rename(staged_settings.c_str(), gold_settings.c_str()) != 0) {
    say(PELOR_LOG_ERR, "rename " + staged_settings + " to " + gold_settings + " failed: " + strerror(errno));
    ::unlink(staged_settings.c_str());
  }
  tx.commit();
  torrents.commit();

  for (const std::string& p : {m_dir + "/.session-info", m_dir + "/mavo.gold"})
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      say(PELOR_LOG_WARN, "unlink " + p + " failed: " + strerror(errno));
  copy_optional(m_dir + "/mavo.gold.gpu", gold_dir + "/mavo.gold.gpu");
  copy_optional(m_imgdir + "/OVMF_VARS-pure-efi.fd", gold_dir + "/OVMF_VARS-pure-efi.fd");
  return 0;
}

int Disk_image::first_checkin(const std::string& gold_dir) {
  if (m_invalid) Image::fatal(__PRETTY_FUNCTION__, "trying to check in an invalid disk image");
  if (type() == "raz3") return 0;
  static const char* const names[] = {"mavo.gold",
                                      "mavo.gold.gpu",
                                      ".session-info",
                                      "settings.local",
                                      "settings.local.policy",
                                      "MARUN_ARM-pure-efi.fd",
                                      "hints-text.txt",
                                      "hints-text-close.txt"};
  for (const char* name : names) {
    std::string from = m_dir + "/" + name, to = gold_dir + "/" + name;
    if (!have(from)) continue;
    if (MAVO::Sys::copy_file(from, to, nullptr) != 0) {
      flog.ss << "copy " << from << " to " << to << " failed!";
      flog.log(PELOR_LOG_ERR);
      return -85;
    }
  }
  std::string ovmf = m_imgdir + "/OVMF_VARS-pure-efi.fd";
  if (have(ovmf) && MAVO::Sys::copy_file(ovmf, gold_dir + "/OVMF_VARS-pure-efi.fd", nullptr) != 0) {
    flog.ss << "copy " << ovmf << " to " << gold_dir << "/OVMF_VARS-pure-efi.fd failed!";
    flog.log(PELOR_LOG_ERR);
    return -85;
  }
  MAVO::Sys::rmdir(m_dir);
  return 0;
}

}  // namespace MAVO
