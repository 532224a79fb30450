// mavo-provision: the command-line front end of the provisioning rules: deploys (or only
// tests) the desktops the rules give a user, reports the client-device image version for a
// user or device, or deploys the desktop pools and lists them.
#pragma once

#include <ostream>

#include "mavo/pool.h"

// The pools as "-p" lists them: one labelled block per pool, each followed by an empty line.
void print_pools(std::ostream& out, const MAVO::Provision::pool_map_t& pools);

// The whole program: its exit status.
int provision_main(int argc, char** argv);
