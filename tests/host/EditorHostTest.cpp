// The plug-in window as a DAW opens it: the editor of the loaded VST3 bundle,
// put on the desktop inside the host's window, resized, closed and opened
// again while the audio thread keeps processing; and what the host sees of
// valve-type changes and state restores while it is open.

#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>
#include <sys/resource.h>
#include <thread>
#include <utility>

using namespace hosttest;

namespace
{
    /** Feeds the instance noise, block after block, on a thread of its own, the
        way a host's audio callback does. */
    class AudioThread
    {
    public:
        explicit AudioThread (juce::AudioPluginInstance& instanceToRun)
            : instance (instanceToRun), thread ([this] { run(); })
        {
        }

        ~AudioThread()
        {
            keepRunning = false;
            thread.join();
        }

        int blocksProcessed() const noexcept { return blocks.load(); }
        bool outputStayedFinite() const noexcept { return finite.load(); }

    private:
        void run()
        {
            juce::AudioBuffer<float> buffer (2, blockSize);
            juce::MidiBuffer midi;
            juce::Random random (0x7a11);

            while (keepRunning)
            {
                for (int channel = 0; channel < 2; ++channel)
                    for (int i = 0; i < blockSize; ++i)
                        buffer.setSample (channel, i, (random.nextFloat() * 2.0f - 1.0f) * 0.3f);

                {
                    const juce::ScopedLock lock (instance.getCallbackLock());
                    instance.processBlock (buffer, midi);
                }

                for (int channel = 0; channel < 2; ++channel)
                    for (int i = 0; i < blockSize; ++i)
                        if (! std::isfinite (buffer.getSample (channel, i)))
                            finite = false;

                ++blocks;
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        }

        static constexpr int blockSize = 256;
        juce::AudioPluginInstance& instance;
        std::atomic<bool> keepRunning { true };
        std::atomic<int> blocks { 0 };
        std::atomic<bool> finite { true };
        std::thread thread;
    };

    constexpr const char* typeIds[] = { "typeTbutton", "typeP1button", "typeP2button" };

    /** A parameter's value as the host holds it, in the parameter's own units. */
    float hostValue (juce::AudioPluginInstance& plugin, const char* id)
    {
        auto* parameter = PluginHost::findParameter (plugin, id);

        if (parameter == nullptr)
            return std::numeric_limits<float>::quiet_NaN();

        if (parameter->getNumSteps() == 2)    // a switch: its text is "On" or "Off"
            return parameter->getValue();

        return parameter->getText (parameter->getValue(), 100).getFloatValue();
    }

    /** A parameter's value as the plug-in holds it: read from the state it hands the host. */
    float pluginValue (juce::AudioPluginInstance& plugin, const char* id)
    {
        juce::MemoryBlock hostState;
        plugin.getStateInformation (hostState);

        if (const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
        {
            if (auto* component = xml->getChildByName ("IComponent"))
            {
                juce::MemoryBlock chunk;
                chunk.fromBase64Encoding (component->getAllSubText());

                // The plug-in's own tree comes first; what the VST3 client appends is not read.
                const auto tree = juce::ValueTree::readFromData (chunk.getData(), chunk.getSize());
                const auto child = tree.getChildWithProperty ("id", id);

                if (child.hasProperty ("value"))
                    return (float) child.getProperty ("value");
            }
        }

        return std::numeric_limits<float>::quiet_NaN();
    }

    void setHostValue (juce::AudioPluginInstance& plugin, const char* id, float value)
    {
        ASSERT_TRUE (PluginHost::setParameterFromText (plugin, id, juce::String (value))) << id;
    }

    /** The gestures the plug-in reports to the host on its valve-type parameters. */
    class TypeGestureLog : private juce::AudioProcessorParameter::Listener
    {
    public:
        explicit TypeGestureLog (juce::AudioPluginInstance& pluginToWatch) : plugin (pluginToWatch)
        {
            for (const auto* id : typeIds)
                if (auto* parameter = PluginHost::findParameter (plugin, id))
                    parameter->addListener (this);
        }

        ~TypeGestureLog() override
        {
            for (const auto* id : typeIds)
                if (auto* parameter = PluginHost::findParameter (plugin, id))
                    parameter->removeListener (this);
        }

        /** "begin typeTbutton end typeTbutton ..." since the last take(), kept. */
        juce::String peek()
        {
            const juce::ScopedLock lock (guard);
            return events.joinIntoString (" ");
        }

        /** "begin typeTbutton end typeTbutton ..." since the last call. */
        juce::String take()
        {
            const juce::ScopedLock lock (guard);
            return std::exchange (events, {}).joinIntoString (" ");
        }

    private:
        void parameterValueChanged (int, float) override {}

        void parameterGestureChanged (int index, bool starting) override
        {
            for (const auto* id : typeIds)
            {
                if (PluginHost::findParameter (plugin, id) == plugin.getParameters()[index])
                {
                    const juce::ScopedLock lock (guard);
                    events.add ((starting ? "begin " : "end ") + juce::String (id));
                }
            }
        }

        juce::AudioPluginInstance& plugin;
        juce::CriticalSection guard;
        juce::StringArray events;
    };

    /** All fourteen values, as the host and as the plug-in hold them. */
    struct AllValues
    {
        std::vector<float> host, plugin;

        static AllValues read (juce::AudioPluginInstance& instance)
        {
            AllValues values;

            for (const auto* id : parameterIds)
            {
                values.host.push_back (hostValue (instance, id));
                values.plugin.push_back (pluginValue (instance, id));
            }

            return values;
        }

        juce::String describe() const
        {
            juce::StringArray lines;

            for (size_t i = 0; i < std::size (parameterIds); ++i)
                lines.add (juce::String (parameterIds[i]) + " host " + juce::String (host[i]) + " plug-in " + juce::String (plugin[i]));

            return lines.joinIntoString ("\n");
        }
    };
    /** A window test: the GUI up, a display to open the window on (else the
        test is skipped), the window's settings file put aside, and the bundle
        loaded on demand and unloaded afterwards. */
    class HostWindow : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            if (! displayAvailable())
                GTEST_SKIP() << "no display to open the window on (set DISPLAY, e.g. to a virtual X server)";

            settings = std::make_unique<WindowSettingsGuard>();
            ignoreXErrors();
        }

        void TearDown() override
        {
            unloadPlugin();
            settings.reset();
        }

        /** Loads the bundle into `plugin`, prepared for 256-sample blocks at
            48 kHz unless `prepare` is false. */
        void loadPlugin (bool prepare = true)
        {
            juce::String error;
            plugin = PluginHost::load (PluginHost::defaultBundle(), 48000.0, 256, error);
            ASSERT_NE (plugin, nullptr) << error;

            if (prepare)
                plugin->prepareToPlay (48000.0, 256);
        }

        void unloadPlugin()
        {
            if (plugin == nullptr)
                return;

            plugin->releaseResources();
            plugin.reset();
            pumpMessages (50);
        }

        const juce::ScopedJuceInitialiser_GUI gui;
        std::unique_ptr<WindowSettingsGuard> settings;
        std::unique_ptr<juce::AudioPluginInstance> plugin;
    };
}

TEST_F (HostWindow, OpensResizesClosesAndReopensWhileAudioRuns)
{
    ASSERT_NO_FATAL_FAILURE (loadPlugin());
    ASSERT_TRUE (plugin->hasEditor());

    {
        const AudioThread audio (*plugin);

        const int widths[] = { 1403, 900, 2000, 637 };

        for (int round = 0; round < 4; ++round)
        {
            auto window = openWindow (*plugin);
            ASSERT_NE (window, nullptr);
            EXPECT_EQ (plugin->getActiveEditor(), window.get());

            // The plug-in's window opens with the aspect of its design canvas.
            EXPECT_NEAR ((double) window->getWidth() / window->getHeight(), 2551.0 / 1028.0, 0.02)
                << window->getWidth() << " x " << window->getHeight();

            const auto width = widths[round];
            window->setSize (width, width * 1028 / 2551);
            pumpMessages (300);

            // The plug-in keeps its limits and proportions (to a pixel of rounding).
            EXPECT_GE (window->getWidth(), 637);
            EXPECT_LE (window->getWidth(), 2551);
            EXPECT_NEAR (window->getWidth(), width, 3);

            // Automation reaches the open window from another thread.
            PluginHost::setParameterFromText (*plugin, "powerButton", round % 2 == 0 ? "1" : "0");
            PluginHost::setParameterFromText (*plugin, "driveKnob", "0.5");
            pumpMessages (100);

            const auto shownWidth = window->getWidth();
            closeWindow (window);
            EXPECT_EQ (plugin->getActiveEditor(), nullptr);

            // The plug-in's own window was there, and saved the width it was left at.
            EXPECT_NEAR (settings->storedRatio(), shownWidth / 2551.0, 1.0e-6) << "round " << round << ", " << shownWidth << " wide";
        }

        EXPECT_GT (audio.blocksProcessed(), 0);
        EXPECT_TRUE (audio.outputStayedFinite());
    }
}

TEST_F (HostWindow, ValveTypeChangesFromTheHostEndWithHostAndPlugInAgreeing)
{
    for (const auto withAudio : { false, true })
    {
        SCOPED_TRACE (withAudio ? "audio running" : "no audio");
        ASSERT_NO_FATAL_FAILURE (loadPlugin());

        {
            auto window = openWindow (*plugin);
            ASSERT_NE (window, nullptr);

            std::unique_ptr<AudioThread> audio;
            if (withAudio)
                audio = std::make_unique<AudioThread> (*plugin);

            TypeGestureLog gestures (*plugin);

            // Each step turns one type on from the host, the way automation or a
            // host's generic controls do; the window's radio group turns the
            // others off, and the host must hear of it, as a gesture.
            const char* const steps[][2] = {
                { "typeP1button", "typeTbutton" },     // the type turned on, the one the window turns off
                { "typeTbutton",  "typeP1button" },
                { "typeP2button", "typeTbutton" },
                { "typeP1button", "typeP2button" },
            };

            for (const auto& [chosen, turnedOff] : steps)
            {
                setHostValue (*plugin, chosen, 1.0f);

                // The window writes the others off on a later pass of the message loop.
                const auto expectedGestures = "begin " + juce::String (turnedOff) + " end " + juce::String (turnedOff);
                pumpMessagesUntil ([&]
                {
                    for (const auto* id : typeIds)
                    {
                        const auto expected = juce::String (id) == chosen ? 1.0f : 0.0f;
                        if (hostValue (*plugin, id) != expected || pluginValue (*plugin, id) != expected)
                            return false;
                    }

                    return gestures.peek() == expectedGestures;
                });

                EXPECT_EQ (gestures.take(), expectedGestures) << "after turning on " << chosen;

                for (const auto* id : typeIds)
                {
                    const auto expected = juce::String (id) == chosen ? 1.0f : 0.0f;
                    EXPECT_EQ (hostValue (*plugin, id), expected) << "host's " << id << " after turning on " << chosen;
                    EXPECT_EQ (pluginValue (*plugin, id), expected) << "plug-in's " << id << " after turning on " << chosen;
                }
            }

            audio.reset();
            closeWindow (window);
        }

        unloadPlugin();
    }
}

TEST_F (HostWindow, RestoringStateGivesTheSameValuesWithTheWindowOpenOrClosed)
{
    ASSERT_NO_FATAL_FAILURE (loadPlugin());

    // Saved with the window closed: where the host writes such states.
    juce::MemoryBlock startingPoint, linkedOutputTurned, twoTypesOn;
    setHostValue (*plugin, "driveKnob", 0.5f);
    setHostValue (*plugin, "outputKnob", 0.6f);
    plugin->getStateInformation (startingPoint);

    // Link on, drive moved, output turned by hand off the link line (to where
    // it already was, so the restore leaves output's value as it is).
    setHostValue (*plugin, "driveKnob", 0.3f);
    setHostValue (*plugin, "lpKnob", 8000.0f);
    plugin->getStateInformation (linkedOutputTurned);

    // Two valve types on at once, as a host may write them.
    plugin->setStateInformation (startingPoint.getData(), (int) startingPoint.getSize());
    setHostValue (*plugin, "driveKnob", 0.4f);
    setHostValue (*plugin, "typeP2button", 1.0f);
    setHostValue (*plugin, "typeTbutton", 1.0f);
    plugin->getStateInformation (twoTypesOn);

    struct Case { const char* name; const juce::MemoryBlock& state; const char* id; float expected; };
    const Case cases[] = {
        { "link on, output off the link line", linkedOutputTurned, "outputKnob", 0.6f },
        { "two types on", twoTypesOn, "typeTbutton", 1.0f },
        { "two types on", twoTypesOn, "typeP2button", 1.0f },
    };

    for (const auto withAudio : { false, true })
    {
        std::unique_ptr<AudioThread> audio;
        if (withAudio)
            audio = std::make_unique<AudioThread> (*plugin);

        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (c.name) + (withAudio ? ", audio running" : ", no audio"));

            const auto restore = [&] (bool windowOpen)
            {
                std::unique_ptr<juce::AudioProcessorEditor> window;
                if (windowOpen)
                    window = openWindow (*plugin);

                plugin->setStateInformation (startingPoint.getData(), (int) startingPoint.getSize());
                drainMessages();
                plugin->setStateInformation (c.state.getData(), (int) c.state.getSize());
                pumpMessagesUntil ([&]
                {
                    return std::abs (pluginValue (*plugin, c.id) - c.expected) <= 1.0e-4f
                        && std::abs (hostValue (*plugin, c.id) - c.expected) <= 1.0e-3f;
                });
                drainMessages();

                auto values = AllValues::read (*plugin);
                closeWindow (window);
                return values;
            };

            const auto closed = restore (false);
            const auto open = restore (true);

            EXPECT_EQ (closed.plugin, open.plugin) << "window closed:\n" << closed.describe() << "\nwindow open:\n" << open.describe();
            EXPECT_EQ (closed.host, open.host) << "window closed:\n" << closed.describe() << "\nwindow open:\n" << open.describe();
            EXPECT_NEAR (pluginValue (*plugin, c.id), c.expected, 1.0e-4f) << c.id;
            EXPECT_NEAR (hostValue (*plugin, c.id), c.expected, 1.0e-3f) << c.id;
        }

        // After a restore with the window open, automation of drive moves output
        // again, and a type turned on by the host turns the others off. The window
        // holds its handlers back until the restore's changes have all reached it,
        // a pass of its timer and of the message loop later, which a busy machine
        // may take a while to run: drive is moved until output follows it.
        auto window = openWindow (*plugin);
        plugin->setStateInformation (linkedOutputTurned.getData(), (int) linkedOutputTurned.getSize());

        const auto outputFollows = [&] (float drive)
        {
            return std::abs (pluginValue (*plugin, "outputKnob") - (0.7889f - drive)) <= 1.0e-4f;
        };

        int attempt = 0;
        EXPECT_TRUE (pumpMessagesUntil ([&]
        {
            const auto drive = (attempt++ % 2 == 0) ? 0.21f : 0.22f;
            setHostValue (*plugin, "driveKnob", drive);
            return pumpMessagesUntil ([&] { return outputFollows (drive); }, 100);
        })) << "output never followed drive after the restore";

        setHostValue (*plugin, "driveKnob", 0.2f);
        setHostValue (*plugin, "typeP1button", 1.0f);
        pumpMessagesUntil ([&]
        {
            return outputFollows (0.2f) && std::abs (hostValue (*plugin, "outputKnob") - 0.5889f) <= 1.0e-3f
                && hostValue (*plugin, "typeTbutton") == 0.0f && pluginValue (*plugin, "typeTbutton") == 0.0f;
        });
        EXPECT_NEAR (pluginValue (*plugin, "outputKnob"), 0.5889f, 1.0e-4f);
        EXPECT_NEAR (hostValue (*plugin, "outputKnob"), 0.5889f, 1.0e-3f);
        EXPECT_EQ (hostValue (*plugin, "typeTbutton"), 0.0f);
        EXPECT_EQ (pluginValue (*plugin, "typeTbutton"), 0.0f);
        closeWindow (window);
    }
}

TEST_F (HostWindow, ReopensAtTheWidthItWasLeftAtWithoutDrifting)
{
    ASSERT_NO_FATAL_FAILURE (loadPlugin (false));   // the window alone: no audio is ever prepared

    for (const auto width : { 2000, 1276, 637 })
    {
        auto window = openWindow (*plugin);
        ASSERT_NE (window, nullptr);
        window->setSize (width, width * 1028 / 2551);
        pumpMessages (200);
        const auto leftWidth = window->getWidth();
        EXPECT_NEAR (leftWidth, width, 3);
        closeWindow (window);

        juce::Array<int> reopened;

        for (int i = 0; i < 5; ++i)
        {
            window = openWindow (*plugin);
            ASSERT_NE (window, nullptr);
            reopened.add (window->getWidth());
            EXPECT_NEAR ((double) window->getWidth() / window->getHeight(), 2551.0 / 1028.0, 0.01);
            closeWindow (window);
        }

        juce::StringArray reopenedText;
        for (const auto reopenedWidth : reopened)
            reopenedText.add (juce::String (reopenedWidth));

        const auto widths = juce::String (leftWidth) + " then " + reopenedText.joinIntoString (", ");
        EXPECT_LE (std::abs (reopened.getFirst() - leftWidth), 1) << "left at " << widths;

        for (const auto reopenedWidth : reopened)
            EXPECT_EQ (reopenedWidth, reopened.getFirst()) << "left at " << widths;
    }
}

// Not a check, and not run by default: what the open window costs the process,
// for looking at. Run it on a virtual display with
//   build/tests/quenvara2-host-tests --gtest_also_run_disabled_tests --gtest_filter='*WindowCpuCost*'
// QUENVARA2_CPU_SECONDS sets the length of each phase (10 s by default).
TEST_F (HostWindow, DISABLED_WindowCpuCost)
{
    const auto seconds = juce::jmax (1, juce::SystemStats::getEnvironmentVariable ("QUENVARA2_CPU_SECONDS", "10").getIntValue());
    ASSERT_NO_FATAL_FAILURE (loadPlugin());

    /** Feeds noise at the pace of a real 48 kHz stream, so the valve moves. */
    class PacedAudio
    {
    public:
        explicit PacedAudio (juce::AudioPluginInstance& instanceToRun) : instance (instanceToRun), thread ([this] { run(); }) {}
        ~PacedAudio() { keepRunning = false; thread.join(); }

    private:
        void run()
        {
            juce::AudioBuffer<float> buffer (2, 256);
            juce::MidiBuffer midi;
            juce::Random random (0x5eed);
            auto next = std::chrono::steady_clock::now();

            while (keepRunning)
            {
                // Bursts and pauses, so the level rises and falls.
                const auto loud = (random.nextInt (8) != 0) ? 0.5f : 0.01f;

                for (int channel = 0; channel < 2; ++channel)
                    for (int i = 0; i < 256; ++i)
                        buffer.setSample (channel, i, (random.nextFloat() * 2.0f - 1.0f) * loud);

                {
                    const juce::ScopedLock lock (instance.getCallbackLock());
                    instance.processBlock (buffer, midi);
                }

                next += std::chrono::microseconds (256 * 1000000 / 48000);
                std::this_thread::sleep_until (next);
            }
        }

        juce::AudioPluginInstance& instance;
        std::atomic<bool> keepRunning { true };
        std::thread thread;
    };

    const auto cpuSeconds = [] (int who)
    {
        rusage usage {};
        getrusage (who, &usage);
        return (double) usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1.0e-6
             + (double) usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1.0e-6;
    };

    struct Phase { const char* name; int windowWidth; bool audio; };
    const Phase phases[] = {
        { "window closed, no audio",        0,    false },
        { "window open 1403, idle",         1403, false },
        { "window open 2551, idle",         2551, false },
        { "window closed, audio",           0,    true },
        { "window open 1403, valve moving", 1403, true },
        { "window open 2551, valve moving", 2551, true },
    };

    for (const auto& phase : phases)
    {
        std::unique_ptr<juce::AudioProcessorEditor> window;

        if (phase.windowWidth > 0)
        {
            window = openWindow (*plugin);
            ASSERT_NE (window, nullptr);
            window->setSize (phase.windowWidth, phase.windowWidth * 1028 / 2551);
        }

        std::unique_ptr<PacedAudio> audio;
        if (phase.audio)
            audio = std::make_unique<PacedAudio> (*plugin);

        pumpMessages (1000);    // settle

        const auto wallStart = juce::Time::getMillisecondCounterHiRes();
        const auto processStart = cpuSeconds (RUSAGE_SELF);
        const auto messageThreadStart = cpuSeconds (RUSAGE_THREAD);
        pumpMessages (seconds * 1000);
        const auto wall = (juce::Time::getMillisecondCounterHiRes() - wallStart) / 1000.0;
        const auto process = 100.0 * (cpuSeconds (RUSAGE_SELF) - processStart) / wall;
        const auto messageThread = 100.0 * (cpuSeconds (RUSAGE_THREAD) - messageThreadStart) / wall;

        std::printf ("%-34s %s  process %5.2f %% of a core, message thread %5.2f %%\n",
                     phase.name,
                     window != nullptr ? (juce::String (window->getWidth()) + "x" + juce::String (window->getHeight())).toRawUTF8() : "         ",
                     process, messageThread);
        std::fflush (stdout);

        audio.reset();
        closeWindow (window);
    }
}
