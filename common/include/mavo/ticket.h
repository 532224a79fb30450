// Desktop tickets: the random text that protects a running desktop's display connections and
// the one-line ticket file ("<creation time> <ticket>\n", mode 0600) in the desktop's runtime
// directory. The members of MAVO::Session that create, renew, check, copy and delete a ticket
// build on these helpers. Ticket texts are never written to a log.
#pragma once

#include <ctime>
#include <string>

namespace MAVO {
namespace Ticket {

// 50 characters of Base64 made from 50 fresh random bytes; empty when the random generator
// fails.
std::string make_text();

// Constant-time comparison of two ticket texts (the length is not secret).
bool equal(const std::string& a, const std::string& b);

// Reads a ticket file: 0; -35 when it cannot be opened; -41 (logged) when it does not hold a
// time stamp followed by a ticket text of Base64 characters.
int read_file(const std::string& path, std::string& ticket, time_t* created);

}  // namespace Ticket
}  // namespace MAVO
