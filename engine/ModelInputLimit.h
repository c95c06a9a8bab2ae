#pragma once

#include <cmath>

/** The soft limit in front of the valve models.

    A model adds its own input to what its network gives, so past the range of
    levels it was trained on (model-input peaks up to +16 dBFS, beyond what the
    input trim and the drive make of a full-scale track) nothing would hold its
    output back, while a valve stage there is long saturated. Up to the knee the
    limit passes every sample unchanged, bit for bit; above it the magnitude bends
    smoothly (value and slope continuous) towards the ceiling, one dB higher,
    which the models were trained up to. NaN passes through; an infinite sample
    comes out at the ceiling. */
namespace quenvara2
{
    /** +16 dBFS: below this the limit changes nothing. */
    constexpr float modelInputKnee = 6.3095734f;

    /** +17 dBFS: no sample comes out larger. */
    constexpr float modelInputCeiling = 7.0794578f;

    inline float limitModelInput (float sample) noexcept
    {
        const float magnitude = std::abs (sample);

        if (! (magnitude > modelInputKnee))
            return sample;

        constexpr float width = modelInputCeiling - modelInputKnee;
        return std::copysign (modelInputKnee + width * std::tanh ((magnitude - modelInputKnee) / width), sample);
    }

    inline void limitModelInput (float* samples, int numSamples) noexcept
    {
        for (int i = 0; i < numSamples; ++i)
            samples[i] = limitModelInput (samples[i]);
    }
}
