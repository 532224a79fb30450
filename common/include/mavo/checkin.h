// File-system helpers of gold checkin: moving a directory tree by renames, and the
// same-device test that makes those renames possible.
#pragma once

#include <string>

namespace MAVO {

namespace Sys {
// True when both paths can be examined and lie on the same device (else logged, false).
bool on_same_file_system(const std::string& a, const std::string& b);
}  // namespace Sys

// Moves the content of directory `from` into the new directory `to` entry by entry, then
// removes `from`. Callers pass depth 0. 0; -85 when `to` exists or the tree is nested more
// than 10 levels; another negative value when a move failed (the entries not moved yet, and
// any entry that could not be examined, stay in `from`, which is kept).
int dir_rename(const std::string& from, const std::string& to, int depth);

}  // namespace MAVO
