// The twelve valve settings through the hosted bundle: a 220 Hz sine at
// -18 dBFS RMS comes out finite, at matching levels, coloured by the valve, on
// both channels alike (each runs its own bank of models). Prints the level and
// the 2nd and 3rd harmonics of each setting, left and right.

#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using namespace hosttest;

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;
    constexpr double toneFrequency = 220.0;

    int countModelFiles()
    {
        return juce::File (QUENVARA2_SOURCE_DIR).getChildFile ("resources").getNumberOfChildFiles (juce::File::findFiles, "*.json");
    }

    /** Amplitude of one frequency in the samples (single-bin DFT over whole periods). */
    double amplitudeAt (const float* samples, int numSamples, double frequency)
    {
        double re = 0.0, im = 0.0;
        for (int i = 0; i < numSamples; ++i)
        {
            const auto phase = juce::MathConstants<double>::twoPi * frequency * i / sampleRate;
            re += samples[i] * std::cos (phase);
            im += samples[i] * std::sin (phase);
        }
        return 2.0 * std::sqrt (re * re + im * im) / numSamples;
    }

    double decibels (double value) { return 20.0 * std::log10 (juce::jmax (value, 1.0e-12)); }

    /** Level and harmonics of one channel over its last second. */
    struct Measurement
    {
        double level = 0.0, fundamental = 0.0, second = 0.0, third = 0.0;   // dBFS rms, dBFS, dBc, dBc

        static Measurement of (const float* samples, int count)
        {
            double sum = 0.0;
            for (int i = 0; i < count; ++i)
                sum += (double) samples[i] * samples[i];

            const auto h1 = amplitudeAt (samples, count, toneFrequency);
            return { decibels (std::sqrt (sum / count)), decibels (h1),
                     decibels (amplitudeAt (samples, count, 2.0 * toneFrequency) / h1),
                     decibels (amplitudeAt (samples, count, 3.0 * toneFrequency) / h1) };
        }
    };
}

TEST (HostEngine, TwelveSettingsAtMatchingLevels)
{
    if (countModelFiles() < 12)
        GTEST_SKIP() << "the twelve model files are not in resources/ yet";

    const juce::ScopedJuceInitialiser_GUI juce;
    // -18 dBFS RMS, the level the models are calibrated at.
    const auto amplitude = std::pow (10.0, -18.0 / 20.0) * std::sqrt (2.0);
    std::vector<double> levels;

    std::printf ("setting              channel  level(dBFS rms)  H1(dBFS)  H2(dBc)  H3(dBc)\n");

    for (const auto& setting : valveSettings)
    {
        juce::String error;
        auto plugin = PluginHost::load (PluginHost::defaultBundle(), sampleRate, blockSize, error);
        ASSERT_NE (plugin, nullptr) << error;

        ASSERT_TRUE (applyValveSetting (*plugin, setting)) << setting.name;

        plugin->prepareToPlay (sampleRate, blockSize);

        // Two seconds: the first one lets the start-up fade and the gains settle.
        const auto length = (int) sampleRate * 2;
        juce::AudioBuffer<float> audio (2, length);
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < length; ++i)
                audio.setSample (channel, i, (float) (amplitude * std::sin (juce::MathConstants<double>::twoPi * toneFrequency * i / sampleRate)));

        PluginHost::render (*plugin, audio, blockSize);
        plugin->releaseResources();

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < length; ++i)
                ASSERT_TRUE (std::isfinite (audio.getSample (channel, i))) << setting.name << " channel " << channel << " sample " << i;

        // The last second: 220 whole periods, on each channel.
        const auto count = (int) sampleRate;
        const auto left = Measurement::of (audio.getReadPointer (0, (int) sampleRate), count);
        const auto right = Measurement::of (audio.getReadPointer (1, (int) sampleRate), count);

        for (const auto& [channel, m] : { std::pair { "L", left }, std::pair { "R", right } })
            std::printf ("%-19s  %s   %8.2f        %7.2f   %7.1f  %7.1f\n", setting.name, channel, m.level, m.fundamental, m.second, m.third);

        // The same input on both channels: the right bank must colour it as the left does.
        EXPECT_NEAR (right.level, left.level, 0.01) << setting.name;
        EXPECT_NEAR (right.second, left.second, 0.1) << setting.name;
        EXPECT_NEAR (right.third, left.third, 0.1) << setting.name;

        // Level compensation keeps every setting at the level of what goes in.
        EXPECT_NEAR (left.level, -18.0, 1.0) << setting.name << " should come out within 1 dB of the input";

        levels.push_back (left.level);
        levels.push_back (right.level);
    }

    std::fflush (stdout);
    const auto [lowest, highest] = std::minmax_element (levels.begin(), levels.end());
    EXPECT_LE (*highest - *lowest, 2.0) << "the twelve settings should come out within 2 dB of each other";
}
