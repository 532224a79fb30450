// pelor-sessions: the desktop sessions running on the local node, as a table or in full.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "mavo/session.h"

// The status and protocol letters of a session's flag and protocol bits.
std::string session_status_letters(int flags, unsigned pmask);

// The table (or, with full, each session's whole state) of the sessions in answer order.
void print_sessions(std::ostream& out, const std::vector<MAVO::Session::State>& sessions, bool full);

// The whole program: its exit status.
int sessions_main(int argc, char** argv);
