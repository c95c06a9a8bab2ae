#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

/** The small rule tables of the signal chain: which model pair the switches
    select, the level compensation, the meter scale, the oversampling order by
    sample rate and the twelve steps of the model-switch fade; and two small
    stages of the chain, the first-order filter and the whole-sample delay. */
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

    /** Slots from this index on hold the Ultra set, run oversampled. */
    constexpr int firstUltraSlot = 6;

    /** How long a filter corner takes to follow its knob. */
    constexpr double cornerGlideSeconds = 0.03;

    /** Crossfades around the power switch and the fade-in after a restart. */
    constexpr double crossfadeSeconds = 0.02;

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

    /** The rate the Ultra models were trained at. */
    constexpr double ultraModelRate = 192000.0;

    /** Oversampling order (number of 2x stages, 0 to 2) for the Ultra path: the
        one that brings the models' rate closest to the rate they were trained at
        (nearest on a logarithmic scale). That gives 4x at 44.1 and 48 kHz, 2x at
        88.2 and 96 kHz and none from 176.4 kHz up; every rate has its order,
        whatever the session ran at before. */
    inline int oversamplingOrderFor (double sampleRate) noexcept
    {
        int best = 0;
        double bestDistance = -1.0;

        for (int order = 0; order <= 2; ++order)
        {
            const auto distance = std::abs (std::log2 (sampleRate * (double) (1 << order) / ultraModelRate));

            if (bestDistance < 0.0 || distance < bestDistance)
            {
                best = order;
                bestDistance = distance;
            }
        }

        return best;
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

        /** A step takes one block, or several short blocks until this much time has passed. */
        constexpr double shortestStepSeconds = 0.005;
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

    //==============================================================================
    /** Coefficient of a first-order topology-preserving filter: the bilinear
        transform of a one-pole section with its corner pre-warped, so the
        responses are those of the direct-form first-order filters, while the
        state stays meaningful when the corner moves. */
    inline float onePoleCoefficient (float corner, double sampleRate) noexcept
    {
        const auto g = std::tan (3.14159265358979323846 * (double) firstOrderCornerFor (corner, sampleRate) / sampleRate);
        return (float) (g / (1.0 + g));
    }

    /** One channel of a first-order low-pass or high-pass in topology-preserving
        form; its coefficient may change from one sample to the next. */
    struct OnePoleFilter
    {
        float coefficient = 0.0f;
        float state = 0.0f;

        float lowPass (float x) noexcept
        {
            const auto v = (x - state) * coefficient;
            const auto y = v + state;
            state = y + v;
            return y;
        }

        float highPass (float x) noexcept   { return x - lowPass (x); }
        void reset() noexcept               { state = 0.0f; }
    };

    //==============================================================================
    /** A delay of a whole number of samples per channel. Sized when the chain is
        prepared; processing only moves samples. */
    class SampleDelay
    {
    public:
        /** Allocates; not for the audio thread. Clears the history. */
        void prepare (int numChannels, int delayInSamples)
        {
            length = delayInSamples > 0 ? delayInSamples : 0;
            history.assign ((size_t) (numChannels * length), 0.0f);
            positions.assign ((size_t) numChannels, 0);
        }

        int getDelay() const noexcept { return length; }

        void clear() noexcept
        {
            std::fill (history.begin(), history.end(), 0.0f);
        }

        /** Delays one channel's block in place. */
        void process (int channel, float* samples, int numSamples) noexcept
        {
            if (length == 0 || (size_t) channel >= positions.size())
                return;

            auto* line = history.data() + (size_t) (channel * length);
            auto position = positions[(size_t) channel];

            for (int i = 0; i < numSamples; ++i)
            {
                const auto delayed = line[position];
                line[position] = samples[i];
                samples[i] = delayed;

                if (++position == length)
                    position = 0;
            }

            positions[(size_t) channel] = position;
        }

    private:
        int length = 0;
        std::vector<float> history;
        std::vector<int> positions;
    };
}
