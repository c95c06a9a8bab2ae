// Values that are not finite numbers, as a host, an automation lane, a saved
// project or a preset file can hand them over: no parameter ever takes one.

#include "TarnwickAudioProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
    constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();

    /** Every parameter with a value other than its default, and the ends of its range. */
    struct Moved { const char* id; float value, start, end; };

    const Moved movedValues[] = {
        { "driveKnob",       0.5f,   0.0f,    0.7889f },
        { "outputKnob",      0.3f,   0.0f,    0.7889f },
        { "intrimKnob",      -6.0f,  -12.0f,  12.0f },
        { "outtrimKnob",     3.5f,   -12.0f,  12.0f },
        { "drymixKnob",      40.0f,  0.0f,    100.0f },
        { "lpKnob",          5000.0f, 2000.0f, 20000.0f },
        { "hpKnob",          150.0f, 20.0f,   2000.0f },
        { "overDriveButton", 0.0f,   0.0f,    1.0f },
        { "typeTbutton",     0.0f,   0.0f,    1.0f },
        { "typeP1button",    1.0f,   0.0f,    1.0f },
        { "typeP2button",    1.0f,   0.0f,    1.0f },
        { "linkOnOfFButton", 0.0f,   0.0f,    1.0f },
        { "ultraButton",     1.0f,   0.0f,    1.0f },
        { "powerButton",     1.0f,   0.0f,    1.0f },
    };

    juce::RangedAudioParameter& parameterOf (TarnwickAudioProcessor& processor, const char* id)
    {
        auto* parameter = processor.getValueTreeState().getParameter (id);
        EXPECT_NE (parameter, nullptr) << id;
        return *parameter;
    }

    float rawValueOf (TarnwickAudioProcessor& processor, const char* id)
    {
        return processor.getValueTreeState().getRawParameterValue (id)->load();
    }

    void moveEveryParameter (TarnwickAudioProcessor& processor)
    {
        for (const auto& moved : movedValues)
        {
            auto& parameter = parameterOf (processor, moved.id);
            parameter.setValueNotifyingHost (parameter.convertTo0to1 (moved.value));
            ASSERT_NEAR (rawValueOf (processor, moved.id), moved.value, 1.0e-4f) << moved.id;
        }
    }

    juce::MemoryBlock stateOf (TarnwickAudioProcessor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    }

    /** The state bytes with the "value" of each listed parameter replaced. */
    juce::MemoryBlock withValues (const juce::MemoryBlock& state, const std::vector<std::pair<const char*, juce::var>>& values)
    {
        auto tree = juce::ValueTree::readFromData (state.getData(), state.getSize());

        for (const auto& [id, value] : values)
            tree.getChildWithProperty ("id", id).setProperty ("value", value, nullptr);

        juce::MemoryBlock bytes;
        juce::MemoryOutputStream stream (bytes, false);
        tree.writeToStream (stream);
        return bytes;
    }

    void expectEveryValueFiniteInTheState (TarnwickAudioProcessor& processor)
    {
        const auto state = stateOf (processor);
        const auto tree = juce::ValueTree::readFromData (state.getData(), state.getSize());

        for (const auto& moved : movedValues)
        {
            const auto child = tree.getChildWithProperty ("id", moved.id);
            ASSERT_TRUE (child.isValid()) << moved.id;
            EXPECT_TRUE (std::isfinite ((double) child["value"])) << moved.id;
        }
    }
}

TEST (NonFiniteValues, FromTheHostANaNLeavesEveryParameterWhereItWas)
{
    // A NaN as normalised value keeps the value; an infinity is a value beyond
    // the range like any other and lands on its end, as before.
    TarnwickAudioProcessor processor;
    moveEveryParameter (processor);

    for (const auto& moved : movedValues)
    {
        SCOPED_TRACE (moved.id);
        auto& parameter = parameterOf (processor, moved.id);
        const auto normalised = parameter.getValue();

        parameter.setValueNotifyingHost (notANumber);
        EXPECT_EQ (parameter.getValue(), normalised);
        EXPECT_NEAR (rawValueOf (processor, moved.id), moved.value, 1.0e-4f);

        parameter.setValue (-notANumber);
        EXPECT_EQ (parameter.getValue(), normalised);

        // A knob's text that reads as NaN, as a host's value entry may send it.
        if (dynamic_cast<juce::AudioParameterFloat*> (&parameter) != nullptr)
        {
            EXPECT_EQ (parameter.getValueForText ("nan"), normalised);
        }

        parameter.setValueNotifyingHost (infinity);
        EXPECT_FLOAT_EQ (rawValueOf (processor, moved.id), moved.end);
        parameter.setValueNotifyingHost (-infinity);
        EXPECT_FLOAT_EQ (rawValueOf (processor, moved.id), moved.start);
        EXPECT_TRUE (std::isfinite (parameter.getValue()));

        // A NaN after the infinity still keeps the value the infinity left.
        parameter.setValueNotifyingHost (notANumber);
        EXPECT_FLOAT_EQ (rawValueOf (processor, moved.id), moved.start);
    }

    expectEveryValueFiniteInTheState (processor);
}

TEST (NonFiniteValues, InARestoredStateTheyCountAsMissing)
{
    // A "value" that is not a finite number leaves its parameter where it is,
    // like a missing one; a finite value beyond the range is still clamped.
    TarnwickAudioProcessor processor;
    const auto defaults = stateOf (processor);
    moveEveryParameter (processor);

    const auto broken = withValues (defaults, {
        { "driveKnob",       (double) notANumber },
        { "outputKnob",      std::numeric_limits<double>::infinity() },
        { "intrimKnob",      -std::numeric_limits<double>::infinity() },
        { "outtrimKnob",     juce::var ("nan") },
        { "drymixKnob",      (double) notANumber },
        { "lpKnob",          juce::var ("-inf") },
        { "hpKnob",          (double) notANumber },
        { "overDriveButton", (double) notANumber },
        { "typeTbutton",     std::numeric_limits<double>::infinity() },
        { "typeP1button",    (double) notANumber },
        { "typeP2button",    (double) notANumber },
        { "linkOnOfFButton", (double) notANumber },
        { "ultraButton",     (double) notANumber },
        { "powerButton",     -std::numeric_limits<double>::infinity() },
    });

    processor.setStateInformation (broken.getData(), (int) broken.getSize());

    for (const auto& moved : movedValues)
        EXPECT_NEAR (rawValueOf (processor, moved.id), moved.value, 1.0e-4f) << moved.id;

    expectEveryValueFiniteInTheState (processor);

    // Finite values out of range, as before: clamped to the ends.
    const auto outOfRange = withValues (defaults, { { "driveKnob", 1.0e300 }, { "lpKnob", -1.0e300 }, { "drymixKnob", 1000.0 } });
    processor.setStateInformation (outOfRange.getData(), (int) outOfRange.getSize());
    EXPECT_FLOAT_EQ (rawValueOf (processor, "driveKnob"), 0.7889f);
    EXPECT_FLOAT_EQ (rawValueOf (processor, "lpKnob"), 2000.0f);
    EXPECT_FLOAT_EQ (rawValueOf (processor, "drymixKnob"), 100.0f);
}

TEST (NonFiniteValues, APresetFileWithNaNValuesKeepsThem)
{
    TarnwickAudioProcessor processor;
    const auto defaults = stateOf (processor);
    moveEveryParameter (processor);

    std::vector<std::pair<const char*, juce::var>> nanValues;

    for (const auto& moved : movedValues)
        nanValues.emplace_back (moved.id, (double) notANumber);

    const auto bytes = withValues (defaults, nanValues);
    const auto file = TarnwickAudioProcessor::getPresetFolder().getChildFile ("Not a number.rcp");
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));

    processor.getPresetManager().loadPreset (file);

    for (const auto& moved : movedValues)
        EXPECT_NEAR (rawValueOf (processor, moved.id), moved.value, 1.0e-4f) << moved.id;

    expectEveryValueFiniteInTheState (processor);
    file.deleteFile();
}
