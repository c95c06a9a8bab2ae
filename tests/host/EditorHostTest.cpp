// The plug-in window as a DAW opens it: the editor of the loaded VST3 bundle,
// put on the desktop inside the host's window, resized, closed and opened
// again while the audio thread keeps processing.

#include "PluginHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>
#include <thread>

namespace
{
    // A virtual display without a window manager answers some of the window
    // code's requests with X errors; they are harmless here and must not end
    // the test program.
    using XErrorHandlerFunction = int (*) (void*, void*);
    using XSetErrorHandlerFunction = XErrorHandlerFunction (*) (XErrorHandlerFunction);

    int ignoreXError (void*, void*) { return 0; }

    void ignoreXErrors()
    {
        if (auto* library = dlopen ("libX11.so.6", RTLD_LAZY))
        {
            if (auto* setHandler = reinterpret_cast<XSetErrorHandlerFunction> (dlsym (library, "XSetErrorHandler")))
                setHandler (ignoreXError);

            dlclose (library);
        }
    }

    void pumpMessages (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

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

    /** The settings file that the window writes when it opens: put back as it was.
        The file is machine-wide, so other test programs that open the window
        (the editor tests) take turns with this one. */
    class WindowSettingsGuard
    {
    public:
        WindowSettingsGuard()
        {
            const auto lockPath = std::filesystem::temp_directory_path() / "quenvara2-window-settings.lock";
            lockFile = ::open (lockPath.c_str(), O_CREAT | O_RDWR, 0666);
            if (lockFile >= 0)
                ::flock (lockFile, LOCK_EX);

            folderExisted = file.getParentDirectory().isDirectory();
            if (file.existsAsFile())
                hadFile = file.loadFileAsData (content);

            file.deleteFile();
            userFile().deleteFile();
        }

        /** The ratio the plug-in's window last saved, 0 when none. */
        double storedRatio() const
        {
            for (const auto& settings : { file, userFile() })
                if (const auto xml = juce::parseXML (settings))
                    for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
                        if (value->getStringAttribute ("name") == "sizeRatio")
                            return value->getStringAttribute ("val").getDoubleValue();

            return 0.0;
        }

        ~WindowSettingsGuard()
        {
            if (hadFile)
                file.replaceWithData (content.getData(), content.getSize());
            else
                file.deleteFile();

            if (! folderExisted)
                file.getParentDirectory().deleteRecursively();

            if (lockFile >= 0)
                ::close (lockFile);
        }

    private:
        static juce::File userFile() { return juce::File ("~/.Quenvara2/Quenvara2.settings"); }

        // The window's common settings file on Linux (the per-user one lies in the test's HOME).
        const juce::File file { "/var/.Quenvara2/Quenvara2.settings" };
        int lockFile = -1;
        bool folderExisted = false, hadFile = false;
        juce::MemoryBlock content;
    };
}

TEST (HostWindow, OpensResizesClosesAndReopensWhileAudioRuns)
{
    const juce::ScopedJuceInitialiser_GUI gui;

    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        GTEST_SKIP() << "no display to open the window on (set DISPLAY, e.g. to a virtual X server)";

    const WindowSettingsGuard settings;
    ignoreXErrors();

    juce::String error;
    auto plugin = PluginHost::load (PluginHost::defaultBundle(), 48000.0, 256, error);
    ASSERT_NE (plugin, nullptr) << error;
    ASSERT_TRUE (plugin->hasEditor());

    plugin->prepareToPlay (48000.0, 256);

    {
        const AudioThread audio (*plugin);

        const int widths[] = { 1403, 900, 2000, 637 };

        for (int round = 0; round < 4; ++round)
        {
            std::unique_ptr<juce::AudioProcessorEditor> window (plugin->createEditorIfNeeded());
            ASSERT_NE (window, nullptr);
            EXPECT_EQ (plugin->getActiveEditor(), window.get());

            ignoreXErrors();
            window->addToDesktop (0);
            ignoreXErrors();
            window->setVisible (true);
            pumpMessages (300);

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
            window->setVisible (false);
            window.reset();
            pumpMessages (100);
            EXPECT_EQ (plugin->getActiveEditor(), nullptr);

            // The plug-in's own window was there, and saved the width it was left at.
            EXPECT_NEAR (settings.storedRatio(), shownWidth / 2551.0, 1.0e-6) << "round " << round << ", " << shownWidth << " wide";
        }

        EXPECT_GT (audio.blocksProcessed(), 0);
        EXPECT_TRUE (audio.outputStayedFinite());
    }

    plugin->releaseResources();
    plugin.reset();
    pumpMessages (50);
}
