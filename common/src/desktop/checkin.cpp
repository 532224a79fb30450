// Gold checkin and merge at desktop level: where a gold lies, setting an existing version
// aside, keeping the user's own disks out of the gold, moving directory trees, the uuid pair
// and torrent of a first version, the merge requests on a gold and the question to the cluster
// master whether a gold may be merged now.
//
// A whole-directory checkin keeps a record of every step it took; any failure before the new
// gold is complete walks the record back, so the old version returns to its place and the
// desktop keeps its files.
#include "mavo/checkin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "../image/layer_pair.h"
#include "../image/merge_txn.h"
#include "../image/torrent_stage.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/pelorprod.h"
#include "mavo/safe_dir.h"
#include "mavo/safe_open.h"
#include "mavo/session.h"
#include "mavo/session_state.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

// Turns a desktop's directory into a gold and later merges the layers of such a gold. A checkin
// has two routes. If the gold exists and the qcow2 image has a version other than 1, Disk_image
// puts the new state into the existing gold; otherwise the whole directory is moved entry by entry
// to the gold's place. On the second route Whole_checkin notes the steps already taken, and a
// failure runs its undo() until the transaction and the torrents are committed. The merge calls
// work on a gold in place and require the service account as its owner.
static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

void say(const char* op, pelor_log_level_t level, const std::string& text) {
  flog.ss << "[" << op << "] " << text;
  flog.log(level);
}

// Uses lstat, so a dangling link counts as present. A failed lstat for another reason, such as a
// missing permission, reads as absent.
bool have(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A link to a directory is not a directory here, so the moves below rename the link itself and do
// not descend into its target.
bool is_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Trailing slashes are dropped first: "/a/win/" gives "win", a name without a slash is returned
// whole, and "/" gives an empty string.
std::string last_component(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A checkin as root moves trees in the service account's directories: its renames, the
// directories it makes and the ones it lists are walked to without following a link another
// account planted on the way (one swapped in for the desktop's directory had root move what it
// pointed at into the gold). The account's own checkins work by name as before.
bool as_root() { return geteuid() == 0; }

int make_dirs(const std::string& path) {
  if (!as_root()) return MAVO::mkdir_p(path, nullptr);
  if (MAVO::mkdir_p_no_follow(path, 0755) == 0) return 0;
  flog.ss << "mkdir(" << path << ") failed: " << strerror(errno);
  flog.log(PELOR_LOG_ERR);
  return -1;
}

DIR* open_listing(const std::string& path) {
  if (!as_root()) return ::opendir(path.c_str());
  const int fd = MAVO::open_dir_no_follow(path);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // close() may overwrite errno, and the callers print it. On success the stream owns the
    // descriptor and closedir() closes it.
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return d;
}

void remove_tree(const std::string& path) {
  if (as_root())
    MAVO::Sys::rmdir_no_follow(path);
  else
    MAVO::Sys::rmdir(path);
}

// Any failure becomes -85. errno is used up by the message, so callers must not rely on it
// afterwards.
int rename_logged(const std::string& from, const std::string& to, pelor_log_level_t level) {
  if (MAVO::rename_no_follow_as_root(from, to) == 0) return 0;
  flog.ss << "rename " << from << " to " << to << " failed: " << strerror(errno);
  flog.log(level);
  return -85;
}

// Undo of a move: every entry of `from` goes back into `to` (created when missing; directories
// that exist on both sides are merged), then `from` is removed. True when nothing was left.
bool move_back(const std::string& from, const std::string& to) {
  // A missing source counts as done, so an undo may follow a move that failed before it created
  // its destination.
  if (!is_dir(from)) return true;
  if (!is_dir(to) && make_dirs(to) != 0) return false;
  DIR* d = open_listing(from);
  if (!d) return false;
  // The names are collected before anything is renamed, because changing a directory while
  // readdir() walks it may skip or repeat entries.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  bool ok = true;
  for (const auto& n : names) {
    std::string a = from + "/" + n, b = to + "/" + n;
    // After a move that stopped halfway, a subdirectory can exist on both sides: with sub/x moved
    // and sub/y still in place, x has to join y. An entry without such a counterpart returns with
    // a single rename. One failure does not stop the rest, it just makes the result false.
    if (is_dir(a) && is_dir(b))
      ok = move_back(a, b) && ok;
    else if (rename_logged(a, b, PELOR_LOG_ERR) != 0)
      ok = false;
  }
  // rmdir() refuses a directory that is not empty, so whatever could not go back stays in `from`.
  if (ok && ::rmdir(from.c_str()) != 0) ok = false;
  return ok;
}

// Builds the destination directory by directory and renames the files into it, rather than
// renaming the top directory once. A failure returns at once and leaves the tree split between
// both places; joining it again is the caller's work, through move_back(). Both trees must be on
// one file system.
int dir_rename_at(const std::string& from, const std::string& to, int depth) {
  if (have(to)) {
    flog.ss << "destination of rename " << to << " must not exist";
    flog.log(PELOR_LOG_ERR);
    return -85;
  }
  int r = make_dirs(to);
  if (r != 0) return r;
  DIR* d = open_listing(from);
  if (!d) {
    flog.ss << "opendir " << from << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  // The install log is skipped at each level of the tree. It stays in the source and disappears
  // when the source is removed below.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && strcmp(e->d_name, "installpelor.log") != 0)
      names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& n : names) {
    std::string a = from + "/" + n, b = to + "/" + n;
    struct stat st;
    if (::lstat(a.c_str(), &st) != 0) {
      // An entry that cannot be examined cannot be moved: the source must stay.
      flog.ss << "stat " << a << " failed: " << strerror(errno);
      flog.log(PELOR_LOG_ERR);
      return -1;
    }
    if (S_ISDIR(st.st_mode)) {
      // The top directory has depth 0, so directories down to ten levels below it are moved; one
      // at the eleventh level ends the move with -85.
      if (depth == 10) {
        flog.ss << "reached " << 10 << " directory nesting level, giving up";
        flog.log(PELOR_LOG_ERR);
        return -85;
      }
      r = dir_rename_at(a, b, depth + 1);
      if (r < 0) return r;
    } else if (MAVO::rename_no_follow_as_root(a, b) != 0) {
      flog.ss << "rename " << a << " to " << b << " failed: " << strerror(errno);
      flog.log(PELOR_LOG_ERR);
      return -1;
    } else if (MAVO::log.level_verbose()) {
      flog.ss << "renamed " << a << " to " << b;
      flog.log(PELOR_LOG_VERBOSE);
    }
  }
  // By now just skipped install logs can remain of what was listed. Success is judged by whether
  // the source is gone, not by what the removal reports.
  remove_tree(from);
  return have(from) ? -1 : 0;
}

// Suffix of a file set aside beside its original. Such a file lies inside D, so when D itself
// becomes the gold it travels into G; undo() therefore renames it back after the move is reversed,
// and a successful checkin deletes it from G.
const char* const CI_KEEP = ".ci-keep";

}  // namespace

// Follows links, because the question is where the data lies. A path that cannot be examined gives
// false, which the checkin reports as different file systems.
bool Sys::on_same_file_system(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0) {
    flog.ss << "stat " << a << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return false;
  }
  if (::stat(b.c_str(), &sb) != 0) {
    flog.ss << "stat " << b << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return false;
  }
  return sa.st_dev == sb.st_dev;
}

// `depth` counts the nesting levels already used up; the checkin starts with 0.
int dir_rename(const std::string& from, const std::string& to, int depth) {
  return dir_rename_at(from, to, depth);
}

namespace {

// The steps of a whole-directory checkin, for its undo.
struct Whole_checkin {
  // D is the desktop's directory, W its image directory, G the gold's directory, and backup the
  // name under which an existing gold is set aside. D and W may be the same directory.
  std::string d, w, g, backup;
  bool separated = false;
  // The two kept flags are set once their rename has succeeded. The two started flags are set
  // before their move begins, since a move that fails halfway has to be undone too.
  bool session_info_kept = false, gold_kept = false, backup_started = false, move_started = false;
  std::vector<std::pair<std::string, std::string>> parked;  // place in W, parking file
  std::vector<std::string> copied;                          // metadata names copied into G
  std::string install_log;  // a link to D's install log beside D, while the move may be undone
  Image::Txn txn;
  Image::Torrent_stage torrents{""};

  // Walks the steps back from last to first, and the order matters. Torrents and the transaction
  // refer to files in G, so they go before G is emptied; G must be empty before the old gold can
  // return there; the kept files and the parked disks need the directories that move_back()
  // restores.
  void undo() {
    torrents.rollback();
    txn.rollback();
    // The metadata copies are deleted first, or they would be moved into W. Their originals never
    // left D.
    if (move_started) {
      for (const auto& n : copied) ::unlink((g + "/" + n).c_str());
      if (!move_back(g, separated ? w : d)) {
        flog.ss << "[checkin] could not move " << g << " back to " << (separated ? w : d);
        flog.log(PELOR_LOG_ERR);
      }
    }
    // The marker do_not_cleanup came back with the old gold and is removed once that gold is whole
    // again.
    if (backup_started) {
      if (!move_back(backup, g)) {
        flog.ss << "[checkin] could not move " << backup << " back to " << g;
        flog.log(PELOR_LOG_ERR);
      } else {
        ::unlink((g + "/do_not_cleanup").c_str());
      }
    }
    // Replaces the mavo.gold that was made for the new gold with the desktop's own.
    if (gold_kept) rename_logged(d + "/mavo.gold" + CI_KEEP, d + "/mavo.gold", PELOR_LOG_ERR);
    if (!install_log.empty() && !have(d + "/installpelor.log"))
      rename_logged(install_log, d + "/installpelor.log", PELOR_LOG_ERR);
    // If D still has its log, this name is just a second link to the same file and can go.
    if (!install_log.empty()) ::unlink(install_log.c_str());
    // A disk that cannot return is not deleted; the message tells where to find it.
    for (auto it = parked.rbegin(); it != parked.rend(); ++it) {
      if (rename_logged(it->second, it->first, PELOR_LOG_ERR) != 0) {
        flog.ss << "[checkin] " << it->first << " is parked at " << it->second;
        flog.log(PELOR_LOG_ERR);
      }
    }
    restore_session_info();
  }

  // The rename replaces the gold's description that was copied into D. Clearing the flag makes a
  // second call do nothing. Early failures call this directly, as nothing else needs undoing then.
  void restore_session_info() {
    if (session_info_kept)
      rename_logged(d + "/.session-info" + CI_KEEP, d + "/.session-info", PELOR_LOG_ERR);
    session_info_kept = false;
  }
};

// The parking template's directory for the user's disks.
std::string parking_dir(const std::string& n, User& user, bool separated) {
  // The service account fills in its homes on first use through its own accessors.
  const bool service = &user == &mc_user;
  // Parking is a rename, so the directory has to be on the same file system as the disks. An empty
  // result means there is no place to park, and the caller gives up.
  if (!separated) return service ? mc_user.home() : user.home();
  std::string dir;
  return Util::assembly_path(Util::gold_storage_location(n, dir), service ? mc_user.data_home() : user.data_home());
}

// A gold's layers are the service account's alone, also those of a working copy whose files
// came with another mode (a copy keeps its source's): set through the descriptor, as the gold's
// directory is that account's.
void make_layers_private(const std::string& g) {
  DIR* dir = ::opendir(g.c_str());
  if (!dir) return;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // Selects names that start with GUEST and end in .IMG; the shortest, GUEST.IMG, has nine
    // characters.
    if (name.rfind("GUEST", 0) != 0 || name.size() < 9 || name.compare(name.size() - 4, 4, ".IMG") != 0) continue;
    // The file is opened just to have its mode set, then closed. One that cannot be opened is
    // passed over.
    const int fd = open_no_follow(g + "/" + name, O_RDONLY, 0600);
    if (fd >= 0) ::close(fd);
  }
  ::closedir(dir);
}

// mkstemp reserves a unique name by creating an empty file, and the rename then replaces that file
// with the disk.
int park(Whole_checkin& ci, const std::string& file, const std::string& templ) {
  std::string name;
  int r = MAVO::Sys::mkstemp(templ, name, nullptr);
  if (r != 0) return r;
  if (MAVO::rename_no_follow_as_root(file, name) != 0) {
    flog.ss << "[checkin] rename " << file << " to " << name << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    ::unlink(name.c_str());
    return -85;
  }
  // Recorded after the rename, so that undo() never renames the empty placeholder over the real
  // disk.
  ci.parked.emplace_back(file, name);
  return 0;
}

}  // namespace

// `d` and `w` are the desktop's directory and its image directory, `n` the gold's name, possibly
// with its organisation. A null `user` means that no disks are parked and no ownership is changed.
// Returns 0 or an error code; -85 can also mean that the gold is complete but a user's disk could
// not be brought back.
int Session::checkin(const std::string& gold_root, const std::string& d, const std::string& w,
                     const std::string& n, User* user, int limit) {
  static const char* op = "checkin";
  // Checked before anything is touched, because the moves are renames and a rename cannot cross
  // file systems.
  if (!Sys::on_same_file_system(w, gold_root)) {
    say(op, PELOR_LOG_ERR, w + " and " + gold_root + " are on different file systems");
    return -PELOR_ERR_DIFFERENT_FILE_SYSTEMS;
  }
  // With organisation separation the directory is named by the bare name, while the backup and
  // parking names keep the full one.
  std::string name = n, org;
  if (Env::multi_tenant_separation()) Util::separate_org(n, name, org);
  if (check_name(n, "gold") != 0 || Image::check_gold_name(name) != 0) return -PELOR_ERR_USAGE;
  Whole_checkin ci;
  ci.d = d;
  ci.w = w;
  ci.g = gold_root + "/" + name;
  ci.separated = d != w;
  const std::string& g = ci.g;
  if (MAVO::log.level_info()) {
    say(op, PELOR_LOG_INFO, "Will checkin " + d + " to " + g);
    if (ci.separated) say(op, PELOR_LOG_INFO, "Will checkin " + w + " to " + g);
  }
  Disk_image image(w, d);
  if (!image.valid())
    MAVO::log.fatal(__PRETTY_FUNCTION__, ci.separated ? d + " and " + w + " is not a valid image directory"
                                            : d + " is not a valid image directory");
  const bool gold_exists = is_dir(g);
  const bool qcow2 = image.type() != "raz3";
  if (gold_exists) {
    // The gold's own description goes into the gold; the desktop's is kept until the end.
    std::string info = d + "/.session-info";
    if (have(info)) {
      // If D has a description of its own, it waits under the .ci-keep name while the gold's takes
      // its place.
      if (rename_logged(info, info + CI_KEEP, PELOR_LOG_ERR) != 0) return -85;
      ci.session_info_kept = true;
    }
    if (MAVO::Sys::copy_file(g + "/.session-info", info, nullptr) != 0) {
      ci.restore_session_info();
      return -PELOR_ERR_COPY;
    }
    // Takes the first free number: if ",0,win" exists, the gold "win" is set aside as ",1,win".
    for (int i = 0; i < 10000 && ci.backup.empty(); ++i) {
      std::string b = gold_root + "/," + std::to_string(i) + "," + n;
      if (!have(b)) ci.backup = b;
    }
    if (ci.backup.empty()) {
      say(op, PELOR_LOG_ERR, "too many backup directories: " + std::to_string(10000));
      ::unlink(info.c_str());
      ci.restore_session_info();
      return -85;
    }
  }

  // The existing gold stays in place on this route, and the backup name chosen above goes unused.
  // If the cluster master refuses a merge or cannot be asked, the limit is passed as 0.
  if (gold_exists && qcow2 && image.version() != 1) {
    if (!can_merge(n)) {
      if (MAVO::log.level_dbg())
        say(op, PELOR_LOG_DBG, "actual limit time is " + std::to_string(limit) + ", image is " + n);
      limit = 0;
    }
    int r = image.checkin(g, limit);
    if (r != 0) {
      // The gold's copy goes, the desktop's own description comes back.
      ::unlink((d + "/.session-info").c_str());
      ci.restore_session_info();
    } else {
      ::unlink((d + "/.session-info" + CI_KEEP).c_str());
    }
    return r;
  }

  // ---- the whole directory becomes the gold
  auto fail = [&](int code) {
    // Each failure from here on has to leave through this lambda. The flags in `ci` make it usable
    // after any step.
    ci.undo();
    return code;
  };
  // USER.IMG decides for the DISK files as well: without it they are not parked and move into the
  // gold with the rest.
  if (user && have(w + "/USER.IMG")) {
    std::string dir = parking_dir(n, *user, ci.separated);
    if (dir.empty()) {
      say(op, PELOR_LOG_ERR, "no place to park the user's disks of " + w);
      return fail(-85);
    }
    int r = park(ci, w + "/USER.IMG", dir + "/userimg." + n + ".XXXXXX");
    if (r != 0) return fail(r);
    std::vector<std::string> disks;
    if (DIR* dd = ::opendir(w.c_str())) {
      while (struct dirent* e = ::readdir(dd))
        if (strncmp(e->d_name, "DISK", 4) == 0 && !is_dir(w + "/" + e->d_name)) disks.emplace_back(e->d_name);
      ::closedir(dd);
    }
    for (const auto& disk : disks) {
      r = park(ci, w + "/" + disk, dir + "/diskimg." + n + ".XXXXXX");
      if (r != 0) return fail(r);
    }
  }
  // Done after the parking, so the user's disks keep their owner while the files that become the
  // gold pass to the service account.
  if (user && getuid() == 0 && *user != mc_user) {
    mc_user.will_own_r(d);
    if (ci.separated) mc_user.will_own_r(w);
  }
  // Only the times of an existing image change: a missing one is not made up here.
  if (have(w + "/GUEST.IMG")) {
    int r = MAVO::Sys::touch(w + "/GUEST.IMG");
    if (r < 0) return fail(r);
  }
  if (gold_exists) {
    // The marker is put into the old gold before the move, so the backup carries it from the
    // start.
    int r = MAVO::Sys::touch(g + "/do_not_cleanup");
    if (r < 0) return fail(r);
    ci.backup_started = true;
    r = dir_rename(g, ci.backup, 0);
    if (r < 0) return fail(r);
  }
  if (qcow2) {
    // The desktop's mavo.gold is set aside before a new one is made, so undo() can bring it back.
    std::string meta = d + "/mavo.gold";
    if (have(meta)) {
      if (rename_logged(meta, meta + CI_KEEP, PELOR_LOG_ERR) != 0) return fail(-85);
      ci.gold_kept = true;
    }
    image.create_mavo_gold("");
  }
  // The move leaves the install log behind to be removed with D; an undo needs it back.
  if (!ci.separated && have(d + "/installpelor.log")) {
    // The link lies beside D, as in "win.installpelor.log.ci-keep", because D is removed at the
    // end of its move. If linking fails, the checkin goes on without a way to restore the log.
    std::string keep = d + ".installpelor.log" + CI_KEEP;
    ::unlink(keep.c_str());
    if (::link((d + "/installpelor.log").c_str(), keep.c_str()) == 0) ci.install_log = keep;
  }
  ci.move_started = true;
  if (ci.separated) {
    // Just W is moved; D is deleted at the end, so the metadata the gold needs is copied out of
    // it.
    if (dir_rename(w, g, 0) != 0) return fail(-85);
    static const char* const names[] = {"mavo.gold",         "mavo.gold.gpu",
                                        ".session-info",     "settings.local",
                                        "settings.local.policy", "MARUN_ARM-pure-efi.fd",
                                        "hints-text.txt",    "hints-text-close.txt"};
    for (const char* nm : names) {
      std::string from = d + "/" + nm, to = g + "/" + nm;
      // A file that came with W wins over D's. It is not noted in `copied`, so undo() moves it
      // back instead of deleting it.
      if (!have(from) || have(to)) continue;
      if (MAVO::Sys::copy_file(from, to, nullptr) != 0) {
        say(op, PELOR_LOG_ERR, "copy " + from + " to " + to + " failed!");
        return fail(-85);
      }
      ci.copied.emplace_back(nm);
    }
  } else if (dir_rename(d, g, 0) != 0) {
    return fail(-85);
  }

  // An image above version 1 gets here just when no gold existed, since the branch above handled
  // the other case. Its layers are merged so that the new gold starts at version 1.
  if (qcow2 && image.version() >= 2) {
    if (MAVO::log.level_info()) say(op, PELOR_LOG_INFO, "need merge guest because gold version is greater than 1");
    Image::Txn merge_txn;
    if (Image::convert_merge_staged(image, g, -1, "", merge_txn) != 0) {
      say(op, PELOR_LOG_ERR, "guest merge failed!");
      merge_txn.rollback();
      return fail(-85);
    }
    // A failed merge is rolled back by its own transaction. A successful one joins the checkin's,
    // so a later failure undoes it too.
    ci.txn.absorb(merge_txn);
    if (ci.txn.rename(g + "/mavo.gold.import", g + "/mavo.gold") != 0) return fail(-85);
  }
  if (qcow2) {
    std::string s, e;
    // A pair that can be read is kept; a new one is generated otherwise.
    if (Image::read_pair(s, e, g, 1) != 0) {
      if (MAVO::log.level_info()) say(op, PELOR_LOG_INFO, "uuid is not exist");
      s = Util::uuid_generator();
      e = Util::uuid_generator();
      if (MAVO::log.level_info()) say(op, PELOR_LOG_INFO, "need fill qcow2 head, ver is 1");
      // Must come before write_pair(): the rollback needs the bytes as they were before the new
      // pair overwrote them.
      ci.txn.keep_pair_area(g + "/GUEST.IMG");
      if (Image::write_pair(s, e, g, 1) != 0) {
        say(op, PELOR_LOG_WARN, "fill qcow2 head failed and ver is 1");
        return fail(-85);
      }
    }
    if (MAVO::log.level_info()) say(op, PELOR_LOG_INFO, "s_uuid is " + s + ", e_uuid is " + e);
    if (image.is_voi()) {
      // The hosts serve as the torrent's trackers, so an empty list fails the checkin and the
      // directory moves back.
      std::vector<std::string> hosts;
      Util::host_list(hosts);
      if (hosts.empty()) {
        say(op, PELOR_LOG_ERR, "file /etc/hosts except, and tracker is null");
        return fail(-85);
      }
      std::string tdir;
      if (Image::torrent_dir(name, tdir) != 0) return fail(-85);
      ci.torrents.set_dir(tdir);
      if (ci.torrents.make(op, 1, g + "/GUEST.IMG", s, hosts) != 0) return fail(-85);
    }
  }

  // ---- complete: nothing below undoes the checkin
  ci.txn.commit();
  ci.torrents.commit();
  int result = 0;
  // W was moved away with its contents, so it is made again to receive the parked disks. If one
  // cannot return, the others are still tried and the gold stays; the result becomes -85 and the
  // log names the parking file.
  if (!ci.parked.empty()) {
    bool w_ok = is_dir(w);
    if (!w_ok) {
      if (::mkdir(w.c_str(), 0755) != 0 && errno != EEXIST) {
        say(op, PELOR_LOG_ERR, "mkdir " + w + " failed: " + strerror(errno));
      } else {
        w_ok = true;
        if (getuid() == 0 && user) user->will_own(w);
      }
    }
    for (const auto& p : ci.parked) {
      if (!w_ok || rename_logged(p.second, p.first, PELOR_LOG_ERR) != 0) {
        say(op, PELOR_LOG_ERR, "the user's disk " + p.first + " is parked at " + p.second);
        result = -85;
      }
    }
  }
  // Just the marker goes; the backup directory itself stays.
  if (!ci.backup.empty() && gold_exists) ::unlink((ci.backup + "/do_not_cleanup").c_str());
  if (!ci.install_log.empty()) ::unlink(ci.install_log.c_str());
  // With separate directories the kept files go with D. Otherwise D has become G, and they are
  // deleted there.
  if (ci.separated) {
    MAVO::Sys::rmdir(d);
  } else {
    ::unlink((g + "/.session-info" + CI_KEEP).c_str());
    ::unlink((g + "/mavo.gold" + CI_KEEP).c_str());
  }
  if (result == 0) make_layers_private(g);
  return result;
}

// Works out the gold's root from the gold session and hands this session's directories to the
// checkin above.
int Session::checkin(Session& gold) {
  if (!mc_user.is_same_as(gold.get_user()))
    MAVO::log.fatal(__PRETTY_FUNCTION__, "checkin dest user is " + gold.get_user().name() + ", was expecting " + mc_user.name());
  std::string root = Util::assembly_path(gold.storlocprefix(), mc_user.data_home());
  if (Env::multi_tenant_separation()) {
    // For an organisation "acme" the root ends in "/mavo-orgs/acme/gold"; it is created here when
    // missing.
    root += "/mavo-orgs/" + gold.org() + "/gold";
    int r = MAVO::mkdir_p(root, nullptr);
    if (r != 0) return r;
  }
  int r = checkin(root, dir(), imgdir(), gold.basename(), &get_user(), limit_time());
  if (r != 0) return r;
  // The session was loaded before its directory was replaced, so it has to be read again.
  if (gold.reload() != 0) {
    flog.ss << "loading of checked-in desktop " << *gold << " failed";
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_SESS_READ;
  }
  // The result of sending this report is returned, so an error from here does not mean that the
  // gold is missing.
  Svc::Request req;
  req << "mavo_cmd: report_gold_images\n";
  return req.send();
}

// Asks the cluster master and waits for the answer. A failed exchange counts as no.
bool Session::can_merge(const std::string& n) {
  Svc::Request req;
  req << "mavo_route: cm\n"
      << "mavo_cmd: can_merge\n"
      << "rsvp: true\n"
      << "desktop:" << n << "\n";
  if (req.send_recv() < 0) {
    flog.ss << "failed to send message can_merge to svc";
    flog.log(PELOR_LOG_ERR);
    return false;
  }
  bool ok = req.as_bool("can_merge");
  if (MAVO::log.level_dbg()) {
    flog.ss << "image is " << n << ", and can merge is " << (ok ? 1 : 0);
    flog.log(PELOR_LOG_DBG);
  }
  return ok;
}

// Merges when the image has more versions than PELOR_LIMIT_TIME allows. No settings file, or a
// limit below 1, means nothing to do and gives 0.
int Session::convert_merge() {
  if (!mc_user.is_same_as(get_user()))
    MAVO::log.fatal(__PRETTY_FUNCTION__, "user is " + get_user().name() + ", was expecting " + mc_user.name());
  if (!MAVO::file_exists(settings_local())) {
    flog.ss << "file " << settings_local() << " not exists";
    flog.log(PELOR_LOG_WARN);
    return 0;
  }
  Env::File settings(settings_local());
  int limit = settings.get_int("PELOR_LIMIT_TIME", 0);
  if (MAVO::log.level_dbg()) {
    flog.ss << "convert limit time is " << limit;
    flog.log(PELOR_LOG_DBG);
  }
  if (limit < 1) return 0;
  Disk_image image(imgdir(), dir());
  if (!image.valid()) MAVO::log.fatal(__PRETTY_FUNCTION__, dir() + " is not a valid image directory");
  // With a limit of 3, version 3 is left alone and version 4 is merged.
  if (limit >= image.version()) return 0;
  int r = image.convert_merge();
  // -1 leaves the gold usable, so it is reported as success with a warning; other codes go to the
  // caller.
  if (r == -1) {
    flog.ss << "convert gold failed, but the gold still available";
    flog.log(PELOR_LOG_WARN);
    return 0;
  }
  return r;
}

// Merges at layer `n`, then gives the layers from `n` up to the old version minus 1 new uuid
// pairs, and for a VOI gold new torrents.
int Session::commit_merge(int n) {
  static const char* op = "commit_merge";
  if (!mc_user.is_same_as(get_user()))
    MAVO::log.fatal(__PRETTY_FUNCTION__, "user is " + get_user().name() + ", was expecting " + mc_user.name());
  Disk_image image(imgdir(), dir());
  if (!image.valid()) MAVO::log.fatal(__PRETTY_FUNCTION__, dir() + " is not a valid image directory");
  // The version and the uuid chain are read before the merge, because the pairs below are derived
  // from the old state.
  const int v = image.version();
  std::vector<std::string> chain;
  if (Image::read_chain(chain, imgdir(), v) != 0) return -85;
  // Torrents are made only for VOI golds; only they need the trackers and the directory.
  const bool voi = image.is_voi();
  std::vector<std::string> hosts;
  std::string tdir;
  // The name, the trackers and the torrent directory are checked before the merge, so a missing
  // one fails while the layers are still unchanged.
  if (voi) {
    std::string name = last_component(dir());
    if (Image::check_gold_name(name) != 0) return -85;
    Util::host_list(hosts);
    if (hosts.empty()) {
      say(op, PELOR_LOG_ERR, "file /etc/hosts except, and tracker is null");
      return -85;
    }
    if (Image::torrent_dir(name, tdir) != 0) return -85;
  }
  int r = image.commit_merge(n);
  if (r != 0) return r;
  if (reload() != 0) {
    flog.ss << "loading of commit-merge desktop " << **this << " failed";
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_SESS_READ;
  }
  Image::Torrent_stage torrents(tdir);
  // One uuid drops out of the chain and the later pairs move down a layer. With n = 2 and v = 4,
  // layer 2 gets chain[1] and chain[3], layer 3 gets chain[3] and chain[4], and chain[2] is no
  // longer used. The index n - 1 requires n to be at least 1; with n equal to v the loop does not
  // run.
  for (int i = n; i <= v - 1; ++i) {
    const std::string& s = i == n ? chain[n - 1] : chain[i];
    const std::string& e = chain[i + 1];
    if (Image::write_pair(s, e, imgdir(), i) != 0) return -85;
    if (voi && torrents.make(op, i, imgdir() + "/" + Disk_image::layer_name(i), s, hosts) != 0) {
      torrents.rollback();
      return -85;
    }
  }
  torrents.commit();
  Svc::Request req;
  req << "mavo_cmd: report_gold_images\n";
  return req.send();
}

}  // namespace MAVO
