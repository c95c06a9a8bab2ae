/*
 * Two level meters on plain floats: a peak follower updated once per sample, and an RMS taken over
 * a ring of per-block values.
 */
#include "LevelFollower.h"

#include <cmath>

namespace
{
    float releaseCoefficientFor (float sampleRate, float releaseTime) noexcept
    {
        // One-pole coefficient for a decay with time constant releaseTime; at 48 kHz and 0.1 s it
        // is 1 − e^(−1/4800) ≈ 0.000208.
        return 1.0f - std::exp (-1.0f / (sampleRate * releaseTime));
    }
}

//==============================================================================
LevelFollower::LevelFollower (float sampleRate) noexcept
    : releaseCoefficient (releaseCoefficientFor (sampleRate, 0.1f))
{
}

void LevelFollower::setSampleRate (float sampleRate) noexcept
{
    envelope = 0.0f;
    attackCoefficient = 1.0f;
    releaseCoefficient = releaseCoefficientFor (sampleRate, releaseTime);
}

float LevelFollower::process (float sample) noexcept
{
    const auto magnitude = std::abs (sample);
    const auto coefficient = magnitude > envelope ? attackCoefficient : releaseCoefficient;
    // Moves the envelope by coefficient × gap: 1 lands on the magnitude at once, while release
    // closes about 0.02% of the gap per sample at 48 kHz.
    envelope = (magnitude - envelope) * coefficient + envelope;
    return envelope;
}

//==============================================================================
void RmsWindowMeter::prepare (float sampleRate, float blockSize, int windowMilliseconds)
{
    // 300 ms at 48 kHz with 512-sample blocks gives 28.125, truncated to 28 slots; a zero,
    // negative or NaN result leaves the window empty.
    const auto slots = (float) windowMilliseconds * sampleRate / (blockSize * 1000.0f);
    squares.assign (slots > 0.0f ? (std::size_t) slots : 0, 0.0f);
    writeIndex = 0;
}

void RmsWindowMeter::push (float value) noexcept
{
    if (squares.empty())
        return;

    squares[writeIndex] = value * value;
    writeIndex = (writeIndex + 1) % squares.size();
}

float RmsWindowMeter::getRms() const noexcept
{
    if (squares.empty())
        return 0.0f;

    float sum = 0.0f;

    for (const auto square : squares)
        sum += square;

    return std::sqrt (sum / (float) squares.size());
}
