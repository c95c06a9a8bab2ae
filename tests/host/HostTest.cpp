// The plug-in as a DAW meets it: the built VST3 bundle, loaded through JUCE's
// VST3 hosting. Nothing here links the plug-in's own code.

#include "PluginHost.h"

#include <gtest/gtest.h>

namespace
{
    class HostTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()    { juceInitialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
        static void TearDownTestSuite() { juceInitialiser.reset(); }

        // Loads the built bundle at the given rate and block size. A failed load only adds a
        // non-fatal failure with the host's error text and returns null, so every caller still
        // needs its own ASSERT_NE before using the instance.
        static std::unique_ptr<juce::AudioPluginInstance> loadPlugin (double sampleRate = 48000.0, int blockSize = 512)
        {
            juce::String error;
            auto instance = PluginHost::load (PluginHost::defaultBundle(), sampleRate, blockSize, error);
            EXPECT_NE (instance, nullptr) << error;
            return instance;
        }

        // Created before the first test of the suite and destroyed after the last, so all of the
        // suite's instances are loaded and freed while the JUCE GUI initialiser is alive.
        static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceInitialiser;
    };

    // One input bus and one output bus, the shape every layout case in BusLayouts asks about.
    juce::AudioProcessor::BusesLayout makeLayout (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        return layout;
    }

    // What the host should see for one parameter, in plain units. Switch rows are checked by their
    // step count, the others by the text shown at each end of the range.
    struct ExpectedParameter
    {
        const char* id;
        const char* name;
        float start, end, defaultValue;
        bool isSwitch;
    };

    // Row i is compared with the host's parameter at index i, so the rows must keep the plug-in's
    // parameter order.
    const ExpectedParameter expectedParameters[] = {
        { "driveKnob",       "Drive",        0.0f,    0.7889f,  0.2344f,  false },
        { "outputKnob",      "Output Knob",  0.0f,    0.7889f,  0.5545f,  false },
        { "intrimKnob",      "Input Adj",    -12.0f,  12.0f,    0.0f,     false },
        { "outtrimKnob",     "Output Adj",   -12.0f,  12.0f,    0.0f,     false },
        { "drymixKnob",      "Dry Mix",      0.0f,    100.0f,   100.0f,   false },
        { "lpKnob",          "Low Pass",     2000.0f, 20000.0f, 20000.0f, false },
        { "hpKnob",          "High Pass",    20.0f,   2000.0f,  20.0f,    false },
        { "overDriveButton", "OverDrive",    0.0f,    1.0f,     1.0f,     true },
        { "typeTbutton",     "TypeT",        0.0f,    1.0f,     1.0f,     true },
        { "typeP1button",    "TypeP1",       0.0f,    1.0f,     0.0f,     true },
        { "typeP2button",    "TypeP2",       0.0f,    1.0f,     0.0f,     true },
        { "linkOnOfFButton", "Link",         0.0f,    1.0f,     1.0f,     true },
        { "ultraButton",     "Ultra Mode",   0.0f,    1.0f,     0.0f,     true },
        { "powerButton",     "Power Switch", 0.0f,    1.0f,     0.0f,     true },
    };
}

// The description as a host reads it: the expected name, maker and version, an effect rather than
// an instrument, no MIDI in or out and no tail.
TEST_F (HostTest, IdentityAndMidi)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);

    const auto description = plugin->getPluginDescription();
    EXPECT_EQ (description.name, "Quenvara2");
    EXPECT_EQ (description.manufacturerName, "Harlowen");
    EXPECT_EQ (description.version, "2.15");
    EXPECT_FALSE (description.isInstrument);
    EXPECT_FALSE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_EQ (plugin->getTailLengthSeconds(), 0.0);
}

TEST_F (HostTest, BusLayouts)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);

    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto surround = juce::AudioChannelSet::create5point1();

    struct Case { juce::AudioChannelSet in, out; bool accepted; const char* what; };
    // Only matching mono or stereo on both sides may be accepted; mixed widths and 5.1 must be
    // refused.
    const Case cases[] = {
        { stereo,   stereo,   true,  "stereo/stereo" },
        { mono,     mono,     true,  "mono/mono" },
        { mono,     stereo,   false, "mono/stereo" },
        { stereo,   mono,     false, "stereo/mono" },
        { surround, surround, false, "5.1/5.1" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (plugin->checkBusesLayoutSupported (makeLayout (c.in, c.out)), c.accepted) << c.what;
}

TEST_F (HostTest, FourteenParametersInOrder)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);

    const auto& parameters = plugin->getParameters();
    // The VST3 client adds its own bypass parameter after ours.
    ASSERT_GE (parameters.size(), 14);

    for (int i = 0; i < 14; ++i)
    {
        const auto& expected = expectedParameters[i];
        auto* parameter = parameters[i];
        SCOPED_TRACE (expected.id);

        EXPECT_EQ (parameter->getName (100), expected.name);
        // The label reported to the host is expected to be the parameter's id.
        EXPECT_EQ (parameter->getLabel(), expected.id);
        // findParameter must return this very object. The default check below maps the normalised
        // default linearly onto the range, e.g. Drive's 0.2344 lies at about 0.297 of 0 to 0.7889,
        // with a tolerance of one ten-thousandth of the span.
        EXPECT_EQ (PluginHost::findParameter (*plugin, expected.id), parameter);

        // Range and default, read back through the host's text conversion.
        EXPECT_NEAR (parameter->getDefaultValue() * (expected.end - expected.start) + expected.start,
                     expected.defaultValue, 1.0e-4 * (expected.end - expected.start));

        if (expected.isSwitch)
        {
            // Two steps, off and on, so no text range is compared for switches.
            EXPECT_EQ (parameter->getNumSteps(), 2);
        }
        else
        {
            // The text at normalised 0 and 1 must parse back to the range's ends, e.g. 2000 and
            // 20000 for Low Pass.
            EXPECT_NEAR (parameter->getText (0.0f, 100).getFloatValue(), expected.start, 1.0e-3);
            EXPECT_NEAR (parameter->getText (1.0f, 100).getFloatValue(), expected.end, 1.0e-3);
        }
    }

    // Anything past the fourteen is expected to be a bypass parameter added by the host side.
    for (int i = 14; i < parameters.size(); ++i)
        EXPECT_TRUE (parameters[i]->getName (100).containsIgnoreCase ("bypass")) << parameters[i]->getName (100);
}

TEST_F (HostTest, StateTravelsBetweenInstances)
{
    // The first instance is destroyed before the second is loaded, so only the saved block can
    // carry the values across.
    juce::MemoryBlock saved;
    {
        auto first = loadPlugin();
        ASSERT_NE (first, nullptr);
        ASSERT_TRUE (PluginHost::setParameterFromText (*first, "driveKnob", "0.5"));
        ASSERT_TRUE (PluginHost::setParameterFromText (*first, "lpKnob", "5000"));
        ASSERT_TRUE (PluginHost::setParameterFromText (*first, "typeP2button", "1"));
        ASSERT_TRUE (PluginHost::setParameterFromText (*first, "intrimKnob", "-6"));
        first->getStateInformation (saved);
    }

    auto second = loadPlugin();
    ASSERT_NE (second, nullptr);
    second->setStateInformation (saved.getData(), (int) saved.getSize());

    // The current normalised value is turned into the host's text and parsed back, giving plain
    // units to compare.
    const auto valueOf = [&] (const char* id) { return PluginHost::findParameter (*second, id)->getText (PluginHost::findParameter (*second, id)->getValue(), 100).getFloatValue(); };
    EXPECT_NEAR (valueOf ("driveKnob"), 0.5f, 1.0e-3f);
    EXPECT_NEAR (valueOf ("lpKnob"), 5000.0f, 0.1f);
    EXPECT_NEAR (valueOf ("intrimKnob"), -6.0f, 1.0e-3f);
    EXPECT_EQ (PluginHost::findParameter (*second, "typeP2button")->getValue(), 1.0f);
    // typeTbutton was left at its default of on, and it must still read on after the restore even
    // though typeP2button is also on.
    EXPECT_EQ (PluginHost::findParameter (*second, "typeTbutton")->getValue(), 1.0f);
}
