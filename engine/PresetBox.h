#pragma once

#include "ProcessorPresetManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <unordered_set>

/** The drop-down list of presets in the plug-in window.

    Its menu mirrors the preset folder: each preset file is an item, each
    sub-folder a sub-menu. Picking an item loads that preset. The box shows the
    current preset's name, followed by "*" when at its last refresh the state
    had been changed since that preset was saved or loaded, and carries the
    actions behind the window's save, delete, previous and next buttons.

    The item it selects is the file the current state was loaded from or saved
    to, when the manager knows it; only otherwise the first item of the
    current name.
*/
class PresetBox : public juce::ComboBox,
                  public juce::ValueTree::Listener
{
public:
    explicit PresetBox (ProcessorPresetManager& manager);
    ~PresetBox() override;

    /** Points the two values at the preset properties of the current state tree. */
    void bindStateValues();

    /** Rebuilds the menu from the preset folder and shows the current name. */
    void refreshPresetList();

    /** Adds the folder's sub-folders as sub-menus, then its presets as items. */
    void scanPresetFolder (juce::PopupMenu& menu, const juce::File& folder);

    void savePresetAs();
    void deleteSelectedPreset();
    void selectPreviousPreset();
    void selectNextPreset();

    /** Deletes the file if it is one; returns whether it was. */
    bool deletePresetFile (juce::File file);

    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;

private:
    void presetChosen();
    void showCurrentPreset();
    juce::ValueTree currentStateTree() const;
    void markStateModified (bool mayWaitForTheLock);
    void scanFolder (juce::PopupMenu& menu, const juce::File& folder, const juce::String& realPath,
                     std::unordered_set<juce::String>& foldersOnTheWay);
    int indexOfCurrentPreset (const juce::String& name) const;
    static juce::Component* alertOwner (juce::Component* box);

    /** Changes of the tree made on another thread (the host taking the state
        writes pending parameter values into it) are counted here, on the
        message thread. */
    struct PendingModification : public juce::AsyncUpdater
    {
        explicit PendingModification (PresetBox& ownerToUse) : owner (ownerToUse) {}
        void handleAsyncUpdate() override;

        PresetBox& owner;
    };

    ProcessorPresetManager& presetManager;
    bool ignoreStateChange = false;
    int nextItemId = 1;
    juce::File presetFolder;
    juce::String presetExtension;
    juce::Value presetModifiedValue;
    juce::Value currentPresetValue;
    PendingModification pendingModification { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetBox)
};
