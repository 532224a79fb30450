// Opening files in directories that another account can write.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

namespace MAVO {

// Opens the directory `path` (read-only, close-on-exec) by a walk from the root (or from the
// working directory for a relative path), each name opened on its own without following a
// link. A link on the way is taken only where root alone can write the directory holding it
// (a system's own links, /var/run say), never in a directory another account can write, and
// never at the last name; the work is then done relative to the descriptor (openat, fchmodat,
// unlinkat, renameat), so that a directory swapped for a link anywhere below such a start
// cannot take it elsewhere. The descriptor, or -1 with errno set (ELOOP or ENOTDIR for a link
// refused, ENOTDIR for a name that is no directory).
int open_dir_no_follow(const std::string& path);

// The directory part and the last name of `path` ("." for a bare name; the name empty for a
// path ending in "/").
std::pair<std::string, std::string> split_dir_name(const std::string& path);

// Opens `path` (flags of open(2)) without following a link at its last name, its directory
// opened by open_dir_no_follow, so that a root process writing in a directory another account
// can write (logs, run directories) never writes through a link planted there. `mode` is applied through the descriptor, to a regular file only;
// a mode that lets others in only to a file of a single name (a hard link planted in the
// directory keeps its target's mode). The descriptor (close-on-exec), or -1 with errno set
// (ELOOP for a link).
int open_no_follow(const std::string& path, int flags, mode_t mode);

// Replaces the file at `path` whole with `data`, readers seeing the old file or the new one:
// the data goes to "<name>.tmp" beside it, made afresh (whatever stood at that name is removed
// first, a link never followed), gets `mode` and, unless `uid` is -1, that owner through its
// descriptor, and is renamed over `path`. The directory is opened by open_dir_no_follow and
// both names are taken relative to it. 0, or -1 with errno set.
int replace_file_no_follow(const std::string& path, const std::string& data, mode_t mode, uid_t uid = uid_t(-1),
                           gid_t gid = gid_t(-1));

// replace_file_no_follow of the file `name` (a plain name) in the directory open as `dfd`, for a
// caller that opened, or made, the directory once and works in it.
int replace_file_at(int dfd, const std::string& name, const std::string& data, mode_t mode, uid_t uid = uid_t(-1),
                    gid_t gid = gid_t(-1));

// chmod(2) that never follows a link at the last name (-1 with EOPNOTSUPP for a link), its
// directory opened by open_dir_no_follow.
int chmod_no_follow(const std::string& path, mode_t mode);

}  // namespace MAVO
