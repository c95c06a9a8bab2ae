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

    Everything but the constructor runs on the message thread. The host may
    take or restore the state on a thread of its own meanwhile, so every read
    and write of the state tree here (and in the box) holds `stateLock`, the
    lock that the processor's state calls hold.
*/
class ProcessorPresetManager
{
public:
    ProcessorPresetManager (juce::AudioProcessor& processorToUse,
                            juce::AudioProcessorValueTreeState& stateToUse,
                            juce::CriticalSection& stateLockToUse,
                            const juce::File& folder,
                            const juce::String& extension);
    ~ProcessorPresetManager();

    /** Saves the current state. An empty juce::File asks the user for the
        file. Only once the file is completely in place are the two preset
        properties set, with listenerToExclude left out of the notification
        (all listeners are told when it is null), and the file remembered as
        the current preset's. A failed save changes nothing but the file's
        temporary and returns a message naming the file and the reason; a
        cancelled chooser clears the name and the flag and counts as success.
    */
    juce::Result savePreset (juce::ValueTree::Listener* listenerToExclude, juce::File file);
    juce::Result savePreset (juce::File file);

    /** Loads a preset file; a file that does not exist asks the user. After a
        successful read the given box re-binds its values; a state that was
        taken makes the file the current preset's. A file that holds no state
        (or cannot be read) changes nothing and returns a message naming the
        file and the reason; a cancelled chooser changes nothing and counts as
        success. Shows nothing itself.
    */
    juce::Result loadPreset (juce::File file, PresetBox* box);
    juce::Result loadPreset (juce::File file);

    /** Loads the file behind item index `index` of the box; -1 does nothing,
        any other index outside the list asks the user. */
    juce::Result loadPresetByIndex (int index, PresetBox* box);

    /** Writes "Default" + extension into the folder when it is missing. */
    void createDefaultPreset();

    /** The file that the current state was last loaded from or saved to, as
        long as the state is still that one (no restore since) and its name
        is still that file's; otherwise the empty juce::File, and only the
        name tells which preset is current. */
    juce::File getCurrentPresetFile() const;

    /** The name a preset file goes by: its file name without the extension.
        A name that is not valid UTF-8 is decoded leniently (bytes that do not
        form a character are taken as Latin-1), so it is shown in full. */
    static juce::String presetNameOf (const juce::File& file);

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

    /** Tells the user something without waiting for an answer. */
    using MessageShower = std::function<void (const juce::String& title, const juce::String& message)>;

    /** Replaces the framework's asynchronous alert window; an empty function restores it. */
    void setMessageShower (MessageShower newShower);

    /** Shows the message in the framework's asynchronous alert window over the
        given component (or the stand-in set with setMessageShower). Message
        thread only; never waits for the user. */
    void showMessage (const juce::String& title, const juce::String& message, juce::Component* associatedComponent) const;

    /** "The preset "<path>" could not be <action>." and the reason, as its own
        sentence on a line of its own. */
    static juce::String describeFailure (const juce::File& file, const juce::String& action, const juce::String& reason);

    /** A state is a few hundred bytes; anything longer than this is not one of
        our presets and is not read. */
    static constexpr juce::int64 maximumPresetFileSize = 1024 * 1024;

    //==============================================================================
    juce::AudioProcessor& processor;
    juce::AudioProcessorValueTreeState& valueTreeState;
    juce::CriticalSection& stateLock;
    const juce::Identifier presetModifiedId { "Preset_Has_Been_Modified" };
    const juce::Identifier currentPresetId { "Current_Selected_Preset" };
    juce::Array<juce::File> presetFiles;
    juce::File presetFolder;
    juce::String presetExtension;

private:
    juce::File browse (const FileRequest& request) const;
    juce::MemoryBlock stateBytesNamed (const juce::String& name) const;
    static juce::Result writeStateTo (const juce::File& target, const juce::MemoryBlock& state);
    static juce::Result readPresetFile (const juce::File& file, juce::MemoryBlock& destination);
    juce::Result takeState (const juce::File& file, const juce::MemoryBlock& stateBytes);
    void setPresetProperties (juce::ValueTree::Listener* listenerToExclude, const juce::String& name);

    FileBrowser fileBrowser;
    MessageShower messageShower;

    // The preset file the state came from or went to, and the state tree it
    // belongs to: a restore replaces the tree, and with it the file's claim.
    juce::File currentPresetFile;
    juce::ValueTree currentPresetFileState;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProcessorPresetManager)
};
