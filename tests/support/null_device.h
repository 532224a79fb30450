// A stand-in for /dev/null that a test may watch: the same character device, on a filesystem of
// its own so that its mode can be checked without touching the machine's.
#pragma once

#include <string>

namespace pelor_test {

// Mounts a tmpfs at dir (the sandbox's own tmpfs forbid devices) and makes dir/null there, the
// device of /dev/null with mode 0666; returns its path. For checking that a program leaves a
// device's mode alone when a log or a copy is pointed at it. Throws std::runtime_error on failure.
// The mount goes with the test process's mount namespace.
std::string make_null_device(const std::string& dir);

}  // namespace pelor_test
