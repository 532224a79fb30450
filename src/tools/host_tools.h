// The small host tools: pelor-shutdown, pelor-findsubnet and pelorenv.
#pragma once

#include <ostream>
#include <string>

// pelor-shutdown: stops a desktop runtime gracefully (SIGUSR2, then forced after a timeout)
// or by force (SIGTERM, then SIGKILL after 20 s). Its exit status.
int shutdown_main(int argc, char** argv);

// Whether an IPv4 address begins with prefix (taken to end with ".").
bool address_in_prefix(const std::string& address, std::string prefix);
// pelor-findsubnet: 1 when an interface's address lies in the prefix, 0 when none does, 2 for
// usage and errors. Its exit status.
int findsubnet_main(int argc, char** argv);

// The shell assignments of the product's paths and identity.
void print_pelorenv(std::ostream& out);
