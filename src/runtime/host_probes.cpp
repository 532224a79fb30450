#include "host_probes.h"

#include <cstdio>
#include <cstring>

#include "configuration.h"

namespace Runtime {

std::string cpuinfo_path = "/proc/cpuinfo";

namespace {

// Only the first "model name" line counts.
bool model_name_contains(const char* text)
{
    FILE* f = fopen(cpuinfo_path.c_str(), "r");
    if (!f)
        return false;
    char line[2048];
    bool found = false;
    while (fgets(line, sizeof line - 1, f)) {
        if (strncmp(line, "model name", 10) == 0) {
            found = strstr(line, text) != nullptr;
            break;
        }
    }
    fclose(f);
    return found;
}

}  // namespace

bool is_ft1500() { return model_name_contains("FT-1500"); }
bool is_loongson4000() { return model_name_contains("4000"); }
bool is_hygon_cpu() { return model_name_contains("Hygon"); }

void calc_smp(int count, int& sockets, int& cores)
{
    if (guest_is_windows() && count > 2) {
        sockets = 2;
        cores = count / 2;
    } else {
        sockets = count;
        cores = 1;
    }
}

}  // namespace Runtime
