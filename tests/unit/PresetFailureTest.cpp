// A preset that cannot be deleted or loaded: the box, the state and the files
// stay as they were, and the user is told which file and why.

#include "PresetTestSupport.h"
#include "../support/FilePermissions.h"

#include <filesystem>
#include <string_view>

using namespace presettest;
using testsupport::PermissionsApply;
using testsupport::ScopedMode;

namespace
{
    /** "Sub{x#1} Keep#2": sub-menus with their contents in braces, items as text#ID. */
    juce::String describe (const juce::PopupMenu& menu)
    {
        juce::StringArray parts;

        for (juce::PopupMenu::MenuItemIterator iterator (menu, false); iterator.next();)
        {
            const auto& item = iterator.getItem();
            parts.add (item.subMenu != nullptr ? item.text + "{" + describe (*item.subMenu) + "}"
                                               : item.text + "#" + juce::String (item.itemID));
        }

        return parts.joinIntoString (" ");
    }

    /** Every entry below the folder: its path, its kind, where a link leads
        and a hash of a regular file's bytes. */
    juce::StringArray snapshotOf (const juce::File& folder)
    {
        namespace fs = std::filesystem;
        juce::StringArray entries;
        std::error_code error;

        for (fs::recursive_directory_iterator it (fs::u8path (folder.getFullPathName().toRawUTF8()), error), end;
             ! error && it != end; it.increment (error))
        {
            const auto path = it->path();
            const juce::File file (juce::CharPointer_UTF8 (path.u8string().c_str()));
            const auto status = fs::symlink_status (path, error);
            auto entry = file.getFullPathName() + " kind " + juce::String ((int) status.type());

            if (fs::is_regular_file (status))
            {
                const auto bytes = bytesOf (file);
                entry << " bytes " << juce::String ((juce::int64) std::hash<std::string_view>() (
                                          std::string_view (static_cast<const char*> (bytes.getData()), bytes.getSize())));
            }

            if (fs::is_symlink (status))
                entry << " to " << juce::String (juce::CharPointer_UTF8 (fs::read_symlink (path, error).u8string().c_str()));

            entries.add (entry);
        }

        entries.sort (false);
        return entries;
    }

    /** The message names the file in quotes and gives a reason after it. */
    void expectOneMessage (const std::vector<MessageStandIn::Message>& messages, const juce::String& title,
                           const juce::File& file, const juce::String& reason)
    {
        ASSERT_EQ (messages.size(), 1u);
        const auto& message = messages.front();
        EXPECT_EQ (message.title, title);
        EXPECT_TRUE (message.text.contains ("\"" + file.getFullPathName() + "\"")) << message.text;
        EXPECT_TRUE (message.text.fromFirstOccurrenceOf (file.getFullPathName() + "\"", false, false)
                         .containsIgnoreCase (reason))
            << message.text << "\n(expected the reason \"" << reason << "\")";
    }

    /** What the box, the state and the preset folder show at one moment. */
    struct Shown
    {
        juce::String text;
        int selected;
        juce::String menu;
        juce::Array<juce::File> presetFiles;
        juce::String name;
        bool modified;
        float drive;
        juce::StringArray files;
    };

    class PresetFailureTest : public PresetWindowTest
    {
    protected:
        /** `files` covers the whole home folder of the case. */
        Shown shown (const juce::File& caseHome)
        {
            return { box->getText(),
                     box->getSelectedItemIndex(),
                     describe (*box->getRootMenu()),
                     manager().presetFiles,
                     stateProperty (*processor, "Current_Selected_Preset").toString(),
                     (bool) stateProperty (*processor, "Preset_Has_Been_Modified"),
                     drive(),
                     snapshotOf (caseHome) };
        }

        static void expectShown (const Shown& actual, const Shown& expected)
        {
            EXPECT_EQ (actual.text, expected.text);
            EXPECT_EQ (actual.selected, expected.selected);
            EXPECT_EQ (actual.menu, expected.menu);
            EXPECT_TRUE (actual.presetFiles == expected.presetFiles);
            EXPECT_EQ (actual.name, expected.name);
            EXPECT_EQ (actual.modified, expected.modified);
            EXPECT_NEAR (actual.drive, expected.drive, 1.0e-4f);
            EXPECT_EQ (actual.files, expected.files);
        }
    };

    enum class Reached { picked, next, previous };

    const char* describe (Reached reached)
    {
        return reached == Reached::picked ? "picked in the menu" : reached == Reached::next ? "reached with next" : "reached with previous";
    }
}

//==============================================================================
// A preset in a folder without write permission. Run as root, the delete runs
// with root's power to write anywhere set aside, so the folder's permissions
// refuse it just as they refuse a normal user.
TEST_F (PresetFailureTest, ARefusedDeleteKeepsThePresetAndSaysWhy)
{
    struct Case
    {
        const char* what;
        const char* preset;        // relative to the preset folder
        const char* readOnly;      // the folder without write permission, relative to the preset folder
        bool edited;
    };

    const Case cases[] = {
        { "a preset in a read-only sub-folder (a shared factory folder)", "Factory/Crunch.rcp", "Factory", false },
        { "an edited preset in a read-only sub-folder", "Factory/Crunch.rcp", "Factory", true },
        { "a preset in the read-only preset folder itself", "Keep.rcp", "", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const FreshHome caseHome;
        SetUp();
        const auto presets = caseHome.presetFolder();

        const auto preset = writePreset (presets.getChildFile (c.preset), 0.1f);
        writePreset (presets.getChildFile ("Other.rcp"), 0.3f);
        openBox();
        pick (preset);
        ASSERT_EQ (box->getText(), preset.getFileNameWithoutExtension());

        if (c.edited)
        {
            setParameter (*processor, "driveKnob", 0.6f);
            flushParameters (*processor);
            ASSERT_TRUE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));
        }

        {
            const ScopedMode readOnly (presets.getChildFile (c.readOnly), 0555);
            const auto before = shown (caseHome.home);
            alerts.messages.clear();

            {
                const PermissionsApply permissions;
                box->deleteSelectedPreset();
            }

            pumpMessages();

            EXPECT_TRUE (preset.existsAsFile());
            expectShown (shown (caseHome.home), before);
            expectOneMessage (alerts.messages, "Preset not deleted", preset, "Permission denied");
        }

        TearDown();
    }
}

//==============================================================================
// A preset that cannot be loaded, picked in the menu or reached with the next
// and previous buttons: nothing in the state changes, the box goes back to the
// preset that is loaded, and the user is told which file and why.
TEST_F (PresetFailureTest, AFailedLoadKeepsTheStateAndTheBoxAndSaysWhy)
{
    struct Case
    {
        const char* what;
        const char* itemName;
        // Makes the item's entry; returns the file the message names.
        std::function<juce::File (const juce::File& item, const juce::MemoryBlock& validState)> make;
        const char* reason;          // nullptr: the user cancelled, nothing to tell
        bool unreadable = false;
    };

    const Case cases[] = {
        { "a state cut short (half its length)", "Broken",
          [] (const juce::File& f, const juce::MemoryBlock& state) { writeBytes (f, juce::MemoryBlock (state.getData(), state.getSize() / 2)); return f; },
          "damaged or incomplete" },
        { "an empty file", "Empty",
          [] (const juce::File& f, const juce::MemoryBlock&) { EXPECT_TRUE (f.create().wasOk()); return f; },
          "empty" },
        { "text that holds no state", "Notes",
          [] (const juce::File& f, const juce::MemoryBlock&) { f.replaceWithText ("Some notes about a preset\n"); return f; },
          "damaged or incomplete" },
        { "a folder named like a preset", "P",
          [] (const juce::File& f, const juce::MemoryBlock&) { EXPECT_TRUE (f.createDirectory().wasOk()); return f; },
          "not a file" },
        { "a named pipe", "Fifo",
          [] (const juce::File& f, const juce::MemoryBlock&) { EXPECT_EQ (mkfifo (f.getFullPathName().toRawUTF8(), 0600), 0); return f; },
          "not a file" },
        { "a link to a device", "Device",
          [] (const juce::File& f, const juce::MemoryBlock&) { EXPECT_TRUE (juce::File ("/dev/null").createSymbolicLink (f, true)); return f; },
          "not a file" },
        { "a file that may not be read", "Locked",
          [] (const juce::File& f, const juce::MemoryBlock& state) { writeBytes (f, state); chmod (f.getFullPathName().toRawUTF8(), 0); return f; },
          "Permission denied", true },
        { "a file too large to be a preset", "Huge",
          [] (const juce::File& f, const juce::MemoryBlock&)
          { EXPECT_TRUE (f.create().wasOk());
            std::filesystem::resize_file (f.getFullPathName().toStdString(), (std::uintmax_t) ProcessorPresetManager::maximumPresetFileSize + 1);
            return f; },
          "too large" },
        { "a file gone since the menu was built, and a damaged file chosen instead", "Gone",
          [] (const juce::File& f, const juce::MemoryBlock& state)
          { writeBytes (f, state);
            const auto chosen = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Downloads/Damaged.rcp");
            writeBytes (chosen, juce::MemoryBlock (state.getData(), state.getSize() - 3));
            return chosen; },
          "damaged or incomplete" },
        { "a file gone since the menu was built, and the chooser cancelled", "Gone",
          [] (const juce::File& f, const juce::MemoryBlock& state) { writeBytes (f, state); return juce::File(); },
          nullptr },
    };

    for (const auto& c : cases)
    {
        for (const auto reached : { Reached::picked, Reached::next, Reached::previous })
        {
            for (const auto edited : { false, true })
            {
                SCOPED_TRACE (juce::String (c.what) + ", " + describe (reached) + (edited ? ", over edits" : ""));
                const FreshHome caseHome;
                SetUp();
                const auto presets = caseHome.presetFolder();
                ASSERT_TRUE (presets.getChildFile ("Default.rcp").deleteFile());

                // Two items: the bad one and "Keep", so next and previous from
                // "Keep" both lead to the bad one.
                const auto keep = writePreset (presets.getChildFile ("Keep.rcp"), 0.1f);
                const auto item = presets.getChildFile (juce::String (c.itemName) + ".rcp");
                auto fileTold = c.make (item, stateOf (*processor));

                if (fileTold == juce::File())
                    chooser.answers.clear();
                else if (fileTold != item)
                    chooser.answers = { fileTold };

                openBox();
                ASSERT_EQ (box->getNumItems(), 2);
                pick (keep);
                ASSERT_EQ (box->getText(), "Keep");

                if (edited)
                {
                    setParameter (*processor, "driveKnob", 0.6f);
                    flushParameters (*processor);
                    ASSERT_TRUE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));
                }

                const auto goneSinceTheMenuWasBuilt = juce::String (c.itemName) == "Gone";

                if (goneSinceTheMenuWasBuilt)
                {
                    ASSERT_TRUE (item.deleteFile());
                }

                const auto before = shown (caseHome.home);
                alerts.messages.clear();
                chooser.requests.clear();

                {
                    std::unique_ptr<PermissionsApply> permissions;

                    if (c.unreadable)
                        permissions = std::make_unique<PermissionsApply>();

                    if (reached == Reached::picked)
                        box->setSelectedItemIndex (manager().presetFiles.indexOf (item), juce::sendNotificationAsync);
                    else if (reached == Reached::next)
                        box->selectNextPreset();
                    else
                        box->selectPreviousPreset();

                    pumpMessages();
                }

                // The state and the files as they were; the box shows the
                // loaded preset again, with its "*" when edited.
                auto expected = before;
                expected.text = edited ? "Keep*" : "Keep";
                expected.selected = edited ? -1 : manager().presetFiles.indexOf (keep);
                expectShown (shown (caseHome.home), expected);

                if (c.reason == nullptr)
                    EXPECT_TRUE (alerts.messages.empty());
                else
                    expectOneMessage (alerts.messages, "Preset not loaded", fileTold, c.reason);

                if (goneSinceTheMenuWasBuilt)
                    EXPECT_EQ (chooser.requests.size(), 1u);
                else
                    EXPECT_TRUE (chooser.requests.empty());

                TearDown();
            }
        }
    }
}

// State bytes of another tree type are still taken when picked in the box.
TEST_F (PresetFailureTest, AnotherPluginsStatePickedInTheBoxIsTaken)
{
    const auto file = folder().getChildFile ("Foreign.rcp");
    writeForeignState (file);

    openBox();
    pick (file);

    EXPECT_NEAR (drive(), 0.6f, 1.0e-4f);
    EXPECT_EQ (box->getText(), "Foreign");
    EXPECT_TRUE (alerts.messages.empty());
}
