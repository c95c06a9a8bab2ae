#include "PresetBox.h"

#include <filesystem>
#include <system_error>

namespace
{
    /** The folder's path with every link resolved, so that a folder reached
        through a link is known to be the same folder. */
    juce::String realPathOf (const juce::File& folder)
    {
        std::error_code error;
        const auto real = std::filesystem::canonical (std::filesystem::u8path (folder.getFullPathName().toRawUTF8()), error);

        if (error)
            return folder.getFullPathName();

        return juce::String (juce::CharPointer_UTF8 (real.u8string().c_str()));
    }

    /** Presets are listed in the order of their full paths, ignoring case. */
    struct PathOrderIgnoringCase
    {
        static int compareElements (const juce::File& first, const juce::File& second)
        {
            if (const auto result = first.getFullPathName().compareIgnoreCase (second.getFullPathName()); result != 0)
                return result;

            return first.getFullPathName().compare (second.getFullPathName());
        }
    };
}

//==============================================================================
PresetBox::PresetBox (ProcessorPresetManager& manager)
    : juce::ComboBox (juce::String()),
      presetManager (manager),
      presetFolder (manager.presetFolder),
      presetExtension (manager.presetExtension)
{
    setTextWhenNothingSelected ("No Preset Selected");
    setTextWhenNoChoicesAvailable ("No Presets In Directory");

    onChange = [this] { presetChosen(); };

    {
        // A listener joins the tree's list of listeners, which a host thread
        // taking or restoring the state walks.
        const juce::ScopedLock lock (presetManager.stateLock);
        bindStateValues();
        presetManager.valueTreeState.state.addListener (this);
    }

    refreshPresetList();
}

PresetBox::~PresetBox()
{
    {
        const juce::ScopedLock lock (presetManager.stateLock);
        presetManager.valueTreeState.state.removeListener (this);
        currentPresetValue.referTo (juce::Value());
        presetModifiedValue.referTo (juce::Value());
    }

    pendingModification.cancelPendingUpdate();
}

//==============================================================================
void PresetBox::bindStateValues()
{
    const juce::ScopedLock lock (presetManager.stateLock);
    auto& state = presetManager.valueTreeState.state;
    currentPresetValue.referTo (state.getPropertyAsValue (presetManager.currentPresetId, nullptr, true));
    presetModifiedValue.referTo (state.getPropertyAsValue (presetManager.presetModifiedId, nullptr, true));
}

void PresetBox::refreshPresetList()
{
    presetManager.presetFiles.clearQuick();
    clear (juce::sendNotificationAsync);

    juce::PopupMenu menu;
    scanPresetFolder (menu, presetFolder);
    nextItemId = 1;

    *getRootMenu() = std::move (menu);
    showCurrentPreset();
}

void PresetBox::showCurrentPreset()
{
    const auto [name, modified] = [this]
    {
        const juce::ScopedLock lock (presetManager.stateLock);
        return std::make_pair (currentPresetValue.toString(), (bool) presetModifiedValue.getValue());
    }();

    const auto index = indexOfCurrentPreset (name);
    const auto itemText = juce::isPositiveAndBelow (index, presetManager.presetFiles.size())
                              ? ProcessorPresetManager::presetNameOf (presetManager.presetFiles.getReference (index))
                              : juce::String();

    // The text is set while the items are out of the menu, so that it never
    // selects an item by its name: not "Foo*" for a modified "Foo", and not
    // another folder's preset of the current name.
    auto menu = std::move (*getRootMenu());
    setText (modified ? itemText + "*" : name, juce::dontSendNotification);
    *getRootMenu() = std::move (menu);

    if (! modified && index >= 0)
        setSelectedItemIndex (index, juce::dontSendNotification);
}

int PresetBox::indexOfCurrentPreset (const juce::String& name) const
{
    const auto& files = presetManager.presetFiles;

    // The file the state came from, if the manager knows it; a file outside
    // the folder matches no item, however it is named.
    if (const auto file = presetManager.getCurrentPresetFile(); file != juce::File())
        return files.indexOf (file);

    for (int i = 0; i < files.size(); ++i)
        if (ProcessorPresetManager::presetNameOf (files.getReference (i)) == name)
            return i;

    return -1;
}

void PresetBox::scanPresetFolder (juce::PopupMenu& menu, const juce::File& folder)
{
    std::unordered_set<juce::String> foldersOnTheWay;
    scanFolder (menu, folder, realPathOf (folder), foldersOnTheWay);
}

void PresetBox::scanFolder (juce::PopupMenu& menu, const juce::File& folder, const juce::String& realPath,
                            std::unordered_set<juce::String>& foldersOnTheWay)
{
    // Links are followed, so a link back to one of the folder's own ancestors
    // would lead round for ever: a folder whose real path is already on the
    // way down from the preset folder is not entered again.
    if (! foldersOnTheWay.insert (realPath).second)
        return;

    juce::Array<juce::File> presets;
    PathOrderIgnoringCase order;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*",
                                                            juce::File::findFilesAndDirectories,
                                                            juce::File::FollowSymlinks::yes))
    {
        const auto file = entry.getFile();

        if (file.hasFileExtension (presetExtension))
        {
            presets.addSorted (order, file);
        }
        else if (file.isDirectory())
        {
            // Only a link needs resolving; a real sub-folder's real path is
            // its parent's followed by its name.
            const auto subFolderRealPath = file.isSymbolicLink() ? realPathOf (file)
                                                                 : realPath + "/" + file.getFileName();

            if (foldersOnTheWay.count (subFolderRealPath) != 0)
                continue;

            juce::PopupMenu subMenu;
            scanFolder (subMenu, file, subFolderRealPath, foldersOnTheWay);
            menu.addSubMenu (ProcessorPresetManager::presetNameOf (file), subMenu, true);
        }
    }

    for (const auto& preset : presets)
    {
        menu.addItem (nextItemId++, ProcessorPresetManager::presetNameOf (preset), true, false);
        presetManager.presetFiles.add (preset);
    }

    foldersOnTheWay.erase (realPath);
}

//==============================================================================
void PresetBox::presetChosen()
{
    // A load may open a chooser, which runs the message loop: the window, and
    // this box with it, may be gone when it returns.
    const SafePointer<PresetBox> self (this);
    const auto index = getSelectedItemIndex();
    const auto stateBefore = currentStateTree();
    const auto wasIgnoring = ignoreStateChange;
    ignoreStateChange = true;
    auto result = juce::Result::ok();

    try
    {
        result = presetManager.loadPresetByIndex (index, this);
    }
    catch (...)
    {
        if (self != nullptr)
            ignoreStateChange = wasIgnoring;

        throw;
    }

    if (self != nullptr)
    {
        ignoreStateChange = wasIgnoring;

        // Nothing was taken (the file holds no state, or the chooser was
        // cancelled): the box goes back to the preset that is loaded.
        if (index != -1 && currentStateTree() == stateBefore)
            showCurrentPreset();
    }

    if (result.failed())
        presetManager.showMessage ("Preset not loaded", result.getErrorMessage(), alertOwner (self.getComponent()));
}

juce::ValueTree PresetBox::currentStateTree() const
{
    const juce::ScopedLock lock (presetManager.stateLock);
    return presetManager.valueTreeState.state;
}

void PresetBox::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property)
{
    if (property == presetManager.currentPresetId || property == presetManager.presetModifiedId)
        return;

    // The host may take or restore the state on its own thread, and both write
    // into the tree: such a change is counted later, on the message thread.
    if (! juce::MessageManager::existsAndIsCurrentThread())
    {
        pendingModification.triggerAsyncUpdate();
        return;
    }

    if (ignoreStateChange)
        return;

    markStateModified (false);
}

void PresetBox::PendingModification::handleAsyncUpdate()
{
    if (! owner.ignoreStateChange)
        owner.markStateModified (true);
}

void PresetBox::markStateModified (bool mayWaitForTheLock)
{
    // A change heard here was written by the container under its own lock;
    // a host thread holding the state lock may be waiting for that one, so
    // waiting here for the state lock could hang both: the change is then
    // counted a moment later, from the message loop.
    const juce::ScopedTryLock tryLock (presetManager.stateLock);

    if (! tryLock.isLocked() && ! mayWaitForTheLock)
    {
        pendingModification.triggerAsyncUpdate();
        return;
    }

    const juce::ScopedLock lock (presetManager.stateLock);
    auto& state = presetManager.valueTreeState.state;

    if (! (bool) state.getProperty (presetManager.presetModifiedId))
        state.setProperty (presetManager.presetModifiedId, true, nullptr);
}

//==============================================================================
void PresetBox::deleteSelectedPreset()
{
    const auto index = getSelectedItemIndex();
    const auto file = juce::isPositiveAndBelow (index, presetManager.presetFiles.size())
                          ? presetManager.presetFiles.getReference (index)
                          : juce::File();

    if (! file.existsAsFile())
        return;

    // A refused delete (a folder without write permission, say) leaves the
    // preset, the menu and the name as they were, and the user is told.
    std::error_code error;
    std::filesystem::remove (std::filesystem::u8path (file.getFullPathName().toRawUTF8()), error);

    if (error)
    {
        presetManager.showMessage ("Preset not deleted",
                                   ProcessorPresetManager::describeFailure (file, "deleted", error.message()),
                                   alertOwner (this));
        return;
    }

    {
        const juce::ScopedLock lock (presetManager.stateLock);
        presetModifiedValue = false;
        currentPresetValue = juce::String();
    }

    refreshPresetList();
    setSelectedItemIndex (-1, juce::sendNotificationSync);
}

juce::Component* PresetBox::alertOwner (juce::Component* box)
{
    // An alert takes the scale of the component it belongs to. The window
    // scales its design canvas down as a whole, so the box is drawn at a
    // fraction of its size; an alert of its own would shrink with it to a few
    // pixels' text. It belongs to the window instead: centred over it, at the
    // window's own scale (the host's, where the host scales the window).
    if (box == nullptr)
        return nullptr;

    if (auto* window = box->findParentComponentOfClass<juce::AudioProcessorEditor>())
        return window;

    return box->getTopLevelComponent();
}

void PresetBox::savePresetAs()
{
    const SafePointer<PresetBox> self (this);
    const auto result = presetManager.savePreset (this, juce::File());

    // A failed save leaves the box as it was: a refresh would select the
    // preset of the current name, whose pending change loads its file over
    // the unsaved edits.
    if (result.failed())
    {
        presetManager.showMessage ("Preset not saved", result.getErrorMessage(), alertOwner (self.getComponent()));
        return;
    }

    if (self != nullptr)
        refreshPresetList();
}

void PresetBox::selectNextPreset()
{
    const auto numItems = getNumItems();

    if (numItems == 0)
        return;

    setSelectedItemIndex ((getSelectedItemIndex() + 1) % numItems, juce::sendNotificationAsync);
}

void PresetBox::selectPreviousPreset()
{
    auto index = getSelectedItemIndex();

    if (index <= 0)
        index = getNumItems();

    setSelectedItemIndex (index - 1, juce::sendNotificationAsync);
}

bool PresetBox::deletePresetFile (juce::File file)
{
    if (! file.existsAsFile())
        return false;

    file.deleteFile();
    return true;
}
