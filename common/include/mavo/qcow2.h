// The qcow2 format of an image directory: a chain of layer files, one per version, whose
// current version "mavo.gold" records. The layer files themselves are left to qemu-img.
#pragma once

#include <string>

#include "mavo/disk_image.h"

namespace MAVO {

class Qcow2 : public Disk_image_interface {
public:
  // Built from a record: both directories "uninitialized".
  Qcow2();
  Qcow2(const std::string& imgdir, const std::string& dir);

  int deserialize(const MAVO::Util::Map& record) override;
  void serialize(std::ostream& out) const override;
  void to_env(std::ostream& out) const override;
  int version() const override { return m_version; }
  std::string version_merge() const override { return m_merge; }
  mavo_gold_t gold_version() const override;
  std::string type() const override { return "qcow2"; }
  // Virtual size of the head layer in whole GB (asked once); -85 when qemu-img cannot tell.
  int size_in_gigs() override;
  // "mavo.gold" and the head layer agree; the answer is cached for the object's life.
  bool exists() override;
  bool use_details_in_comparisons() override { return true; }
  bool use_mtime_in_comparisons() override { return true; }
  bool equals(const Disk_image_interface&) const override { return false; }
  bool is_older_than(const Disk_image_interface&) const override { return false; }
  bool is_compatible_with(const Disk_image_interface&) const override { return true; }
  bool has_proprietary_resize() const override { return false; }
  int resize(const std::string&, const std::string&) override { return -1; }

  const std::string& dir() const { return m_dir; }
  const std::string& imgdir() const { return m_imgdir; }

private:
  bool m_exists_known = false;
  bool m_missing_known = false;
  int m_size_gigs = 0;
  int m_version = 0;
  std::string m_merge;
  std::string m_dir = "uninitialized";
  std::string m_imgdir = "uninitialized";
};

}  // namespace MAVO
