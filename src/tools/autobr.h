// pelor-autobr: turns each configured Ethernet device into a bridge of the same name that
// takes over the device's addresses, hardware address and default route.
#pragma once

#include <string>
#include <vector>

namespace autobr {

// The device names of a comma-separated list: blanks around names trimmed, empty items skipped.
std::vector<std::string> device_list(const std::string& text);
// Bridges one device; 0 when bridged or already a bridge, -1 when it failed.
int bridge_device(const std::string& name);

int autobr_main(int argc, char** argv);

}  // namespace autobr
