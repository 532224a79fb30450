#include "log_setting.h"

#include <cstdlib>

// The log is used before anything else is set up; it reads the process environment only until
// the settings chain takes this over.
std::string pelor_log_setting(const char* key)
{
    const char* value = getenv(key);
    return value ? value : "";
}
