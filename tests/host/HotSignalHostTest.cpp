// Hot signals through the hosted bundle: a sine that climbs from -6 to +60 dBFS
// through every valve setting, at default knobs and with the input trim and the
// drive turned fully up. The valves saturate; no block may drop out and no
// sample may be non-finite.

#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using namespace hosttest;

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;
    constexpr int blocksPerLevel = 24;   // about a quarter of a second
    constexpr double levelsDb[] = { -6.0, 0.0, 6.0, 12.0, 20.0, 30.0, 40.0, 50.0, 60.0 };
    constexpr int numLevels = (int) std::size (levelsDb);

    struct Knobs { const char* name; const char* drive; const char* inputTrim; };

    const Knobs knobSets[] = {
        { "default knobs", "0.2344", "0" },
        { "drive and input trim at maximum", "0.7889", "12" },
    };

    /** Per level: blocks that came out entirely silent, and non-finite samples. */
    struct LevelResult { int mutedBlocks = 0, nonFiniteSamples = 0; };

    /** Runs the climb after a run-in at the first level, which lets a start-up
        model-switch fade (its silent blocks are meant) pass unmeasured. */
    std::array<LevelResult, numLevels> runClimbingSine (juce::AudioPluginInstance& plugin)
    {
        std::array<LevelResult, numLevels> results {};
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        long long sampleIndex = 0;

        for (int level = -1; level < numLevels; ++level)
        {
            const auto amplitude = std::pow (10.0, levelsDb[juce::jmax (0, level)] / 20.0);

            for (int b = 0; b < blocksPerLevel; ++b)
            {
                for (int i = 0; i < blockSize; ++i, ++sampleIndex)
                {
                    const auto value = (float) (amplitude * std::sin (juce::MathConstants<double>::twoPi * 220.0 * (double) sampleIndex / sampleRate));
                    block.setSample (0, i, value);
                    block.setSample (1, i, value);
                }

                plugin.processBlock (block, midi);

                if (level < 0)
                    continue;

                bool silent = true;

                for (int channel = 0; channel < 2; ++channel)
                {
                    for (int i = 0; i < blockSize; ++i)
                    {
                        const auto sample = block.getSample (channel, i);
                        silent = silent && sample == 0.0f;

                        if (! std::isfinite (sample))
                            ++results[(size_t) level].nonFiniteSamples;
                    }
                }

                if (silent)
                    ++results[(size_t) level].mutedBlocks;
            }
        }

        return results;
    }
}

TEST (HostHotSignals, ClimbingSineNeverMutesABlockInAnySetting)
{
    const juce::ScopedJuceInitialiser_GUI juce;

    std::printf ("muted blocks of %d per level (non-finite samples in brackets when any)\n", blocksPerLevel);
    std::printf ("%-19s %-32s", "setting", "knobs");

    for (const auto level : levelsDb)
        std::printf (" %+5.0f", level);

    std::printf ("  dBFS\n");

    for (const auto& setting : valveSettings)
    {
        juce::String error;
        auto plugin = PluginHost::load (PluginHost::defaultBundle(), sampleRate, blockSize, error);
        ASSERT_NE (plugin, nullptr) << error;

        ASSERT_TRUE (applyValveSetting (*plugin, setting)) << setting.name;

        for (const auto& knobs : knobSets)
        {
            ASSERT_TRUE (PluginHost::setParameterFromText (*plugin, "driveKnob", knobs.drive));
            ASSERT_TRUE (PluginHost::setParameterFromText (*plugin, "intrimKnob", knobs.inputTrim));

            plugin->prepareToPlay (sampleRate, blockSize);
            const auto results = runClimbingSine (*plugin);
            plugin->releaseResources();

            std::printf ("%-19s %-32s", setting.name, knobs.name);

            for (const auto& result : results)
            {
                if (result.nonFiniteSamples > 0)
                    std::printf (" %2d(%d)", result.mutedBlocks, result.nonFiniteSamples);
                else
                    std::printf (" %5d", result.mutedBlocks);
            }

            std::printf ("\n");
            std::fflush (stdout);

            for (int level = 0; level < numLevels; ++level)
            {
                EXPECT_EQ (results[(size_t) level].mutedBlocks, 0) << setting.name << ", " << knobs.name << ", " << levelsDb[level] << " dBFS";
                EXPECT_EQ (results[(size_t) level].nonFiniteSamples, 0) << setting.name << ", " << knobs.name << ", " << levelsDb[level] << " dBFS";
            }
        }
    }
}
