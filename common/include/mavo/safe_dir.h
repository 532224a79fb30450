// Making and renaming directories in directories another account can write.
#pragma once

#include <sys/types.h>

#include <string>

namespace MAVO {

// Makes `path` and the directories missing above it, each made relative to its parent's
// descriptor and opened without following a link, the walk to the first existing one by
// open_dir_no_follow: a name that another account swaps for a link, before or after it is
// made, refuses the call, never making a directory, a mode or an owner elsewhere. Each
// directory made gets `mode` whatever the umask and, unless `uid` is -1, that owner; one that
// stood already is left as it is. A read-only descriptor of `path` (close-on-exec) for the
// caller to work in, or -1 with errno set (ENOTDIR for a name that is no directory, ELOOP or
// ENOTDIR for a link).
int make_dirs_no_follow(const std::string& path, mode_t mode, uid_t uid = uid_t(-1), gid_t gid = gid_t(-1));

// make_dirs_no_follow without the descriptor: 0, or -1 with errno set.
int mkdir_p_no_follow(const std::string& path, mode_t mode, uid_t uid = uid_t(-1), gid_t gid = gid_t(-1));

// rename(2) with both directories opened by open_dir_no_follow; the names themselves are
// renamed, a link at either never followed. 0, or -1 with errno set.
int rename_no_follow(const std::string& from, const std::string& to);

// For code that runs as root or as the service account itself: as root, whose work in the
// account's directories must take none of the account's links, mkdir_p_no_follow with mode 0755
// and rename_no_follow; otherwise mkdir_p and rename(2) by name, so that the account's own links
// are taken as before. 0, or -1 with errno set.
int mkdir_p_no_follow_as_root(const std::string& path);
int rename_no_follow_as_root(const std::string& from, const std::string& to);

// Whether `path` is a directory reached by open_dir_no_follow: what a check before a write
// through the helpers of safe_open.h must ask, since a plain stat follows the links they refuse.
bool is_dir_no_follow(const std::string& path);

}  // namespace MAVO
