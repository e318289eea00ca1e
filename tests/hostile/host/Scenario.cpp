#include "host/Scenario.h"

namespace hostile {

Resources SettledResources() {
    Host::Get().PumpFor(300);
    return MeasureResources();
}

::testing::AssertionResult Flat(const Resources& before, const Resources& after) {
    const bool flat = after.handles <= before.handles + kHandleSlack &&
                      after.threads <= before.threads + kThreadSlack &&
                      after.mappedViews <= before.mappedViews &&
                      after.privateBytes <= before.privateBytes + kPrivateSlack;
    if (flat) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "before: " << Describe(before)
                                         << "\n after: " << Describe(after);
}

}  // namespace hostile
