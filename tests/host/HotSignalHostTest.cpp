// Hot signals through the hosted bundle: a sine that climbs from -6 to +60 dBFS
// through every valve setting, at default knobs and with the input trim and the
// drive turned fully up. The valves saturate; no block may drop out and no
// sample may be non-finite.

#include "HostTestSupport.h"
#include "valvesim/Stage.h"
#include "../support/SettledLevel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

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

    /** Both channels of the block: the next samples of a 220 Hz sine. */
    void fillWithSine (juce::AudioBuffer<float>& block, double amplitude, long long& sampleIndex)
    {
        for (int i = 0; i < block.getNumSamples(); ++i, ++sampleIndex)
        {
            const auto value = (float) (amplitude * std::sin (juce::MathConstants<double>::twoPi * 220.0 * (double) sampleIndex / sampleRate));
            block.setSample (0, i, value);
            block.setSample (1, i, value);
        }
    }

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
                fillWithSine (block, amplitude, sampleIndex);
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

namespace
{
    using quenvara2::testing::settledRmsDb;

    /** The reference stage's settled output level for a 220 Hz sine of the given
        peak at the model's rate. */
    double stageLevelDb (const ValveSetting& setting, double peakDb)
    {
        const auto rate = setting.ultra ? 4.0 * sampleRate : sampleRate;
        const auto type = juce::String (setting.type) == "typeTbutton" ? "T" : (juce::String (setting.type) == "typeP1button" ? "P1" : "P2");
        const auto description = valvesim::describeStage (valvesim::parseValveType (type),
                                                          valvesim::parseDriveVariant (setting.overDrive ? "overdrive" : "light"));
        std::vector<float> sine ((size_t) rate);
        const auto amplitude = std::pow (10.0, peakDb / 20.0);
        for (size_t i = 0; i < sine.size(); ++i)
            sine[i] = (float) (amplitude * std::sin (juce::MathConstants<double>::twoPi * 220.0 * (double) i / rate));
        const auto output = valvesim::renderStage (description, rate, sine);
        return settledRmsDb (output.data(), output.size());
    }
}

TEST (HostHotSignals, OutputGrowsNoFasterThanItsValveStageWhenDrivenFarBeyondFullScale)
{
    // Input Adj +12 dB and the drive at its largest put a full-scale track at about
    // +10 dBFS into the model; a floating-point host may send 30 dB more. Driven that
    // hard a valve stage saturates: from 0 to +30 dBFS in, the plug-in's output may
    // grow by no more than the reference stage's output over the same model-input
    // levels, plus 3 dB. Every sample stays finite.
    const juce::ScopedJuceInitialiser_GUI juce;
    constexpr double inputLevelsDb[] = { 0.0, 10.0, 20.0, 30.0 };
    constexpr int blocksPerInputLevel = 48;   // half a second, the second half measured
    const auto largestDrive = 0.7889;
    const auto modelInputAtFullScaleDb = 12.0 + 20.0 * std::log10 (largestDrive);

    std::printf ("%-19s output dB RMS at %+.0f/%+.0f/%+.0f/%+.0f dBFS in; growth, stage growth\n", "setting",
                 inputLevelsDb[0], inputLevelsDb[1], inputLevelsDb[2], inputLevelsDb[3]);

    for (const auto& setting : valveSettings)
    {
        juce::String error;
        auto plugin = PluginHost::load (PluginHost::defaultBundle(), sampleRate, blockSize, error);
        ASSERT_NE (plugin, nullptr) << error;
        ASSERT_TRUE (applyValveSetting (*plugin, setting)) << setting.name;
        ASSERT_TRUE (PluginHost::setParameterFromText (*plugin, "driveKnob", "0.7889"));
        ASSERT_TRUE (PluginHost::setParameterFromText (*plugin, "intrimKnob", "12"));
        ASSERT_TRUE (PluginHost::setParameterFromText (*plugin, "drymixKnob", "100"));
        plugin->prepareToPlay (sampleRate, blockSize);

        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        std::vector<float> left ((size_t) (blocksPerInputLevel * blockSize));
        long long sampleIndex = 0;
        int nonFinite = 0;
        double levels[std::size (inputLevelsDb)] {};

        // A run-in at the first level lets the start-up fade pass unmeasured.
        for (int level = -1; level < (int) std::size (inputLevelsDb); ++level)
        {
            const auto amplitude = std::pow (10.0, inputLevelsDb[juce::jmax (0, level)] / 20.0);

            for (int b = 0; b < blocksPerInputLevel; ++b)
            {
                fillWithSine (block, amplitude, sampleIndex);
                plugin->processBlock (block, midi);

                for (int channel = 0; channel < 2; ++channel)
                    for (int i = 0; i < blockSize; ++i)
                        nonFinite += std::isfinite (block.getSample (channel, i)) ? 0 : 1;

                std::copy (block.getReadPointer (0), block.getReadPointer (0) + blockSize, left.begin() + b * blockSize);
            }

            if (level >= 0)
                levels[level] = settledRmsDb (left.data(), left.size());
        }

        plugin->releaseResources();

        const auto growth = levels[3] - levels[0];
        const auto stageGrowth = stageLevelDb (setting, modelInputAtFullScaleDb + inputLevelsDb[3])
                                 - stageLevelDb (setting, modelInputAtFullScaleDb + inputLevelsDb[0]);
        std::printf ("%-19s %+6.1f %+6.1f %+6.1f %+6.1f; %+5.1f, %+5.1f\n", setting.name, levels[0], levels[1], levels[2],
                     levels[3], growth, stageGrowth);
        std::fflush (stdout);

        EXPECT_EQ (nonFinite, 0) << setting.name;

        EXPECT_LE (growth, stageGrowth + 3.0) << setting.name;
    }
}
