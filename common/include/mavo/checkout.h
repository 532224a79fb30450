// Helpers of desktop checkout (the operation itself is MAVO::Session::checkout).
#pragma once

#include <cstdint>
#include <string>

namespace MAVO {
// k KiB as the free-space message shows it: "GB" from 1,044,480 KiB, "MB" above 1023 KiB,
// else "KB"; the integer quotient plus 0.05 with one decimal ("2.0 GB").
std::string checkout_size_text(uint64_t k);
}  // namespace MAVO
