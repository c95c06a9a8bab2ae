// The engine's rule tables and its level classes, on their own.

#include "ChainSettings.h"
#include "LevelFollower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace quenvara2;

// NaN compares unequal to zero, so it counts as on; only +0 and -0 read as off.
TEST (SwitchReading, OnUnlessExactlyZero)
{
    EXPECT_TRUE (isSwitchOn (1.0f));
    EXPECT_TRUE (isSwitchOn (0.5f));
    EXPECT_TRUE (isSwitchOn (std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE (isSwitchOn (0.0f));
    EXPECT_FALSE (isSwitchOn (-0.0f));
}

TEST (ModelSelection, TableWithPriorities)
{
    // The expected index is the type (T 0, P1 1, P2 2) plus 3 times a column: OverDrive without
    // Ultra 0, neither 1, both 2, Ultra alone 3. For example, P2 with Ultra alone gives 2 + 3 * 3
    // = 11.
    struct Case { bool t, p1, p2, overDrive, ultra; int expected; };

    const Case cases[] = {
        // one type at a time, all four Ultra / OverDrive combinations
        { true,  false, false, true,  false, 0 },  { false, true,  false, true,  false, 1 },  { false, false, true,  true,  false, 2 },
        { true,  false, false, false, false, 3 },  { false, true,  false, false, false, 4 },  { false, false, true,  false, false, 5 },
        { true,  false, false, true,  true,  6 },  { false, true,  false, true,  true,  7 },  { false, false, true,  true,  true,  8 },
        { true,  false, false, false, true,  9 },  { false, true,  false, false, true,  10 }, { false, false, true,  false, true,  11 },
        // several types on: T before P1 before P2
        { true,  true,  true,  true,  false, 0 },
        { false, true,  true,  true,  false, 1 },  { false, true,  true,  false, false, 4 },
        { false, true,  true,  true,  true,  7 },  { false, true,  true,  false, true,  10 },
        { true,  false, true,  false, true,  9 },
    };

    // ASSERT stops the test at the first case with no index, so *index is never read from an empty
    // optional.
    for (const auto& c : cases)
    {
        SwitchFlags flags;
        flags.typeT = c.t; flags.typeP1 = c.p1; flags.typeP2 = c.p2; flags.overDrive = c.overDrive; flags.ultra = c.ultra;
        const auto index = selectBankIndex (flags);
        ASSERT_TRUE (index.has_value()) << "expected " << c.expected;
        EXPECT_EQ (*index, c.expected);
    }
}

TEST (ModelSelection, NoTypeSelectsNothing)
{
    // The two low bits cover all four OverDrive / Ultra combinations, each with every type off.
    for (int bits = 0; bits < 4; ++bits)
    {
        SwitchFlags flags;
        flags.overDrive = (bits & 1) != 0;
        flags.ultra = (bits & 2) != 0;
        EXPECT_FALSE (selectBankIndex (flags).has_value()) << bits;
    }
}

// P2 on (from NaN), OverDrive off (from -0) and Ultra on (from 0.5) land in column 3: 2 + 9 = 11.
TEST (ModelSelection, RawValuesOfHalfAndNaNCountAsOn)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    SwitchFlags flags;
    flags.typeP2 = isSwitchOn (nan);
    flags.overDrive = isSwitchOn (-0.0f);
    flags.ultra = isSwitchOn (0.5f);
    EXPECT_EQ (selectBankIndex (flags), 11);
}

// The first row, with all three types on, takes T's value, so rows are tried T, P1, P2 within each
// OverDrive setting. OverDrive with no type falls through to the same -1.66042 as no switches at
// all.
TEST (Compensation, FirstMatchingRowApplies)
{
    struct Case { bool overDrive, t, p1, p2; float decibels; };

    const Case cases[] = {
        { true,  true,  true,  true,  12.470579f },
        { true,  false, true,  true,  8.37828f },
        { true,  false, false, true,  4.56158f },
        { false, true,  false, true,  1.13358f },
        { false, false, true,  true,  0.33958f },
        { false, false, false, true,  -1.66042f },
        { false, false, false, false, -1.66042f },
        { true,  false, false, false, -1.66042f },
    };

    for (const auto& c : cases)
    {
        SwitchFlags flags;
        flags.overDrive = c.overDrive; flags.typeT = c.t; flags.typeP1 = c.p1; flags.typeP2 = c.p2;
        // The comparison is exact, so the table constants must match these literals bit for bit.
        EXPECT_EQ (compensationDecibels (flags), c.decibels);
    }

    EXPECT_EQ (meterScale (true), 2.0f);
    EXPECT_EQ (meterScale (false), 3.0f);
}

TEST (OversamplingOrder, TheModelRateNearestTheTrainedRate)
{
    // Every rate has its own order, whatever came before: the table's rates
    // as listed, and any other rate the order whose model rate lies closest
    // to the rate the Ultra models were trained at.
    struct Case { double rate; int expected; };

    // Off-table rates bracket the boundaries: 132000 still gets 1 but 144000 gets 0. Rates above
    // 192000 stay at 0 and rates below 44100 stay at 2.
    const Case cases[] = {
        { 44100.0, 2 }, { 48000.0, 2 },
        { 88200.0, 1 }, { 96000.0, 1 },
        { 176400.0, 0 }, { 192000.0, 0 },
        { 22050.0, 2 }, { 32000.0, 2 }, { 48000.5, 2 }, { 64000.0, 2 },
        { 132000.0, 1 }, { 144000.0, 0 }, { 352800.0, 0 }, { 384000.0, 0 }, { 768000.0, 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (oversamplingOrderFor (c.rate), c.expected) << c.rate;
}

// At 44.1 and 48 kHz a 20 kHz corner lies below Nyquist and passes unchanged. At 32 kHz it is
// pulled under the 16 kHz Nyquist, while a 2 kHz corner there is left alone.
TEST (FirstOrderCorner, LimitedBelowNyquistOnlyWhereItMatters)
{
    EXPECT_EQ (firstOrderCornerFor (20000.0f, 44100.0), 20000.0f);
    EXPECT_EQ (firstOrderCornerFor (20000.0f, 48000.0), 20000.0f);
    EXPECT_LT (firstOrderCornerFor (20000.0f, 32000.0), 16000.0f);
    EXPECT_EQ (firstOrderCornerFor (2000.0f, 32000.0), 2000.0f);
}

//==============================================================================
TEST (FadeTimeline, GainAtFirstAndLastSampleOfEveryBlock)
{
    // Twelve blocks of ones through the twelve steps, counting down from 12.
    constexpr int blockSize = 64;
    // A quarter-gain change spread over 64 samples. The ramp's last sample stays one step short of
    // endGain: 1 - 0.25 * 63 / 64 = 0.75 + step.
    const float step = 0.25f / (float) blockSize;

    struct Expected { float first, last; bool silent; };
    const Expected expected[] = {
        { 1.0f,  0.75f + step, false }, { 0.75f, 0.5f + step,  false },
        { 0.5f,  0.25f + step, false }, { 0.25f, step,         false },
        { 0.0f,  0.0f,         true },  { 0.0f,  0.0f,         true },
        { 0.0f,  0.0f,         true },  { 0.0f,  0.0f,         true },
        { 0.0f,  0.25f - step, false }, { 0.25f, 0.5f - step,  false },
        { 0.5f,  0.75f - step, false }, { 0.75f, 1.0f - step,  false },
    };

    // Counters 12..9 fade out in quarters, 8..5 are silent, and 4..1 fade back in, so gain meets
    // at each block edge.
    for (int counter = 12; counter >= 1; --counter)
    {
        const auto& e = expected[12 - counter];
        const auto action = fadeActionFor (counter);
        std::vector<float> block ((size_t) blockSize, 1.0f);

        // Blocks that get no ramp are zeroed here, standing in for the silence the caller
        // produces.
        if (action.kind == FadeAction::Kind::ramp)
            applyGainRamp (block.data(), blockSize, action.startGain, action.endGain);
        else
            std::fill (block.begin(), block.end(), 0.0f);

        SCOPED_TRACE (counter);
        // Only counter 8 swaps before going silent; 7..5 are silent without a ramp.
        EXPECT_EQ (action.kind == FadeAction::Kind::swapThenSilence, counter == 8);
        EXPECT_EQ (action.kind == FadeAction::Kind::ramp, ! e.silent);
        EXPECT_NEAR (block.front(), e.first, 1.0e-6f);
        EXPECT_NEAR (block.back(), e.last, 1.0e-6f);
    }

    // Counters outside 1..12 ask for nothing.
    EXPECT_EQ (fadeActionFor (0).kind, FadeAction::Kind::none);
    EXPECT_EQ (fadeActionFor (-3).kind, FadeAction::Kind::none);
    EXPECT_EQ (fadeActionFor (13).kind, FadeAction::Kind::none);
}

TEST (FadeTimeline, RampOfZeroSamplesTouchesNothing)
{
    float sample = 0.7f;
    applyGainRamp (&sample, 0, 1.0f, 0.75f);
    EXPECT_EQ (sample, 0.7f);
}

TEST (FiniteCheck, FindsNaNAndInfinityAnywhere)
{
    std::vector<float> samples (100, 0.5f);
    EXPECT_TRUE (isFinite (samples.data(), 100));
    EXPECT_TRUE (isFinite (samples.data(), 0));

    // Each non-finite value goes in the last slot, so the whole length must be scanned, then the
    // slot is restored for the next value.
    for (const auto bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() })
    {
        samples[99] = bad;
        EXPECT_FALSE (isFinite (samples.data(), 100));
        samples[99] = 0.5f;
    }

    // The largest float is still finite.
    samples[0] = std::numeric_limits<float>::max();
    EXPECT_TRUE (isFinite (samples.data(), 100));
}

//==============================================================================
TEST (LevelFollower, InstantAttackAndTenthOfASecondRelease)
{
    LevelFollower follower (48000.0f);
    // The attack is instant and rectifies: -0.5 gives 0.5 on the first sample.
    EXPECT_EQ (follower.process (-0.5f), 0.5f);

    float level = 0.0f;
    // 4800 samples at 48 kHz is 0.1 s. Landing at 0.5 * e^-1 (about 0.184) shows an exponential
    // release with a 0.1 s time constant.
    for (int i = 0; i < 4800; ++i)
        level = follower.process (0.0f);

    EXPECT_NEAR (level, 0.5f * std::exp (-1.0f), 1.0e-3f);
}

TEST (LevelFollower, EqualSampleHoldsAndRateChangeClears)
{
    LevelFollower follower (44100.0f);
    follower.process (0.25f);
    // An equal sample holds the envelope, and a smaller one only lets it decay.
    EXPECT_EQ (follower.process (0.25f), 0.25f);
    EXPECT_EQ (follower.process (0.1f) < 0.25f, true);

    follower.setSampleRate (48000.0f);
    EXPECT_EQ (follower.getEnvelope(), 0.0f);

    // The re-rated release matches a fresh follower's at the new rate.
    LevelFollower fresh (48000.0f);
    follower.process (1.0f);
    fresh.process (1.0f);
    // Bit-identical output shows that setSampleRate recomputes the release coefficient, not only
    // the envelope.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ (follower.process (0.0f), fresh.process (0.0f));
}

TEST (RmsWindowMeter, WindowOfWholeBlocks)
{
    struct Case { float rate, block; int milliseconds; int slots; };
    // Slots are the window in whole blocks, rounded down: 48000 * 0.3 / 512 = 28.125 gives 28,
    // 44100 * 0.3 / 512 = 25.8 gives 25, and 96000 * 0.3 / 64 = 450. Unfilled slots count as
    // zeros, so one push of 1 gives sqrt (1 / slots).
    const Case cases[] = { { 48000.0f, 512.0f, 300, 28 }, { 44100.0f, 512.0f, 300, 25 }, { 96000.0f, 64.0f, 300, 450 } };

    for (const auto& c : cases)
    {
        RmsWindowMeter meter;
        meter.prepare (c.rate, c.block, c.milliseconds);
        meter.push (1.0f);
        EXPECT_NEAR (meter.getRms(), std::sqrt (1.0f / (float) c.slots), 1.0e-6f) << c.rate;
    }
}

TEST (RmsWindowMeter, WrapsAndEmptyWindowGivesZero)
{
    RmsWindowMeter meter;
    // An unprepared meter reports 0.
    EXPECT_EQ (meter.getRms(), 0.0f);

    // 1000 Hz with one-sample blocks and 2 ms gives 2 slots. Pushing 3 gives sqrt (9 / 2).
    meter.prepare (1000.0f, 1.0f, 2);   // two slots
    meter.push (3.0f);
    EXPECT_NEAR (meter.getRms(), std::sqrt (4.5f), 1.0e-6f);
    meter.push (1.0f);
    // The second 1 overwrites the 3, so both slots hold 1 and the RMS is exactly 1.
    meter.push (1.0f);
    EXPECT_EQ (meter.getRms(), 1.0f);

    // 48000 * 0.005 / 512 is about 0.47, so there are no slots and a push changes nothing.
    meter.prepare (48000.0f, 512.0f, 5);   // shorter than one block
    meter.push (2.0f);
    EXPECT_EQ (meter.getRms(), 0.0f);
}
