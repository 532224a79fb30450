// Programs the daemon runs for their output: an argument vector, never a shell.
#pragma once

#include <string>
#include <vector>

// Standard output of a program, at most `max` bytes; false when it could not be started.
bool program_output(const std::string& path, const std::vector<std::string>& args, size_t max, std::string& out);
