// The undo journal of merges and checkins.
#include "merge_txn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "layer_pair.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/safe_dir.h"

// Performs file steps at once and records how to reverse each one, so a caller can run a series
// and then choose rollback() or commit(). In a step, a is the path worked on, b is the other name
// (new name, scratch name or old backing name), and raw holds saved pair bytes. Both endings clear
// the journal, so a later call to either does nothing.
static MAVO::Log_func flog("", "");

namespace MAVO::Image {

// Root renames in the service account's gold and desktop directories without following a link
// planted on the way; the account's own merges rename by name as before.
int Txn::rename(const std::string& from, const std::string& to) {
  if (rename_no_follow_as_root(from, to) != 0) {
    flog.ss << "rename " << from << " to " << to << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return -85;
  }
  if (MAVO::log.level_info()) {
    flog.ss << "renamed " << from << " to " << to;
    flog.log(PELOR_LOG_INFO);
  }
  // Recorded only after success, so rollback never tries to reverse a rename that did not happen.
  m_steps.push_back({RENAME, from, to, {}});
  return 0;
}

// The old backing name and pair area are read first, since the rebase overwrites the header. If
// the name cannot be read, the file is unchanged and no step is recorded.
int Txn::rebase(const std::string& path, const std::string& backing) {
  std::string old;
  if (read_backing_name(path, old) != 0) {
    flog.ss << "cannot read the backing file name of " << path;
    flog.log(PELOR_LOG_ERR);
    return -85;
  }
  std::string raw = save_pair_area(path);
  int r = rebase_keep_pair(path, backing);
  // Recorded even on failure: the header may have changed.
  m_steps.push_back({REBASE, path, old, raw});
  if (r != 0) {
    flog.ss << "rebase " << path << " to " << backing << " failed!";
    flog.log(PELOR_LOG_ERR);
    return -85;
  }
  if (MAVO::log.level_info()) {
    flog.ss << "rebase " << path << " to " << backing << " success";
    flog.log(PELOR_LOG_INFO);
  }
  return 0;
}

int Txn::set_aside(const std::string& path) {
  // The scratch name stays in the same directory, so this is a plain rename and the contents are
  // not copied.
  std::string to = path + ".merge-old";
  if (rename_no_follow_as_root(path, to) != 0) {
    flog.ss << "rename " << path << " to " << to << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return -85;
  }
  m_steps.push_back({ASIDE, path, to, {}});
  return 0;
}

// Must be called before the pair changes, as it saves the bytes found now.
void Txn::keep_pair_area(const std::string& path) {
  m_steps.push_back({PAIR, path, {}, save_pair_area(path)});
}

void Txn::created(const std::string& path) { m_steps.push_back({CREATED, path, {}, {}}); }

bool Txn::rollback() {
  bool ok = true;
  // Reverse order makes the recorded names valid again. After layer 5 became 2 and was rebased,
  // the rebase is undone on 2 first, then 2 is renamed to 5. A failed step does not stop the rest.
  for (auto it = m_steps.rbegin(); it != m_steps.rend(); ++it) {
    switch (it->kind) {
      case RENAME:
      case ASIDE:
        if (rename_no_follow_as_root(it->b, it->a) != 0) {
          flog.ss << "rename " << it->b << " to " << it->a << " failed: " << strerror(errno);
          flog.log(PELOR_LOG_ERR);
          ok = false;
        } else if (MAVO::log.level_info()) {
          flog.ss << "renamed " << it->b << " to " << it->a << ", and rollback success";
          flog.log(PELOR_LOG_INFO);
        }
        break;
      case REBASE:
        // The pair goes back last because changing the backing name rewrites the header that holds
        // it.
        if (Disk_image::change_backing_store(it->a, it->b) != 0 ||
            restore_pair_area(it->a, it->raw) != 0) {
          flog.ss << "rebase " << it->a << " back to " << it->b << " failed!";
          flog.log(PELOR_LOG_ERR);
          ok = false;
        }
        break;
      case PAIR:
        if (restore_pair_area(it->a, it->raw) != 0) ok = false;
        break;
      case CREATED:
        if (::unlink(it->a.c_str()) != 0 && errno != ENOENT) ok = false;
        break;
    }
  }
  m_steps.clear();
  return ok;
}

void Txn::absorb(Txn& other) {
  // Appended at the end, so a rollback undoes the absorbed steps before the earlier ones.
  for (auto& s : other.m_steps) m_steps.push_back(std::move(s));
  other.m_steps.clear();
}

void Txn::commit() {
  for (const auto& s : m_steps) {
    // Other kinds already have their final state on disk.
    if (s.kind != ASIDE) continue;
    if (::unlink(s.b.c_str()) != 0 && errno != ENOENT) {
      flog.ss << "unlink " << s.b << " failed: " << strerror(errno);
      flog.log(PELOR_LOG_WARN);
    } else if (MAVO::log.level_info()) {
      flog.ss << "deleted " << s.b;
      flog.log(PELOR_LOG_INFO);
    }
  }
  m_steps.clear();
}

}  // namespace MAVO::Image
