/*
 * Checks the processor's answers to host queries, its bus-layout rule, where its preset folder
 * lies, and that processBlock leaves audio untouched when the processor was never prepared or has
 * been released. Each test builds its own TarnwickAudioProcessor. makeLayout turns lists of
 * channel sets into bus layouts, so the layout cases can be written as a table and passed in turn
 * to isBusesLayoutSupported.
 */
#include "TarnwickAudioProcessor.h"

#include <gtest/gtest.h>

namespace
{
    // Adds one bus per listed channel set, in list order; an empty list gives no bus in that
    // direction, which the "no input bus" and "no output bus" cases need.
    juce::AudioProcessor::BusesLayout makeLayout (std::initializer_list<juce::AudioChannelSet> inputs,
                                                  std::initializer_list<juce::AudioChannelSet> outputs)
    {
        juce::AudioProcessor::BusesLayout layout;

        for (const auto& set : inputs)
            layout.inputBuses.add (set);

        for (const auto& set : outputs)
            layout.outputBuses.add (set);

        return layout;
    }
}

TEST (Processor, AnswersTheHostQueries)
{
    TarnwickAudioProcessor processor;

    EXPECT_EQ (processor.getName(), "Quenvara2");
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), juce::String());

    // The processor has a single program, so selecting program 3 and renaming program 0 must
    // change nothing: the current program stays 0 and index 3 still gives an empty name.
    processor.setCurrentProgram (3);
    processor.changeProgramName (0, "renamed");
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (3), juce::String());

    // Exactly one input and one output bus, named Input and Output, each starting with two
    // channels.
    EXPECT_EQ (processor.getBusCount (true), 1);
    EXPECT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (processor.getMainBusNumInputChannels(), 2);
    EXPECT_EQ (processor.getMainBusNumOutputChannels(), 2);
}

TEST (Processor, BusRuleAcceptsOnlyMatchingMonoOrStereo)
{
    TarnwickAudioProcessor processor;

    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto surround = juce::AudioChannelSet::create5point1();
    const auto discrete = juce::AudioChannelSet::discreteChannels (2);
    const auto disabled = juce::AudioChannelSet::disabled();

    struct Case { juce::AudioProcessor::BusesLayout layout; bool accepted; const char* what; };
    // Only matching mono/mono and stereo/stereo are accepted; the discrete case shows that two
    // channels on each side is not enough unless the set is stereo.
    const Case cases[] = {
        { makeLayout ({ stereo },   { stereo }),   true,  "stereo in, stereo out" },
        { makeLayout ({ mono },     { mono }),     true,  "mono in, mono out" },
        { makeLayout ({ mono },     { stereo }),   false, "mono in, stereo out" },
        { makeLayout ({ stereo },   { mono }),     false, "stereo in, mono out" },
        { makeLayout ({ disabled }, { stereo }),   false, "disabled input, stereo out" },
        { makeLayout ({},           { stereo }),   false, "no input bus, stereo out" },
        { makeLayout ({ stereo },   {}),           false, "no output bus" },
        { makeLayout ({ surround }, { surround }), false, "5.1 in and out" },
        { makeLayout ({ discrete }, { discrete }), false, "two discrete channels in and out" },
    };

    // The case text goes into the failure message, so a failing layout is named.
    for (const auto& c : cases)
        EXPECT_EQ (processor.isBusesLayoutSupported (c.layout), c.accepted) << c.what;
}

TEST (Processor, PresetFolderIsUnderTheDocumentsFolder)
{
    // Built from the documents location at run time, so the expected path follows whatever home
    // the test environment has set.
    const auto expected = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
                              .getChildFile ("Harlowen").getChildFile ("Presets").getChildFile ("Quenvara2");
    EXPECT_EQ (TarnwickAudioProcessor::getPresetFolder(), expected);

    // Tests run in a temporary home, never the user's.
    EXPECT_TRUE (expected.isAChildOf (juce::File (juce::SystemStats::getEnvironmentVariable ("QUENVARA2_TEST_HOME", "/nonexistent"))));
}

// Noise from a fixed seed fills both channels, so any change by processBlock shows as a sample
// difference; the comparisons are exact, with no tolerance.
TEST (Processor, UnpreparedProcessorLeavesAudioUntouched)
{
    TarnwickAudioProcessor processor;
    juce::AudioBuffer<float> buffer (2, 64);
    juce::Random random (7);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 64; ++i)
            buffer.setSample (channel, i, random.nextFloat() * 2.0f - 1.0f);

    // This copy is the reference for both passes; the buffer still equals it after the first pass,
    // so the second pass checks the same thing.
    const auto original = buffer;
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (buffer.getSample (channel, i), original.getSample (channel, i));

    // Prepare and then release, so the second pass runs after resources were freed rather than
    // before they were ever set up.
    processor.prepareToPlay (48000.0, 64);
    processor.releaseResources();
    processor.processBlock (buffer, midi);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (buffer.getSample (channel, i), original.getSample (channel, i));
}
