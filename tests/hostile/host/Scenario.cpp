#include "host/Scenario.h"

namespace hostile {

Resources SettledResources() {
    Host::Get().PumpFor(300);
    return MeasureResources();
}

::testing::AssertionResult Flat(const Resources& before, const Resources& after) {
    std::string grown;
    if (after.handles > before.handles + kHandleSlack) grown += " handles";
    if (after.threads > before.threads + kThreadSlack) grown += " threads";
    if (after.mappedViews > before.mappedViews) grown += " mapped views";
    // What the packet pool keeps for reuse changes with the timing of a
    // flood's packets; the rest of the heap is what would show a leak.
    if (after.heapBytes - after.pooledBytes > before.heapBytes - before.pooledBytes + kHeapSlack)
        grown += " heap";
    if (after.pooledBytes > kPacketPoolBound) grown += " packet pool";
    if (after.privateBytes > before.privateBytes + kPrivateSlack) grown += " private";
    if (grown.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "grown:" << grown << "\nbefore: " << Describe(before)
                                         << "\n after: " << Describe(after);
}

::testing::AssertionResult FlatSoon(const Resources& before, Resources* after) {
    *after = SettledResources();
    // At most ten more rounds, so about 300 + 10 * 500 = 5300 ms of pumping before the last
    // reading decides.
    for (int i = 0; i < 10 && !Flat(before, *after); ++i) {
        Host::Get().PumpFor(500);
        *after = MeasureResources();
    }
    return Flat(before, *after);
}

}  // namespace hostile
