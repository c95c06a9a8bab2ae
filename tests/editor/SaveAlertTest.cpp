#include "EditorTestSupport.h"

using namespace EditorTest;

namespace
{
    class SaveAlertTest : public EditorFixture
    {
    protected:
        void TearDown() override
        {
            juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
            pumpMessages (50);
            EditorFixture::TearDown();
        }
    };
}

// The window draws its design canvas scaled down as a whole; the message of a
// failed save must not shrink with it, or at the usual window sizes its text
// is a few pixels high. It appears over the window, at the window's own scale.
TEST_F (SaveAlertTest, AFailedSaveIsToldInAReadableAlertOverTheWindow)
{
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        GTEST_SKIP() << "no display to show the alert on (set DISPLAY, e.g. to a virtual X server)";

    // The preset folder's path runs through a file, so nothing can be written there.
    const auto blocker = TarnwickAudioProcessor::getPresetFolder().getChildFile ("Blocker");
    ASSERT_TRUE (blocker.replaceWithText ("not a folder"));
    const auto target = blocker.getChildFile ("My Preset.rcp");
    processor->getPresetManager().setFileBrowser ([target] (const ProcessorPresetManager::FileRequest&) { return target; });

    auto& window = openEditor();
    ASSERT_LT (juce::Component::getApproximateScaleFactorForComponent (window.getChildComponent (0)), 0.9f) << "the canvas is expected to be scaled down";

    ignoreXErrors();
    button ("Save Button").onClick();   // returns at once: the alert does not wait for the user
    ignoreXErrors();
    pumpMessages (100);

    auto* alert = findAlertWindow();
    ASSERT_NE (alert, nullptr) << "no alert was shown";
    EXPECT_EQ (alert->getName(), "Preset not saved");
    auto* message = findChildOfType<juce::Label> (*alert);
    ASSERT_NE (message, nullptr);
    EXPECT_TRUE (message->getText().contains (target.getFullPathName())) << message->getText();
    EXPECT_EQ (alert->getNumButtons(), 1);

    // Drawn at the window's scale (1 here, the window not being scaled by a host)...
    EXPECT_NEAR (juce::Component::getApproximateScaleFactorForComponent (alert),
                 juce::Component::getApproximateScaleFactorForComponent (&window), 1.0e-3);

    // ...and over the window.
    EXPECT_TRUE (window.getScreenBounds().contains (alert->getScreenBounds().getCentre()))
        << "alert at " << alert->getScreenBounds().toString() << ", window at " << window.getScreenBounds().toString();

    blocker.deleteFile();
}
