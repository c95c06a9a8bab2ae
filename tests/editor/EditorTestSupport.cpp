/*
 * Shared helpers for the editor tests: one GUI set-up for the whole program, which refuses to run
 * without a test settings root; helpers that delete, write and read the window's settings files; a
 * direct-child lookup; and image snapshot, compare and crop routines. EditorFixture ties them
 * together. Each test starts with no settings files and a fresh processor, and opens the window
 * only on demand, closing any earlier one first. At teardown the window goes before the processor,
 * and the settings files are removed again.
 */
#include "EditorTestSupport.h"

#include <cstdio>
#include <cstdlib>

namespace EditorTest
{
    namespace
    {
        /** One GUI initialisation for the whole test program. */
        class JuceGuiEnvironment : public ::testing::Environment
        {
        public:
            // Aborting here, before any GUI exists, stops the whole program rather than letting
            // any test delete or write settings files.
            void SetUp() override
            {
                // Never the machine's common settings file: the test main moves it.
                if (juce::SystemStats::getEnvironmentVariable ("QUENVARA2_TEST_SETTINGS_ROOT", {}).isEmpty())
                {
                    std::fprintf (stderr, "QUENVARA2_TEST_SETTINGS_ROOT is not set: refusing to touch the machine's settings file\n");
                    std::abort();
                }

                // The initialiser lives until TearDown, so every test shares one message manager.
                gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
            }

            void TearDown() override
            {
                gui.reset();
            }

        private:
            std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
        };

        // Registering during static initialisation is what makes SetUp run before the first test;
        // googletest takes ownership of the environment, and the returned pointer is kept only to
        // force the call.
        [[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new JuceGuiEnvironment());

        juce::File settingsFile (bool common)
        {
            // Both files come from the window's own settings options, differing only in
            // commonToAllUsers, so the tests look where the window itself stores its settings.
            auto options = TarnwickAudioProcessorEditor::getSettingsOptions();
            options.commonToAllUsers = common;
            return options.getDefaultFile();
        }
    }

    juce::File commonSettingsFile() { return settingsFile (true); }
    juce::File userSettingsFile()   { return settingsFile (false); }

    //==============================================================================
    void removeSettingsFiles()
    {
        commonSettingsFile().deleteFile();
        userSettingsFile().deleteFile();

        // A plain file standing in the common folder's place, as a test may leave one.
        if (const auto commonFolder = commonSettingsFile().getParentDirectory(); commonFolder.existsAsFile())
            commonFolder.deleteFile();
    }

    void writeStoredRatio (const juce::String& sizeRatioText)
    {
        const auto file = commonSettingsFile();
        // The folder is created first, since a fresh machine may not have it yet.
        file.getParentDirectory().createDirectory();
        file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n"
                              "<PROPERTIES>\n  <VALUE name=\"sizeRatio\" val=\"" + sizeRatioText + "\"/>\n</PROPERTIES>\n");
    }

    juce::String readStoredRatio()
    {
        // The common file is read before the per-user one, and the first sizeRatio found wins; a
        // missing or unparsable file is skipped, and an empty string comes back when neither holds
        // the value.
        for (const auto& file : { commonSettingsFile(), userSettingsFile() })
        {
            if (const auto xml = juce::parseXML (file))
                for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
                    if (value->getStringAttribute ("name") == "sizeRatio")
                        return value->getStringAttribute ("val");
        }

        return {};
    }

    juce::Component* findChild (juce::Component& parent, const juce::String& name)
    {
        // Only direct children are searched, so a control nested inside another component is not
        // found.
        for (auto* child : parent.getChildren())
            if (child->getName() == name)
                return child;

        return nullptr;
    }

    juce::Image snapshot (juce::Component& component)
    {
        // The image starts fully transparent, so areas the component leaves unpainted compare as
        // zero alpha.
        juce::Image image (juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
        juce::Graphics g (image);
        component.paintEntireComponent (g, true);
        return image;
    }

    int countDifferentPixels (const juce::Image& a, const juce::Image& b, int tolerance)
    {
        // A size mismatch returns one more than a's pixel count, so it exceeds any limit a test
        // checks: a 10×10 against a 10×11 image gives 101.
        if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight())
            return a.getWidth() * a.getHeight() + 1;

        const juce::Image::BitmapData dataA (a, juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData dataB (b, juce::Image::BitmapData::readOnly);
        int different = 0;

        for (int y = 0; y < a.getHeight(); ++y)
        {
            for (int x = 0; x < a.getWidth(); ++x)
            {
                const auto pa = dataA.getPixelColour (x, y);
                const auto pb = dataB.getPixelColour (x, y);

                // A pixel counts once however many of its channels differ; with tolerance 0, any
                // channel difference counts.
                if (std::abs (pa.getRed() - pb.getRed()) > tolerance
                    || std::abs (pa.getGreen() - pb.getGreen()) > tolerance
                    || std::abs (pa.getBlue() - pb.getBlue()) > tolerance
                    || std::abs (pa.getAlpha() - pb.getAlpha()) > tolerance)
                    ++different;
            }
        }

        return different;
    }

    juce::Image crop (const juce::Image& image, juce::Rectangle<int> area)
    {
        juce::Image result (juce::Image::ARGB, area.getWidth(), area.getHeight(), true);
        juce::Graphics g (result);
        // Drawing at the negated offset puts the area's top-left corner at the origin; any part of
        // the area outside the image stays transparent.
        g.drawImageAt (image, -area.getX(), -area.getY());
        return result;
    }

    //==============================================================================
    void EditorFixture::SetUp()
    {
        removeSettingsFiles();
        processor = std::make_unique<TarnwickAudioProcessor>();
    }

    void EditorFixture::TearDown()
    {
        closeEditor();
        processor.reset();
        removeSettingsFiles();
    }

    TarnwickAudioProcessorEditor& EditorFixture::openEditor()
    {
        // Closing first keeps at most one window alive, so calling this twice replaces the window.
        closeEditor();
        auto* created = processor->createEditor();
        editor.reset (dynamic_cast<TarnwickAudioProcessorEditor*> (created));

        if (editor == nullptr)
        {
            // The unique_ptr took null, so the object createEditor returned is deleted here;
            // throwing ends the test with an error.
            delete created;
            throw std::runtime_error ("createEditor did not return the plug-in window");
        }

        return *editor;
    }

    void EditorFixture::closeEditor()
    {
        editor.reset();
    }

    void EditorFixture::setParameter (const char* id, float value)
    {
        auto* parameter = processor->getValueTreeState().getParameter (id);
        // An unknown id fails the test and returns early, before anything is dereferenced.
        ASSERT_NE (parameter, nullptr) << id;
        // The value is given in the parameter's own units and converted to 0..1, then sent through
        // the same notifying path a host's automation takes.
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    float EditorFixture::parameterValue (const char* id)
    {
        auto* raw = processor->getValueTreeState().getRawParameterValue (id);
        // An unknown id yields NaN, so every comparison against it fails.
        return raw != nullptr ? raw->load() : std::numeric_limits<float>::quiet_NaN();
    }

    juce::Slider& EditorFixture::knob (const char* name)
    {
        auto* found = dynamic_cast<juce::Slider*> (findChild (*editor, name));

        if (found == nullptr)
            throw std::runtime_error (std::string ("no knob ") + name);

        return *found;
    }

    juce::Button& EditorFixture::button (const char* name)
    {
        auto* found = dynamic_cast<juce::Button*> (findChild (*editor, name));

        if (found == nullptr)
            throw std::runtime_error (std::string ("no button ") + name);

        return *found;
    }
}
