// Torrent files of a gold's versions, made so that a failed checkin or merge can put the old
// ones back: older files of a version are set aside, not removed, until the caller commits.
// Private to the library.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace MAVO::Image {

class Torrent_stage {
public:
  explicit Torrent_stage(std::string dir) : m_dir(std::move(dir)) {}
  Torrent_stage(const Torrent_stage&) = delete;
  Torrent_stage& operator=(const Torrent_stage&) = delete;

  const std::string& dir() const { return m_dir; }
  void set_dir(const std::string& dir) { m_dir = dir; }

  // The torrent of `layer` as version `version`: older files of that version are set aside,
  // then the torrent maker writes dir/<version>_<first group of start>.torrent. `op` prefixes
  // the log lines. 0 or -85.
  int make(const char* op, int version, const std::string& layer, const std::string& start,
           const std::vector<std::string>& hosts);
  // Removes the new files and puts the old ones back.
  void rollback();
  // Removes the old files.
  void commit();

private:
  std::string m_dir;
  std::vector<std::pair<std::string, std::string>> m_aside;  // name, scratch name
  std::vector<std::string> m_made;
};

// 0 when `name` may become one path component of a gold or torrent directory (the desktop
// name check), else -20 (logged).
int check_gold_name(const std::string& name);

// The torrent directory of gold `name` under the service account's home, created when
// missing. 0, or -85 (logged).
int torrent_dir(const std::string& name, std::string& dir);

}  // namespace MAVO::Image
