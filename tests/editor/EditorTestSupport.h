#pragma once

#include "TarnwickAudioProcessor.h"
#include "TarnwickAudioProcessorEditor.h"
#include "../support/DisplaySupport.h"
#include "../support/MessageLoop.h"

#include <gtest/gtest.h>

#include <memory>

namespace EditorTest
{
    /** The window's settings files: the common one and the per-user one, both
        in the test program's temporary folder (see TestMain.cpp). */
    juce::File commonSettingsFile();
    juce::File userSettingsFile();

    /** Removes both settings files: the next window opens as on a fresh machine. */
    void removeSettingsFiles();

    /** Writes a common settings file holding `sizeRatioText` under "sizeRatio". */
    void writeStoredRatio (const juce::String& sizeRatioText);

    /** The ratio text stored in whichever settings file the window uses. */
    juce::String readStoredRatio();

    // Call it around putting a window on the screen.
    using testsupport::ignoreXErrors;

    // Running the message loop: for a while and then until what was posted has
    // run, or until a condition holds.
    using testsupport::drainMessages;
    using testsupport::pumpMessages;
    using testsupport::pumpMessagesUntil;

    juce::Component* findChild (juce::Component& parent, const juce::String& name);

    template <typename ComponentType>
    ComponentType* findChildOfType (juce::Component& parent)
    {
        for (auto* child : parent.getChildren())
            if (auto* typed = dynamic_cast<ComponentType*> (child))
                return typed;

        return nullptr;
    }

    /** The alert window on the desktop, if one is showing. */
    inline juce::AlertWindow* findAlertWindow()
    {
        auto& desktop = juce::Desktop::getInstance();

        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)))
                return alert;

        return nullptr;
    }

    /** The component painted on its own, at its own size, without its transform. */
    juce::Image snapshot (juce::Component& component);

    /** Number of pixels whose channels differ by more than `tolerance`. */
    int countDifferentPixels (const juce::Image& a, const juce::Image& b, int tolerance = 0);

    /** Area `area` of an image, as an image of its own (ARGB). */
    juce::Image crop (const juce::Image& image, juce::Rectangle<int> area);

    /** A fresh processor and, on demand, its window. */
    class EditorFixture : public ::testing::Test
    {
    protected:
        void SetUp() override;
        void TearDown() override;

        TarnwickAudioProcessorEditor& openEditor();
        void closeEditor();

        void setParameter (const char* id, float value);
        float parameterValue (const char* id);

        juce::Slider& knob (const char* name);
        juce::Button& button (const char* name);

        std::unique_ptr<TarnwickAudioProcessor> processor;
        std::unique_ptr<TarnwickAudioProcessorEditor> editor;
    };
}
