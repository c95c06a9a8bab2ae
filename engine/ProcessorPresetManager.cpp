#include "ProcessorPresetManager.h"

#include "PresetBox.h"

#include <filesystem>
#include <system_error>

//==============================================================================
ProcessorPresetManager::ProcessorPresetManager (juce::AudioProcessor& processorToUse,
                                                juce::AudioProcessorValueTreeState& stateToUse,
                                                const juce::File& folder,
                                                const juce::String& extension)
    : processor (processorToUse),
      valueTreeState (stateToUse),
      presetFolder (folder),
      presetExtension (extension)
{
    if (! presetFolder.exists())
        presetFolder.createDirectory();

    valueTreeState.state.setProperty (currentPresetId, "Default", nullptr);
    valueTreeState.state.setProperty (presetModifiedId, false, nullptr);

    createDefaultPreset();
}

ProcessorPresetManager::~ProcessorPresetManager() = default;

void ProcessorPresetManager::setFileBrowser (FileBrowser newBrowser)
{
    fileBrowser = std::move (newBrowser);
}

//==============================================================================
void ProcessorPresetManager::createDefaultPreset()
{
    const auto defaultPreset = presetFolder.getChildFile ("Default" + presetExtension);

    if (! defaultPreset.existsAsFile())
        savePreset (nullptr, defaultPreset);
}

void ProcessorPresetManager::savePreset (juce::File file)
{
    savePreset (nullptr, std::move (file));
}

void ProcessorPresetManager::savePreset (juce::ValueTree::Listener* listenerToExclude, juce::File file)
{
    if (file == juce::File())
        file = browse ({ FileRequest::Purpose::save,
                         "Choose output file location...",
                         presetFolder.getNonexistentChildFile ("New Preset", presetExtension, true),
                         "*" + presetExtension });

    // The container writes parameter changes into the tree lazily, and taking
    // the state below writes any that are pending. Writing them first makes
    // them count as changes made before this save, so they can't mark the
    // state that is being saved as modified.
    juce::ignoreUnused (valueTreeState.copyState());

    const auto name = file.getFileNameWithoutExtension();
    auto& state = valueTreeState.state;

    if (listenerToExclude != nullptr)
    {
        state.setPropertyExcludingListener (listenerToExclude, currentPresetId, name, nullptr);
        state.setPropertyExcludingListener (listenerToExclude, presetModifiedId, false, nullptr);
    }
    else
    {
        state.setProperty (currentPresetId, name, nullptr);
        state.setProperty (presetModifiedId, false, nullptr);
    }

    juce::MemoryBlock stateBytes;
    processor.getStateInformation (stateBytes);

    if (file != juce::File())
        writeStateTo (file, stateBytes);
}

bool ProcessorPresetManager::writeStateTo (const juce::File& target, const juce::MemoryBlock& state) const
{
    if (target.isDirectory())
        return false;

    // The bytes go to a hidden file beside the target first, and replace the
    // old preset only once they are completely written: a save that fails
    // half-way leaves the old preset as it was. The temporary name does not
    // end in the preset extension, so a left-over never shows up as a preset,
    // and it is random, so that instances starting at the same moment (hosts
    // scan plug-ins in parallel) never write into each other's file.
    const auto temporary = target.getParentDirectory()
                               .getNonexistentChildFile ("." + target.getFileName() + "."
                                                             + juce::String::toHexString (juce::Random().nextInt64()),
                                                         ".tmp", false);
    auto written = false;

    {
        juce::FileOutputStream stream (temporary, 0x4000);

        if (stream.openedOk())
        {
            written = stream.write (state.getData(), state.getSize());
            stream.flush();
            written = written && stream.getStatus().wasOk();
        }
    }

    // The stream does not notice a short write (a full disk, a size limit),
    // so the size on disk is checked as well.
    written = written && temporary.getSize() == (juce::int64) state.getSize();

    if (written && temporary.replaceFileIn (target))
        return true;

    temporary.deleteFile();
    return false;
}

//==============================================================================
void ProcessorPresetManager::loadPreset (juce::File file)
{
    loadPreset (std::move (file), nullptr);
}

void ProcessorPresetManager::loadPreset (juce::File file, PresetBox* box)
{
    // The chooser runs the message loop, and the window (with its box) may be
    // closed meanwhile.
    const juce::Component::SafePointer<PresetBox> safeBox (box);

    if (! file.exists())
    {
        const auto chosen = browse ({ FileRequest::Purpose::open,
                                      "Choose preset...",
                                      presetFolder,
                                      "*" + presetExtension });

        if (chosen != juce::File())
            file = chosen;
    }

    juce::MemoryBlock stateBytes;

    if (! readPresetFile (file, stateBytes))
        return;

    processor.setStateInformation (stateBytes.getData(), (int) stateBytes.getSize());

    if (safeBox != nullptr)
        safeBox->bindStateValues();
}

void ProcessorPresetManager::loadPresetByIndex (int index, PresetBox* box)
{
    if (index == -1)
        return;

    // A copy: a dialog opened by the load runs the message loop, and a refresh
    // delivered there may refill the list.
    const auto file = juce::isPositiveAndBelow (index, presetFiles.size()) ? presetFiles.getReference (index)
                                                                            : juce::File();
    loadPreset (file, box);
}

bool ProcessorPresetManager::readPresetFile (const juce::File& file, juce::MemoryBlock& destination)
{
    // Only a regular file (or a link to one) is read: opening a pipe blocks
    // until something writes to it, and a folder opens but never reads.
    std::error_code error;
    const auto status = std::filesystem::status (std::filesystem::u8path (file.getFullPathName().toRawUTF8()), error);

    if (error || ! std::filesystem::is_regular_file (status))
        return false;

    juce::FileInputStream stream (file);

    if (stream.failedToOpen() || stream.getTotalLength() > maximumPresetFileSize)
        return false;

    // The file may grow while it is read: never take more than one byte past
    // the limit, and stop when a read brings nothing.
    destination.reset();

    while (! stream.isExhausted())
    {
        const auto sizeBefore = (juce::int64) destination.getSize();
        stream.readIntoMemoryBlock (destination, maximumPresetFileSize + 1 - sizeBefore);

        if ((juce::int64) destination.getSize() == sizeBefore || stream.getStatus().failed())
            break;

        if ((juce::int64) destination.getSize() > maximumPresetFileSize)
            return false;
    }

    return stream.getStatus().wasOk();
}

//==============================================================================
juce::File ProcessorPresetManager::browse (const FileRequest& request) const
{
    if (fileBrowser != nullptr)
        return fileBrowser (request);

   #if JUCE_MODAL_LOOPS_PERMITTED
    juce::FileChooser chooser (request.title, request.initialFileOrDirectory, request.filePatterns, true, false, nullptr);

    const auto chosen = request.purpose == FileRequest::Purpose::save ? chooser.browseForFileToSave (true)
                                                                       : chooser.browseForFileToOpen (nullptr);
    return chosen ? chooser.getResult() : juce::File();
   #else
    return {};
   #endif
}
