// Shared fixtures of the image library tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mavo/debug.h"
#include "mavo/raz3.h"
#include "mavo/zur.h"
#include "log_capture.h"
#include "sandbox.h"

namespace image_test {

// Collects the log lines written while it lives.
// The shared capture at debug level unless told; has() matches a whole line.
struct Capture : pelor_test::Log_capture {
  explicit Capture(pelor_log_level_t level = PELOR_LOG_DBG) : pelor_test::Log_capture(level) {}
  bool has(pelor_log_level_t level, const std::string& text) const { return exact(level, text) > 0; }
  bool contains(const std::string& part) const { return count(part) > 0; }
};

inline void put_word(int fd, uint64_t offset, uint32_t value) {
  uint32_t le = htole32(value);
  if (pwrite(fd, &le, 4, static_cast<off_t>(offset)) != 4) throw std::runtime_error("pwrite");
}

inline uint32_t get_word(const std::string& path, uint64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY);
  uint32_t le = 0;
  if (fd < 0 || pread(fd, &le, 4, static_cast<off_t>(offset)) != 4) throw std::runtime_error("pread");
  ::close(fd);
  return le32toh(le);
}

inline std::string get_bytes(const std::string& path, uint64_t offset, size_t len) {
  std::string out(len, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || pread(fd, out.data(), len, static_cast<off_t>(offset)) != static_cast<ssize_t>(len))
    throw std::runtime_error("pread " + path);
  ::close(fd);
  return out;
}

// A signature whose bytes are start, start+1, ...
inline void signature(unsigned char (&sig)[MAVO::Zur::RAZ3_SIGNATURE_LEN], unsigned char start) {
  for (size_t i = 0; i < sizeof sig; ++i) sig[i] = static_cast<unsigned char>(start + i);
}

// A fresh RAZ3 image made by the library, then patched word by word.
inline void make_raz3(const std::string& path, uint32_t blocks, unsigned char sig_start = 0xA0) {
  unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN];
  signature(sig, sig_start);
  if (MAVO::Raz3::create(path, blocks, sig) != 0) throw std::runtime_error("create " + path);
}

// The built resize tool where the library looks for it (/usr/lib/mavo/bin of the sandbox).
inline void install_zur_resize() {
  pelor_test::install_fake("../src/tools/pelor-zur-resize", "pelor-zur-resize");
}

inline void patch_word(const std::string& path, uint64_t offset, uint32_t value) {
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("open " + path);
  put_word(fd, offset, value);
  ::close(fd);
}

inline void map_block(const std::string& path, uint32_t block, uint32_t slot, uint32_t version) {
  patch_word(path, 4 * (MAVO::Zur::WORD_MAP + block), slot);
  patch_word(path, 4 * (MAVO::Zur::RAZ3_WORD_VERSIONS + block), version);
}

struct Run_result {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs argv (no shell) with stdout and stderr captured.
inline Run_result run_tool(const std::vector<std::string>& argv) {
  char out_name[] = "/tmp/image-test-out.XXXXXX";
  char err_name[] = "/tmp/image-test-err.XXXXXX";
  int out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  Run_result r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  auto slurp = [](int fd) {
    lseek(fd, 0, SEEK_SET);
    std::string text = pelor_test::read_to_end(fd);
    close(fd);
    return text;
  };
  r.out = slurp(out_fd);
  r.err = slurp(err_fd);
  unlink(out_name);
  unlink(err_name);
  return r;
}

}  // namespace image_test
