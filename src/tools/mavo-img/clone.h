// Pieces that the gold clone and the server VM clone share: the clone's metadata and its record
// of the image it came from.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace MAVO {
class Disk_image;
}

// The clone's "mavo.gold": one flat version of `size` bytes, changed at `mtime`.
std::string clone_mavo_gold_text(int64_t size, time_t mtime, const std::string& distro);

enum class Parent_record { written, open_failed, no_mtime };
// Writes `dst_dir`/"mavo.parent": the line of the source image `source` (of gold name
// `goldname`, configuration directory `src_dir`), then the source's own ancestry.
Parent_record write_parent_record(const MAVO::Disk_image& source, const std::string& goldname,
                                  const std::string& src_dir, const std::string& dst_dir);

// Copies `name` of `src_dir` to `dst_dir` when the source has it: NOTE "copy <what>...succ."
// or WARN "...failed."; the result is only logged.
void copy_optional(const std::string& from, const std::string& to, const std::string& what_from,
                   const std::string& what_to, const std::string& ok, const std::string& bad);
