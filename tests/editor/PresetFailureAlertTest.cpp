// A preset that cannot be loaded or deleted is told in the same readable alert
// over the window as a failed save.

#include "EditorTestSupport.h"
#include "../support/FilePermissions.h"

using namespace EditorTest;

namespace
{
    // Serialises the processor's current state. It provides the valid bytes that the damaged
    // preset is cut from.
    juce::MemoryBlock stateOf (juce::AudioProcessor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    }

    using PresetFailureAlertTest = EditorFixture;
}

TEST_F (PresetFailureAlertTest, AFailedLoadOrDeleteIsToldInAnAlertOverTheWindow)
{
    struct Case
    {
        const char* what;
        const char* title;
        // prepare writes the preset under the given folder and returns that file; act then makes
        // the editor load or delete it.
        std::function<juce::File (const juce::File& presets)> prepare;   // returns the file the alert names
        std::function<void (TarnwickAudioProcessorEditor&, const juce::File&)> act;
    };

    const auto boxOf = [] (TarnwickAudioProcessorEditor& window) -> PresetBox&
    {
        // Finds the window's PresetBox among its children.
        auto* box = findChildOfType<PresetBox> (window);
        EXPECT_NE (box, nullptr);
        return *box;
    };

    const Case cases[] = {
        { "a damaged preset picked in the box", "Preset not loaded",
          [this] (const juce::File& presets)
          {
              const auto state = stateOf (*processor);
              const auto file = presets.getChildFile ("Broken.rcp");
              // Only the first half of a valid state is written, so the file exists but cannot be
              // read back as a preset.
              EXPECT_TRUE (file.replaceWithData (state.getData(), state.getSize() / 2));
              return file;
          },
          [this, &boxOf] (TarnwickAudioProcessorEditor& window, const juce::File& file)
          {
              // The file's position in the manager's preset list is used as the box's item index.
              // The asynchronous notification makes the load run on the message loop, which the
              // later pumping drives.
              const auto index = processor->getPresetManager().presetFiles.indexOf (file);
              EXPECT_GE (index, 0);
              boxOf (window).setSelectedItemIndex (index, juce::sendNotificationAsync);
          } },
        { "a delete that a read-only folder refuses", "Preset not deleted",
          [this] (const juce::File& presets)
          {
              // Putting the preset in its own Factory subfolder means the permission change below
              // affects only that folder, which is removed after the case.
              const auto file = presets.getChildFile ("Factory/Crunch.rcp");
              file.getParentDirectory().createDirectory();
              EXPECT_TRUE (processor->getPresetManager().savePreset (file).wasOk());
              return file;
          },
          [this] (TarnwickAudioProcessorEditor&, const juce::File& file)
          {
              // Mode 0555 keeps read and execute but drops write, so the file cannot be removed
              // from the folder. Both objects live only inside this lambda, so their effect lasts
              // only through the click.
              const testsupport::ScopedMode readOnly (file.getParentDirectory(), 0555);
              const testsupport::PermissionsApply permissions;
              button ("Delete Button").onClick();
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case calls SetUp itself and TearDown at the end, so it runs against its own fixture
        // state.
        SetUp();

        const auto presets = TarnwickAudioProcessor::getPresetFolder();
        const auto file = c.prepare (presets);
        // The guard removes the preset and the Factory folder even when an assertion below leaves
        // the loop early.
        const juce::ScopeGuard removeFiles { [&]
        {
            file.deleteFile();
            presets.getChildFile ("Factory").deleteRecursively();
        } };

        auto& window = openEditor();
        ignoreXErrors();
        c.act (window, file);
        ignoreXErrors();
        pumpMessages (100);

        // The failed load or refused delete must leave the preset file in place.
        EXPECT_TRUE (file.exists());
        auto* alert = findAlertWindow();

        if (alert == nullptr)
        {
            ADD_FAILURE() << "no alert was shown";
        }
        else
        {
            EXPECT_EQ (alert->getName(), c.title);
            auto* message = findChildOfType<juce::Label> (*alert);
            ASSERT_NE (message, nullptr);
            // The message must name the full path, in double quotes.
            EXPECT_TRUE (message->getText().contains ("\"" + file.getFullPathName() + "\"")) << message->getText();
            EXPECT_EQ (alert->getNumButtons(), 1);

            // At the window's scale and over the window.
            EXPECT_NEAR (juce::Component::getApproximateScaleFactorForComponent (alert),
                         juce::Component::getApproximateScaleFactorForComponent (&window), 1.0e-3);
            EXPECT_TRUE (window.getScreenBounds().contains (alert->getScreenBounds().getCentre()));
        }

        // Dismisses the alert before TearDown, so no modal window outlives the editor.
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        pumpMessages (50);
        TearDown();
    }
}
