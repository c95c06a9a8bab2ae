// The soft limit in front of the valve models: nothing changes up to the knee,
// beyond it the magnitude bends smoothly towards the ceiling.

#include "ModelInputLimit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using quenvara2::limitModelInput;
using quenvara2::modelInputCeiling;
using quenvara2::modelInputKnee;

TEST (ModelInputLimit, PassesEverySampleUpToTheKneeBitForBit)
{
    // Steps through every float exponent from the smallest denormal up, and the
    // neighbours of the knee itself, with both signs.
    const float values[] = { 0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                             1.0e-20f, 1.0e-6f, 0.2344f, 0.7889f, 1.0f, 3.1623f, 6.0f,
                             std::nextafter (modelInputKnee, 0.0f), modelInputKnee };

    for (const float magnitude : values)
    {
        for (const float x : { magnitude, -magnitude })
        {
            const float y = limitModelInput (x);
            EXPECT_EQ (std::memcmp (&x, &y, sizeof (float)), 0) << x;
        }
    }
}

TEST (ModelInputLimit, AboveTheKneeBendsSmoothlyAndNeverPassesTheCeiling)
{
    // Value and slope continuous at the knee, rising all the way, odd, and never
    // above the ceiling however hot the sample; the tools that train the models
    // use the same curve (values from their float64 copy).
    const float justAbove = std::nextafter (modelInputKnee, 10.0f);
    EXPECT_NEAR (limitModelInput (justAbove), justAbove, 1.0e-6f);
    EXPECT_NEAR ((limitModelInput (modelInputKnee + 1.0e-3f) - limitModelInput (modelInputKnee)) / 1.0e-3f, 1.0f, 2.0e-3f);

    struct Point { float input, output; };
    const Point fromTheTools[] = { { 6.5f, 6.4962094f }, { 7.0f, 6.8598348f }, { 8.0f, 7.0606231f },
                                   { 12.0f, 7.0794573f }, { 100.0f, 7.0794578f } };
    for (const auto& p : fromTheTools)
    {
        EXPECT_NEAR (limitModelInput (p.input), p.output, 2.0e-6f) << p.input;
        EXPECT_NEAR (limitModelInput (-p.input), -p.output, 2.0e-6f) << p.input;
    }

    float previous = modelInputKnee;
    for (float x = modelInputKnee; x < 1.0e6f; x *= 1.01f)
    {
        const float y = limitModelInput (x);
        EXPECT_GE (y, previous) << x;
        EXPECT_LE (y, modelInputCeiling) << x;
        previous = y;
    }
}

TEST (ModelInputLimit, NaNPassesAndInfinityStopsAtTheCeiling)
{
    const float infinity = std::numeric_limits<float>::infinity();
    EXPECT_TRUE (std::isnan (limitModelInput (std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ (limitModelInput (infinity), modelInputCeiling);
    EXPECT_EQ (limitModelInput (-infinity), -modelInputCeiling);
    EXPECT_EQ (limitModelInput (std::numeric_limits<float>::max()), modelInputCeiling);

    float block[] = { 1.0f, 20.0f, -infinity, 0.5f };
    limitModelInput (block, 4);
    EXPECT_EQ (block[0], 1.0f);
    EXPECT_NEAR (block[1], modelInputCeiling, 1.0e-6f);
    EXPECT_EQ (block[2], -modelInputCeiling);
    EXPECT_EQ (block[3], 0.5f);
}
