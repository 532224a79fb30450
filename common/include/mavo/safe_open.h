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

}  // namespace MAVO
