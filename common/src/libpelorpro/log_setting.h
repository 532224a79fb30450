// How the log reads its own settings (levels, rotation limits, dump size).
#pragma once

#include <string>

// The value of a setting, or "" when unset (an empty value counts as unset).
std::string pelor_log_setting(const char* key);
