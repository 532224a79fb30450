// The monitor's one log writer: "zovirizuvoziv.txt" in the temporary directory, each line with
// its local time stamp, rotated to ".prev" at 10 MiB.
#pragma once

#include <cstddef>
#include <string>

void write_usb_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where the log lives ("/tmp/" unless a test moves it) and the size that triggers rotation.
void set_usb_log_dir(const std::string& dir);
std::string usb_log_path();
inline constexpr long usb_log_rotate_size = 10L * 1024 * 1024;
