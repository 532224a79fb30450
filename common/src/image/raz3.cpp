// The RAZ3 block image: open and check, header summary, single-block I/O, records and resize.
#include "mavo/raz3.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

#include "image_util.h"
#include "mavo/debug.h"
#include "mavo/map.h"

static MAVO::Log_func flog("", "");

using namespace MAVO::Zur;

namespace {

uint32_t le_word(const unsigned char* p) {
  uint32_t w;
  memcpy(&w, p, sizeof w);
  return le32toh(w);
}

// Reads exactly `len` bytes from the current offset; the count read (short on end of file).
ssize_t read_full(int fd, void* buffer, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t write_full(int fd, const void* buffer, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, static_cast<const char*>(buffer) + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// What an open learns from the block map and the versions.
struct Map_summary {
  uint32_t highest = 1;  // one past the highest mapped block, block 0 aside; 1 when none
  uint32_t ver = 1;      // the highest version of a mapped block, at least 1
  uint32_t changed = 0;  // mapped blocks of a version other than 0
};

// The map and its versions are 4 Mi words each, read at every open: the pass has no branches,
// so that it runs as vector code. A fuzz build would count each of its comparisons as coverage
// and check each word's address, which made one open take a third of a second; its branches
// teach a fuzzer nothing the summary does not show, and the words lie in a file mapping that
// the sanitizers have no bounds for.
#if defined(__clang__)
__attribute__((noinline, no_sanitize("coverage", "address", "undefined")))
#endif
Map_summary summarize_map(const uint32_t* map, const uint32_t* versions) {
  uint32_t highest = 1, ver = 1, changed = 0;
  for (uint32_t i = 0; i < RAZ3_MAX_BLOCKS; ++i) {
    const uint32_t mapped = 0u - (map[i] != UNMAPPED);  // all ones or zero
    const uint32_t v = le32toh(versions[i]) & mapped;    // an unmapped block counts as version 0
    // No calls (std::max) here: a fuzz build would not inline them into this function.
    ver = v > ver ? v : ver;
    changed += v != 0;
    const uint32_t next = (i + 1) & mapped;  // block 0 gives 1, the least anyway
    highest = next > highest ? next : highest;
  }
  return {highest, ver, changed};
}

std::string io_error_text(ssize_t n) {
  // A short count leaves errno untouched; say what happened instead of "Success".
  return n < 0 ? strerror(errno) : "short transfer of " + std::to_string(n) + " bytes";
}

}  // namespace

int pelor_raz3_open(const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) {
    flog.ss << "open " << path << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    flog.ss << "fstat " << path << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    ::close(fd);
    return -1;
  }
  if (static_cast<uint64_t>(st.st_size) < RAZ3_DATA_OFFSET) {
    flog.ss << path << " is smaller than " << RAZ3_DATA_OFFSET << " bytes";
    flog.log(PELOR_LOG_ERR);
    ::close(fd);
    return -1;
  }
  unsigned char head[12];
  ssize_t n = read_full(fd, head, sizeof head);
  lseek(fd, 0, SEEK_SET);
  uint32_t size = le_word(head + 4 * WORD_SIZE);
  uint32_t allocated = le_word(head + 4 * WORD_ALLOCATED);
  if (n != static_cast<ssize_t>(sizeof head) || !has_magic(head, MAGIC_RAZ3) ||
      size > RAZ3_MAX_BLOCKS || allocated > size) {
    flog.ss << "failed to read header from " << path;
    flog.log(PELOR_LOG_ERR);
    ::close(fd);
    return -1;
  }
  return fd;
}

void* pelor_raz3_map(int fd, int prot) {
  return mmap(nullptr, RAZ3_HEADER_LEN, prot, MAP_SHARED, fd, 0);
}

off_t pelor_raz3_seek_block(int fd, const uint32_t* header, uint64_t block) {
  if (block >= RAZ3_MAX_BLOCKS) {
    errno = EINVAL;
    return -1;
  }
  uint32_t slot = le32toh(header[WORD_MAP + block]);
  if (slot == UNMAPPED) {
    errno = EINVAL;
    return -1;
  }
  return lseek(fd, static_cast<off_t>(raz3_slot_offset(slot)), SEEK_SET);
}

namespace MAVO {

Raz3::Raz3() = default;

Raz3::Raz3(const std::string& path) : m_ver(1) {
  if (open(path, MODE_READ) == 0) close();
}

Raz3::~Raz3() { close(); }

int Raz3::create(const std::string& path, uint32_t blocks,
                 const unsigned char (&signature)[RAZ3_SIGNATURE_LEN], uint32_t initial_version) {
  if (blocks == 0 || blocks > RAZ3_MAX_BLOCKS) {
    flog.ss << "cannot create " << path << " with " << blocks << " blocks";
    flog.log(PELOR_LOG_ERR);
    return -22;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    flog.ss << "open " << path << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return -85;
  }
  bool ok = ftruncate(fd, static_cast<off_t>(RAZ3_DATA_OFFSET)) == 0;
  // Word 0-2, then the block map: every block unmapped. Versions, carry and the rest stay 0.
  std::vector<uint32_t> chunk(0x10000, htole32(UNMAPPED));
  if (ok) {
    unsigned char head[12];
    memcpy(head, MAGIC_RAZ3, MAGIC_LEN);
    uint32_t w = htole32(blocks);
    memcpy(head + 4, &w, 4);
    w = 0;
    memcpy(head + 8, &w, 4);
    ok = write_full(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
  }
  for (size_t done = 0; ok && done < RAZ3_MAX_BLOCKS; done += chunk.size())
    ok = write_full(fd, chunk.data(), chunk.size() * 4) == static_cast<ssize_t>(chunk.size() * 4);
  if (ok && initial_version != 0) {
    std::fill(chunk.begin(), chunk.end(), htole32(initial_version));
    for (size_t done = 0; ok && done < RAZ3_MAX_BLOCKS; done += chunk.size())
      ok = write_full(fd, chunk.data(), chunk.size() * 4) == static_cast<ssize_t>(chunk.size() * 4);
  }
  if (ok)
    ok = pwrite(fd, signature, RAZ3_SIGNATURE_LEN, 4 * RAZ3_WORD_SIGNATURE) ==
         static_cast<ssize_t>(RAZ3_SIGNATURE_LEN);
  if (ok) ok = fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    flog.ss << "failed to create " << path << ": " << strerror(saved);
    flog.log(PELOR_LOG_ERR);
    ::unlink(path.c_str());
    return -85;
  }
  return 0;
}

int Raz3::open(const std::string& path, mode_t mode) {
  close();
  if (access(path.c_str(), F_OK) != 0) return -85;
  int fd = pelor_raz3_open(path.c_str(), mode == MODE_READ_WRITE ? O_RDWR : O_RDONLY);
  if (fd < 0) return -85;
  int prot = PROT_READ | (mode == MODE_READ_WRITE ? PROT_WRITE : 0);
  void* map = pelor_raz3_map(fd, prot);
  if (map == MAP_FAILED) {
    flog.ss << "failed to map " << path << ": " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    ::close(fd);
    m_fd = -1;
    return -41;
  }
  m_fd = fd;
  m_header = static_cast<uint32_t*>(map);
  m_mode = mode;
  m_path = path;
  init_from_disk();
  m_valid = true;
  return 0;
}

int Raz3::close() {
  if (m_fd >= 0) {
    if (m_header) munmap(m_header, RAZ3_HEADER_LEN);
    ::close(m_fd);
    m_fd = -1;
  }
  m_header = nullptr;
  return 0;
}

uint32_t Raz3::word(std::size_t index) const { return le32toh(m_header[index]); }

void Raz3::set_word(std::size_t index, uint32_t value) { m_header[index] = htole32(value); }

void Raz3::abort_if_not_open(const char* signature) const {
  if (m_header) return;
  flog.ss << "aborting in " << signature;
  flog.log(PELOR_LOG_ERR);
  MAVO::log.stack_trace();
  exit(85);
}

uint32_t* Raz3::header() {
  abort_if_not_open(__PRETTY_FUNCTION__);
  return m_header;
}

uint32_t* Raz3::version_block(uint64_t block) {
  abort_if_not_open(__PRETTY_FUNCTION__);
  if (block >= RAZ3_MAX_BLOCKS) return nullptr;
  return m_header + RAZ3_WORD_VERSIONS + block;
}

void Raz3::init_from_disk() {
  abort_if_not_open(__PRETTY_FUNCTION__);
  m_size = word(WORD_SIZE);
  m_carry = word(RAZ3_WORD_CARRY);
  const Map_summary summary = summarize_map(m_header + WORD_MAP, m_header + RAZ3_WORD_VERSIONS);
  m_highest_allocated = summary.highest;
  m_ver = summary.ver;
  m_changed_since_ver = summary.changed;
  m_has_signature = true;
  memcpy(m_raw_signature, m_header + RAZ3_WORD_SIGNATURE, RAZ3_SIGNATURE_LEN);
  static const char digits[] = "0123456789ABCDEF";
  m_signature.clear();
  for (unsigned char b : m_raw_signature) {
    m_signature += digits[b >> 4];
    m_signature += digits[b & 15];
  }
}

int Raz3::read_block(uint64_t block, void* buffer, uint32_t& slot, uint32_t& version) {
  if (!m_valid) Image::fatal(__PRETTY_FUNCTION__, "read_block to invalid image");
  if (!m_header) {
    flog.ss << "read_block on closed image " << m_path;
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  if (block >= m_size || block >= RAZ3_MAX_BLOCKS) {
    flog.ss << "block " << block << " is outside ZUR image " << m_path << " of " << m_size
            << " blocks";
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  uint32_t s = word(WORD_MAP + block);
  if (s == UNMAPPED || s >= m_size) {
    flog.ss << "block " << block << " has no data slot in ZUR image " << m_path;
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  if (lseek(m_fd, static_cast<off_t>(raz3_slot_offset(s)), SEEK_SET) < 0) {
    flog.ss << "failed to seek to block " << block << " in ZUR image: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  ssize_t n = read_full(m_fd, buffer, BLOCK_BYTES);
  if (n != static_cast<ssize_t>(BLOCK_BYTES)) {
    flog.ss << "failed to read block " << block << " in ZUR image: " << io_error_text(n);
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  slot = s;
  version = word(RAZ3_WORD_VERSIONS + block);
  return 0;
}

int Raz3::write_block(uint64_t block, const void* buffer, uint64_t slot, uint32_t version) {
  if (!m_valid) Image::fatal(__PRETTY_FUNCTION__, "write_block to invalid image");
  if (!is_writable()) {
    flog.ss << "write_block to ZUR image " << m_path << " that is not open for writing";
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  if (block >= m_size || block >= RAZ3_MAX_BLOCKS || slot >= m_size) {
    flog.ss << "block " << block << " or slot " << slot << " is outside ZUR image " << m_path
            << " of " << m_size << " blocks";
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  uint32_t s = static_cast<uint32_t>(slot);
  if (lseek(m_fd, static_cast<off_t>(raz3_slot_offset(s)), SEEK_SET) < 0) {
    flog.ss << "failed to seek to block " << block << " in ZUR image: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  ssize_t n = write_full(m_fd, buffer, BLOCK_BYTES);
  if (n != static_cast<ssize_t>(BLOCK_BYTES)) {
    flog.ss << "failed to write block " << block << " in ZUR image: " << io_error_text(n);
    flog.log(PELOR_LOG_ERR);
    // The slot's data may be torn: a block that already pointed there must not keep it.
    if (word(WORD_MAP + block) == s) set_word(WORD_MAP + block, UNMAPPED);
    return -1;
  }
  set_word(WORD_MAP + block, s);
  set_word(RAZ3_WORD_VERSIONS + block, version);
  if (s >= word(WORD_ALLOCATED)) set_word(WORD_ALLOCATED, s + 1);
  return 0;
}

void Raz3::update_on_disk(const Raz3& other) {
  abort_if_not_open(__PRETTY_FUNCTION__);
  if (!is_writable()) {
    flog.ss << "update_on_disk: " << m_path << " is not open for writing";
    flog.log(PELOR_LOG_ERR);
    return;
  }
  // The other summary comes from a peer: a size the header cannot hold would make the file
  // unreadable at its next open.
  if (other.m_size > RAZ3_MAX_BLOCKS || other.m_size < word(WORD_ALLOCATED)) {
    flog.ss << "update_on_disk: refusing size " << other.m_size << " for " << m_path
            << " with " << word(WORD_ALLOCATED) << " allocated slots";
    flog.log(PELOR_LOG_ERR);
    return;
  }
  memcpy(m_header + RAZ3_WORD_SIGNATURE, other.m_raw_signature, RAZ3_SIGNATURE_LEN);
  set_word(WORD_SIZE, other.m_size);
  set_word(RAZ3_WORD_CARRY, other.m_carry);
  m_has_signature = other.m_has_signature;
  m_signature = other.m_signature;
  memcpy(m_raw_signature, other.m_raw_signature, RAZ3_SIGNATURE_LEN);
  m_size = other.m_size;
  m_carry = other.m_carry;
}

bool Raz3::is_empty() const {
  return m_carry == 0 && m_ver <= 1 && m_changed_since_ver == 0 && m_highest_allocated == 0;
}

mavo_gold_t Raz3::gold_version() const {
  if (!m_valid) Image::fatal(__PRETTY_FUNCTION__, "failed to look up gold version");
  mavo_gold_t g;
  g.version = m_ver;
  g.carry = m_carry;
  g.changed_since_ver = m_changed_since_ver;
  return g;
}

int Raz3::size_in_gigs() {
  // Whole GB below the size word, as the resize tool counts them.
  return m_valid ? static_cast<int>(m_size / BLOCKS_PER_GB) : -85;
}

bool Raz3::equals(const Disk_image_interface& other) const {
  const Raz3* o = dynamic_cast<const Raz3*>(&other);
  return o && get_version() == o->get_version() && m_changed_since_ver == o->m_changed_since_ver;
}

bool Raz3::is_older_than(const Disk_image_interface& other) const {
  const Raz3* o = dynamic_cast<const Raz3*>(&other);
  if (!o) return false;
  return get_version() < o->get_version() ||
         (get_version() == o->get_version() && m_changed_since_ver < o->m_changed_since_ver);
}

bool Raz3::is_compatible_with(const Disk_image_interface& other) const {
  const Raz3* o = dynamic_cast<const Raz3*>(&other);
  if (!o) {
    flog.ss << "a " << other.type() << " image is not compatible with RAZ3 image " << m_path;
    flog.log(PELOR_LOG_ERR);
    return false;
  }
  if (o->is_empty()) return true;
  if (m_has_signature && m_signature != o->m_signature) {
    flog.ss << "Signature mismatch: [" << m_signature << "][" << o->m_signature << "]";
    flog.log(PELOR_LOG_ERR);
    return false;
  }
  if (o->get_version() >= get_version()) return true;
  flog.ss << "has the image version gone backward? had " << get_version() << " now got "
          << o->get_version();
  flog.log(PELOR_LOG_ERR);
  return false;
}

void Raz3::serialize(std::ostream& out) const {
  out << "# " << m_path << "\n"
      << "type: raz3\n"
      << "size: " << m_size << "\n"
      << "highest_allocated: " << m_highest_allocated << "\n"
      << "carry: " << m_carry << "\n"
      << "ver: " << m_ver << "\n"
      << "changed_since_ver: " << m_changed_since_ver << "\n"
      << "signature: " << m_signature << "\n";
}

void Raz3::to_env(std::ostream& out) const { out << "type=raz3\n"; }

void Raz3::hex_sig_to_raw(const std::string& hex, unsigned char (&raw)[RAZ3_SIGNATURE_LEN]) {
  memset(raw, 0, sizeof raw);
  if (hex.size() != 2 * RAZ3_SIGNATURE_LEN) {
    flog.ss << "hex_sig_to_raw: sig size should be 64, is " << hex.size();
    flog.log(PELOR_LOG_WARN);
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  for (size_t i = 0; i < RAZ3_SIGNATURE_LEN && 2 * i + 1 < hex.size(); ++i)
    raw[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
}

int Raz3::deserialize(const MAVO::Util::Map& record) {
  close();
  m_size = static_cast<uint32_t>(record.as_ulong_long("size"));
  m_highest_allocated = static_cast<uint32_t>(record.as_ulong_long("highest_allocated"));
  m_carry = static_cast<uint32_t>(record.as_ulong_long("carry"));
  m_ver = static_cast<uint32_t>(record.as_ulong_long("ver"));
  m_changed_since_ver = static_cast<uint32_t>(record.as_ulong_long("changed_since_ver"));
  m_signature = record.lookup("signature");
  m_has_signature = true;
  hex_sig_to_raw(m_signature, m_raw_signature);
  m_valid = true;
  m_path = "from message";
  return 0;
}

int Raz3::resize(const std::string& file, const std::string& gigs) {
  close();
  std::string tool = Disk_image::program_path("pelor-zur-resize");
  if (Image::run({tool, file, gigs}) == 0) return 0;
  flog.ss << "failed to resize " << file;
  flog.log(PELOR_LOG_ERR);
  return -85;
}

}  // namespace MAVO
