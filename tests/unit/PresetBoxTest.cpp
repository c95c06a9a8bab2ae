// The preset box: its menu built from the preset folder, the shown name and
// its "*", next/previous/delete/save-as, and the modified flag.

#include "PresetTestSupport.h"

#include <thread>

using namespace presettest;

namespace
{
    /** "A{} B{x#1} A#2": sub-menus with their contents in braces, items as
        text#ID, disabled entries marked with "!". */
    juce::String describe (const juce::PopupMenu& menu)
    {
        // One token per menu entry is collected here and joined with single spaces at the end, so
        // an empty menu gives an empty string and an empty sub-folder shows as "A{}".
        juce::StringArray parts;

        // The iterator is told not to search recursively, so it walks only this menu's own
        // entries; sub-menus are reached by the recursive call below, which is what puts their
        // contents inside braces.
        for (juce::PopupMenu::MenuItemIterator iterator (menu, false); iterator.next();)
        {
            const auto& item = iterator.getItem();
            // Disabled entries get a leading "!" and enabled ones an empty prefix, so an empty
            // sub-folder appears as "!A{}" while a file stays "A#2".
            const auto enabled = item.isEnabled ? juce::String() : juce::String ("!");

            // A sub-menu is written as its text plus its own description in braces, with no ID; a
            // leaf is written as text#itemID. A folder B holding x.rcp numbered 1 gives "B{x#1}".
            if (item.subMenu != nullptr)
                parts.add (enabled + item.text + "{" + describe (*item.subMenu) + "}");
            else
                parts.add (enabled + item.text + "#" + juce::String (item.itemID));
        }

        return parts.joinIntoString (" ");
    }

    /** The names of the folder's direct sub-folders in the order the listing gives them. */
    juce::StringArray listedFolders (const juce::File& folder)
    {
        // Not sorted: the names keep the file system's listing order. That order is not fixed, so
        // the scan test uses it to pick which of two expected menu strings applies.
        juce::StringArray names;

        // The false argument keeps the listing to direct children, and findDirectories drops
        // files, so only first-level sub-folders are named.
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findDirectories))
            names.add (entry.getFile().getFileName());

        return names;
    }

    /** The box tests' own shortcuts on top of the preset window's fixture. */
    class PresetBoxTest : public PresetWindowTest
    {
    protected:
        /** An empty preset file; what it holds does not matter to the menu. */
        juce::File addFile (const juce::String& relativePath)
        {
            // The relative path may include a sub-folder, as in "B/x.rcp", so the parent is
            // created first; otherwise create() would fail.
            const auto file = folder().getChildFile (relativePath);
            file.getParentDirectory().createDirectory();
            // EXPECT rather than ASSERT, so a failed create is reported and the caller still gets
            // the File back.
            EXPECT_TRUE (file.create().wasOk()) << relativePath;
            return file;
        }

        /** A preset holding the processor's state with one parameter changed;
            the processor's state is left as it was. */
        juce::File addPreset (const juce::String& name, const juce::String& parameterId, float value)
        {
            // A snapshot taken before the change, so the saved preset differs from the current
            // state in this one parameter only.
            const auto before = stateOf (*processor);
            setParameter (*processor, parameterId, value);
            const auto file = folder().getChildFile (name + ".rcp");
            manager().savePreset (file);
            // Restoring the snapshot makes presets built one after another independent: "a" at
            // drive 0.1 and "b" at drive 0.2 each differ from the starting state in drive alone,
            // not in earlier changes.
            processor->setStateInformation (before.getData(), (int) before.getSize());
            return file;
        }

        // Only writes the two state properties the box reads for its shown name and "*". The box
        // does not see them until refreshPresetList() or openBox() runs.
        void setCurrentPreset (const juce::String& name, bool modified)
        {
            auto& state = processor->getValueTreeState().state;
            state.setProperty ("Current_Selected_Preset", name, nullptr);
            state.setProperty ("Preset_Has_Been_Modified", modified, nullptr);
        }

        juce::String menuOfBox() const   { return describe (*box->getRootMenu()); }
    };
}

//==============================================================================
TEST_F (PresetBoxTest, ScanListsSubFoldersFirstAndNumbersItemsDepthFirst)
{
    // The fixture's folder holds a Default.rcp; removing it leaves only the files made below in
    // the menu.
    ASSERT_TRUE (folder().getChildFile ("Default.rcp").deleteFile());
    ASSERT_TRUE (folder().getChildFile ("A").createDirectory().wasOk());
    const auto x = addFile ("B/x.rcp");
    const auto b = addFile ("b.rcp");
    const auto a = addFile ("A.rcp");

    openBox();

    // Sub-folders come first in the order the listing gives them, then the folder's own files
    // sorted by name. Item IDs run depth-first: x inside B is 1, then A.rcp is 2 and b.rcp is 3.
    const auto aFirst = listedFolders (folder()).indexOf ("A") < listedFolders (folder()).indexOf ("B");
    // The empty sub-folder is a sub-menu that the framework shows disabled.
    EXPECT_EQ (menuOfBox(), aFirst ? "!A{} B{x#1} A#2 b#3" : "B{x#1} !A{} A#2 b#3");
    // presetFiles follows item-ID order, so index 0 is item #1. Item text drops the extension,
    // which is why getItemText(0) is "x".
    EXPECT_EQ (manager().presetFiles, juce::Array<juce::File> ({ x, a, b }));
    // Only files count as items; the two sub-folders add none.
    EXPECT_EQ (box->getNumItems(), 3);
    EXPECT_EQ (box->getItemText (0), "x");
    EXPECT_EQ (box->getTextWhenNothingSelected(), "No Preset Selected");
    EXPECT_EQ (box->getTextWhenNoChoicesAvailable(), "No Presets In Directory");
}

TEST_F (PresetBoxTest, WhatCountsAsAPreset)
{
    ASSERT_TRUE (folder().getChildFile ("Default.rcp").deleteFile());
    // An upper-case extension still makes a preset; the hidden file below is listed too, while
    // notes.txt is not.
    addFile ("Loud.RCP");
    addFile ("alpha.rcp");
    addFile ("Beta.rcp");
    addFile (".hidden.rcp");
    addFile ("notes.txt");
    addFile ("Vol.2/p.rcp");
    // A directory whose name ends in ".rcp" becomes an item, not a sub-menu.
    const auto kit = folder().getChildFile ("Kit.rcp");
    ASSERT_TRUE (kit.createDirectory().wasOk());

    openBox();

    // Capitals count, the folder named like a preset is an item, "Vol.2" loses
    // its "extension", and the order ignores case.
    EXPECT_EQ (menuOfBox(), "Vol{p#1} .hidden#2 alpha#3 Beta#4 Kit#5 Loud#6");

    // Picking the folder loads nothing and asks for nothing.
    setParameter (*processor, "hpKnob", 123.0f);
    // A synchronous notification runs the box's change handler right here. Picking the folder item
    // leaves hpKnob at 123 and records no chooser request.
    box->setSelectedItemIndex (manager().presetFiles.indexOf (kit), juce::sendNotificationSync);
    EXPECT_NEAR (parameterValue (*processor, "hpKnob"), 123.0f, 1.0e-3f);
    EXPECT_TRUE (chooser.requests.empty());
}

TEST_F (PresetBoxTest, ALinkBackToAnAncestorIsNotFollowedAgain)
{
    ASSERT_TRUE (folder().getChildFile ("Default.rcp").deleteFile());
    const auto top = addFile ("top.rcp");
    const auto inner = addFile ("Sub/s.rcp");
    const auto shared = addFile ("Elsewhere/e.rcp");
    // createSymbolicLink makes the argument the link, pointing at the object it is called on. This
    // gives Sub/back pointing at the preset folder and Sub/self at Sub, both ancestors of the
    // link, and Sub/shared at Elsewhere, which is not one.
    ASSERT_TRUE (folder().createSymbolicLink (folder().getChildFile ("Sub/back"), true));
    ASSERT_TRUE (folder().getChildFile ("Sub").createSymbolicLink (folder().getChildFile ("Sub/self"), true));
    ASSERT_TRUE (folder().getChildFile ("Elsewhere").createSymbolicLink (folder().getChildFile ("Sub/shared"), true));

    openBox();

    // A link to a folder that is not an ancestor is still followed.
    const auto& files = manager().presetFiles;
    // Four files: Sub/s.rcp, Elsewhere/e.rcp, the same file again through Sub/shared, and top.rcp.
    // Following back or self would list files again and again.
    EXPECT_EQ (files.size(), 4);
    // top.rcp sits in the folder itself, so it comes after every sub-folder's items.
    EXPECT_EQ (files.getLast(), top);
    EXPECT_TRUE (files.contains (inner));
    EXPECT_TRUE (files.contains (shared));
    EXPECT_TRUE (files.contains (folder().getChildFile ("Sub/shared/e.rcp")));
    EXPECT_FALSE (menuOfBox().contains ("back"));
    EXPECT_FALSE (menuOfBox().contains ("self"));
}

TEST_F (PresetBoxTest, ShownNameAndTheModifiedMark)
{
    addFile ("Other.rcp");
    openBox();
    const auto defaultIndex = manager().presetFiles.indexOf (folder().getChildFile ("Default.rcp"));
    ASSERT_GE (defaultIndex, 0);

    // A name that matches a listed preset and is unmodified shows the name and selects that item.
    // A modified one gets a "*" and selects nothing. A name with no file shows the name alone, or
    // only "*" when modified, and an empty name shows nothing.
    struct Case { const char* name; bool modified; const char* shown; int selected; };
    const Case cases[] = {
        { "Default",   false, "Default",  defaultIndex },
        { "Default",   true,  "Default*", -1 },
        { "Elsewhere", false, "Elsewhere", -1 },
        { "Elsewhere", true,  "*",        -1 },
        { "",          false, "",         -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.name) + (c.modified ? " modified" : ""));
        setCurrentPreset (c.name, c.modified);
        // Needed after every setCurrentPreset, since the box reads the two properties only when
        // refreshing.
        box->refreshPresetList();
        EXPECT_EQ (box->getText(), c.shown);
        EXPECT_EQ (box->getSelectedItemIndex(), c.selected);
    }
}

TEST_F (PresetBoxTest, TheFirstOfTwoPresetsOfTheSameNameIsSelected)
{
    // The sub-folder's Same.rcp comes before the folder's own in the menu, so index 0 is the
    // sub-folder copy; by name alone, the first match is chosen.
    addFile ("Same.rcp");
    const auto inSub = addFile ("Sub/Same.rcp");
    setCurrentPreset ("Same", false);

    openBox();

    ASSERT_EQ (box->getSelectedItemIndex(), 0);
    EXPECT_EQ (manager().presetFiles[0], inSub);
}

TEST_F (PresetBoxTest, NextAndPreviousWrapAround)
{
    ASSERT_TRUE (folder().getChildFile ("Default.rcp").deleteFile());
    addFile ("a.rcp");
    addFile ("b.rcp");
    addFile ("c.rcp");
    // An empty current name, so the box opens with nothing selected.
    setCurrentPreset ("", false);
    openBox();

    // With three items: from nothing selected, next goes to 0 and previous goes to the last one,
    // 2. At the ends the selection wraps, so 2 next gives 0 and 0 previous gives 2.
    struct Case { int from; bool next; int expected; };
    const Case cases[] = {
        { -1, true, 0 }, { 0, true, 1 }, { 2, true, 0 },
        { -1, false, 2 }, { 0, false, 2 }, { 2, false, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.next ? "next from " : "previous from ") + juce::String (c.from));
        // dontSendNotification moves the selection without triggering a load; only
        // selectNext/PreviousPreset act.
        box->setSelectedItemIndex (c.from, juce::dontSendNotification);
        ASSERT_EQ (box->getSelectedItemIndex(), c.from);

        if (c.next)
            box->selectNextPreset();
        else
            box->selectPreviousPreset();

        EXPECT_EQ (box->getSelectedItemIndex(), c.expected);
    }
}

TEST_F (PresetBoxTest, NextAndPreviousLoadFromTheMessageLoop)
{
    ASSERT_TRUE (folder().getChildFile ("Default.rcp").deleteFile());
    addPreset ("a", "driveKnob", 0.1f);
    addPreset ("b", "driveKnob", 0.2f);
    setCurrentPreset ("a", false);
    openBox();
    // Drains whatever opening the box queued, so the drive read next is the settled value.
    pumpMessages();
    const auto before = parameterValue (*processor, "driveKnob");

    box->selectNextPreset();
    // The load is posted to the message loop: straight after selectNextPreset the drive is
    // unchanged, and it takes b's 0.2 only once messages are pumped.
    EXPECT_EQ (parameterValue (*processor, "driveKnob"), before);
    pumpMessages();
    EXPECT_NEAR (parameterValue (*processor, "driveKnob"), 0.2f, 1.0e-4f);

    box->selectPreviousPreset();
    pumpMessages();
    EXPECT_NEAR (parameterValue (*processor, "driveKnob"), 0.1f, 1.0e-4f);
    EXPECT_EQ (box->getText(), "a");
}

TEST_F (PresetBoxTest, NextAndPreviousWithoutPresets)
{
    ASSERT_TRUE (folder().getChildFile ("Default.rcp").deleteFile());
    openBox();
    ASSERT_EQ (box->getNumItems(), 0);
    // With no items, the shown text comes from the current-preset name in the state, still
    // "Default" after its file was deleted.
    EXPECT_EQ (box->getText(), "Default");

    box->selectNextPreset();
    EXPECT_EQ (box->getText(), "Default");
    box->selectPreviousPreset();
    EXPECT_EQ (box->getSelectedItemIndex(), -1);
    EXPECT_TRUE (chooser.requests.empty());
}

TEST_F (PresetBoxTest, DeleteRemovesTheSelectedPresetOnly)
{
    const auto doomed = addFile ("Doomed.rcp");
    const auto defaultPreset = folder().getChildFile ("Default.rcp");
    setCurrentPreset ("Doomed", false);
    setParameter (*processor, "driveKnob", 0.6f);
    // Writes the pending drive value into the state before the box opens, so the 0.6 check below
    // tests that deleting a preset does not touch parameters.
    flushParameters (*processor);
    openBox();
    ASSERT_EQ (box->getText(), "Doomed");

    box->deleteSelectedPreset();
    pumpMessages();

    // Deleting removes the file and its menu item, clears the shown name, the selection and both
    // state properties, and leaves the parameters as they were.
    EXPECT_FALSE (doomed.exists());
    EXPECT_EQ (box->getText(), "");
    EXPECT_EQ (box->getSelectedItemIndex(), -1);
    EXPECT_FALSE (manager().presetFiles.contains (doomed));
    EXPECT_EQ (stateProperty (*processor, "Current_Selected_Preset").toString(), "");
    EXPECT_FALSE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));
    EXPECT_NEAR (parameterValue (*processor, "driveKnob"), 0.6f, 1.0e-4f);

    // Nothing selected: nothing to delete.
    box->deleteSelectedPreset();
    // Run with nothing selected, so it must delete nothing; Default.rcp still exists.
    EXPECT_TRUE (defaultPreset.existsAsFile());

    // An item whose file went away meanwhile stays listed and is not touched.
    setCurrentPreset ("Default", false);
    // Default is selected by this refresh. Its file and the state properties then change behind
    // the box's back, with no further refresh.
    box->refreshPresetList();
    ASSERT_TRUE (defaultPreset.deleteFile());
    setCurrentPreset ("Kept", true);
    box->deleteSelectedPreset();
    EXPECT_EQ (box->getText(), "Default");
    // Both the shown text and the state property are left alone: the delete has no file to remove
    // and resets nothing.
    EXPECT_EQ (stateProperty (*processor, "Current_Selected_Preset").toString(), "Kept");
}

//==============================================================================
TEST_F (PresetBoxTest, KnobMovesMarkTheStateButLoadsThroughTheBoxDoNot)
{
    addPreset ("Warm", "driveKnob", 0.7f);
    openBox();
    ASSERT_EQ (box->getText(), "Default");

    // A knob move sets the flag; the "*" waits for the next refresh.
    setParameter (*processor, "hpKnob", 100.0f);
    // Flushing moves the pending knob value into the state tree, which is what sets the modified
    // flag.
    flushParameters (*processor);
    EXPECT_TRUE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));
    EXPECT_EQ (box->getText(), "Default");

    // Picking a preset loads it, and what the load changes is not a modification.
    box->setSelectedItemIndex (manager().presetFiles.indexOf (folder().getChildFile ("Warm.rcp")), juce::sendNotificationSync);
    pumpMessages (100);
    EXPECT_NEAR (parameterValue (*processor, "driveKnob"), 0.7f, 1.0e-4f);
    // hpKnob goes back to 20 because Warm was saved from the state before hpKnob was moved, with
    // only drive changed.
    EXPECT_NEAR (parameterValue (*processor, "hpKnob"), 20.0f, 1.0e-3f);
    EXPECT_EQ (stateProperty (*processor, "Current_Selected_Preset").toString(), "Warm");
    EXPECT_FALSE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));

    // After the load, changes count again, also on the restored tree.
    setParameter (*processor, "lpKnob", 5000.0f);
    flushParameters (*processor);
    EXPECT_TRUE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));
    // The flag is shown only on refresh, so the "*" appears here.
    box->refreshPresetList();
    EXPECT_EQ (box->getText(), "Warm*");
}

TEST_F (PresetBoxTest, AChangeWrittenOnTheHostsThreadIsCountedOnTheMessageThread)
{
    openBox();
    setParameter (*processor, "outputKnob", 0.3f);

    // Taking the state writes the pending value into the tree on that thread.
    std::thread hostThread ([this] { juce::ignoreUnused (stateOf (*processor)); });
    hostThread.join();

    // Nothing is counted yet: the flag changes only once the message thread handles the change,
    // which pumpMessages lets it do.
    EXPECT_FALSE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));
    pumpMessages();
    EXPECT_TRUE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));
}

TEST_F (PresetBoxTest, SaveAsStoresTheLatestValuesAsAnUnmodifiedPreset)
{
    openBox();
    const auto mine = folder().getChildFile ("Mine.rcp");
    // The fake chooser answers the next file request with Mine.rcp.
    chooser.answers = { mine };

    // Moved just now: the container has not written the value into the tree yet.
    setParameter (*processor, "drymixKnob", 55.0f);
    box->savePresetAs();

    ASSERT_TRUE (mine.existsAsFile());
    const auto stored = juce::ValueTree::readFromData (bytesOf (mine).getData(), bytesOf (mine).getSize());
    EXPECT_EQ (stored.getProperty ("Current_Selected_Preset").toString(), "Mine");
    EXPECT_FALSE ((bool) stored.getProperty ("Preset_Has_Been_Modified"));
    // 55 reached the file even though no flush ran, so saving takes the latest parameter values
    // rather than only what the tree held.
    EXPECT_NEAR ((double) stored.getChildWithProperty ("id", "drymixKnob").getProperty ("value"), 55.0, 1.0e-3);

    EXPECT_EQ (box->getText(), "Mine");
    EXPECT_EQ (box->getSelectedItemIndex(), manager().presetFiles.indexOf (mine));
    EXPECT_FALSE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));

    // The refresh's pending change loads the saved preset back from its file.
    setParameter (*processor, "drymixKnob", 10.0f);
    // The drive set to 10 just above is replaced by the 55 loaded back from the saved file.
    pumpMessages (100);
    EXPECT_NEAR (parameterValue (*processor, "drymixKnob"), 55.0f, 1.0e-3f);
    EXPECT_EQ (box->getText(), "Mine");
}

TEST_F (PresetBoxTest, CancelledSaveAsShowsNoPresetSelected)
{
    openBox();
    ASSERT_EQ (box->getText(), "Default");

    // No answer is queued, so the chooser comes back empty, which counts as a cancel.
    box->savePresetAs();
    pumpMessages();

    // Exactly one file request was made, and the cancel left the box and the state with no preset
    // name.
    EXPECT_EQ (chooser.requests.size(), 1u);
    EXPECT_EQ (box->getText(), "");
    EXPECT_EQ (box->getSelectedItemIndex(), -1);
    EXPECT_EQ (stateProperty (*processor, "Current_Selected_Preset").toString(), "");
}

TEST_F (PresetBoxTest, TheWindowMayCloseWhileAChooserIsOpen)
{
    const auto kept = addPreset ("Kept", "intrimKnob", 6.0f);
    const auto vanished = addFile ("Vanished.rcp");
    openBox();
    // Deleted after the box opened, so its item is still listed but has no file behind it.
    ASSERT_TRUE (vanished.deleteFile());

    // The chooser's message loop closes the window: the box goes away.
    manager().setFileBrowser ([this, kept] (const ProcessorPresetManager::FileRequest& request)
    {
        // Resetting the box inside the file request stands for the window closing while the
        // chooser runs. The request's purpose decides the answer: Kept.rcp when opening, Late.rcp
        // when saving.
        box.reset();
        return request.purpose == ProcessorPresetManager::FileRequest::Purpose::open ? kept
                                                                                      : folder().getChildFile ("Late.rcp");
    });

    // Picking the vanished item makes the box ask for a file to open. The browser destroys the box
    // and answers Kept, whose load still sets intrimKnob to 6.
    box->setSelectedItemIndex (manager().presetFiles.indexOf (vanished), juce::sendNotificationSync);
    EXPECT_TRUE (box == nullptr);
    EXPECT_NEAR (parameterValue (*processor, "intrimKnob"), 6.0f, 1.0e-4f);

    // openBox() returns the new box. The save goes on after the browser has destroyed it and still
    // writes Late.rcp.
    openBox().savePresetAs();
    EXPECT_TRUE (box == nullptr);
    EXPECT_TRUE (folder().getChildFile ("Late.rcp").existsAsFile());
}
