// A journal of the file operations of a merge or a checkin, so that a failure after the first
// change can put the directory back as it was. Files that the operation would remove are only
// set aside under a scratch name until the caller commits. Private to the library.
#pragma once

#include <string>
#include <vector>

namespace MAVO::Image {

class Txn {
public:
  Txn() = default;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  // rename(2) with the library's messages; recorded on success. 0 or -85.
  int rename(const std::string& from, const std::string& to);
  // Rebase (unsafe mode, pair kept) onto `backing`; the old name is recorded. 0 or -85.
  int rebase(const std::string& path, const std::string& backing);
  // Moves `path` to path + ".merge-old"; removed by commit(), moved back by rollback().
  int set_aside(const std::string& path);
  // The pair area of `path` is put back by rollback().
  void keep_pair_area(const std::string& path);
  // A file this operation made; removed by rollback().
  void created(const std::string& path);

  // Undoes everything in reverse order; true when every step was undone.
  bool rollback();
  // Removes what was set aside and forgets the journal.
  void commit();
  bool empty() const { return m_steps.empty(); }
  // Takes over the steps of `other` (after its own), leaving it empty.
  void absorb(Txn& other);

private:
  enum Kind { RENAME, REBASE, ASIDE, PAIR, CREATED };
  struct Step {
    Kind kind;
    std::string a, b, raw;
  };
  std::vector<Step> m_steps;
};

}  // namespace MAVO::Image

namespace MAVO {
class Disk_image;
}

namespace MAVO::Image {

// Splits a "details" or "mtime" list at "-" (an empty text has no entries).
std::vector<std::string> split_list(const std::string& list);

// convert_merge(dir, limit) of `image` with its file steps added to `txn` on success, so that a
// caller can still undo the whole merge; the merged metadata goes to `meta_path` (empty: the
// default name of the mode). 0; -1 when the directory is as before; -2 when it could not be
// put back.
int convert_merge_staged(const Disk_image& image, const std::string& dir, int limit,
                         const std::string& meta_path, Txn& txn);

}  // namespace MAVO::Image
