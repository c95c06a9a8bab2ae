// The window: component table, scaling, the settings file, and what it shows.

#include "EditorTestSupport.h"

#include "BinaryData.h"
#include "ParameterIds.h"

using namespace EditorTest;

namespace
{
    struct DesignEntry
    {
        const char* name;    // component name; empty for the preset box and the valve
        juce::Rectangle<int> bounds;
    };

    // Bottom to top.
    const DesignEntry designTable[] = {
        { "driveKnob",              { 524, 299, 434, 470 } },
        { "outputKnob",             { 1561, 296, 466, 492 } },
        { "intrimKnob",             { 1547, 826, 125, 117 } },
        { "outtrimKnob",            { 1727, 824, 133, 121 } },
        { "drymixKnob",             { 1140, 650, 254, 317 } },
        { "lpKnob",                 { 2096, 808, 129, 141 } },
        { "hpKnob",                 { 1918, 808, 133, 141 } },
        { "",                       { 954, 18, 500, 110 } },      // preset box
        { "Save Button",            { 1657, 34, 70, 140 } },
        { "Delete Button",          { 1729, 34, 70, 140 } },
        { "Previous Preset Button", { 1491, 34, 70, 140 } },
        { "Next Preset Button",     { 1546, 34, 70, 140 } },
        { "",                       { 1118, 188, 302, 438 } },    // valve
        { "typeTbutton",            { 522, 791, 129, 141 } },
        { "typeP1P1button",         { 670, 790, 141, 149 } },
        { "typeP2button",           { 839, 779, 117, 168 } },
        { "overDriveButton",        { 222, 478, 199, 399 } },
        { "linkOnOfFButton",        { 1584, 210, 75, 48 } },
        { "ultraButton",            { 2116, 409, 145, 141 } },
        { "powerButton",            { 2105, 559, 192, 195 } },
    };

    /** The window's own components, bottom to top, without the framework's corner resizer. */
    juce::Array<juce::Component*> ownComponents (juce::Component& editor)
    {
        juce::Array<juce::Component*> result;
        for (auto* child : editor.getChildren())
            if (dynamic_cast<juce::ResizableCornerComponent*> (child) == nullptr)
                result.add (child);
        return result;
    }

    class WindowTest : public EditorFixture {};
}

TEST_F (WindowTest, AtFullWidthEveryComponentSitsAtItsDesignRectangleInStackingOrder)
{
    auto& window = openEditor();
    window.setSize (2551, 1028);

    const auto components = ownComponents (window);
    ASSERT_EQ (components.size(), (int) std::size (designTable));

    for (int i = 0; i < components.size(); ++i)
    {
        auto* component = components[i];
        const auto& entry = designTable[i];

        EXPECT_EQ (component->getName(), juce::String (entry.name)) << "stacking position " << i;
        EXPECT_EQ (component->getBounds(), entry.bounds) << entry.name << " #" << i;
        EXPECT_EQ (component->getBoundsInParent(), entry.bounds) << entry.name << " #" << i;
        EXPECT_TRUE (component->isVisible());
    }

    EXPECT_NE (dynamic_cast<PresetBox*> (components[7]), nullptr);
    EXPECT_NE (dynamic_cast<FilmStripComponent*> (components[12]), nullptr);
}

TEST_F (WindowTest, OpensAtTheDefaultRatioAndScalesEveryComponentByOneTransform)
{
    auto& window = openEditor();
    EXPECT_EQ (window.getWidth(), 1403);
    EXPECT_EQ (window.getHeight(), 565);

    const auto ratio = 1403.0f / 2551.0f;
    const auto components = ownComponents (window);

    for (int i = 0; i < components.size(); ++i)
    {
        EXPECT_EQ (components[i]->getBounds(), designTable[i].bounds) << designTable[i].name;
        EXPECT_TRUE (components[i]->getTransform() == juce::AffineTransform::scale (ratio)) << designTable[i].name;
    }

    // The window keeps its proportions and limits when resized by the user or host.
    auto* constrainer = window.getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_DOUBLE_EQ (constrainer->getFixedAspectRatio(), 2551.0 / 1028.0);
    EXPECT_EQ (constrainer->getMinimumWidth(), 637);
    EXPECT_EQ (constrainer->getMinimumHeight(), 257);
    EXPECT_EQ (constrainer->getMaximumWidth(), 2551);
    EXPECT_EQ (constrainer->getMaximumHeight(), 1028);
    EXPECT_TRUE (window.isResizable());
}

TEST_F (WindowTest, ReopensAtTheSizeItWasLeftAt)
{
    struct Case { int leftWidth, leftHeight, reopenWidth, reopenHeight; };
    const Case cases[] = {
        { 1276, 514, 1276, 514 },     // the single-precision ratio rounds back to the same width
        { 637, 257, 637, 257 },       // and the height to the one in proportion, within the limits
        { 1403, 565, 1403, 565 },
        { 2551, 1028, 2551, 1028 },
    };

    for (const auto& c : cases)
    {
        removeSettingsFiles();
        openEditor().setSize (c.leftWidth, c.leftHeight);
        closeEditor();    // saves the pending change

        auto& window = openEditor();
        EXPECT_EQ (window.getWidth(), c.reopenWidth) << "left at " << c.leftWidth;
        EXPECT_EQ (window.getHeight(), c.reopenHeight) << "left at " << c.leftWidth;
    }
}

TEST_F (WindowTest, SettingsFileIsWrittenAtEveryOpeningAndTheRatioSavedAfterAResize)
{
    auto& window = openEditor();

    // Written at opening: the common file, which can be written here.
    EXPECT_TRUE (commonSettingsFile().existsAsFile());
    EXPECT_FALSE (userSettingsFile().existsAsFile());

    const auto resizedAt = juce::Time::getMillisecondCounterHiRes();
    window.setSize (1276, 514);
    EXPECT_NE (readStoredRatio().getDoubleValue(), (double) (1276.0f / 2551.0f));

    // Saved on the framework's timer, 3 s after the change, with the window still
    // open: not at once (the framework's timers may fire a little early, and a
    // busy machine runs them late).
    ASSERT_TRUE (pumpMessagesUntil ([] { return std::abs (readStoredRatio().getDoubleValue() - (double) (1276.0f / 2551.0f)) < 1.0e-12; }))
        << "stored: " << readStoredRatio();
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - resizedAt, 2000.0);
    EXPECT_TRUE (commonSettingsFile().existsAsFile());
    EXPECT_FALSE (userSettingsFile().existsAsFile());
}

TEST_F (WindowTest, UnwritableCommonFileFallsBackToThePerUserFile)
{
    // Make the common folder impossible to create, for root too: a plain file
    // stands in its place.
    const auto commonFolder = commonSettingsFile().getParentDirectory();
    ASSERT_TRUE (commonFolder.deleteRecursively());
    ASSERT_TRUE (commonFolder.replaceWithText ("not a folder"));

    openEditor().setSize (1276, 514);
    closeEditor();

    EXPECT_TRUE (commonFolder.existsAsFile());
    EXPECT_TRUE (userSettingsFile().existsAsFile());
    EXPECT_DOUBLE_EQ (readStoredRatio().getDoubleValue(), (double) (1276.0f / 2551.0f));

    // Read back from the per-user file: the window reopens at the size it was left at.
    EXPECT_EQ (openEditor().getWidth(), 1276);
    closeEditor();
}

TEST (WindowSettingsLocation, TheFrameworksCommonAndPerUserFilesUnlessTheTestsMoveThem)
{
    // Computed only: the machine's files are never touched.
    const auto testRoot = juce::SystemStats::getEnvironmentVariable ("QUENVARA2_TEST_SETTINGS_ROOT", {});
    ASSERT_TRUE (testRoot.isNotEmpty());

    const auto files = []
    {
        auto options = TarnwickAudioProcessorEditor::getSettingsOptions();
        EXPECT_TRUE (options.commonToAllUsers);
        const auto common = options.getDefaultFile();
        options.commonToAllUsers = false;
        return std::pair { common, options.getDefaultFile() };
    };

    // As the test programs run it: both files inside their temporary folder, apart.
    const auto [testCommon, testUser] = files();
    EXPECT_EQ (testCommon, juce::File (testRoot).getChildFile (".Quenvara2/Quenvara2.settings"));
    EXPECT_TRUE (testUser.isAChildOf (juce::File ("~").getParentDirectory())) << testUser.getFullPathName();
    EXPECT_NE (testCommon, testUser);

    // As a host runs it.
    unsetenv ("QUENVARA2_TEST_SETTINGS_ROOT");
    const auto [common, user] = files();
    const auto folderName = TarnwickAudioProcessorEditor::getSettingsOptions().folderName;
    setenv ("QUENVARA2_TEST_SETTINGS_ROOT", testRoot.toRawUTF8(), 1);

    EXPECT_EQ (folderName, juce::String());
    EXPECT_EQ (common.getFullPathName(), "/var/.Quenvara2/Quenvara2.settings");
    EXPECT_EQ (user, juce::File ("~/.Quenvara2/Quenvara2.settings"));
}

TEST_F (WindowTest, UnusableStoredRatioStillOpensAWindowWithinTheLimits)
{
    // A settings file edited by hand or damaged must not produce a giant, negative
    // or empty window.
    struct Case { const char* storedText; int width, height; };
    const Case cases[] = {
        { "1e12",   2551, 1028 },
        { "3.0",    2551, 1028 },
        { "-5",     637, 257 },
        { "0",      637, 257 },
        { "nan",    1403, 565 },     // not a number: the default ratio
        { "inf",    1403, 565 },
        { "banana", 637, 257 },      // parsed as 0
        { "0.75",   1913, 771 },     // a valid one is used as read
    };

    for (const auto& c : cases)
    {
        writeStoredRatio (c.storedText);
        auto& window = openEditor();
        EXPECT_EQ (window.getWidth(), c.width) << c.storedText;
        EXPECT_EQ (window.getHeight(), c.height) << c.storedText;
        closeEditor();
    }
}

TEST_F (WindowTest, SwitchesShowTheirParametersAtOpening)
{
    setParameter (ParameterIds::overDrive, 0.0f);
    setParameter (ParameterIds::power, 1.0f);
    auto& window = openEditor();
    window.setSize (2551, 1028);

    struct Case { const char* name; const char* imageData; int imageSize; bool upperFrame; };
    const Case cases[] = {
        // Retro switches show the upper frame when on; machine switches the lower one.
        { "overDriveButton", BinaryData::switch_Off_On_png,       BinaryData::switch_Off_On_pngSize,       false },
        { "powerButton",     BinaryData::Light_Bulb_Off_On_png,   BinaryData::Light_Bulb_Off_On_pngSize,   true },
        { "ultraButton",     BinaryData::UltraX_png,              BinaryData::UltraX_pngSize,              false },
        { "typeTbutton",     BinaryData::_6_T_Off7_T_On_png,      BinaryData::_6_T_Off7_T_On_pngSize,      false },
        { "typeP1P1button",  BinaryData::_1_P1_Off2_P1_On_png,    BinaryData::_1_P1_Off2_P1_On_pngSize,    true },
    };

    for (const auto& c : cases)
    {
        const auto picture = juce::ImageCache::getFromMemory (c.imageData, c.imageSize);
        auto& control = button (c.name);
        const auto frame = TwoFrameImage::frame (picture, c.upperFrame ? 0 : 1);
        ASSERT_EQ (control.getWidth(), frame.getWidth()) << c.name;
        ASSERT_EQ (control.getHeight(), frame.getHeight()) << c.name;
        EXPECT_EQ (countDifferentPixels (snapshot (control), crop (picture, frame), 1), 0) << c.name;
    }
}

TEST_F (WindowTest, KnobsShowTheFrameOfTheirDefaultValue)
{
    auto& window = openEditor();
    window.setSize (2551, 1028);

    struct Case { const char* name; const char* stripData; int stripSize; int frameWidth, frameHeight, frame; };
    const Case cases[] = {
        { "driveKnob",   BinaryData::Butter_Chicken_Knob_png, BinaryData::Butter_Chicken_Knob_pngSize, 434, 470, 19 },
        { "outputKnob",  BinaryData::Right_Output_Knob_png,   BinaryData::Right_Output_Knob_pngSize,   466, 492, 45 },
        { "intrimKnob",  BinaryData::Input_adj_png,           BinaryData::Input_adj_pngSize,           125, 117, 32 },
        { "outtrimKnob", BinaryData::Output_adj_png,          BinaryData::Output_adj_pngSize,          133, 121, 32 },
        { "drymixKnob",  BinaryData::Middle_Knob_png,         BinaryData::Middle_Knob_pngSize,         254, 317, 63 },
        { "lpKnob",      BinaryData::_2k_to_20k_png,          BinaryData::_2k_to_20k_pngSize,          129, 141, 63 },
        { "hpKnob",      BinaryData::_20hz_to_2k_png,         BinaryData::_20hz_to_2k_pngSize,         133, 141, 0 },
    };

    for (const auto& c : cases)
    {
        const auto strip = juce::ImageCache::getFromMemory (c.stripData, c.stripSize);
        const auto expected = crop (strip, { 0, c.frame * c.frameHeight, c.frameWidth, c.frameHeight });
        EXPECT_EQ (countDifferentPixels (snapshot (knob (c.name)), expected), 0) << c.name << " frame " << c.frame;
    }
}

TEST_F (WindowTest, ValveShowsTheProcessorLevel)
{
    auto& window = openEditor();
    auto* valve = findChildOfType<FilmStripComponent> (window);
    ASSERT_NE (valve, nullptr);
    ASSERT_EQ (valve->getBounds(), juce::Rectangle<int> (1118, 188, 302, 438));

    const auto strip = juce::ImageCache::getFromMemory (BinaryData::valve_ani_png, BinaryData::valve_ani_pngSize);
    processor->valveLevel = 0.5f;
    EXPECT_EQ (countDifferentPixels (snapshot (*valve), crop (strip, { 0, 32 * 438, 302, 438 })), 0);
}

TEST_F (WindowTest, ClosingAndReopeningLeavesNothingBehind)
{
    for (int i = 0; i < 5; ++i)
    {
        auto& window = openEditor();
        window.setSize (637 + 300 * i, (637 + 300 * i) * 1028 / 2551);
        processor->valveLevel = 0.1f * (float) i;
        pumpMessages (40);    // timers and async updates run
        closeEditor();
    }

    // Every editor told the processor it went; none is left registered.
    EXPECT_EQ (processor->getActiveEditor(), nullptr);
}

// Not a check: writes the whole window at its default size as a picture, for
// looking at (build folder: window.png).
TEST_F (WindowTest, Screenshot)
{
    auto& window = openEditor();
    processor->valveLevel = 0.45f;
    pumpMessages (60);

    const auto image = window.createComponentSnapshot (window.getLocalBounds(), true, 1.0f);
    ASSERT_EQ (image.getWidth(), 1403);
    ASSERT_EQ (image.getHeight(), 565);

    const juce::File file (juce::String (QUENVARA2_BINARY_DIR) + "/window.png");
    file.deleteFile();
    juce::FileOutputStream stream (file);
    ASSERT_TRUE (stream.openedOk());
    juce::PNGImageFormat png;
    ASSERT_TRUE (png.writeImageToStream (image, stream));
}

// Not a check either: a few preset menu rows as the look-and-feel draws them
// (build folder: preset-menu.png).
TEST (PresetMenuPicture, Screenshot)
{
    PresetLookAndFeel lookAndFeel;
    const int width = 500, rowHeight = 104;
    juce::Image image (juce::Image::ARGB, width, rowHeight * 4 + 11, true);
    juce::Graphics g (image);
    lookAndFeel.drawPopupMenuBackground (g, image.getWidth(), image.getHeight());

    lookAndFeel.drawPopupMenuItem (g, { 0, 0, width, rowHeight }, false, true, false, false, true, "Factory", {}, nullptr, nullptr);
    lookAndFeel.drawPopupMenuItem (g, { 0, rowHeight, width, rowHeight }, false, true, true, true, false, "Bright", {}, nullptr, nullptr);
    lookAndFeel.drawPopupMenuItem (g, { 0, 2 * rowHeight, width, 11 }, true, true, false, false, false, {}, {}, nullptr, nullptr);
    lookAndFeel.drawPopupMenuItem (g, { 0, 2 * rowHeight + 11, width, rowHeight }, false, true, false, false, false, "Default", {}, nullptr, nullptr);
    lookAndFeel.drawPopupMenuItem (g, { 0, 3 * rowHeight + 11, width, rowHeight }, false, false, false, false, false, "No Presets In Directory", {}, nullptr, nullptr);

    const juce::File file (juce::String (QUENVARA2_BINARY_DIR) + "/preset-menu.png");
    file.deleteFile();
    juce::FileOutputStream stream (file);
    ASSERT_TRUE (stream.openedOk());
    juce::PNGImageFormat png;
    ASSERT_TRUE (png.writeImageToStream (image, stream));
}
