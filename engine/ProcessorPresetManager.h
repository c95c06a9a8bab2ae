#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

class PresetBox;

/** Keeps the plug-in's presets as files on disk.

    A preset file holds exactly the processor's state bytes (what
    getStateInformation writes) and carries the preset extension. The manager
    creates the preset folder and the "Default" preset when they are missing,
    saves the current state to a file, loads a file into the processor, keeps
    the current preset's name and a modified flag on the state tree, and holds
    the list of files behind the items of the PresetBox.

    Everything but the constructor runs on the message thread.
*/
class ProcessorPresetManager
{
public:
    ProcessorPresetManager (juce::AudioProcessor& processorToUse,
                            juce::AudioProcessorValueTreeState& stateToUse,
                            const juce::File& folder,
                            const juce::String& extension);
    ~ProcessorPresetManager();

    /** Saves the current state. An empty juce::File asks the user for the
        file; the two preset properties are set with listenerToExclude left
        out of the notification (all listeners are told when it is null). */
    void savePreset (juce::ValueTree::Listener* listenerToExclude, juce::File file);
    void savePreset (juce::File file);

    /** Loads a preset file; a file that does not exist asks the user. After a
        successful read the given box re-binds its values. */
    void loadPreset (juce::File file, PresetBox* box);
    void loadPreset (juce::File file);

    /** Loads the file behind item index `index` of the box; -1 does nothing,
        any other index outside the list asks the user. */
    void loadPresetByIndex (int index, PresetBox* box);

    /** Writes "Default" + extension into the folder when it is missing. */
    void createDefaultPreset();

    //==============================================================================
    /** What the manager asks of a file chooser. */
    struct FileRequest
    {
        enum class Purpose { save, open };

        Purpose purpose;
        juce::String title;
        juce::File initialFileOrDirectory;
        juce::String filePatterns;
    };

    /** Shows a chooser; returns the chosen file, or the empty juce::File when
        the user cancels. */
    using FileBrowser = std::function<juce::File (const FileRequest&)>;

    /** Replaces the modal juce::FileChooser; an empty function restores it. */
    void setFileBrowser (FileBrowser newBrowser);

    /** A state is a few hundred bytes; anything longer than this is not one of
        our presets and is not read. */
    static constexpr juce::int64 maximumPresetFileSize = 1024 * 1024;

    //==============================================================================
    juce::AudioProcessor& processor;
    juce::AudioProcessorValueTreeState& valueTreeState;
    const juce::Identifier presetModifiedId { "Preset_Has_Been_Modified" };
    const juce::Identifier currentPresetId { "Current_Selected_Preset" };
    juce::Array<juce::File> presetFiles;
    juce::File presetFolder;
    juce::String presetExtension;

private:
    juce::File browse (const FileRequest& request) const;
    bool writeStateTo (const juce::File& target, const juce::MemoryBlock& state) const;
    static bool readPresetFile (const juce::File& file, juce::MemoryBlock& destination);

    FileBrowser fileBrowser;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProcessorPresetManager)
};
