// Files a desktop leaves in its owner's tree besides its own directory: the failed and install
// marker directories, the last-boot file with its start counter, and the image files that a
// sweep of a user's tree removes.
#pragma once

#include <dirent.h>

#include <string>

// Removes the directories dir + "/,failed-" + desktop and dir + "/,install-" + desktop; a
// marker that is not a directory stays.
void remove_markers(const std::string& dir, const std::string& desktop);
// Rewrites the last-boot file at `path` with its start counter at 0 (nothing when the file is
// missing). A file that cannot be rewritten ends the process with status 85.
void reset_start_count(const std::string& path);
// Unlinks every file below `dir` whose name holds ".IMG" and resets every "mavo.last_boot"
// found there. 0, or -1 when `dir` cannot be scanned.
int sweep_image_files(const std::string& dir);
// The sweep's entry filter: names holding ".IMG", "mavo.last_boot", directories and entries of
// unknown type.
int image_entry_filter(const struct dirent* entry);
