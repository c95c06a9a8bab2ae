#pragma once

// Shared by the host tests: the plug-in's parameters and valve settings as a
// host names them, and the window as a DAW opens and closes it.

#include "PluginHost.h"
#include "../support/DisplaySupport.h"
#include "../support/MessageLoop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace hosttest
{
    using testsupport::displayAvailable;
    using testsupport::drainMessages;
    using testsupport::ignoreXErrors;
    using testsupport::pumpMessages;
    using testsupport::pumpMessagesUntil;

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
    /** The window's settings files, removed so that the window opens as on a
        fresh machine. Both lie in the test program's temporary folder: the test
        main points the plug-in's common folder there through
        QUENVARA2_TEST_SETTINGS_ROOT (the plug-in then finds the per-user file at
        the same path under the parent of HOME). */
    class WindowSettingsGuard
    {
    public:
        WindowSettingsGuard()
        {
            if (root.isEmpty())
            {
                ADD_FAILURE() << "QUENVARA2_TEST_SETTINGS_ROOT is not set: refusing to touch the machine's settings file";
                std::abort();
            }

            removeFiles();
        }

        ~WindowSettingsGuard()
        {
            removeFiles();
        }

        /** The ratio the plug-in's window last saved, 0 when none. */
        double storedRatio() const
        {
            for (const auto& settings : { commonFile(), userFile() })
                if (const auto xml = juce::parseXML (settings))
                    for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
                        if (value->getStringAttribute ("name") == "sizeRatio")
                            return value->getStringAttribute ("val").getDoubleValue();

            return 0.0;
        }

    private:
        juce::String folderName() const { return "../" + root.substring (1) + "/.Quenvara2"; }
        juce::File commonFile() const   { return juce::File ("/var").getChildFile (folderName()).getChildFile ("Quenvara2.settings"); }
        juce::File userFile() const     { return juce::File ("~").getChildFile (folderName()).getChildFile ("Quenvara2.settings"); }

        void removeFiles() const
        {
            commonFile().deleteFile();
            userFile().deleteFile();
        }

        const juce::String root = juce::SystemStats::getEnvironmentVariable ("QUENVARA2_TEST_SETTINGS_ROOT", {});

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
