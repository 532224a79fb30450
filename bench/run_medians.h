// Seconds per iteration of every run of a benchmark, and their median over the runs it reports.
//
// The library first calls a benchmark with 1, 10, 100 ... iterations to size it; those probes pay
// the fixture's start and end over few iterations. The median is therefore taken over the runs of
// the most iterations: the one reported run, or every repetition of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace bench_runs {

struct Runs {
    std::vector<std::pair<int64_t, double>> runs;

    void add(int64_t iterations, double seconds)
    {
        if (iterations > 0)
            runs.emplace_back(iterations, seconds / double(iterations));
    }
    bool empty() const { return runs.empty(); }
    double median() const
    {
        int64_t most = 0;
        for (auto& r : runs)
            most = std::max(most, r.first);
        std::vector<double> v;
        for (auto& r : runs)
            if (r.first == most)
                v.push_back(r.second);
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

}  // namespace bench_runs
