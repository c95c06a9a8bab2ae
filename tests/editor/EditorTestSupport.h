#pragma once

#include "TarnwickAudioProcessor.h"
#include "TarnwickAudioProcessorEditor.h"
#include "../support/DisplaySupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace EditorTest
{
    /** The window's settings files: the common one (a system folder, written
        when it can be, e.g. as root) and the per-user one (in the test HOME). */
    juce::File commonSettingsFile();
    juce::File userSettingsFile();

    /** Restores the common settings file (and its folder) to what it was
        before the tests ran, so that no test leaves a file behind. */
    class SettingsFileGuard
    {
    public:
        SettingsFileGuard();
        ~SettingsFileGuard();

    private:
        juce::File file;
        bool folderExisted = false;
        std::optional<juce::MemoryBlock> originalContent;
    };

    /** Whether the common settings folder was there before this test program
        made it: then it is not ours to play with. */
    bool commonFolderExistedBeforeTests();

    /** Removes both settings files: the next window opens as on a fresh machine. */
    void removeSettingsFiles();

    /** Writes a common settings file holding `sizeRatioText` under "sizeRatio". */
    void writeStoredRatio (const juce::String& sizeRatioText);

    /** The ratio text stored in whichever settings file the window uses. */
    juce::String readStoredRatio();

    // Call it around putting a window on the screen.
    using testsupport::ignoreXErrors;

    /** Runs the message loop for a while. */
    void pumpMessages (int milliseconds);

    juce::Component* findChild (juce::Component& parent, const juce::String& name);

    template <typename ComponentType>
    ComponentType* findChildOfType (juce::Component& parent)
    {
        for (auto* child : parent.getChildren())
            if (auto* typed = dynamic_cast<ComponentType*> (child))
                return typed;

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
