// pelor-sessions: the desktop sessions running on the local node, as a table or in full.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "mavo/map.h"

// The status and protocol letters of a session's flag and protocol bits.
std::string session_status_letters(int flags, unsigned pmask);

// The table (or, with full, each session's whole state) of the sessions in answer order; each
// record is a session's state text.
void print_sessions(std::ostream& out, const std::vector<MAVO::Util::Map>& sessions, bool full);

// Asks the node service of the instance for every session and prints them (the library ends
// the process when the service cannot be reached).
void list_sessions(std::ostream& out, int instance, bool full);

// The whole program: its exit status.
int sessions_main(int argc, char** argv);
