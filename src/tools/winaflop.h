// pelor-winaflop: the unattended-setup floppy image of a new Windows desktop, copied from the
// product's template with its marker lines filled in.
#pragma once

#include <string>
#include <vector>

namespace winaflop {

constexpr size_t image_max = 1474560;
constexpr size_t line_size = 82;

// The 82-byte marker line of the value `name`.
std::string marker_line(const std::string& name);
// The 82-byte line that sets `name` to `value`.
std::string value_line(const std::string& name, const std::string& value);
// Overwrites the first marker line of `name` within the first `size` bytes of buf (which has
// line_size zero bytes beyond them); its offset, or -1 when there is none.
long replace_marker(std::vector<char>& buf, size_t size, const std::string& name, const std::string& value);
// The host name's first label, "-" and the full name, cut to 15 characters.
std::string computer_name(const std::string& host, const std::string& full_name);

int winaflop_main(int argc, char** argv);

}  // namespace winaflop
