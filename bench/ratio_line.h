// The one line by which a benchmark states a ratio to its peer and the goal beside it;
// scripts/bench gathers these lines from every benchmark into its closing table.
#pragma once

#include <cstdio>

namespace bench_ratio {

inline void print(const char* row, const char* peer, double ratio, const char* goal)
{
    printf("ratio: %s | %s | %.2fx | %s\n", row, peer, ratio, goal);
    fflush(stdout);
}

}  // namespace bench_ratio
