/*
 * Sorts its own copy of the timings once, then reads the percentiles and extremes straight from
 * that order.
 */
#include "Stats.h"

#include <math.h>

#include <algorithm>
#include <numeric>

namespace pathbench {
namespace {

// Needs ascending, non-empty input. The rank is one-based: 10 samples at 0.25 give ceil(2.5) = 3,
// so index 2 is returned.
double Rank(const std::vector<double>& sorted, double fraction) {
    size_t rank = static_cast<size_t>(ceil(fraction * static_cast<double>(sorted.size())));
    if (rank < 1) rank = 1;
    return sorted[std::min(rank, sorted.size()) - 1];
}

}  // namespace

Summary Summarize(std::vector<double> samples) {
    Summary s;
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    s.count = samples.size();
    s.p25 = Rank(samples, 0.25);
    s.p50 = Rank(samples, 0.50);
    s.p75 = Rank(samples, 0.75);
    s.p99 = Rank(samples, 0.99);
    s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
    s.min = samples.front();
    s.max = samples.back();
    return s;
}

}  // namespace pathbench
