// mavo-session-list: one line per desktop a user may start, with the session settings a
// display client needs before it connects. The desktops' own address and date filters,
// together with the client's address, decide which desktops appear. Reads the desktop
// directories directly; sends nothing to the node service.
#pragma once

#include <ctime>
#include <ostream>
#include <string>

namespace MAVO {
class Session;
class Environment;
}  // namespace MAVO

// The desktop's client address filter against the client's address: an empty filter or
// address matches; "a,b" is an allow list, "!a,!b" a deny list of subnets.
bool addr_filter_matches(const std::string& filter, const std::string& address);

// One date range at time `now`: 1 match, 0 none, -85 when the range cannot be read.
// "@H1-H2" is a daily window in hours of UTC+8; otherwise two local times
// "%Y/%m/%d %H:%M:%S" joined by "-". A leading "!" inverts the answer.
int date_matches(const std::string& range, time_t now);
// The comma-separated ranges of a desktop's date filter, read like the address filter.
bool date_filter_matches(const std::string& filter, time_t now);

// The four restriction levels (modem, DSL, broadband, LAN), "|"-joined, keyed when a version
// is given.
std::string protocol_restrictions(MAVO::Environment& settings, MAVO::Session& desktop, const std::string& version);

// The desktop's line in the format of the version ("" for the "|" format); nothing for a
// desktop whose machine type is unknown.
void print_desktop(std::ostream& out, MAVO::Session& desktop, unsigned modes, const std::string& version);

// The whole program: its exit status.
int session_list_main(int argc, char** argv);
