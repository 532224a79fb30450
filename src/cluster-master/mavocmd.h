// The cluster master process: options, one-time start-up, and the loop of role periods. A
// role period starts when the node service answers the blocking role request with 0; it
// builds the io contexts, Cm, the command-socket and node-link servers and their threads, runs
// Cm's main io context on the main thread until the role check finds the role withdrawn, and
// tears all of it down again. Nothing of a role period survives it.
//
// Exit statuses: 0 SIGTERM; 9 another instance runs; 20 not root, a bad argument, "-test"
// without its number; 85 fatal errors (service user, management address, login directory,
// listeners, an exception out of a role period, SIGINT); 109 the command socket cannot be
// handed to the service user.
#pragma once

#include <ostream>
#include <string>

struct Mavocmd_options {
    bool redirect = true;    // -noredirect clears it
    bool verbose = false;    // -D
    bool daemonize = false;  // -daemonize / -nodaemonize
    int instance = 0;        // -test N
};

// Each argument selects the first option whose name begins with it (so "", "-", "-n" mean
// -noredirect, "-d" -daemonize, "-nod" -nodaemonize, "-t" -test). 0, or 20 after the message
// on out ("unrecognized argument '<arg>'", "missing argument to -test").
int parse_mavocmd_args(int argc, char** argv, Mavocmd_options& options, std::ostream& out);

// The program.
int mavocmd_main(int argc, char** argv);
