#pragma once

#include <cmath>

#include <emmintrin.h>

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

    /** Whether any sample's magnitude lies above the knee: four at a time, so
        that a block at ordinary levels costs one quick pass. */
    inline bool anySampleAboveTheKnee (const float* samples, int numSamples) noexcept
    {
        const __m128 knee = _mm_set1_ps (modelInputKnee);
        const __m128 magnitudeBits = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
        __m128 above = _mm_setzero_ps();
        int i = 0;

        for (; i + 4 <= numSamples; i += 4)
            above = _mm_or_ps (above, _mm_cmpgt_ps (_mm_and_ps (_mm_loadu_ps (samples + i), magnitudeBits), knee));

        bool any = _mm_movemask_ps (above) != 0;

        for (; i < numSamples; ++i)
            any = any || std::abs (samples[i]) > modelInputKnee;

        return any;
    }

    inline void limitModelInput (float* samples, int numSamples) noexcept
    {
        if (! anySampleAboveTheKnee (samples, numSamples))
            return;

        for (int i = 0; i < numSamples; ++i)
            samples[i] = limitModelInput (samples[i]);
    }
}
