// Removal of set-aside gold versions (directories named "," + n + "," + gold) once no process
// holds their base image. Symbolic links are never followed.
#pragma once

#include <string>

namespace MAVO {
namespace Util {
// cache: the directory of MAVO_CACHEIO_DIR (nothing when unset); otherwise the service
// account's gold areas.
void delete_unused_gold_versions(bool cache);
}  // namespace Util
}  // namespace MAVO

// Cleans one directory; with descend also the "gold" directory of each sub-directory whose
// name does not begin with ",".
void traverse_for_deletion(const std::string& dir, bool descend);

// True when another process holds a lock on `path` or it cannot be opened for writing.
bool gold_image_in_use(const std::string& path);
