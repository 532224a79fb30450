// Windows zone names against tz database (Olson) names, read once at start-up from the user's
// and the product's "timezones.txt" (one "Windows|Olson" pair a line).
#pragma once

#include <string>

namespace Runtime {

// The user's file (when it exists) first, then the product's: the first pair seen for a name wins.
void load_timezone_tables();
// One table file into the tables.
void load(const std::string& path);
// 0 and the translation, or -1 (logged).
int windows_to_olson(const std::string& windows_name, std::string& olson_name);
int olson_to_windows(const std::string& olson_name, std::string& windows_name);
// Empties both tables (a fresh start for each load in tests).
void clear_timezone_tables();

}  // namespace Runtime
