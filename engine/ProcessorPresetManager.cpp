#include "ProcessorPresetManager.h"

#include "PresetBox.h"
#include "StateReader.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

//==============================================================================
ProcessorPresetManager::ProcessorPresetManager (juce::AudioProcessor& processorToUse,
                                                juce::AudioProcessorValueTreeState& stateToUse,
                                                juce::CriticalSection& stateLockToUse,
                                                const juce::File& folder,
                                                const juce::String& extension)
    : processor (processorToUse),
      valueTreeState (stateToUse),
      stateLock (stateLockToUse),
      presetFolder (folder),
      presetExtension (extension)
{
    if (! presetFolder.exists())
        presetFolder.createDirectory();

    {
        const juce::ScopedLock lock (stateLock);
        valueTreeState.state.setProperty (currentPresetId, "Default", nullptr);
        valueTreeState.state.setProperty (presetModifiedId, false, nullptr);

        // The name "Default" stands for the default preset in the folder itself.
        currentPresetFile = presetFolder.getChildFile ("Default" + presetExtension);
        currentPresetFileState = valueTreeState.state;
    }

    createDefaultPreset();
}

ProcessorPresetManager::~ProcessorPresetManager() = default;

void ProcessorPresetManager::setFileBrowser (FileBrowser newBrowser)
{
    fileBrowser = std::move (newBrowser);
}

void ProcessorPresetManager::setMessageShower (MessageShower newShower)
{
    messageShower = std::move (newShower);
}

void ProcessorPresetManager::showMessage (const juce::String& title,
                                          const juce::String& message,
                                          juce::Component* associatedComponent) const
{
    if (messageShower != nullptr)
    {
        messageShower (title, message);
        return;
    }

    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, message, {}, associatedComponent);
}

juce::String ProcessorPresetManager::describeFailure (const juce::File& file, const juce::String& action, const juce::String& reason)
{
    const auto sentence = reason.trim().trimCharactersAtEnd (". ");
    return "The preset \"" + file.getFullPathName() + "\" could not be " + action + ".\n"
           + sentence.substring (0, 1).toUpperCase() + sentence.substring (1) + ".";
}

//==============================================================================
juce::File ProcessorPresetManager::getCurrentPresetFile() const
{
    const juce::ScopedLock lock (stateLock);
    const auto& state = valueTreeState.state;

    if (currentPresetFile == juce::File() || state != currentPresetFileState
        || state.getProperty (currentPresetId).toString() != presetNameOf (currentPresetFile))
        return {};

    return currentPresetFile;
}

juce::String ProcessorPresetManager::presetNameOf (const juce::File& file)
{
    // The file keeps its name's bytes as the file system gave them; a name
    // that is not UTF-8 (an old Latin-1 one, say) would otherwise be cut at
    // its first odd byte.
    const auto fileName = file.getFileName();
    const auto* bytes = reinterpret_cast<const juce::uint8*> (fileName.toRawUTF8());
    const auto numBytes = std::strlen (reinterpret_cast<const char*> (bytes));
    juce::String name;

    if (juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (bytes), (int) numBytes))
    {
        name = juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes), (int) numBytes);
    }
    else
    {
        std::vector<juce::juce_wchar> characters;

        for (size_t i = 0; i < numBytes;)
        {
            const auto lead = bytes[i];
            const auto length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
            auto character = (juce::juce_wchar) (length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07);
            auto valid = length > 0 && i + (size_t) length <= numBytes;

            for (int k = 1; valid && k < length; ++k)
            {
                const auto next = bytes[i + (size_t) k];
                valid = (next & 0xc0) == 0x80;
                character = (character << 6) | (next & 0x3f);
            }

            static constexpr juce::juce_wchar smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
            valid = valid && character >= smallest[length] && character <= 0x10ffff && (character < 0xd800 || character > 0xdfff);

            characters.push_back (valid ? character : (juce::juce_wchar) lead);
            i += valid ? (size_t) length : 1;
        }

        characters.push_back (0);
        name = juce::String (juce::CharPointer_UTF32 (characters.data()));
    }

    // As juce::File::getFileNameWithoutExtension: a leading dot is not an extension.
    const auto lastDot = name.lastIndexOfChar ('.');
    return lastDot > 0 ? name.substring (0, lastDot) : name;
}

//==============================================================================
void ProcessorPresetManager::createDefaultPreset()
{
    const auto defaultPreset = presetFolder.getChildFile ("Default" + presetExtension);

    if (! defaultPreset.existsAsFile())
        savePreset (nullptr, defaultPreset);
}

juce::Result ProcessorPresetManager::savePreset (juce::File file)
{
    return savePreset (nullptr, std::move (file));
}

juce::Result ProcessorPresetManager::savePreset (juce::ValueTree::Listener* listenerToExclude, juce::File file)
{
    if (file == juce::File())
        file = browse ({ FileRequest::Purpose::save,
                         "Choose output file location...",
                         presetFolder.getNonexistentChildFile ("New Preset", presetExtension, true),
                         "*" + presetExtension });

    if (file == juce::File())
    {
        // Cancelled: the state no longer stands for any preset.
        setPresetProperties (listenerToExclude, {});
        return juce::Result::ok();
    }

    const auto name = presetNameOf (file);

    // The file gets the state as it will be once saved (named after the file,
    // not modified); the state itself takes the name and the flag only once
    // the file is in place, so a failed save leaves everything as it was.
    if (const auto written = writeStateTo (file, stateBytesNamed (name)); written.failed())
        return juce::Result::fail (describeFailure (file, "saved", written.getErrorMessage()));

    // One hold of the lock for both, so a host restore cannot come between the
    // name going into the tree and the file being remembered for that tree.
    const juce::ScopedLock lock (stateLock);
    setPresetProperties (listenerToExclude, name);
    currentPresetFile = file;
    currentPresetFileState = valueTreeState.state;
    return juce::Result::ok();
}

void ProcessorPresetManager::setPresetProperties (juce::ValueTree::Listener* listenerToExclude, const juce::String& name)
{
    const juce::ScopedLock lock (stateLock);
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

    if (name.isEmpty())
        currentPresetFile = juce::File();
}

juce::MemoryBlock ProcessorPresetManager::stateBytesNamed (const juce::String& name) const
{
    // Taking the state writes the container's pending parameter values into
    // the tree first, so they count as changes made before this save.
    juce::MemoryBlock stateBytes;
    processor.getStateInformation (stateBytes);

    auto tree = juce::ValueTree::readFromData (stateBytes.getData(), stateBytes.getSize());

    if (! tree.isValid())
        return stateBytes;

    // Set in the same order as on the state, so that the file holds exactly
    // the bytes the state gives once the save has named it.
    tree.setProperty (currentPresetId, name, nullptr);
    tree.setProperty (presetModifiedId, false, nullptr);

    juce::MemoryOutputStream stream;
    tree.writeToStream (stream);
    return stream.getMemoryBlock();
}

juce::Result ProcessorPresetManager::writeStateTo (const juce::File& target, const juce::MemoryBlock& state)
{
    if (target.isDirectory())
        return juce::Result::fail ("a folder has that name");

    // The bytes go to a hidden file beside the target first, and replace the
    // old preset only once they are completely written: a save that fails
    // half-way leaves the old preset as it was. The temporary name does not
    // end in the preset extension, so a left-over never shows up as a preset;
    // it is random, so that instances starting at the same moment (hosts scan
    // plug-ins in parallel) never write into each other's file; and it is
    // short, so that every name the file system takes for the preset works.
    const auto randomSibling = [&target]
    {
        return target.getSiblingFile ("." + juce::String::toHexString (juce::Random().nextInt64()).paddedLeft ('0', 16) + ".tmp");
    };

    auto temporary = randomSibling();

    while (temporary.exists() || temporary.isSymbolicLink())
        temporary = randomSibling();

    auto result = juce::Result::ok();

    {
        juce::FileOutputStream stream (temporary, 0x4000);

        if (stream.failedToOpen())
            return stream.getStatus();

        const auto wrote = stream.write (state.getData(), state.getSize());
        stream.flush();
        result = stream.getStatus();

        if (result.wasOk() && ! wrote)
            result = juce::Result::fail ("the file could not be written");
    }

    // The stream does not notice a short write (a full disk, a size limit),
    // so the size on disk is checked as well.
    if (result.wasOk() && temporary.getSize() != (juce::int64) state.getSize())
        result = juce::Result::fail ("the file could not be written completely; the disk may be full");

    if (result.wasOk())
    {
        // Replaces an old preset in one step; says why when it cannot (a name
        // too long for the file system, say).
        std::error_code error;
        std::filesystem::rename (std::filesystem::u8path (temporary.getFullPathName().toRawUTF8()),
                                 std::filesystem::u8path (target.getFullPathName().toRawUTF8()),
                                 error);

        if (error)
            result = juce::Result::fail (error.message());
    }

    if (result.failed())
        temporary.deleteFile();

    return result;
}

//==============================================================================
juce::Result ProcessorPresetManager::loadPreset (juce::File file)
{
    return loadPreset (std::move (file), nullptr);
}

juce::Result ProcessorPresetManager::loadPreset (juce::File file, PresetBox* box)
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

        // Cancelled: nothing to load and nothing to tell.
        if (chosen == juce::File())
            return juce::Result::ok();

        file = chosen;
    }

    juce::MemoryBlock stateBytes;

    if (const auto read = readPresetFile (file, stateBytes); read.failed())
        return juce::Result::fail (describeFailure (file, "loaded", read.getErrorMessage()));

    const auto result = takeState (file, stateBytes);

    // After every read, whether or not the state was taken.
    if (safeBox != nullptr)
        safeBox->bindStateValues();

    return result;
}

juce::Result ProcessorPresetManager::takeState (const juce::File& file, const juce::MemoryBlock& stateBytes)
{
    // Bytes that are no complete tree would be ignored by the processor: the
    // user hears of it instead of seeing the preset's name over the old state.
    // Any complete tree is taken, of whatever type.
    if (stateBytes.isEmpty())
        return juce::Result::fail (describeFailure (file, "loaded", "the file is empty"));

    if (! quenvara2::isCompleteValueTree (stateBytes.getData(), stateBytes.getSize()))
        return juce::Result::fail (describeFailure (file, "loaded", "the file is damaged or incomplete"));

    const auto stateBefore = [this]
    {
        const juce::ScopedLock lock (stateLock);
        return valueTreeState.state;
    }();

    processor.setStateInformation (stateBytes.getData(), (int) stateBytes.getSize());

    // A new tree means the bytes were taken: the state now comes from this file.
    const juce::ScopedLock lock (stateLock);

    if (valueTreeState.state == stateBefore)
        return juce::Result::fail (describeFailure (file, "loaded", "the file holds no preset"));

    currentPresetFile = file;
    currentPresetFileState = valueTreeState.state;
    return juce::Result::ok();
}

juce::Result ProcessorPresetManager::loadPresetByIndex (int index, PresetBox* box)
{
    if (index == -1)
        return juce::Result::ok();

    // A copy: a dialog opened by the load runs the message loop, and a refresh
    // delivered there may refill the list.
    const auto file = juce::isPositiveAndBelow (index, presetFiles.size()) ? presetFiles.getReference (index)
                                                                            : juce::File();
    return loadPreset (file, box);
}

juce::Result ProcessorPresetManager::readPresetFile (const juce::File& file, juce::MemoryBlock& destination)
{
    // Only a regular file (or a link to one) is read: opening a pipe blocks
    // until something writes to it, and a folder opens but never reads.
    std::error_code error;
    const auto status = std::filesystem::status (std::filesystem::u8path (file.getFullPathName().toRawUTF8()), error);

    if (error)
        return juce::Result::fail (error.message());

    if (! std::filesystem::is_regular_file (status))
        return juce::Result::fail ("it is not a file");

    juce::FileInputStream stream (file);

    if (stream.failedToOpen())
        return stream.getStatus();

    if (stream.getTotalLength() > maximumPresetFileSize)
        return juce::Result::fail ("the file is too large to be a preset");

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
            return juce::Result::fail ("the file is too large to be a preset");
    }

    return stream.getStatus();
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
