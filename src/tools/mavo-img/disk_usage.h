// How many bytes the image files of a desktop take, as the console's disk-usage views show it.
#pragma once

#include <cstdint>
#include <string>

namespace MAVO {
class Session;
}

// The byte lengths of every file whose name holds ".IMG" below `dir` (links followed).
uint64_t image_files_size(const std::string& dir);
// The desktop directory's image bytes, plus those of its image directory when that lies apart.
uint64_t desktop_image_bytes(MAVO::Session& desktop);
