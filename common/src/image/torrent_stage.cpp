// Torrent files of gold versions and the torrent maker.
#include "torrent_stage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image_util.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/session.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

namespace Image {

namespace {

void say(const char* op, pelor_log_level_t level, const std::string& text) {
  flog.ss << "[" << op << "] " << text;
  flog.log(level);
}

}  // namespace

int check_gold_name(const std::string& name) {
  // The name becomes one path component: no organisation suffix, no instance.
  if (name.find('#') != std::string::npos || Session::check_name(name, "gold") != 0) {
    flog.ss << "refusing gold name " << name;
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_USAGE;
  }
  return 0;
}

int torrent_dir(const std::string& name, std::string& dir) {
  dir = MAVO::Env::service_home() + "/torrent/" + name;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  if (MAVO::mkdir_p(dir, nullptr) != 0) {
    flog.ss << "mkdir " << dir << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return -85;
  }
  return 0;
}

int Torrent_stage::make(const char* op, int version, const std::string& layer,
                        const std::string& start, const std::vector<std::string>& hosts) {
  std::string v = std::to_string(version);
  if (MAVO::log.level_dbg()) say(op, PELOR_LOG_DBG, "will create torrent for ver " + v);
  if (MAVO::log.level_dbg()) say(op, PELOR_LOG_DBG, "input file is " + layer + " where create torrent");
  std::string prefix = v + "_";
  if (DIR* d = ::opendir(m_dir.c_str())) {
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d))
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& n : names) {
      std::string from = m_dir + "/" + n, to = m_dir + "/." + n + ".ci-old";
      if (::rename(from.c_str(), to.c_str()) != 0) {
        flog.ss << "rename " << from << " to " << to << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -85;
      }
      m_aside.emplace_back(from, to);
    }
  }
  std::string output = m_dir + "/" + prefix + start.substr(0, start.find('-')) + ".torrent";
  if (MAVO::log.level_dbg()) say(op, PELOR_LOG_DBG, "output file is " + output + " where create torrent");
  std::string list;
  for (const auto& h : hosts) list += (list.empty() ? "" : " ") + h;
  m_made.push_back(output);
  if (Disk_image::create_torrent(layer, output, list) != 0) {
    say(op, PELOR_LOG_WARN, "create torrent for ver " + v + " failed");
    return -85;
  }
  if (MAVO::log.level_info()) say(op, PELOR_LOG_INFO, "create torrent for ver " + v + " success");
  return 0;
}

void Torrent_stage::rollback() {
  for (const auto& m : m_made) ::unlink(m.c_str());
  for (auto it = m_aside.rbegin(); it != m_aside.rend(); ++it)
    if (::rename(it->second.c_str(), it->first.c_str()) != 0) {
      flog.ss << "rename " << it->second << " to " << it->first << " failed: " << strerror(errno);
      flog.log(PELOR_LOG_ERR);
    }
  m_made.clear();
  m_aside.clear();
}

void Torrent_stage::commit() {
  for (const auto& a : m_aside) ::unlink(a.second.c_str());
  m_made.clear();
  m_aside.clear();
}

}  // namespace Image

int Disk_image::create_torrent(const std::string& image, const std::string& torrent,
                               const std::string& hosts) {
  int64_t size = obtain_virtual_size(image);
  if (size < 0) {
    flog.ss << "cannot read the virtual size of " << image;
    flog.log(PELOR_LOG_ERR);
    return -85;
  }
  if (!BINPATH) pelor_set_paths();
  std::vector<std::string> argv = {std::string(BINPATH) + "/create_torrent",
                                   "-D", "-v", std::to_string(size), "-i", image, "-o", torrent, "-n"};
  size_t pos = 0;
  while (pos < hosts.size()) {
    size_t end = hosts.find_first_of(" \t,", pos);
    if (end == std::string::npos) end = hosts.size();
    if (end > pos) argv.push_back(hosts.substr(pos, end - pos));
    pos = end + 1;
  }
  return Image::run(argv) == 0 ? 0 : -85;
}

}  // namespace MAVO
