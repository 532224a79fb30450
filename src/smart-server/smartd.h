// The image server process: options, listeners (TLS on 48642, plain on 48643), the accept loop
// that forks one child per connection, and the signals. The session itself is Smart_server.
//
// Settings read at start:
//   PELOR_MAVOSMART_ACCEPT_ON_MGMT_PUBADDR  yes: also TLS on the management address
//   PELOR_MAVOSMART_ACCEPT_ON_USER_PUBADDR  no:  also TLS on the user-facing address
//   PELOR_MAVOSMART_PLAIN_ADDR              "*" (default, every address) or "127.0.0.1": where
//                                           the plain listener accepts
//   PELOR_DBG_DONT_FORK                     set: serve the first connection in the process, exit
#pragma once

#include <string>
#include <vector>

namespace Smartd {

constexpr int tls_port = 48642;
constexpr int plain_port = 48643;
constexpr int protocol_version = 100;

struct Options {
    bool noredirect = false;
    bool verbose = false;
};

// 0, or 1 after "unrecognized argument" on standard error. Options match by prefix.
int parse_options(int argc, char** argv, Options& options);

// What the listeners are, from the settings and the node's addresses.
struct Listen_plan {
    std::string main_host;  // "127.0.0.1" or "*"
    std::string mgmt;       // resolved management address; empty: no listener
    std::string user;       // resolved user address; empty: no listener
    std::string plain_host; // "*" or "127.0.0.1"
};
// 0, or 85 when an address lookup fails.
int plan_listeners(Listen_plan& plan);

int smartd_main(int argc, char** argv);

}  // namespace Smartd
