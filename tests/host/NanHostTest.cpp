// NaN parameter values as a host hands them to the bundle: as a normalised value
// on the controller's route (the host's message thread), on the processor's
// route (the parameter changes that come with an audio block), and inside a
// saved state. Afterwards no parameter holds a NaN, the audio plays, and the
// window opens and closes.

#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

using namespace hosttest;

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;
    constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

    //==============================================================================
    // The plug-in's own state bytes inside the host's state (the VST3 component's
    // part), and back.

    juce::ValueTree pluginStateOf (juce::AudioPluginInstance& plugin)
    {
        juce::MemoryBlock hostState;
        plugin.getStateInformation (hostState);

        if (const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
        {
            juce::MemoryBlock component;

            if (auto* part = xml->getChildByName ("IComponent"); part != nullptr && component.fromBase64Encoding (part->getAllSubText()))
                return juce::ValueTree::readFromData (component.getData(), component.getSize());
        }

        ADD_FAILURE() << "no plug-in state in the host's state";
        return {};
    }

    void restorePluginState (juce::AudioPluginInstance& plugin, const juce::ValueTree& tree)
    {
        juce::MemoryBlock bytes;
        {
            juce::MemoryOutputStream stream (bytes, false);
            tree.writeToStream (stream);
        }

        juce::XmlElement xml ("VST3PluginState");
        xml.createNewChildElement ("IComponent")->addTextElement (bytes.toBase64Encoding());

        juce::MemoryBlock hostState;
        juce::AudioProcessor::copyXmlToBinary (xml, hostState);
        plugin.setStateInformation (hostState.getData(), (int) hostState.getSize());
    }

    /** Every parameter's stored value is a number, and equals the expected one. */
    void expectStoredValues (juce::AudioPluginInstance& plugin, const std::map<juce::String, double>& expected)
    {
        const auto tree = pluginStateOf (plugin);

        for (const auto* id : parameterIds)
        {
            const auto child = tree.getChildWithProperty ("id", id);
            ASSERT_TRUE (child.isValid()) << id;
            const auto value = (double) child["value"];
            EXPECT_TRUE (std::isfinite (value)) << id << " holds " << value;

            if (const auto found = expected.find (id); found != expected.end())
            {
                EXPECT_NEAR (value, found->second, 1.0e-4) << id;
            }
        }
    }

    std::map<juce::String, double> storedValues (juce::AudioPluginInstance& plugin)
    {
        std::map<juce::String, double> values;
        const auto tree = pluginStateOf (plugin);

        for (const auto* id : parameterIds)
            values[id] = (double) tree.getChildWithProperty ("id", id)["value"];

        return values;
    }

    //==============================================================================
    /** Blocks of a -12 dBFS sine; counts the blocks that came out silent or not finite. */
    struct AudioCheck
    {
        int silentBlocks = 0, nonFiniteBlocks = 0;
        long long position = 0;

        void run (juce::AudioPluginInstance& plugin, int numBlocks)
        {
            juce::AudioBuffer<float> block (2, blockSize);
            juce::MidiBuffer midi;

            for (int b = 0; b < numBlocks; ++b)
            {
                for (int i = 0; i < blockSize; ++i, ++position)
                    for (int channel = 0; channel < 2; ++channel)
                        block.setSample (channel, i, 0.25f * (float) std::sin (juce::MathConstants<double>::twoPi * 330.0 * (double) position / sampleRate));

                plugin.processBlock (block, midi);

                bool finite = true;

                for (int channel = 0; channel < 2; ++channel)
                    for (int i = 0; i < blockSize; ++i)
                        finite = finite && std::isfinite (block.getSample (channel, i));

                if (! finite)
                    ++nonFiniteBlocks;
                else if (block.getMagnitude (0, blockSize) < 1.0e-4f)
                    ++silentBlocks;
            }
        }
    };

    //==============================================================================
    // The window.

    /** Ends the program with a message when the window does not come back: a
        message thread that spins for ever would otherwise hang the test run. */
    class Watchdog
    {
    public:
        explicit Watchdog (const char* whatToWatch)
            : what (whatToWatch),
              thread ([this]
              {
                  std::unique_lock<std::mutex> lock (mutex);

                  if (! woken.wait_for (lock, std::chrono::seconds (60), [this] { return done; }))
                  {
                      std::fprintf (stderr, "\n%s did not finish within a minute: the message thread hangs\n", what);
                      std::fflush (stderr);
                      std::_Exit (3);
                  }
              })
        {
        }

        ~Watchdog()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                done = true;
            }

            woken.notify_all();
            thread.join();
        }

    private:
        const char* what;
        std::mutex mutex;
        std::condition_variable woken;
        bool done = false;
        std::thread thread;
    };

    /** Opens the window, lets `whileOpen` act on it, closes it again. A window
        opened with a NaN knob would never come back, so it is not opened then. */
    void openAndCloseWindow (juce::AudioPluginInstance& plugin, const std::function<void()>& whileOpen = {})
    {
        const auto tree = pluginStateOf (plugin);

        for (const auto& child : tree)
        {
            if (child.hasType ("PARAM") && ! std::isfinite ((double) child["value"]))
            {
                ADD_FAILURE() << child["id"].toString() << " holds a NaN: the window is not opened, it would hang";
                return;
            }
        }

        const WindowSettingsGuard settings;
        const Watchdog watchdog ("opening and closing the window");

        auto window = openWindow (plugin, 200);
        ASSERT_NE (window, nullptr);

        if (whileOpen)
        {
            whileOpen();
            pumpMessages (200);
        }

        EXPECT_GT (window->getWidth(), 0);
        closeWindow (window, 50);
        EXPECT_EQ (plugin.getActiveEditor(), nullptr);
    }

    //==============================================================================
    class HostNaN : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()    { gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
        static void TearDownTestSuite() { gui.reset(); }

        void SetUp() override
        {
            juce::String error;
            plugin = PluginHost::load (PluginHost::defaultBundle(), sampleRate, blockSize, error);
            ASSERT_NE (plugin, nullptr) << error;
            plugin->prepareToPlay (sampleRate, blockSize);

            // Let the start-up fade and gains settle.
            AudioCheck settle;
            settle.run (*plugin, 100);
            before = storedValues (*plugin);
        }

        void TearDown() override
        {
            if (plugin != nullptr)
                plugin->releaseResources();

            plugin.reset();
            pumpMessages (20);
        }

        void expectAudioPlays()
        {
            AudioCheck audio;
            audio.run (*plugin, 50);
            EXPECT_EQ (audio.silentBlocks, 0);
            EXPECT_EQ (audio.nonFiniteBlocks, 0);
        }

        static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
        std::unique_ptr<juce::AudioPluginInstance> plugin;
        std::map<juce::String, double> before;
    };
}

TEST_F (HostNaN, OnTheControllerRouteEveryParameterKeepsItsValue)
{
    // On the host's message thread a parameter change goes to the edit
    // controller at once, which passes it on to the processor's parameter.
    for (const auto* id : parameterIds)
    {
        auto* parameter = PluginHost::findParameter (*plugin, id);
        ASSERT_NE (parameter, nullptr) << id;
        parameter->setValue (notANumber);
    }

    // Read before any block carries the change on the processor's route.
    expectStoredValues (*plugin, before);
    expectAudioPlays();
    expectStoredValues (*plugin, before);

    if (! displayAvailable())
        GTEST_SKIP() << "no display to open the window on (set DISPLAY, e.g. to a virtual X server)";

    openAndCloseWindow (*plugin);

    // And while the window is open: its knobs are told of the NaN too.
    openAndCloseWindow (*plugin, [this]
    {
        for (const auto* id : parameterIds)
            PluginHost::findParameter (*plugin, id)->setValue (notANumber);
    });

    // (The window itself may move values: its link sets the output knob from the
    // drive. They stay numbers, and no switch was turned by the NaN reaching the
    // window's buttons: the valve type in particular stays the one that was chosen.)
    std::map<juce::String, double> switches;

    for (const auto& [id, value] : before)
        if (id.endsWith ("Button"))
            switches[id] = value;

    expectStoredValues (*plugin, switches);
    expectAudioPlays();
}

TEST_F (HostNaN, OnTheProcessorRouteTheAudioPlaysOn)
{
    // From any other thread the host queues the change for its next block; the
    // processor takes it from the block's parameter changes. The audio is read
    // before the host passes the change on to the controller as well.
    AudioCheck audio;

    std::thread audioThread ([&]
    {
        for (const auto* id : parameterIds)
            if (juce::String (id) != "powerButton")   // on, it lets the audio pass untouched
                PluginHost::findParameter (*plugin, id)->setValue (notANumber);

        audio.run (*plugin, 50);
    });

    audioThread.join();
    EXPECT_EQ (audio.silentBlocks, 0);
    EXPECT_EQ (audio.nonFiniteBlocks, 0);

    std::thread powerThread ([&]
    {
        PluginHost::findParameter (*plugin, "powerButton")->setValue (notANumber);
        audio.run (*plugin, 2);
    });

    powerThread.join();
    expectStoredValues (*plugin, before);
    expectAudioPlays();

    if (! displayAvailable())
        GTEST_SKIP() << "no display to open the window on (set DISPLAY, e.g. to a virtual X server)";

    openAndCloseWindow (*plugin);
}

TEST_F (HostNaN, InARestoredStateTheValuesCountAsMissing)
{
    // Moved knobs and switches, then a project whose state holds NaN for every
    // parameter: each keeps the value it had.
    ASSERT_TRUE (PluginHost::setParameterFromText (*plugin, "driveKnob", "0.5"));
    ASSERT_TRUE (PluginHost::setParameterFromText (*plugin, "drymixKnob", "60"));
    ASSERT_TRUE (PluginHost::setParameterFromText (*plugin, "outtrimKnob", "-3"));
    ASSERT_TRUE (PluginHost::setParameterFromText (*plugin, "typeP1button", "1"));
    AudioCheck settle;
    settle.run (*plugin, 4);
    const auto moved = storedValues (*plugin);
    ASSERT_NEAR (moved.at ("driveKnob"), 0.5, 1.0e-4);

    auto tree = pluginStateOf (*plugin);

    for (const auto* id : parameterIds)
        tree.getChildWithProperty ("id", id).setProperty ("value", std::numeric_limits<double>::quiet_NaN(), nullptr);

    restorePluginState (*plugin, tree);

    expectStoredValues (*plugin, moved);
    expectAudioPlays();

    if (! displayAvailable())
        GTEST_SKIP() << "no display to open the window on (set DISPLAY, e.g. to a virtual X server)";

    // (The window itself may move values: its link sets the output knob from the
    // drive, its type buttons are a radio group. They stay numbers.)
    openAndCloseWindow (*plugin);
    expectStoredValues (*plugin, {});
}
