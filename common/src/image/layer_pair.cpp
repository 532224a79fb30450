// The uuid pair of a qcow2 layer: 73 bytes ("start_end") at offset 2048, inside the first
// cluster behind the header and the backing-file name.
#include "layer_pair.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/map.h"

static MAVO::Log_func flog("", "");

namespace MAVO::Image {

namespace {

void log_op(const char* op, pelor_log_level_t level, const std::string& text) {
  flog.ss << "[" << op << "] " << text;
  flog.log(level);
}

}  // namespace

int write_pair(const std::string& start, const std::string& end, const std::string& path) {
  static const char* op = "fill_qcow2_head_base_file";
  std::string text = start + "_" + end;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    log_op(op, PELOR_LOG_ERR, "open file " + path + " failed: " + strerror(errno));
    return -1;
  }
  ssize_t n = ::pwrite(fd, text.data(), text.size(), PAIR_OFFSET);
  if (n < 0 || static_cast<size_t>(n) != text.size()) {
    log_op(op, PELOR_LOG_ERR, "pwrite file " + path + " failed: " + strerror(n < 0 ? errno : ENOSPC));
    ::close(fd);
    return -1;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    log_op(op, PELOR_LOG_ERR, "pwrite file " + path + " failed: " + strerror(errno));
    return -1;
  }
  if (MAVO::log.level_info()) log_op(op, PELOR_LOG_INFO, "fill qcow2 head, and uuid str is " + text);
  return 0;
}

int write_pair(const std::string& start, const std::string& end, const std::string& dir, int version) {
  return write_pair(start, end, dir + "/" + Disk_image::layer_name(version));
}

int read_pair(std::string& start, std::string& end, const std::string& path) {
  static const char* op = "obtain_one_qcow2_head_base_file";
  start.clear();
  end.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_op(op, PELOR_LOG_ERR, "open file " + path + " failed: " + strerror(errno));
    return -1;
  }
  char buf[PAIR_LEN + 1] = {};
  ssize_t n = ::pread(fd, buf, PAIR_LEN, PAIR_OFFSET);
  int err = errno;
  ::close(fd);
  if (n < 0) {
    log_op(op, PELOR_LOG_ERR, "pread file " + path + " failed: " + strerror(err));
    return -1;
  }
  std::string text(buf);
  if (MAVO::log.level_info())
    log_op(op, PELOR_LOG_INFO, "obtain file " + path + " qcow2 head, and uuid str chain is " + text);
  if (text.size() != PAIR_LEN) {
    log_op(op, PELOR_LOG_ERR, "file " + path + " uuid is not right");
    return -1;
  }
  std::vector<std::string> parts;
  MAVO::Util::split(parts, text, '_');
  if (parts.size() != 2 || parts[0].size() != parts[1].size()) {
    if (MAVO::log.level_info()) log_op(op, PELOR_LOG_INFO, "file " + path + " uuid is not right");
    return -1;
  }
  start = parts[0];
  end = parts[1];
  return 0;
}

int read_pair(std::string& start, std::string& end, const std::string& dir, int version) {
  return read_pair(start, end, dir + "/" + Disk_image::layer_name(version));
}

int read_chain(std::vector<std::string>& list, const std::string& dir, int version) {
  static const char* op = "obtain_all_qcow2_head";
  list.clear();
  for (int i = 1; i <= version; ++i) {
    std::string s, e;
    if (read_pair(s, e, dir, i) != 0) return -1;
    if (i == 1) {
      list.push_back(s);
    } else if (s != list.back()) {
      log_op(op, PELOR_LOG_ERR,
             "uuid is not right, ver:" + std::to_string(i - 1) + " end uuid is " + list.back() +
                 ",but ver:" + std::to_string(i) + " start uuid is " + s);
      return -1;
    }
    list.push_back(e);
  }
  if (list.empty()) {
    log_op(op, PELOR_LOG_ERR, "uuid str chain is null at dir " + dir);
    return -1;
  }
  if (MAVO::log.level_info()) {
    std::string text;
    for (const auto& u : list) text += (text.empty() ? "" : "_") + u;
    log_op(op, PELOR_LOG_INFO, "dir " + dir + " uuid str is " + text);
  }
  return 0;
}

std::string save_pair_area(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string raw(PAIR_LEN, '\0');
  ssize_t n = ::pread(fd, raw.data(), PAIR_LEN, PAIR_OFFSET);
  ::close(fd);
  if (n != static_cast<ssize_t>(PAIR_LEN)) return std::string();
  return raw;
}

int restore_pair_area(const std::string& path, const std::string& raw) {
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
    for (int i = 8; i < 16; ++i) offset = offset << 8 | head[i];
    for (int i = 16; i < 20; ++i) size = size << 8 | head[i];
    if (offset == 0 || size == 0) {
      r = 0;
    } else if (size <= 4096) {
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
  std::string raw = save_pair_area(path);
  int r = Disk_image::change_backing_store(path, backing);
  // The header rewrite clears the area even when the rebase fails half-way.
  if (restore_pair_area(path, raw) != 0 && r == 0) r = -85;
  return r;
}

}  // namespace MAVO::Image
