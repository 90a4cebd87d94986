// The timer: enabling, intervals in milliseconds and clamping, ticks.
#include "Timers.h"
#include "Settle.h"

#include <gtest/gtest.h>

namespace {

TEST(Timer, VclRules) {
    TTimer t;
    EXPECT_TRUE(t.Enabled());
    EXPECT_EQ(t.Interval(), 1000);
    t.SetEnabled(false);
    EXPECT_FALSE(t.IsActive());
    t.SetInterval(7200000);
    EXPECT_FALSE(t.IsActive());
    t.SetEnabled(true);
    EXPECT_TRUE(t.IsActive());
    // The same interval and enabling a running timer change nothing: the countdown goes on.
    Settle(60);
    int before = t.RemainingTime();
    t.SetInterval(7200000);
    t.SetEnabled(true);
    EXPECT_LE(t.RemainingTime(), before);
    // A new interval restarts it.
    t.SetInterval(7300000);
    EXPECT_GT(t.RemainingTime(), 7200000);
    // Zero and negative never fire; huge values are clamped, not wrapped.
    t.SetInterval(0);
    EXPECT_FALSE(t.IsActive());
    t.SetInterval(-60000);
    EXPECT_FALSE(t.IsActive());
    t.SetInterval(int64_t(100000) * 60000);
    EXPECT_TRUE(t.IsActive());
    EXPECT_GT(t.RemainingTime(), 2000000000);
}

TEST(Timer, FiresOnTimer) {
    TTimer t;
    int ticks = 0;
    t.OnTimer = [&](QObject* s) {
        EXPECT_EQ(s, &t);
        ++ticks;
    };
    t.SetInterval(10);
    Settle(200);
    EXPECT_GT(ticks, 1);
}

}  // namespace
