// Failed-login throttling on a clock the test moves: free failures, a wait
// that doubles up to its limit, the address counted apart from the name,
// a success clearing both, and a table that stays within its bound.
#include "LoginThrottle.h"

#include <gtest/gtest.h>

using namespace gateway::portal;
using namespace std::chrono_literals;

namespace {

class LoginThrottleTest : public ::testing::Test
{
protected:
    LoginThrottle make(LoginThrottleLimits limits = {})
    {
        return LoginThrottle(limits, [this] { return now; });
    }
    LoginThrottle::Clock::time_point now = LoginThrottle::Clock::time_point{} + 1000h;
};

TEST_F(LoginThrottleTest, WaitDoublesPastTheFreeFailuresUpToTheLimit)
{
    LoginThrottleLimits limits;
    limits.freeFailuresPerName = 3;
    limits.maxDelaySec = 10;
    LoginThrottle t = make(limits);
    // The wait each failure imposes.
    const int expected[] = {0, 0, 0, 1, 2, 4, 8, 10, 10};
    for (int delay : expected) {
        ASSERT_EQ(t.waitSec("Atendente", "10.0.0.1"), 0);
        EXPECT_EQ(t.failed("Atendente", "10.0.0.1"), delay);
        if (delay) {
            EXPECT_EQ(t.waitSec("ATENDENTE", "10.0.0.9"), delay);  // names compare without case
            now += std::chrono::seconds(delay) - 1ms;
            EXPECT_EQ(t.waitSec("Atendente", "10.0.0.1"), 1);
            now += 1ms;
        }
    }
    t.succeeded("atendente", "10.0.0.1");
    EXPECT_EQ(t.failed("Atendente", "10.0.0.1"), 0);
    EXPECT_EQ(t.entries(), 2u);
}

TEST_F(LoginThrottleTest, AnAddressGuessingManyNamesWaitsAsWell)
{
    LoginThrottleLimits limits;
    limits.freeFailuresPerAddress = 4;
    LoginThrottle t = make(limits);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(t.failed("nome" + QString::number(i), "10.0.0.1"), 0);
    EXPECT_EQ(t.failed("nome9", "10.0.0.1"), 1);
    EXPECT_EQ(t.waitSec("ninguem", "10.0.0.1"), 1);
    EXPECT_EQ(t.waitSec("ninguem", "10.0.0.2"), 0);
    // Quiet entries are forgotten.
    now += std::chrono::seconds(limits.forgetAfterSec + 1);
    EXPECT_EQ(t.failed("nome9", "10.0.0.1"), 0);
}

TEST_F(LoginThrottleTest, TableStaysWithinItsBound)
{
    LoginThrottleLimits limits;
    limits.maxEntries = 100;
    limits.freeFailuresPerName = 0;
    LoginThrottle t = make(limits);
    for (int i = 0; i < 1000; ++i)
        t.failed("nome" + QString::number(i), "10.0.0." + QString::number(i % 7));
    EXPECT_LE(t.entries(), 100u);
    // The most recent names are still counted, the oldest gave way.
    EXPECT_GT(t.waitSec("nome999", "10.9.9.9"), 0);
    EXPECT_EQ(t.waitSec("nome0", "10.9.9.9"), 0);
}

}  // namespace
