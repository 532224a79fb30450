// Opening files in directories that another account can write.
#pragma once

#include <sys/types.h>

#include <string>

namespace MAVO {

// Opens `path` (flags of open(2)) without following a link at its last name, so that a root
// process writing in a directory another account can write (logs, run directories) never writes
// through a link planted there. `mode` is applied through the descriptor, to a regular file only;
// a mode that lets others in only to a file of a single name (a hard link planted in the
// directory keeps its target's mode). The descriptor (close-on-exec), or -1 with errno set
// (ELOOP for a link).
int open_no_follow(const std::string& path, int flags, mode_t mode);

// Replaces the file at `path` whole with `data`, readers seeing the old file or the new one:
// the data goes to "<name>.tmp" beside it, made afresh (whatever stood at that name is removed
// first, a link never followed), gets `mode` and, unless `uid` is -1, that owner through its
// descriptor, and is renamed over `path`. The directory is opened without following a link at
// its last name and both names are taken relative to it. 0, or -1 with errno set.
int replace_file_no_follow(const std::string& path, const std::string& data, mode_t mode, uid_t uid = uid_t(-1),
                           gid_t gid = gid_t(-1));

// chmod(2) that never follows a link at the last name: -1 with EOPNOTSUPP for a link.
int chmod_no_follow(const std::string& path, mode_t mode);

}  // namespace MAVO
