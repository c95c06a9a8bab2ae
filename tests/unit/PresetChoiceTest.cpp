// The box acts on the preset file that was loaded or saved, not on the first
// file that happens to carry the same name.

#include "PresetTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

using namespace presettest;

namespace
{
    using PresetChoiceTest = PresetWindowTest;

    // The drive value in the processor's state right after SetUp. The loop writes that state into
    // Default.rcp, so this is also the drive a load of Default gives.
    constexpr float defaultDrive = 0.2344f;
}

//==============================================================================
TEST_F (PresetChoiceTest, TheBoxActsOnTheFileThatWasLoadedOrSaved)
{
    // What a case should leave behind: the box's text, the selected file, the drive value, and the
    // files that must still exist or be gone.
    struct Expected
    {
        juce::String text;
        juce::String selected;       // relative to the preset folder; empty: nothing selected
        float drive;
        juce::StringArray existing;  // relative to the home folder
        juce::StringArray gone;
    };

    struct Case
    {
        const char* what;
        std::function<void()> act;
        Expected expected;
    };

    // Two path helpers: inFolder resolves inside the preset folder, outside resolves against the
    // test home folder. The expected path lists are relative to home, which is why in-folder
    // entries carry the presets prefix.
    const auto inFolder = [this] (const juce::String& path) { return folder().getChildFile (path); };
    const auto outside = [this] (const juce::String& path) { return home.home.getChildFile (path); };
    const juce::String presets ("Documents/Harlowen/Presets/Quenvara2/");

    // "Clean" in a sub-folder (first in the menu) and in the folder itself:
    // picks the folder's own, closes the box and opens it again.
    const auto loadSecondOfTwoSameNamedAndReopen = [&]
    {
        // The sub-folder copy comes first in the menu, so a box that matched by name would take it
        // instead of the file picked here.
        writePreset (inFolder ("Sub/Clean.rcp"), 0.05f);
        const auto second = writePreset (inFolder ("Clean.rcp"), 0.2f);
        openBox();
        pick (second);
        // Reopening makes a new box, which must find the picked file from the state again rather
        // than from the old box's selection.
        openBox();
        return second;
    };

    const Case cases[] = {
        { "save-as next to a same-named preset that comes first in the menu",
          [&]
          {
              // Sub-folder items come before the folder's own.
              writePreset (inFolder ("Bass/Clean.rcp"), 0.05f);
              // Bass/Clean.rcp is item 0; the save below writes the folder's own Clean.rcp, which
              // must end up selected even though its name matches item 0.
              openBox();
              setParameter (*processor, "driveKnob", 0.66f);
              chooser.answers = { inFolder ("Clean.rcp") };
              box->savePresetAs();
              pumpMessages();
          },
          { "Clean", "Clean.rcp", 0.66f, { presets + "Clean.rcp", presets + "Bass/Clean.rcp" }, {} } },

        { "save-as outside the folder, named like a preset inside, then reopen and delete",
          [&]
          {
              writePreset (inFolder ("Clean.rcp"), 0.05f);
              openBox();
              setParameter (*processor, "driveKnob", 0.66f);
              chooser.answers = { outside ("Elsewhere/Clean.rcp") };
              // The outside directory must exist before the chooser's answer can be written to.
              outside ("Elsewhere").createDirectory();
              box->savePresetAs();
              pumpMessages();
              EXPECT_NEAR (drive(), 0.66f, 1.0e-4f);
              openBox();
              box->deleteSelectedPreset();
              // The saved file is not in the menu, so after reopening nothing is selected and the
              // delete removes neither Clean file.
              pumpMessages();
          },
          { "Clean", {}, 0.66f, { presets + "Clean.rcp", "Elsewhere/Clean.rcp" }, {} } },

        { "load the second of two same-named presets, reopen, delete",
          [&]
          {
              const auto second = loadSecondOfTwoSameNamedAndReopen();
              EXPECT_EQ (selectedFile(), second);
              box->deleteSelectedPreset();
              // Only the folder's Clean.rcp goes; the sub-folder copy, which comes first by name,
              // stays.
              pumpMessages();
          },
          { {}, {}, 0.2f, { presets + "Sub/Clean.rcp" }, { presets + "Clean.rcp" } } },

        { "load the second of two same-named presets, reopen, next",
          [&]
          {
              loadSecondOfTwoSameNamedAndReopen();
              // The menu order is Sub/Clean, Clean, Default. Next from the picked second item
              // lands on Default; if the box went by name it would start from item 0 and land on
              // the folder's Clean.
              box->selectNextPreset();
              pumpMessages();
          },
          { "Default", "Default.rcp", defaultDrive, { presets + "Sub/Clean.rcp", presets + "Clean.rcp" }, {} } },

        { "a modified preset next to one named like it with a \"*\"",
          [&]
          {
              const auto foo = writePreset (inFolder ("Foo.rcp"), 0.1f);
              writePreset (inFolder ("Foo*.rcp"), 0.3f);
              openBox();
              pick (foo);
              setParameter (*processor, "driveKnob", 0.5f);
              flushParameters (*processor);
              openBox();
              // The modified name "Foo*" equals the other file's name, yet nothing is selected,
              // and the delete below removes neither file.
              EXPECT_EQ (box->getSelectedItemIndex(), -1);
              box->deleteSelectedPreset();
              pumpMessages();
          },
          { "Foo*", {}, 0.5f, { presets + "Foo.rcp", presets + "Foo*.rcp" }, {} } },

        { "a file name in Latin-1",
          [&]
          {
              setParameter (*processor, "driveKnob", 0.4f);
              const auto state = stateOf (*processor);
              // Putting the drive back means the 0.4 found after loading can only have come from
              // the file.
              setParameter (*processor, "driveKnob", defaultDrive);
              const auto path = folder().getFullPathName().toStdString() + "/caf\xe9.rcp";
              // POSIX calls write the file so the name's bytes reach the disk exactly as given, in
              // Latin-1 as the case names it.
              const auto handle = ::open (path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
              ASSERT_GE (handle, 0);
              ASSERT_EQ (::write (handle, state.getData(), state.getSize()), (ssize_t) state.getSize());
              ::close (handle);

              openBox();
              ASSERT_EQ (box->getItemText (0), juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")));
              // An asynchronous notification, so the load happens only once pumpMessages delivers
              // it.
              box->setSelectedItemIndex (0, juce::sendNotificationAsync);
              pumpMessages();
          },
          { juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")), juce::String (juce::CharPointer_UTF8 ("caf\xe9.rcp")), 0.4f, {}, {} } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case runs in a fresh fixture: SetUp is called by hand and the folder is rebuilt,
        // holding only Default.rcp.
        SetUp();
        ASSERT_TRUE (folder().deleteRecursively());
        ASSERT_TRUE (folder().createDirectory().wasOk());
        // Default.rcp is written from the processor fresh out of SetUp, which is why loading it
        // gives defaultDrive.
        ASSERT_TRUE (folder().getChildFile ("Default.rcp").replaceWithData (stateOf (*processor).getData(),
                                                                            stateOf (*processor).getSize()));

        c.act();

        EXPECT_EQ (box->getText(), c.expected.text);
        // An empty expected path means no selection, which is compared as a default-constructed
        // File.
        EXPECT_EQ (selectedFile(), c.expected.selected.isEmpty() ? juce::File() : inFolder (c.expected.selected));
        EXPECT_NEAR (drive(), c.expected.drive, 1.0e-4f);

        for (const auto& path : c.expected.existing)
            EXPECT_TRUE (home.home.getChildFile (path).existsAsFile()) << path;

        for (const auto& path : c.expected.gone)
            EXPECT_FALSE (home.home.getChildFile (path).exists()) << path;

        // TearDown and removing the outside folder keep one case's files from reaching the next.
        TearDown();
        home.home.getChildFile ("Elsewhere").deleteRecursively();
    }
}
