#pragma once

#include <cmath>
#include <cstddef>

namespace quenvara2::testing
{
    /** The level in dB (RMS) of the second half of a signal, without its mean: what a
        listener hears of a settled tone once the chain's DC blocker has taken any offset
        away. */
    inline double settledRmsDb (const float* samples, std::size_t numSamples)
    {
        const auto first = numSamples / 2;
        const auto count = (double) (numSamples - first);
        double sum = 0.0;
        for (auto i = first; i < numSamples; ++i)
            sum += samples[i];
        const auto mean = sum / count;
        double energy = 0.0;
        for (auto i = first; i < numSamples; ++i)
            energy += ((double) samples[i] - mean) * ((double) samples[i] - mean);
        return 10.0 * std::log10 (energy / count + 1.0e-30);
    }
}
