// The RAZ3 block image: a memory-mapped header (block map, per-block versions, carry and a
// signature) followed by 64 KiB data slots. Layout constants are in mavo/zur.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "mavo/disk_image.h"
#include "mavo/zur.h"

// Opens `path` with the open flags `flags` and checks that it is a RAZ3 image (length, magic,
// size and allocated words). The descriptor, or -1 after logging why.
int pelor_raz3_open(const char* path, int flags);
// A shared mapping of the first RAZ3_HEADER_LEN bytes of `fd`, or MAP_FAILED.
void* pelor_raz3_map(int fd, int prot);
// Seeks `fd` to the data of `block` (mapped header `header`); the new offset, or -1 (errno set)
// for a block outside the map, an unmapped block or a failed seek.
off_t pelor_raz3_seek_block(int fd, const uint32_t* header, uint64_t block);

namespace MAVO {

class Raz3 : public Disk_image_interface {
public:
  using mode_t = int;
  static constexpr mode_t MODE_READ = 1;
  static constexpr mode_t MODE_READ_WRITE = 2;

  // Closed, not valid, counters 0.
  Raz3();
  // Reads the header summary of `path` (open read-only, then closed again).
  explicit Raz3(const std::string& path);
  ~Raz3() override;
  Raz3(const Raz3&) = delete;
  Raz3& operator=(const Raz3&) = delete;

  // Writes a new, empty RAZ3 file: `blocks` blocks of virtual size, nothing allocated, every
  // block unmapped with version `initial_version`, the given 32-byte signature. 0, -22 (size
  // out of range), or -85. The image tool gives fresh images version 1, which block transfers
  // take to mean "never written".
  static int create(const std::string& path, uint32_t blocks,
                    const unsigned char (&signature)[Zur::RAZ3_SIGNATURE_LEN],
                    uint32_t initial_version = 0);

  // 0; -85 when the file is missing or not a RAZ3 image; -41 when the header cannot be mapped.
  int open(const std::string& path, mode_t mode);
  int close();

  // One 64 KiB block. 0, or -1 for a block or slot outside the image, an unmapped block (read),
  // a closed or read-only image (write) or an I/O failure. Not valid: ends the process.
  int read_block(uint64_t block, void* buffer, uint32_t& slot, uint32_t& version);
  int write_block(uint64_t block, const void* buffer, uint64_t slot, uint32_t version);

  // Takes size, carry and signature of `other` into this image's header and summary.
  void update_on_disk(const Raz3& other);

  uint32_t size() const { return m_size; }
  uint32_t carry() const { return m_carry; }
  uint32_t highest_allocated() const { return m_highest_allocated; }
  uint32_t version_number() const { return m_ver; }
  uint32_t get_changed() const { return m_changed_since_ver; }
  uint64_t get_version() const { return (static_cast<uint64_t>(m_carry) << 32) | m_ver; }
  const std::string& signature() const { return m_signature; }
  const unsigned char* raw_signature() const { return m_raw_signature; }
  bool has_signature() const { return m_has_signature; }
  const std::string& path() const { return m_path; }
  bool is_valid() const { return m_valid; }
  bool is_open() const { return m_fd >= 0; }
  bool is_writable() const { return is_open() && m_mode == MODE_READ_WRITE; }
  bool is_empty() const;
  // The mapped header words; ends the process when no header is mapped.
  uint32_t* header();
  uint32_t* version_block(uint64_t block);

  // Disk_image_interface
  int deserialize(const MAVO::Util::Map& record) override;
  void serialize(std::ostream& out) const override;
  void to_env(std::ostream& out) const override;
  int version() const override { return 1; }
  std::string version_merge() const override { return std::string(); }
  mavo_gold_t gold_version() const override;
  std::string type() const override { return "raz3"; }
  int size_in_gigs() override;
  bool exists() override { return m_valid; }
  bool use_details_in_comparisons() override { return false; }
  bool use_mtime_in_comparisons() override { return false; }
  bool equals(const Disk_image_interface& other) const override;
  bool is_older_than(const Disk_image_interface& other) const override;
  bool is_compatible_with(const Disk_image_interface& other) const override;
  bool has_proprietary_resize() const override { return true; }
  int resize(const std::string& file, const std::string& gigs) override;

  // Two hexadecimal digits per byte into `raw`; a text of another length than 64 is logged and
  // converted as far as it goes (the rest of `raw` is zero).
  static void hex_sig_to_raw(const std::string& hex, unsigned char (&raw)[Zur::RAZ3_SIGNATURE_LEN]);

private:
  void abort_if_not_open(const char* signature) const;
  void init_from_disk();
  uint32_t word(std::size_t index) const;
  void set_word(std::size_t index, uint32_t value);

  int m_fd = -1;
  uint32_t* m_header = nullptr;
  bool m_valid = false;
  mode_t m_mode = MODE_READ;
  uint32_t m_size = 0;
  uint32_t m_highest_allocated = 0;
  uint32_t m_carry = 0;
  uint32_t m_ver = 0;
  uint32_t m_changed_since_ver = 0;
  bool m_has_signature = false;
  std::string m_signature;
  unsigned char m_raw_signature[Zur::RAZ3_SIGNATURE_LEN] = {};
  std::string m_path;
};

}  // namespace MAVO
