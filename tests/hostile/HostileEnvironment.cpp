// Tears down the host channel after the last test and checks that no
// worker outlived it.
#include <gtest/gtest.h>

#include <vector>

#include "host/HostHarness.h"

namespace hostile {
namespace {

class HostileEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        GoodGroup::Shutdown();
        Host::Shutdown();
        // Destroying the channel ends every worker it started; their ends
        // may take a while to show on a loaded machine.
        const DWORD start = GetTickCount();
        EXPECT_TRUE(wltest::PumpUntil(
            "every worker gone",
            [] {
                const std::vector<DWORD> live = LiveWorkers();
                if (live.empty()) return ::testing::AssertionSuccess();
                ::testing::AssertionResult still = ::testing::AssertionFailure();
                still << live.size() << " live, pids";
                for (DWORD pid : live) still << " " << pid;
                return still;
            },
            30000))
            << "workers outlived the host channel";
        Figure("workers gone %lu ms after the host channel", GetTickCount() - start);
    }
};

::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new HostileEnvironment());

}  // namespace
}  // namespace hostile
