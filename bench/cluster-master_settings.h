// The node settings naming the service account of the sandbox that scripts/bench runs the
// cluster master's benchmarks in, and empty cluster and console-global settings; files that
// exist are left as they are.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace cm_bench {

inline void write_missing(const std::string& path, const char* text)
{
    if (access(path.c_str(), F_OK) == 0)
        return;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (FILE* f = fopen(path.c_str(), "w")) {
        fputs(text, f);
        fclose(f);
    }
}

inline void write_settings()
{
    write_missing("/var/lib/mavo/settings.node", "PELOR_MC_USER=marun-mavo\n");
    write_missing("/home/marun-mavo/.mavo-local/settings.cluster", "");
    write_missing("/home/marun-mavo/.mavo/settings.global.mc", "");
}

}  // namespace cm_bench
