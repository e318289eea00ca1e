// Order statistics of a set of timings.
#pragma once

#include <stddef.h>

#include <vector>

namespace pathbench {

struct Summary {
    size_t count = 0;
    double p25 = 0;
    double p50 = 0;
    double p75 = 0;
    double p99 = 0;
    double mean = 0;
    double min = 0;
    double max = 0;
};

// Nearest-rank percentiles; an empty set gives all zeros.
Summary Summarize(std::vector<double> samples);

}  // namespace pathbench
