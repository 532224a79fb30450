// Helpers shared by the sources of the image library (not part of its interface).
#pragma once

#include <string>
#include <vector>

namespace MAVO::Image {

// Ends the process as every fatal error of the image library does: "In " + signature + ": " +
// message at ERR, a stack trace, exit status 85.
[[noreturn]] void fatal(const char* signature, const std::string& message);

// Runs argv[0] with the argument vector `argv` (no shell): standard input from /dev/null,
// standard output and error to the caller's standard error. The exit status, or -1 when the
// child could not be started.
int run(const std::vector<std::string>& argv);

// The same with the child's standard output collected into `output`. The exit status, or -1.
int run_capture(const std::vector<std::string>& argv, std::string& output);

// The argument vector as one line for messages.
std::string command_line(const std::vector<std::string>& argv);

}  // namespace MAVO::Image
