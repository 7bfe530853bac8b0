#include "platform/TimeScale.h"

#include <gtest/gtest.h>

TEST(TimeScale, ScalesClampsAndIgnoresBadValues)
{
    const double saved = tw::TimeScale();
    tw::SetTimeScale(0.01);
    EXPECT_EQ(tw::ScaledMs(600000), 6000);
    EXPECT_EQ(tw::ScaledMs(10), 1);   // never rounds a real wait down to zero
    EXPECT_EQ(tw::ScaledMs(0), 0);
    tw::SetTimeScale(-3);             // refused: keeps the last good scale
    EXPECT_DOUBLE_EQ(tw::TimeScale(), 0.01);
    tw::SetTimeScale(1e30);
    EXPECT_GT(tw::ScaledMs(INT64_MAX / 4), 0); // clamped, no overflow
    tw::SetTimeScale(saved);
}
