// The uuid pair of a qcow2 layer as checkin and the merges use it: the pair itself through the
// desktop model's head-chain operations, and the raw area kept across header rewrites.
#include "layer_pair.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/session.h"

// Reads and writes the uuid pair of a layer and carries its raw bytes across a change of backing
// file. The pair and chain functions forward to Session, while the area functions work on the
// bytes at PAIR_OFFSET directly. rebase_keep_pair ties these together: save, rebase, restore.
static MAVO::Log_func flog("", "");

namespace MAVO::Image {

int write_pair(const std::string& start, const std::string& end, const std::string& path) {
  return Session::fill_qcow2_head_base_file(start, end, path);
}

int write_pair(const std::string& start, const std::string& end, const std::string& dir, int version) {
  return Session::fill_qcow2_head(start, end, dir, version);
}

int read_pair(std::string& start, std::string& end, const std::string& path) {
  return Session::obtain_one_qcow2_head_base_file(start, end, path);
}

int read_pair(std::string& start, std::string& end, const std::string& dir, int version) {
  return Session::obtain_one_qcow2_head(start, end, dir, version);
}

int read_chain(std::vector<std::string>& list, const std::string& dir, int version) {
  return Session::obtain_all_qcow2_head(list, dir, version);
}

std::string save_pair_area(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string raw(PAIR_LEN, '\0');
  ssize_t n = ::pread(fd, raw.data(), PAIR_LEN, PAIR_OFFSET);
  ::close(fd);
  // A partial read counts as none, so restore_pair_area gets either the full area or a string it
  // ignores.
  if (n != static_cast<ssize_t>(PAIR_LEN)) return std::string();
  return raw;
}

int restore_pair_area(const std::string& path, const std::string& raw) {
  // Nothing was saved, so nothing is written and this counts as success.
  if (raw.size() != PAIR_LEN) return 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ::pwrite(fd, raw.data(), raw.size(), PAIR_OFFSET);
  int r = (n == static_cast<ssize_t>(raw.size()) && ::fsync(fd) == 0) ? 0 : -1;
  if (::close(fd) != 0) r = -1;
  return r;
}

int read_backing_name(const std::string& path, std::string& name) {
  name.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  unsigned char head[20];
  int r = -1;
  if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
      memcmp(head, "QFI\xfb", 4) == 0) {
    uint64_t offset = 0;
    uint32_t size = 0;
    // The header stores numbers with the highest byte first: size bytes 00 00 00 0b give 11, the
    // length of "GUEST-2.IMG".
    for (int i = 8; i < 16; ++i) offset = offset << 8 | head[i];
    for (int i = 16; i < 20; ++i) size = size << 8 | head[i];
    // A layer without a backing file is a success with an empty name, not an error.
    if (offset == 0 || size == 0) {
      r = 0;
    } else if (size <= 4096) {
      // The limit on size keeps a damaged header from causing a huge allocation; a larger value
      // returns -1.
      std::string text(size, '\0');
      if (::pread(fd, text.data(), size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size)) {
        name = text;
        r = 0;
      }
    }
  }
  ::close(fd);
  return r;
}

int rebase_keep_pair(const std::string& path, const std::string& backing) {
  // Must come before the rebase, since afterwards the bytes are gone.
  std::string raw = save_pair_area(path);
  int r = Disk_image::change_backing_store(path, backing);
  // The header rewrite clears the area even when the rebase fails half-way.
  if (restore_pair_area(path, raw) != 0 && r == 0) r = -85;
  return r;
}

}  // namespace MAVO::Image
