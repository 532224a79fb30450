// Internal snapshots of qcow2 image files, as qemu-img's "snapshot" command lists and changes
// them.
#pragma once

#include <string>
#include <vector>

// Appends the names of `dir`'s entries whose text from the first "." on is exactly ".IMG", in
// directory order; logs at WARN and leaves `names` alone when the directory cannot be read.
void list_image_files(const std::string& dir, std::vector<std::string>& names);
// The tags of a "snapshot -l" listing (two header lines, then id and tag per line).
std::vector<std::string> snapshot_tags(const std::string& listing);
// True when "snapshot -l" of `path` lists `tag`.
bool image_has_snapshot(const std::string& path, const std::string& tag);
// Appends the tags of `path` (read shared, as the file may be in use); 0, or -1 when qemu-img
// could not be run.
int list_snapshot_names(const std::string& path, std::vector<std::string>& names);
// Tags joined by "#".
std::string join_tags(const std::vector<std::string>& tags);
// The order of a server VM's image files: "GUEST.IMG" first, then by the number that the
// digits of the name form (DISK2.IMG before DISK10.IMG).
bool image_file_less(const std::string& a, const std::string& b);
