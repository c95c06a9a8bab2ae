#pragma once

#include <cstddef>
#include <vector>

/** Peak envelope follower behind the editor's valve animation: it jumps up to
    any louder sample at once and falls back with a 0.1 s time constant. */
class LevelFollower
{
public:
    explicit LevelFollower (float sampleRate) noexcept;

    /** Re-rates the follower and clears its envelope. */
    void setSampleRate (float sampleRate) noexcept;

    /** Feeds one sample and returns the new envelope. */
    float process (float sample) noexcept;

    float getEnvelope() const noexcept { return envelope; }

private:
    float envelope = 0.0f;
    float attackCoefficient = 1.0f;
    float releaseCoefficient = 0.0f;
    float releaseTime = 0.1f;
};

//==============================================================================
/** Root mean square over a window of whole blocks: one value is pushed per
    block and the window holds as many values as whole blocks fit in it. */
class RmsWindowMeter
{
public:
    /** Sizes the window for the rate, block size and length, and clears it. */
    void prepare (float sampleRate, float blockSize, int windowMilliseconds);

    /** Stores the square of one value, replacing the oldest. */
    void push (float value) noexcept;

    /** RMS of the window; 0 when the window is empty. */
    float getRms() const noexcept;

private:
    std::size_t writeIndex = 0;
    std::vector<float> squares;
};
