// Saving a preset where it cannot be written: nothing of the user's work is
// lost and the user is told; and preset names as long as the file system takes.

#include "PresetTestSupport.h"

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace presettest;

namespace
{
    /** The longest file name the preset folder's file system takes. */
    int longestFileName (const juce::File& folder)
    {
        // pathconf returns -1 when the limit is unknown or the call fails; 255 is used then.
        const auto limit = pathconf (folder.getFullPathName().toRawUTF8(), _PC_NAME_MAX);
        return limit > 0 ? (int) limit : 255;
    }

    /** A file size limit makes every write come up short, as a full disk does. */
    class ShortWrites
    {
    public:
        // Ignoring SIGXFSZ makes a write past the 100-byte soft limit fail instead of ending the
        // process. The hard limit is kept, so the destructor may raise the soft limit back.
        ShortWrites()
        {
            previousHandler = std::signal (SIGXFSZ, SIG_IGN);
            getrlimit (RLIMIT_FSIZE, &previousLimit);
            auto small = previousLimit;
            small.rlim_cur = 100;
            setrlimit (RLIMIT_FSIZE, &small);
        }

        ~ShortWrites()
        {
            setrlimit (RLIMIT_FSIZE, &previousLimit);
            std::signal (SIGXFSZ, previousHandler);
        }

    private:
        // Saved by the constructor for the destructor to restore.
        rlimit previousLimit {};
        void (*previousHandler) (int) = nullptr;
    };

    // Sorted full paths of every file and folder below `folder`, so two calls compare equal only
    // if nothing was added or removed.
    juce::StringArray entriesOf (const juce::File& folder)
    {
        juce::StringArray names;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
            names.add (entry.getFile().getFullPathName());

        names.sort (false);
        return names;
    }

    using PresetSaveTest = PresetWindowTest;
}

//==============================================================================
TEST_F (PresetSaveTest, AFailedSaveKeepsTheEditsTheNameAndTheBoxAndSaysWhy)
{
    struct Case
    {
        const char* what;
        std::function<juce::File()> target;      // made ready for the save to fail
        bool overwritesTheCurrentPreset;
        bool shortWrites;
    };

    // In the long-name case, limit - 3 'n's plus ".rcp" is one byte over: 252 + 4 = 256 for a 255
    // limit.
    const Case cases[] = {
        { "a folder that cannot be written (its parent is a file)",
          [this] { folder().getChildFile ("Blocker").replaceWithText ("not a folder");
                   return folder().getChildFile ("Blocker/New.rcp"); }, false, false },
        { "the current preset over a full disk (the write comes up short)",
          [this] { return folder().getChildFile ("Keep.rcp"); }, true, true },
        { "a new preset over a full disk",
          [this] { return folder().getChildFile ("Fresh.rcp"); }, false, true },
        { "a name longer than the file system takes",
          [this] { return folder().getChildFile (juce::String::repeatedString ("n", longestFileName (folder()) - 3) + ".rcp"); },
          false, false },
        { "a folder of that name in the way",
          [this] { folder().getChildFile ("Taken.rcp").createDirectory(); return folder().getChildFile ("Taken.rcp"); },
          false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // All cases share one test body, so each case runs SetUp and TearDown itself.
        SetUp();

        // "Keep" loaded through the box, then the drive moved from 0.1 to 0.6.
        const auto keep = writePreset (folder().getChildFile ("Keep.rcp"), 0.1f);
        openBox();
        pick (keep);
        ASSERT_EQ (box->getText(), "Keep");
        setParameter (*processor, "driveKnob", 0.6f);
        flushParameters (*processor);
        ASSERT_TRUE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));

        // Made before entriesBefore is taken, so entries target() creates (Blocker, the Taken.rcp
        // folder) count as already there.
        const auto target = c.target();
        const auto keepBytes = bytesOf (keep);
        const auto entriesBefore = entriesOf (folder());
        const auto selectedBefore = box->getSelectedItemIndex();
        alerts.messages.clear();
        chooser.answers = { target };

        {
            // The limit covers only savePresetAs and is lifted before pumpMessages and the checks
            // that read files.
            std::unique_ptr<ShortWrites> shortWrites;

            if (c.shortWrites)
                shortWrites = std::make_unique<ShortWrites>();

            box->savePresetAs();
        }

        pumpMessages();

        EXPECT_NEAR (drive(), 0.6f, 1.0e-4f);
        EXPECT_EQ (stateProperty (*processor, "Current_Selected_Preset").toString(), "Keep");
        EXPECT_TRUE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));
        EXPECT_EQ (box->getText(), "Keep");
        EXPECT_EQ (box->getSelectedItemIndex(), selectedBefore);
        EXPECT_EQ (bytesOf (keep), keepBytes);
        EXPECT_EQ (entriesOf (folder()), entriesBefore);

        if (! c.overwritesTheCurrentPreset)
        {
            EXPECT_FALSE (target.existsAsFile());
        }

        // Told once, in a message naming the file and why.
        EXPECT_EQ (alerts.messages.size(), 1u);

        for (const auto& message : alerts.messages)
        {
            EXPECT_EQ (message.title, "Preset not saved");
            EXPECT_TRUE (message.text.contains ("\"" + target.getFullPathName() + "\"")) << message.text;
            // The reason's wording is not fixed; the text after the quoted path must simply be
            // over five characters.
            EXPECT_GT (message.text.fromFirstOccurrenceOf (target.getFullPathName() + "\"", false, false).trim().length(), 5)
                << message.text;
        }

        // The same save, once it can be written, names the preset and takes the edits.
        if (c.shortWrites)
        {
            // The same target, now writable: Keep.rcp is rewritten with drive 0.6, or Fresh.rcp is
            // created.
            chooser.answers = { target };
            box->savePresetAs();
            pumpMessages();
            EXPECT_EQ (stateProperty (*processor, "Current_Selected_Preset").toString(), target.getFileNameWithoutExtension());
            EXPECT_FALSE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));
            EXPECT_EQ (box->getText(), target.getFileNameWithoutExtension());
            EXPECT_EQ (bytesOf (target), stateOf (*processor));
            EXPECT_NEAR (drive(), 0.6f, 1.0e-4f);
        }

        TearDown();
    }
}

TEST_F (PresetSaveTest, NamesAsLongAsTheFileSystemTakesAreSaved)
{
    const auto limit = longestFileName (folder());
    // For a 255-byte limit, names may take 251 bytes.
    const auto longest = limit - 4;    // the extension takes four bytes
    const juce::String cjk (juce::CharPointer_UTF8 ("\xe9\x9f\xb3"));   // three bytes in UTF-8

    // Byte counts are 230, 240, `longest`, 231 (77 three-byte characters), and the largest
    // multiple of three. The last name adds 'd's to reach `longest` exactly: 83 × 3 + 2 = 251.
    const juce::String names[] = {
        juce::String::repeatedString ("a", 230),
        juce::String::repeatedString ("b", 240),
        juce::String::repeatedString ("c", longest),
        juce::String::repeatedString (cjk, 77),
        juce::String::repeatedString (cjk, longest / 3),
        juce::String::repeatedString (cjk, longest / 3) + juce::String::repeatedString ("d", longest % 3),
    };

    for (const auto& name : names)
    {
        SCOPED_TRACE (juce::String (name.getNumBytesAsUTF8()) + " bytes");
        // A file system with a lower limit fails here, not at the save.
        ASSERT_LE ((int) name.getNumBytesAsUTF8(), longest);

        const auto file = folder().getChildFile (name + ".rcp");
        // hpKnob differs per name (230 bytes gives 330), so each file's bytes differ.
        setParameter (*processor, "hpKnob", 100.0f + (float) name.getNumBytesAsUTF8());

        const auto result = manager().savePreset (file);

        EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
        ASSERT_TRUE (file.existsAsFile());
        EXPECT_EQ (bytesOf (file), stateOf (*processor));
        // The stored name is the full name, not shortened.
        EXPECT_EQ (stateProperty (*processor, "Current_Selected_Preset").toString(), name);
        EXPECT_FALSE ((bool) stateProperty (*processor, "Preset_Has_Been_Modified"));
        EXPECT_TRUE (strayFilesIn (folder()).isEmpty()) << strayFilesIn (folder()).joinIntoString (", ");
    }
}
