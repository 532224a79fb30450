// Desktop files carried inside image-transfer messages: nested "__SPLIT__0" records with
// "path", an optional "mode" (decimal permission bits), an optional "size" (bytes of data to
// take, for data that ends in a line break of its own) and the data after "__DATA__".
#pragma once

#include <string>

#include "mavo/map.h"

namespace MAVO {
namespace Smart {

// Whether a record's path may be written: one plain file name (no "/", not "." or "..").
bool is_plain_file_name(const std::string& name);

// Writes `record` as directory + "/" + path + suffix (never through a symbolic link, mode bits
// masked to 0777) and logs "wrote <file>[ with mode <octal>]". 0; -85 for a path that is not a
// plain file name or a "size" beyond the data; -1 when the file cannot be created or written.
int write_file_record(const std::string& directory, const MAVO::Util::Map& record, const std::string& suffix);

}  // namespace Smart
}  // namespace MAVO
