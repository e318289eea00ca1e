// Steps shared by the hostile tests.
#pragma once

#include <gtest/gtest.h>

#include "host/HostHarness.h"
#include "host/ResourceProbe.h"

namespace hostile {

// Handles, threads and views that may come and go without a leak: the
// system thread pool keeps a few threads (with their handles) for a while
// after a launch.
constexpr int kHandleSlack = 4;
constexpr int kThreadSlack = 2;
constexpr size_t kPrivateSlack = 4u << 20;

// Lets timers, disconnect notices and pool threads settle, then measures.
Resources SettledResources();

// Growth from `before` to `after` within the slack above.
::testing::AssertionResult Flat(const Resources& before, const Resources& after);

}  // namespace hostile
