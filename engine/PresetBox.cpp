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

    bindStateValues();
    presetManager.valueTreeState.state.addListener (this);
    refreshPresetList();
}

PresetBox::~PresetBox()
{
    presetManager.valueTreeState.state.removeListener (this);
    pendingModification.cancelPendingUpdate();
}

//==============================================================================
void PresetBox::bindStateValues()
{
    auto& state = presetManager.valueTreeState.state;
    currentPresetValue.referTo (state.getPropertyAsValue (presetManager.currentPresetId, nullptr, true));
    presetModifiedValue.referTo (state.getPropertyAsValue (presetManager.presetModifiedId, nullptr, true));
}

void PresetBox::refreshPresetList()
{
    presetManager.presetFiles.clearQuick();
    clear (juce::sendNotificationAsync);

    scanPresetFolder (*getRootMenu(), presetFolder);
    nextItemId = 1;

    setText (currentPresetValue.toString(), juce::dontSendNotification);

    if ((bool) presetModifiedValue.getValue())
        setText (getItemText (getSelectedItemIndex()) + "*", juce::dontSendNotification);
}

void PresetBox::scanPresetFolder (juce::PopupMenu& menu, const juce::File& folder)
{
    juce::StringArray foldersOnTheWay;
    scanFolder (menu, folder, foldersOnTheWay);
}

void PresetBox::scanFolder (juce::PopupMenu& menu, const juce::File& folder, juce::StringArray& foldersOnTheWay)
{
    // Links are followed, so a link back to one of the folder's own ancestors
    // would lead round for ever: a folder whose real path is already on the
    // way down from the preset folder is not entered again.
    const auto realPath = realPathOf (folder);

    if (foldersOnTheWay.contains (realPath))
        return;

    foldersOnTheWay.add (realPath);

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
        else if (file.isDirectory() && ! foldersOnTheWay.contains (realPathOf (file)))
        {
            juce::PopupMenu subMenu;
            scanFolder (subMenu, file, foldersOnTheWay);
            menu.addSubMenu (file.getFileNameWithoutExtension(), subMenu, true);
        }
    }

    for (const auto& preset : presets)
    {
        menu.addItem (nextItemId++, preset.getFileNameWithoutExtension(), true, false);
        presetManager.presetFiles.add (preset);
    }

    foldersOnTheWay.removeString (realPath);
}

//==============================================================================
void PresetBox::presetChosen()
{
    // A load may open a chooser, which runs the message loop: the window, and
    // this box with it, may be gone when it returns.
    const SafePointer<PresetBox> self (this);
    const auto wasIgnoring = ignoreStateChange;
    ignoreStateChange = true;

    try
    {
        presetManager.loadPresetByIndex (getSelectedItemIndex(), this);
    }
    catch (...)
    {
        if (self != nullptr)
            ignoreStateChange = wasIgnoring;

        throw;
    }

    if (self != nullptr)
        ignoreStateChange = wasIgnoring;
}

void PresetBox::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property)
{
    if (property == presetManager.currentPresetId || property == presetManager.presetModifiedId)
        return;

    // The host may take the state on its own thread, and taking it writes
    // pending parameter values into the tree: such a change is counted later,
    // on the message thread.
    if (! juce::MessageManager::existsAndIsCurrentThread())
    {
        pendingModification.triggerAsyncUpdate();
        return;
    }

    if (ignoreStateChange)
        return;

    markStateModified();
}

void PresetBox::PendingModification::handleAsyncUpdate()
{
    if (! owner.ignoreStateChange)
        owner.markStateModified();
}

void PresetBox::markStateModified()
{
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

    file.deleteFile();

    presetModifiedValue = false;
    currentPresetValue = juce::String();

    refreshPresetList();
    setSelectedItemIndex (-1, juce::sendNotificationSync);
}

void PresetBox::savePresetAs()
{
    const SafePointer<PresetBox> self (this);
    presetManager.savePreset (this, juce::File());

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
