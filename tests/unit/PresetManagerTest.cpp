// The preset manager: the preset folder and the default preset, saving and
// loading preset files, and the choosers it opens.

#include "PresetTestSupport.h"

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace presettest;

namespace
{
    // Fixture for the manager tests. `home` is built with the fixture, before SetUp runs, so the
    // processor made in SetUp already sees that home's preset folder. Its construction is what the
    // first two tests inspect.
    class PresetManagerTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The processor is made anew for each test. The first test shows that making it writes
            // "Default.rcp" with the processor's state and names that preset.
            processor = std::make_unique<TarnwickAudioProcessor>();
            // Attached once the processor exists, because manager() dereferences it. From here on,
            // each file request the manager makes lands in chooser.requests and is answered from
            // chooser.answers.
            chooser.attachTo (manager());
        }

        // Only valid after SetUp, since it goes through `processor`.
        ProcessorPresetManager& manager()   { return processor->getPresetManager(); }
        // The folder that every preset file in these tests is written to.
        juce::File folder() const           { return home.presetFolder(); }

        FreshHome home;
        std::unique_ptr<TarnwickAudioProcessor> processor;
        ChooserStandIn chooser;
    };
}

//==============================================================================
TEST_F (PresetManagerTest, FirstStartCreatesTheFolderAndTheDefaultPreset)
{
    const auto defaultPreset = folder().getChildFile ("Default.rcp");
    ASSERT_TRUE (defaultPreset.existsAsFile());
    // The file's bytes equal the live state, so the default preset is the processor's state as
    // constructed.
    EXPECT_EQ (bytesOf (defaultPreset), stateOf (*processor));

    const auto name = stateProperty (*processor, "Current_Selected_Preset");
    const auto modified = stateProperty (*processor, "Preset_Has_Been_Modified");
    // The types are checked as well as the values, so "Current_Selected_Preset" must be stored as
    // a string and "Preset_Has_Been_Modified" as a bool.
    EXPECT_TRUE (name.isString());
    EXPECT_EQ (name.toString(), "Default");
    EXPECT_TRUE (modified.isBool());
    EXPECT_FALSE ((bool) modified);

    EXPECT_TRUE (strayFilesIn (folder()).isEmpty());
}

TEST_F (PresetManagerTest, DefaultPresetIsWrittenOnlyWhenMissing)
{
    const auto defaultPreset = folder().getChildFile ("Default.rcp");

    // An existing default preset is left as it is...
    setParameter (*processor, "hpKnob", 500.0f);
    // Saving with hpKnob at 500 makes Default.rcp differ from the defaults, so a rewrite by the
    // next instance would show.
    manager().savePreset (defaultPreset);
    const auto edited = bytesOf (defaultPreset);
    // Constructing another processor runs the start-up check again; the file must keep the edited
    // bytes.
    auto second = std::make_unique<TarnwickAudioProcessor>();
    EXPECT_EQ (bytesOf (defaultPreset), edited);
    second.reset();

    // ...and a deleted one comes back with the next instance, holding the defaults.
    ASSERT_TRUE (defaultPreset.deleteFile());
    // With the file gone, this third instance writes it again. hpKnob reads 20, not the 500 set on
    // the first processor, so the file holds defaults.
    auto third = std::make_unique<TarnwickAudioProcessor>();
    ASSERT_TRUE (defaultPreset.existsAsFile());
    EXPECT_EQ (bytesOf (defaultPreset), stateOf (*third));
    EXPECT_EQ (parameterValue (*third, "hpKnob"), 20.0f);
}

//==============================================================================
TEST_F (PresetManagerTest, SavingOverAPresetLeavesOnlyTheNewBytes)
{
    const auto target = folder().getChildFile ("Crunch.rcp");

    // Longer than any state, so left-over old bytes would show.
    juce::MemoryBlock old;
    old.setSize (4096);
    old.fillWith (0x55);
    writeBytes (target, old);

    setParameter (*processor, "driveKnob", 0.5f);
    manager().savePreset (target);

    EXPECT_EQ (bytesOf (target), stateOf (*processor));
    // The name comes from the file name without its extension.
    EXPECT_EQ (stateProperty (*processor, "Current_Selected_Preset").toString(), "Crunch");
    EXPECT_FALSE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));
    EXPECT_TRUE (strayFilesIn (folder()).isEmpty());
    EXPECT_TRUE (chooser.requests.empty());
}

TEST_F (PresetManagerTest, AFailedSaveKeepsTheOldPreset)
{
    const auto target = folder().getChildFile ("Keep.rcp");
    manager().savePreset (target);
    const auto before = bytesOf (target);
    // Over 100 bytes, so the 100-byte limit set below must cut any rewrite of this file short.
    ASSERT_GT (before.getSize(), 100u);

    setParameter (*processor, "lpKnob", 3000.0f);

    // A file size limit makes the write come up short, as a full disk does.
    const auto previousHandler = std::signal (SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored first, so a write past the limit fails with an error instead of ending
    // the test process. Only the soft limit (rlim_cur) is lowered, and the old one is kept to
    // restore.
    rlimit previousLimit {};
    ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &previousLimit), 0);
    rlimit small = previousLimit;
    small.rlim_cur = 100;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &small), 0);

    manager().savePreset (target);

    setrlimit (RLIMIT_FSIZE, &previousLimit);
    std::signal (SIGXFSZ, previousHandler);

    // The old bytes survive whole: the cut-short write never replaced the preset.
    EXPECT_EQ (bytesOf (target), before);
    EXPECT_TRUE (strayFilesIn (folder()).isEmpty());
}

TEST_F (PresetManagerTest, SaveAsksForTheFileWithTheNextFreeName)
{
    const auto firstName = folder().getChildFile ("New Preset.rcp");

    chooser.answers = { firstName };
    // An empty File makes the manager ask the chooser, which answers with `firstName`.
    manager().savePreset (nullptr, juce::File());

    ASSERT_EQ (chooser.requests.size(), 1u);
    EXPECT_EQ (chooser.requests[0].purpose, ProcessorPresetManager::FileRequest::Purpose::save);
    EXPECT_EQ (chooser.requests[0].title, "Choose output file location...");
    EXPECT_EQ (chooser.requests[0].initialFileOrDirectory, firstName);
    EXPECT_EQ (chooser.requests[0].filePatterns, "*.rcp");
    EXPECT_EQ (bytesOf (firstName), stateOf (*processor));
    EXPECT_EQ (stateProperty (*processor, "Current_Selected_Preset").toString(), "New Preset");

    // With "New Preset" taken the chooser proposes the next bracket-numbered name.
    manager().savePreset (nullptr, juce::File());
    // The second request proposes "New Preset(2).rcp", with no space before the bracket. Whether
    // that save wrote anything is not checked.
    ASSERT_EQ (chooser.requests.size(), 2u);
    EXPECT_EQ (chooser.requests[1].initialFileOrDirectory.getFullPathName(),
               folder().getChildFile ("New Preset(2).rcp").getFullPathName());
}

TEST_F (PresetManagerTest, CancelledSaveWritesNothingAndClearsTheName)
{
    // Marked modified so the test can see the cancel reset it to false.
    processor->getValueTreeState().state.setProperty ("Preset_Has_Been_Modified", true, nullptr);
    // A recursive listing of files and folders, taken before the save.
    const auto before = juce::RangedDirectoryIterator (folder(), true, "*", juce::File::findFilesAndDirectories);
    juce::StringArray entriesBefore;
    for (const auto& entry : before)
        entriesBefore.add (entry.getFile().getFullPathName());

    // No answer is queued here. The test expects one request, no new entries, an empty name and
    // the modified flag cleared.
    manager().savePreset (nullptr, juce::File());

    juce::StringArray entriesAfter;
    for (const auto& entry : juce::RangedDirectoryIterator (folder(), true, "*", juce::File::findFilesAndDirectories))
        entriesAfter.add (entry.getFile().getFullPathName());

    // Both lists are sorted because iteration order is not fixed. `false` makes the comparison
    // case-sensitive.
    entriesBefore.sort (false);
    entriesAfter.sort (false);
    EXPECT_EQ (entriesAfter, entriesBefore);
    EXPECT_EQ (chooser.requests.size(), 1u);
    EXPECT_EQ (stateProperty (*processor, "Current_Selected_Preset").toString(), "");
    EXPECT_FALSE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));
}

//==============================================================================
TEST_F (PresetManagerTest, LoadingAPresetRestoresItsStateAndItsStoredName)
{
    setParameter (*processor, "outtrimKnob", -6.0f);
    setParameter (*processor, "ultraButton", 1.0f);
    const auto saved = folder().getChildFile ("Bright.rcp");
    // Saved as "Bright", so "Bright" is stored inside the state.
    manager().savePreset (saved);

    // Renamed on disk: the stored name comes back, not the file's.
    const auto renamed = folder().getChildFile ("Renamed.rcp");
    // After the move, the file name no longer matches the stored name.
    ASSERT_TRUE (saved.moveFileTo (renamed));

    setParameter (*processor, "outtrimKnob", 3.0f);
    setParameter (*processor, "ultraButton", 0.0f);
    // Set so the load can be seen to clear it.
    processor->getValueTreeState().state.setProperty ("Preset_Has_Been_Modified", true, nullptr);

    manager().loadPreset (renamed, nullptr);

    EXPECT_NEAR (parameterValue (*processor, "outtrimKnob"), -6.0f, 1.0e-4f);
    EXPECT_EQ (parameterValue (*processor, "ultraButton"), 1.0f);
    EXPECT_EQ (stateProperty (*processor, "Current_Selected_Preset").toString(), "Bright");
    EXPECT_FALSE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));
    EXPECT_TRUE (chooser.requests.empty());
}

TEST_F (PresetManagerTest, FilesThatAreNotPresetsChangeNothing)
{
    const auto validState = stateOf (*processor);

    // Copies the valid state and grows it to totalSize, filling the new space with zeros. The
    // result is a real state followed by zero bytes. ensureSize never shrinks, so a smaller
    // totalSize leaves the copy unchanged.
    const auto padded = [&validState] (juce::int64 totalSize)
    {
        juce::MemoryBlock block (validState);
        block.ensureSize ((size_t) totalSize, true);
        return block;
    };

    struct Case
    {
        const char* what;
        std::function<juce::File (const juce::File&)> make;
    };

    // Each case builds a non-preset at the path it is given. "unreadable link" makes a link
    // pointing at a sibling path that does not exist.
    const Case cases[] = {
        { "empty file", [] (const juce::File& f) { f.create(); return f; } },
        { "plain text", [] (const juce::File& f) { f.replaceWithText ("Some notes about a preset\n"); return f; } },
        { "a state cut short", [&validState] (const juce::File& f)
            { f.replaceWithData (validState.getData(), validState.getSize() / 2); return f; } },
        { "one byte over the size limit", [&padded] (const juce::File& f)
            { const auto block = padded (ProcessorPresetManager::maximumPresetFileSize + 1);
              // Exactly maximumPresetFileSize + 1 bytes: one over the limit, even though the data
              // begins with a real state.
              f.replaceWithData (block.getData(), block.getSize()); return f; } },
        { "100 MB file", [] (const juce::File& f)
            { f.create(); std::filesystem::resize_file (f.getFullPathName().toStdString(), 100 * 1024 * 1024); return f; } },
        { "folder named like a preset", [] (const juce::File& f) { f.createDirectory(); return f; } },
        { "named pipe", [] (const juce::File& f) { mkfifo (f.getFullPathName().toRawUTF8(), 0600); return f; } },
        { "unreadable link", [] (const juce::File& f)
            { f.getSiblingFile ("nowhere/at/all.rcp").createSymbolicLink (f, true); return f; } },
    };

    // Marker values: every bad file must leave drymixKnob at 42.
    setParameter (*processor, "drymixKnob", 42.0f);
    processor->getValueTreeState().state.setProperty ("Current_Selected_Preset", "Mine", nullptr);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The file is named after the case, so the cases never share a path.
        const auto file = c.make (folder().getChildFile (juce::String (c.what) + ".rcp"));
        // The dangling link fails exists(), which checks the target, so isSymbolicLink admits it.
        ASSERT_TRUE (file.exists() || file.isSymbolicLink());

        manager().loadPreset (file, nullptr);

        EXPECT_NEAR (parameterValue (*processor, "drymixKnob"), 42.0f, 1.0e-3f);
    }

    // A real preset padded up to exactly the limit still loads.
    const auto atLimit = folder().getChildFile ("at the limit.rcp");
    // Exactly the limit, so a size check must allow equality. Loading restores validState's
    // drymixKnob 100 and its name "Default".
    const auto block = padded (ProcessorPresetManager::maximumPresetFileSize);
    atLimit.replaceWithData (block.getData(), block.getSize());
    manager().loadPreset (atLimit, nullptr);
    EXPECT_NEAR (parameterValue (*processor, "drymixKnob"), 100.0f, 1.0e-3f);
    EXPECT_EQ (stateProperty (*processor, "Current_Selected_Preset").toString(), "Default");

    // The link to nowhere does not exist, so only it asked for a file.
    EXPECT_EQ (chooser.requests.size(), 1u);
}

TEST_F (PresetManagerTest, AnotherPluginsStateIsMatchedByParameterIds)
{
    const auto file = folder().getChildFile ("Foreign.rcp");
    writeForeignState (file);

    manager().loadPreset (file, nullptr);

    EXPECT_NEAR (parameterValue (*processor, "driveKnob"), 0.6f, 1.0e-4f);
    // The processor started with this property (first test); its absence now shows the load
    // replaced the state tree rather than merging into it.
    EXPECT_FALSE (processor->getValueTreeState().state.hasProperty ("Current_Selected_Preset"));
}

TEST_F (PresetManagerTest, AMissingFileAsksForAPreset)
{
    const auto gone = folder().getChildFile ("Gone.rcp");
    const auto other = folder().getChildFile ("Other.rcp");
    setParameter (*processor, "intrimKnob", 4.0f);
    // Other.rcp holds intrimKnob at 4 and the live value moves to -4, so a load of Other shows as
    // 4.
    manager().savePreset (other);
    setParameter (*processor, "intrimKnob", -4.0f);

    // Cancelled: nothing changes.
    manager().loadPreset (gone, nullptr);
    // With no answer queued, the open request for the missing file changes nothing.
    ASSERT_EQ (chooser.requests.size(), 1u);
    EXPECT_EQ (chooser.requests[0].purpose, ProcessorPresetManager::FileRequest::Purpose::open);
    EXPECT_EQ (chooser.requests[0].title, "Choose preset...");
    EXPECT_EQ (chooser.requests[0].initialFileOrDirectory, folder());
    EXPECT_EQ (chooser.requests[0].filePatterns, "*.rcp");
    EXPECT_NEAR (parameterValue (*processor, "intrimKnob"), -4.0f, 1.0e-4f);

    // Chosen: that file loads.
    chooser.answers = { other };
    // With `other` queued as the answer, asking for the missing Gone.rcp loads Other.rcp instead.
    manager().loadPreset (gone, nullptr);
    EXPECT_NEAR (parameterValue (*processor, "intrimKnob"), 4.0f, 1.0e-4f);
}

TEST_F (PresetManagerTest, LoadByIndex)
{
    const auto low = folder().getChildFile ("Low.rcp");
    setParameter (*processor, "lpKnob", 4000.0f);
    manager().savePreset (low);
    // presetFiles is set directly to a single entry, so index 0 is the only valid one.
    manager().presetFiles = { low };
    setParameter (*processor, "lpKnob", 9000.0f);

    // Index -1 does nothing and asks for nothing.
    manager().loadPresetByIndex (-1, nullptr);
    EXPECT_TRUE (chooser.requests.empty());
    EXPECT_NEAR (parameterValue (*processor, "lpKnob"), 9000.0f, 1.0e-2f);

    // Unlike -1, each other out-of-range index asks the chooser once: three indices, three
    // requests. No answers are queued, so nothing loads.
    for (const int outside : { 1, 7, -2 })
        manager().loadPresetByIndex (outside, nullptr);
    EXPECT_EQ (chooser.requests.size(), 3u);
    EXPECT_NEAR (parameterValue (*processor, "lpKnob"), 9000.0f, 1.0e-2f);

    // The one valid index loads Low.rcp (lpKnob 4000).
    manager().loadPresetByIndex (0, nullptr);
    EXPECT_NEAR (parameterValue (*processor, "lpKnob"), 4000.0f, 1.0e-2f);
}
