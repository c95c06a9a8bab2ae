#pragma once

#include <cmath>
#include <optional>

/** The small rule tables of the signal chain: which model pair the switches
    select, the level compensation, the meter scale, the oversampling order by
    sample rate and the twelve steps of the model-switch fade. */
namespace quenvara2
{
    /** A switch counts as on unless its raw value is exactly 0 (NaN is on, -0 is off). */
    constexpr bool isSwitchOn (float rawValue) noexcept { return ! (rawValue == 0.0f); }

    /** The five switches that choose the model pair, plus the power switch. */
    struct SwitchFlags
    {
        bool typeT = false, typeP1 = false, typeP2 = false;
        bool overDrive = false, ultra = false, power = false;
    };

    /** Number of slots in each channel's model bank. */
    constexpr int numBankSlots = 12;

    /** Bank index 0..11 for the switches, or nothing when no valve type is on.
        Type priority is T, then P1, then P2; Ultra selects the second half of
        the bank and OverDrive off the second triple of each half. */
    inline std::optional<int> selectBankIndex (const SwitchFlags& flags) noexcept
    {
        int type = 0;

        if (flags.typeT)       type = 0;
        else if (flags.typeP1) type = 1;
        else if (flags.typeP2) type = 2;
        else                   return std::nullopt;

        return 6 * (flags.ultra ? 1 : 0) + 3 * (flags.overDrive ? 0 : 1) + type;
    }

    /** Level compensation in decibels that evens out the loudness of the models. */
    inline float compensationDecibels (const SwitchFlags& flags) noexcept
    {
        if (flags.overDrive)
        {
            if (flags.typeT)  return 12.470579f;
            if (flags.typeP1) return 8.37828f;
            if (flags.typeP2) return 4.56158f;
        }
        else
        {
            if (flags.typeT)  return 1.13358f;
            if (flags.typeP1) return 0.33958f;
        }

        return -1.66042f;
    }

    /** How much the valve animation exaggerates the level. */
    constexpr float meterScale (bool overDrive) noexcept { return overDrive ? 2.0f : 3.0f; }

    /** Oversampling order (number of 2x stages) for the Ultra path: 4x at the
        base rates, 2x at double rates, none at quad rates. Any other rate keeps
        the order used before. */
    inline int oversamplingOrderFor (double sampleRate, int previousOrder) noexcept
    {
        if (sampleRate == 44100.0  || sampleRate == 48000.0)  return 2;
        if (sampleRate == 88200.0  || sampleRate == 96000.0)  return 1;
        if (sampleRate == 176400.0 || sampleRate == 192000.0) return 0;
        return previousOrder;
    }

    /** First-order filter corner, kept safely below Nyquist so that a 20 kHz
        low-pass stays stable at rates under 40 kHz. Rates of 44.1 kHz and up
        never reach the limit with the knobs' ranges. */
    inline float firstOrderCornerFor (float frequency, double sampleRate) noexcept
    {
        const auto limit = (float) (sampleRate * 0.49);
        return frequency < limit ? frequency : limit;
    }

    //==============================================================================
    /** Block counts of the model-switch fade. */
    namespace Fade
    {
        constexpr int startOfSwitch = 12;   ///< a switch change starts here
        constexpr int swapStep      = 8;    ///< the pending pair becomes active
        constexpr int shortFadeIn   = 3;    ///< the editor's fade-in after power / Ultra clicks
    }

    /** What one step of the fade does to the processed signal of a block. */
    struct FadeAction
    {
        enum class Kind { none, ramp, swapThenSilence, silence };

        Kind kind = Kind::none;
        float startGain = 1.0f;
        float endGain = 1.0f;
    };

    /** Steps 12..9 fade out, 8 swaps the models and mutes, 7..5 mute, 4..1 fade in. */
    inline FadeAction fadeActionFor (int counter) noexcept
    {
        using Kind = FadeAction::Kind;

        if (counter >= 9 && counter <= 12)
        {
            const auto start = (float) (counter - 8) * 0.25f;
            return { Kind::ramp, start, start - 0.25f };
        }

        if (counter == 8)                 return { Kind::swapThenSilence, 0.0f, 0.0f };
        if (counter >= 5 && counter <= 7) return { Kind::silence, 0.0f, 0.0f };

        if (counter >= 1 && counter <= 4)
        {
            const auto start = (float) (4 - counter) * 0.25f;
            return { Kind::ramp, start, start + 0.25f };
        }

        return {};
    }

    //==============================================================================
    /** Multiplies samples by a gain that moves evenly from startGain towards
        endGain: sample k gets startGain + k * (endGain - startGain) / n, the
        step added up sample by sample, so consecutive ramps join seamlessly. */
    inline void applyGainRamp (float* samples, int numSamples, float startGain, float endGain) noexcept
    {
        if (numSamples <= 0)
            return;

        const auto increment = (endGain - startGain) / (float) numSamples;
        auto gain = startGain;

        for (int i = 0; i < numSamples; ++i)
        {
            samples[i] *= gain;
            gain += increment;
        }
    }

    /** True when no sample is a NaN or an infinity. */
    inline bool isFinite (const float* samples, int numSamples) noexcept
    {
        // x - x is 0 for every finite x and NaN otherwise; one sum checks all.
        float sum = 0.0f;

        for (int i = 0; i < numSamples; ++i)
            sum += samples[i] - samples[i];

        return sum == 0.0f;
    }
}
