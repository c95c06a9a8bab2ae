#pragma once

// Shared by the host tests: the plug-in's parameters and valve settings as a
// host names them, and the window as a DAW opens and closes it.

#include "PluginHost.h"
#include "../support/DisplaySupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace hosttest
{
    using testsupport::displayAvailable;
    using testsupport::ignoreXErrors;

    /** Every parameter of the plug-in, by the id a host sees. */
    inline constexpr const char* parameterIds[] = {
        "driveKnob", "outputKnob", "intrimKnob", "outtrimKnob", "drymixKnob", "lpKnob", "hpKnob",
        "overDriveButton", "typeTbutton", "typeP1button", "typeP2button", "linkOnOfFButton", "ultraButton", "powerButton",
    };

    //==============================================================================
    /** One of the twelve valve settings: a type, with or without OverDrive and Ultra. */
    struct ValveSetting { const char* name; const char* type; bool overDrive, ultra; };

    inline constexpr ValveSetting valveSettings[] = {
        { "T  OverDrive",       "typeTbutton",  true,  false },
        { "P1 OverDrive",       "typeP1button", true,  false },
        { "P2 OverDrive",       "typeP2button", true,  false },
        { "T",                  "typeTbutton",  false, false },
        { "P1",                 "typeP1button", false, false },
        { "P2",                 "typeP2button", false, false },
        { "T  OverDrive Ultra", "typeTbutton",  true,  true },
        { "P1 OverDrive Ultra", "typeP1button", true,  true },
        { "P2 OverDrive Ultra", "typeP2button", true,  true },
        { "T  Ultra",           "typeTbutton",  false, true },
        { "P1 Ultra",           "typeP1button", false, true },
        { "P2 Ultra",           "typeP2button", false, true },
    };

    /** Sets the type switches, OverDrive and Ultra from the host. */
    inline ::testing::AssertionResult applyValveSetting (juce::AudioPluginInstance& plugin, const ValveSetting& setting)
    {
        const auto set = [&plugin] (const char* id, bool on)
        {
            return PluginHost::setParameterFromText (plugin, id, on ? "1" : "0");
        };

        for (const auto* type : { "typeTbutton", "typeP1button", "typeP2button" })
            if (! set (type, juce::String (type) == setting.type))
                return ::testing::AssertionFailure() << "could not set " << type;

        if (! set ("overDriveButton", setting.overDrive))
            return ::testing::AssertionFailure() << "could not set overDriveButton";

        if (! set ("ultraButton", setting.ultra))
            return ::testing::AssertionFailure() << "could not set ultraButton";

        return ::testing::AssertionSuccess();
    }

    //==============================================================================
    inline void pumpMessages (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    /** The settings file that the window writes when it opens: removed, so the
        window opens as on a fresh machine, and put back as it was afterwards.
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

        JUCE_DECLARE_NON_COPYABLE (WindowSettingsGuard)
    };

    /** The plug-in's window as a DAW shows it: in a window of the host's on the
        desktop, given `settleMilliseconds` to appear. */
    inline std::unique_ptr<juce::AudioProcessorEditor> openWindow (juce::AudioPluginInstance& plugin, int settleMilliseconds = 300)
    {
        std::unique_ptr<juce::AudioProcessorEditor> window (plugin.createEditorIfNeeded());

        if (window != nullptr)
        {
            ignoreXErrors();
            window->addToDesktop (0);
            ignoreXErrors();
            window->setVisible (true);
            pumpMessages (settleMilliseconds);
        }

        return window;
    }

    inline void closeWindow (std::unique_ptr<juce::AudioProcessorEditor>& window, int settleMilliseconds = 100)
    {
        if (window != nullptr)
            window->setVisible (false);

        window.reset();
        pumpMessages (settleMilliseconds);
    }
}
