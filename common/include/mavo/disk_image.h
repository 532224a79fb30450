// A desktop's or gold image's image directory: the "mavo.gold" metadata, the format behind it
// (RAZ3 block image or a chain of qcow2 layers) and the qemu-img operations on its layers.
//
// Where the members are defined (one concern per file):
//   common/src/image/gold.cpp        mavo_gold_t
//   common/src/image/disk_image.cpp  loading, accessors, metadata writers, to_env
//   common/src/image/qemu_img.cpp    qemu-img commands and queries, resize
//   common/src/image/raz3.cpp        MAVO::Raz3 (mavo/raz3.h)
//   common/src/image/qcow2.cpp       MAVO::Qcow2 (mavo/qcow2.h), obtain_virtual_size
// The members listed under "checkout/checkin", "records, sizes and checks", "merging" and "layer
// uuid chain" below are defined in their own sources beside these.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace MAVO::Util {
class Map;
}

// The version of a gold image as it travels between nodes. Text form "%u:%u+%u" is carry,
// version, changed_since_ver; ordering is by carry, then version, then changed_since_ver.
struct mavo_gold_t {
  uint32_t version = 0;
  uint32_t carry = 0;
  uint32_t changed_since_ver = 0;

  // Reads the text form; 0 when all three numbers were read, -1 otherwise (value unchanged).
  int parse(const std::string& text);
  std::string str() const;
};

bool operator==(const mavo_gold_t& a, const mavo_gold_t& b);
bool operator!=(const mavo_gold_t& a, const mavo_gold_t& b);
bool operator>(const mavo_gold_t& a, const mavo_gold_t& b);
bool operator<(const mavo_gold_t& a, const mavo_gold_t& b);
std::ostream& operator<<(std::ostream& out, const mavo_gold_t& gold);

namespace MAVO {

// One image format. Slot order matters to nobody outside, but it is kept as designed.
class Disk_image_interface {
public:
  virtual ~Disk_image_interface() = default;

  virtual int deserialize(const MAVO::Util::Map& record) = 0;
  virtual void serialize(std::ostream& out) const = 0;
  virtual void to_env(std::ostream& out) const = 0;
  virtual int version() const = 0;
  virtual std::string version_merge() const = 0;
  virtual mavo_gold_t gold_version() const = 0;
  virtual std::string type() const = 0;
  // Whole GB of the virtual disk; negative when it cannot be found out.
  virtual int size_in_gigs() = 0;
  virtual bool exists() = 0;
  virtual bool use_details_in_comparisons() = 0;
  virtual bool use_mtime_in_comparisons() = 0;
  virtual bool equals(const Disk_image_interface& other) const = 0;
  virtual bool is_older_than(const Disk_image_interface& other) const = 0;
  virtual bool is_compatible_with(const Disk_image_interface& other) const = 0;
  virtual bool has_proprietary_resize() const = 0;
  virtual int resize(const std::string& file, const std::string& gigs) = 0;
};

class Disk_image {
public:
  // An image that was never loaded.
  Disk_image();
  // Both construct and call from_disk.
  Disk_image(const std::string& imgdir, const std::string& dir);
  explicit Disk_image(const std::string& dir);
  virtual ~Disk_image();

  Disk_image(const Disk_image&) = delete;
  Disk_image& operator=(const Disk_image&) = delete;
  Disk_image(Disk_image&&) noexcept;
  Disk_image& operator=(Disk_image&&) noexcept;

  // (Re)loads the directories; 0, or -1 (the image is then `invalid`).
  int from_disk(const std::string& imgdir, const std::string& dir);

  const std::string& dir() const { return m_dir; }
  const std::string& imgdir() const { return m_imgdir; }
  Disk_image_interface* impl() const { return m_impl.get(); }
  bool valid() const { return m_valid; }
  bool exists() const { return m_valid; }
  bool invalid() const { return m_invalid; }
  bool is_merging() const { return m_merging; }
  bool is_checked_out() const { return m_checked_out; }
  // "No info" when not valid; the gold version text for formats that do not compare details
  // (respectively mtimes) and have none recorded.
  std::string details() const;
  std::string mtime() const;
  std::string uuid_chain() const;
  const std::string& master_details() const { return m_master_details; }
  const std::string& master_mtime() const { return m_master_mtime; }
  const std::string& checkout_mtime() const { return m_checkout_mtime; }
  const std::string& distro() const { return m_distro; }
  const std::string& gpu_model() const { return m_gpu_model; }
  bool is_gpu() const { return m_is_gpu == "yes"; }
  bool is_voi() const { return m_is_voi == "yes"; }
  bool is_rud() const { return m_is_rud == "yes"; }
  bool is_uefi() const { return m_is_uefi == "yes"; }
  // A client device's copy.
  bool is_from_tevo() const;

  // Forwarders to the format (fatal without one).
  std::string type() const;
  int version() const;
  std::string version_merge() const;
  mavo_gold_t gold_version() const;

  // imgdir + "/" + layer_name(version())
  std::string head() const;
  // "GUEST.IMG" for 1, "GUEST-<v>.IMG" above; a version below 1 ends the process (85).
  static std::string layer_name(int version);
  // false when not valid; 0 means version().
  bool version_exists(int version) const;
  // The "mtime" of the global gold image `gold`, or "No info".
  static std::string mtime_of_rud(const std::string& gold);
  // `mtime` with a time for every layer `details` lists: the lists written before every
  // check-in recorded its layers lack the times of the lowest ones, which are taken from the
  // layer files in `imgdir` (left short when a file is not there).
  static std::string complete_mtime(const std::string& details, const std::string& mtime,
                                    const std::string& imgdir);

  // ---- metadata writers ----
  void write_mavo_gold(std::ostream& out, const std::string& details, const std::string& mtime,
                       int merged);
  // The metadata of the image in its current state (empty path: dir/"mavo.gold"). 0 or -85.
  int create_mavo_gold(const std::string& path = std::string());
  // The to_env form into `path`. 0 or -85.
  int store_mavo_gold(const std::string& path) const;
  void write_mavo_gold_gpu(std::ostream& out) const;
  // Metadata of a desktop installed from scratch. 0 or -85.
  static int create_new_mavo_gold(const std::string& dir, const std::string& type);
  int create_new_mavo_gold_gpu(const std::string& dir, const std::string& is_rud,
                               const std::string& is_gpu);
  // Replaces `path` with `content` through a scratch file in the same directory: every write,
  // the flush and the close are checked, and the file is renamed into place only when all of
  // them succeeded (mode 0644). On failure logs "ofstream " + path + " failed", removes the
  // scratch file, leaves `path` as it was and returns -85.
  static int write_metadata_file(const std::string& path, const std::string& content);

  // ---- records (settings form) ----
  void to_env(std::ostream& out) const;

  // ---- qemu-img ----
  // "/usr/bin/qemu-img" for MAVO_KVM_VER 210 (default) and 410, else the product's own copy.
  static std::string get_qemu_img_file();
  // Runs get_qemu_img_file() with `args` (no shell; standard input from /dev/null, standard
  // error the caller's). Standard output is collected into *output when given, else it goes to
  // the caller's standard error. The exit status, or -1 when qemu-img could not be started.
  static int exec_qemu_img(const std::vector<std::string>& args, std::string* output = nullptr);
  // PRODPATH/GPL/bin/<name> when it exists, else BINPATH/<name>.
  static std::string program_path(const std::string& name);
  static int create(const std::string& path, const std::string& size, const std::string& format,
                    const std::string& backing_file = std::string());
  static int create(const std::string& path, int size, const std::string& unit,
                    const std::string& format, const std::string& backing_file = std::string());
  static int create_option(const std::string& path, int size, const std::string& unit,
                           const std::string& format, const std::string& options,
                           const std::string& backing_file = std::string());
  static int change_backing_store(const std::string& path, const std::string& backing_file);
  static int commit_to_backing_file(const std::string& top, const std::string& base);
  static int convert_to_qcow2(const std::string& source, const std::string& target);
  static int convert_to_qcow2_option(const std::string& source, const std::string& target,
                                     const std::string& options);
  static int resize(const std::string& path, const std::string& gigs);
  static int resize(const std::string& path, int gigs);
  // The head layer, through the format's own resize when it has one.
  int resize(const std::string& gigs);
  int resize(int gigs);
  // field: "format", "size", "backing file" or "encrypted" (anything else ends the process).
  // 0, -79 (qemu-img cannot be run), -7 (no such line).
  static int query(const std::string& path, const std::string& field, std::string& value);
  // Whole GiB, rounded up from the exact byte count. 0, the query's code, or -85 (unreadable).
  static int query_size(const std::string& path, int& gigs);
  // The exact virtual size in bytes. 0, the query's code, or -85 (unreadable).
  static int query_size_bytes(const std::string& path, int64_t& bytes);
  static int query_backing_file(const std::string& path, std::string& backing_file);
  static bool query_img_encrypt(const std::string& path);
  // qemu-img check's exit status; -1 when it cannot be run.
  static int check_wholeness(const std::string& path);
  // Bytes 24-31 of a qcow2 file (big-endian virtual size); -1 on failure.
  static int64_t obtain_virtual_size(const std::string& path);

  // ---- checkout/checkin (separate source) ----
  int checkout(const std::string& target_dir, const std::string& target_imgdir, bool new_layer);
  int checkin(const std::string& gold_dir, int limit);
  int first_checkin(const std::string& gold_dir);
  static int create_torrent(const std::string& image, const std::string& torrent,
                            const std::string& hosts);

  // ---- records, sizes and checks (separate source) ----
  void serialize(std::ostream& out) const;
  int deserialize(const MAVO::Util::Map& record);
  int64_t layer_size(int version, const std::string& location) const;
  int64_t layer_time(int version, const std::string& location) const;
  std::string location_size(int version, const std::string& location) const;
  std::string location_time(int version, const std::string& location) const;
  int64_t layer_size_rud(const std::string& location, int version) const;
  std::string head_size() const;
  std::string head_time() const;
  int guest_size(int64_t& size) const;
  int guest_size_rud(int64_t& size, int version) const;
  std::string co_details() const;
  std::string tracked_path() const;
  bool verify(std::ostream& out) const;
  static void delete_all(const std::string& dir);

  // ---- merging (separate source) ----
  int commit_merge(int n);
  int convert_merge();
  int convert_merge(const std::string& dir, int limit);
  int merge(const std::string& dir, int limit);

  // ---- layer uuid chain (separate source) ----
  void init_uuid_chain();
  void init_uuid_chain_admin_one_ver();
  void init_uuid_chain_admin();

protected:
  // For the sources of the separate concerns.
  Disk_image_interface& require_impl(const char* signature) const;

  std::string m_dir;
  std::string m_imgdir;
  std::string m_details;
  std::string m_master_details;
  std::string m_mtime;
  std::string m_master_mtime;
  std::string m_distro;
  std::string m_checkout_mtime;
  std::string m_is_rud = "no";
  std::string m_is_voi = "no";
  std::string m_is_gpu = "no";
  std::string m_is_uefi = "no";
  std::string m_gpu_model;
  bool m_valid = false;
  bool m_merging = false;
  bool m_invalid = true;
  bool m_checked_out = false;
  std::unique_ptr<Disk_image_interface> m_impl;
  std::string m_uuid_chain;
};

// qcow2 images are equal when their details are; RAZ3 images when the formats say so.
bool operator==(const Disk_image& a, const Disk_image& b);

}  // namespace MAVO
