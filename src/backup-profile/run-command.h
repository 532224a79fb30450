// Outside commands of the editor and the symbolic link pass: started directly with their
// argument vector, never through a shell, so that no character of a path or a password is
// interpreted.
#pragma once

#include <string>
#include <vector>

// Runs args[0] (an absolute path) with the arguments as they are and waits for it; the raw wait
// status (0 on success), -1 when it could not be started. `input`, when given, is written to
// the command's standard input, which is then closed; otherwise the command inherits it.
int bp_run_command(const std::vector<std::string>& args, const std::string* input = nullptr);
