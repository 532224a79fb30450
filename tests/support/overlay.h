// Files added over a machine directory for one test program only: an overlay mount in the
// test's own mount namespace (the sandbox's, which is private), so fixed paths such as
// /etc/<marker> or /usr/lib/<product>/bin/<program> can be given stand-ins while the
// machine's own directory is never written.
#pragma once

#include <string>
#include <vector>

namespace pelor_test {

// Mounts an overlay over `dir` whose writable layer lives under `scratch` (made on a tmpfs
// of the sandbox) and returns the upper directory: a file written there appears in `dir`.
// Mounts on entries directly below `dir` are hidden by the overlay; those named in `keep`
// (the sandbox's passwd, group and hosts over /etc, say) are copied up first. Throws
// std::runtime_error on failure.
std::string overlay_dir(const std::string& dir, const std::string& scratch, const std::vector<std::string>& keep = {});

}  // namespace pelor_test
