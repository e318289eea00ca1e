// Tears down the host channel after the last test and checks that no
// worker outlived it.
#include <gtest/gtest.h>

#include "host/HostHarness.h"

namespace hostile {
namespace {

class HostileEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        GoodGroup::Shutdown();
        Host::Shutdown();
        // Destroying the channel ends every worker it started.
        const bool allGone = Host::Get().PumpUntil([] { return LiveWorkers().empty(); }, 10000);
        EXPECT_TRUE(allGone) << LiveWorkers().size() << " workers outlived the host channel";
    }
};

::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new HostileEnvironment());

}  // namespace
}  // namespace hostile
