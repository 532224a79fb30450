// mavo-print-get: delivers the print job a desktop left in its instance directory
// ("zerivod.ps", put there by pelor-print) to a destination file, as PostScript or converted
// to PDF, owned by the owner of the destination's directory. A job is removed only once the
// destination holds it, so a failed fetch leaves it for the next one.
#pragma once

#include <sys/types.h>

#include <string>

// The owner and group of the directory part of `path` (the current directory when it has
// none); a directory that cannot be examined ends the process with 85.
void get_owner_of_parent_dir(const std::string& path, uid_t& uid, gid_t& gid);

// The whole program: its exit status.
int print_get_main(int argc, char** argv);
