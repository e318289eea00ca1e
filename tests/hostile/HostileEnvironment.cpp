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
        EXPECT_TRUE(WL_PUMP_UNTIL_EQ(0u, LiveWorkers().size(), 10000))
            << "workers outlived the host channel";
    }
};

::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new HostileEnvironment());

}  // namespace
}  // namespace hostile
