// Gold images made of real qcow2 layers for the checkin and merge tests: every layer holds its
// own byte pattern (written with qemu-io), carries a known uuid pair and is named relatively
// by the layer above it.
#pragma once

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "image_test_util.h"
#include "log_capture.h"
#include "mavo/disk_image.h"
#include "sandbox.h"

namespace chain_fixture {

inline std::string layer(const std::string& dir, int v) { return dir + "/" + MAVO::Disk_image::layer_name(v); }

// Known uuids: the first group says which one it is (torrent names show it).
inline std::string uuid(int i, char tag = 'a') {
  char buf[40];
  snprintf(buf, sizeof buf, "%c%07x-1111-2222-3333-444444444444", tag, i);
  return buf;
}

inline void run_ok(const std::vector<std::string>& argv) {
  auto r = image_test::run_tool(argv);
  if (r.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed: " + r.err);
  }
}

// Pattern v over 64 KiB at cluster v and over the first 4 KiB (each layer overrides the one
// below there), so that every version reads differently.
inline void write_pattern(const std::string& path, int v) {
  run_ok({"/usr/bin/qemu-io", "-f", "qcow2", "-c", "write -P " + std::to_string(v) + " " +
                                                       std::to_string(v * 65536) + " 64k",
          "-c", "write -P " + std::to_string(v + 100) + " 0 4k", path});
}

inline std::string pair_bytes(const std::string& path) { return image_test::get_bytes(path, 2048, 73); }

inline void put_pair(const std::string& path, const std::string& s, const std::string& e) {
  std::string text = s + "_" + e;
  FILE* f = fopen(path.c_str(), "r+");
  if (!f || fseek(f, 2048, SEEK_SET) != 0 || fwrite(text.data(), 1, text.size(), f) != text.size())
    throw std::runtime_error("put_pair " + path);
  fclose(f);
}

// The backing name exactly as the header records it.
inline std::string backing_name(const std::string& path) {
  std::string head = image_test::get_bytes(path, 0, 20);
  uint64_t off = 0;
  uint32_t size = 0;
  for (int i = 8; i < 16; ++i) off = off << 8 | static_cast<unsigned char>(head[i]);
  for (int i = 16; i < 20; ++i) size = size << 8 | static_cast<unsigned char>(head[i]);
  return off ? image_test::get_bytes(path, off, size) : "";
}

inline off_t size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

inline long mtime_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
}

// "details" and "mtime" of layers 1..n as the files are now.
inline std::string details_of(const std::string& dir, int n) {
  std::string out;
  for (int v = 1; v <= n; ++v) out += (v > 1 ? "-" : "") + std::to_string(size_of(layer(dir, v)));
  return out;
}
inline std::string mtimes_of(const std::string& dir, int n) {
  std::string out;
  for (int v = 1; v <= n; ++v) out += (v > 1 ? "-" : "") + std::to_string(mtime_of(layer(dir, v)));
  return out;
}

// A gold of n versions: layers with patterns 1..n, pairs (uuid(i-1), uuid(i)), "mavo.gold"
// with lists that match the files.
inline void make_gold(const std::string& dir, int n, bool voi = false, char tag = 'a') {
  for (int v = 1; v <= n; ++v) {
    std::vector<std::string> argv = {"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2"};
    if (v > 1) argv.insert(argv.end(), {"-b", MAVO::Disk_image::layer_name(v - 1), "-F", "qcow2"});
    argv.insert(argv.end(), {layer(dir, v), "4M"});
    run_ok(argv);
    write_pattern(layer(dir, v), v);
    put_pair(layer(dir, v), uuid(v - 1, tag), uuid(v, tag));
  }
  pelor_test::write_file(dir + "/mavo.gold", "type=qcow2\nversion=" + std::to_string(n) + "\ndetails=" +
                                                 details_of(dir, n) + "\nmtime=" + mtimes_of(dir, n) + "\n");
  pelor_test::write_file(dir + "/mavo.gold.gpu", std::string("is_rud=\"no\"\nis_voi=\"") + (voi ? "yes" : "no") + "\"\n");
  pelor_test::write_file(dir + "/settings.local", "PELOR_LIMIT_TIME=0\n");
}

// The guest's view of a layer (with everything below it) as a raw file.
inline void snapshot(const std::string& path, const std::string& raw) {
  run_ok({"/usr/bin/qemu-img", "convert", "-U", "-O", "raw", path, raw});
}

// qemu-img compare: both read the same guest data.
inline bool same_data(const std::string& a, const std::string& b) {
  return image_test::run_tool({"/usr/bin/qemu-img", "compare", "-U", "-q", a, b}).status == 0;
}

// Holds an operation of this process at its first log line that contains `marker`: notes there
// the content of the file `kept` and the modification times of the files `timed`, and lets the
// operation go on only once the clock shows a later second, so that whatever it writes to those
// files after that line gives them later times. The log runs at INFO meanwhile.
class Hold_at_line : public pelor_test::Log_capture {
public:
  Hold_at_line(std::string marker, std::string kept, std::vector<std::string> timed)
      : Log_capture(PELOR_LOG_INFO), m_marker(std::move(marker)), m_kept(std::move(kept)), m_timed(std::move(timed)) {}
  void line(pelor_log_level_t level, const char* message) override {
    Log_capture::line(level, message);
    if (held || !strstr(message, m_marker.c_str())) return;
    held = true;
    kept = pelor_test::try_read_file(m_kept).value_or("(unreadable)");
    long latest = 0;
    for (const auto& f : m_timed) {
      times.push_back(mtime_of(f));
      latest = std::max(latest, times.back());
    }
    // File times come from the kernel's coarse clock, or from a finer one that is never behind it.
    for (timespec now;;) {
      clock_gettime(CLOCK_REALTIME_COARSE, &now);
      if (now.tv_sec > latest) break;
      timespec step = {0, 10 * 1000 * 1000};
      nanosleep(&step, nullptr);
    }
  }

  bool held = false;
  std::string kept;
  std::vector<long> times;

private:
  std::string m_marker, m_kept;
  std::vector<std::string> m_timed;
};

}  // namespace chain_fixture
