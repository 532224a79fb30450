// Real qemu-img for the tests, made deterministic where it is not by itself: LUKS images are
// made with the steady thread clock preloaded (tests/fakes/steady-cputime), since qemu-img
// otherwise gives up now and then on a loaded machine ("Unable to get accurate CPU usage").
#pragma once

#include <string>
#include <vector>

namespace pelor_test {

// From now on every qemu-img this process starts, itself or through the program under test,
// gets the steady clock (LD_PRELOAD; sanitized children are told to accept the preload).
void steady_qemu_img();

// Runs /usr/bin/qemu-img with `args` (standard output discarded); its exit status, -1 when it
// could not be started.
int qemu_img(const std::vector<std::string>& args);

// Whether a QEMU holds `path` open for writing (its lock on the byte of the write permission),
// asked without taking a lock: a probe by qemu-img itself holds a lock that keeps a QEMU just
// starting from getting its own, and that QEMU then ends.
bool image_held_for_write(const std::string& path);

// A qcow2 image of `size` ("16M", "1G"), LUKS-encrypted under the pass phrase `secret`.
bool make_luks_image(const std::string& path, const std::string& secret, const std::string& size);

}  // namespace pelor_test
