#pragma once

// Helpers shared by the preset tests: a fresh home folder per test, a chooser
// stand-in and small shortcuts for parameters and state bytes.

#include "../support/MessageLoop.h"
#include "PresetBox.h"
#include "TarnwickAudioProcessor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace juce
{
    /** Files show as their paths in test failures. */
    inline void PrintTo (const File& file, std::ostream* stream)   { *stream << file.getFullPathName(); }
}

namespace presettest
{
    /** Points HOME at a new, empty folder inside the test program's temporary
        home for as long as it lives, so each processor built meanwhile starts
        without a preset folder. */
    class FreshHome
    {
    public:
        FreshHome()
        {
            const auto testHome = juce::SystemStats::getEnvironmentVariable ("QUENVARA2_TEST_HOME", {});

            if (testHome.isEmpty())
            {
                // Never run against the real user's home.
                ADD_FAILURE() << "QUENVARA2_TEST_HOME is not set";
                std::abort();
            }

            previousHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
            home = juce::File (testHome).getChildFile ("homes").getNonexistentChildFile ("home", {}, false);
            home.createDirectory();
            setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        }

        ~FreshHome()
        {
            setenv ("HOME", previousHome.toRawUTF8(), 1);
        }

        juce::File presetFolder() const   { return home.getChildFile ("Documents/Harlowen/Presets/Quenvara2"); }

        juce::File home;

    private:
        juce::String previousHome;
        JUCE_DECLARE_NON_COPYABLE (FreshHome)
    };

    /** Stands in for the modal file chooser: records each request and answers
        with the next prepared file (the empty file means "cancelled"). */
    struct ChooserStandIn
    {
        void attachTo (ProcessorPresetManager& manager)
        {
            manager.setFileBrowser ([this] (const ProcessorPresetManager::FileRequest& request)
            {
                requests.push_back (request);

                if (answers.empty())
                    return juce::File();

                const auto answer = answers.front();
                answers.erase (answers.begin());
                return answer;
            });
        }

        std::vector<ProcessorPresetManager::FileRequest> requests;
        std::vector<juce::File> answers;
    };

    /** Stands in for the alert window: records each message the manager shows. */
    struct MessageStandIn
    {
        struct Message { juce::String title, text; };

        void attachTo (ProcessorPresetManager& manager)
        {
            manager.setMessageShower ([this] (const juce::String& title, const juce::String& text)
            {
                messages.push_back ({ title, text });
            });
        }

        std::vector<Message> messages;
    };

    inline juce::MemoryBlock stateOf (juce::AudioProcessor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    }

    inline juce::MemoryBlock bytesOf (const juce::File& file)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        return block;
    }

    inline void writeBytes (const juce::File& file, const juce::MemoryBlock& bytes)
    {
        file.getParentDirectory().createDirectory();
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize())) << file.getFullPathName();
    }

    /** Writes, as a preset file, the state of another plug-in: a tree of another
        type whose one parameter child says driveKnob 0.6. */
    inline void writeForeignState (const juce::File& file)
    {
        juce::ValueTree foreign ("SomeOtherPlugin");
        juce::ValueTree drive ("PARAM");
        drive.setProperty ("id", "driveKnob", nullptr);
        drive.setProperty ("value", 0.6, nullptr);
        foreign.appendChild (drive, nullptr);

        juce::MemoryOutputStream stream;
        foreign.writeToStream (stream);
        writeBytes (file, stream.getMemoryBlock());
    }

    inline void setParameter (TarnwickAudioProcessor& processor, const juce::String& id, float value)
    {
        auto* parameter = processor.getValueTreeState().getParameter (id);
        ASSERT_NE (parameter, nullptr) << id;
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    inline float parameterValue (TarnwickAudioProcessor& processor, const juce::String& id)
    {
        return processor.getValueTreeState().getRawParameterValue (id)->load();
    }

    /** Writes pending parameter values into the state tree on this thread,
        as the container's own timer does on the message thread. */
    inline void flushParameters (TarnwickAudioProcessor& processor)
    {
        juce::ignoreUnused (processor.getValueTreeState().copyState());
    }

    inline juce::var stateProperty (TarnwickAudioProcessor& processor, const char* name)
    {
        return processor.getValueTreeState().state.getProperty (name);
    }

    /** The preset folder's entries that are neither presets nor folders. */
    inline juce::StringArray strayFilesIn (const juce::File& folder)
    {
        juce::StringArray names;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
            if (! entry.getFile().hasFileExtension (".rcp"))
                names.add (entry.getFile().getFileName());

        return names;
    }

    /** A processor with its preset manager, a box as the window builds it, and
        stand-ins for the chooser and the alert window. */
    class PresetWindowTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()    { guiInitialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
        static void TearDownTestSuite() { guiInitialiser.reset(); }

        void SetUp() override
        {
            processor = std::make_unique<TarnwickAudioProcessor>();
            chooser.attachTo (manager());
            alerts.attachTo (manager());
        }

        void TearDown() override
        {
            box.reset();
            processor.reset();
        }

        ProcessorPresetManager& manager()   { return processor->getPresetManager(); }
        juce::File folder() const           { return home.presetFolder(); }

        /** Closes the window's box, if open, and opens a new one. */
        PresetBox& openBox()
        {
            box.reset();
            box = std::make_unique<PresetBox> (manager());
            return *box;
        }

        /** Saves the state with the drive at `drive` to the file; the processor's
            state is left as it was. */
        juce::File writePreset (const juce::File& file, float drive)
        {
            const auto before = stateOf (*processor);
            setParameter (*processor, "driveKnob", drive);
            file.getParentDirectory().createDirectory();
            EXPECT_TRUE (manager().savePreset (file).wasOk()) << file.getFullPathName();
            processor->setStateInformation (before.getData(), (int) before.getSize());
            return file;
        }

        /** Picks the file's item in the box, as the user does in its menu. */
        void pick (const juce::File& file)
        {
            const auto index = manager().presetFiles.indexOf (file);
            ASSERT_GE (index, 0) << file.getFullPathName();
            box->setSelectedItemIndex (index, juce::sendNotificationAsync);
            pumpMessages();
        }

        juce::File selectedFile()
        {
            return manager().presetFiles[box->getSelectedItemIndex()];
        }

        /** Runs the message loop for a while and then until everything posted
            to it has run, however late a busy machine gets to it. */
        static void pumpMessages (int milliseconds = 50)
        {
            testsupport::pumpMessages (milliseconds);
        }

        float drive()   { return parameterValue (*processor, "driveKnob"); }

        static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> guiInitialiser;

        FreshHome home;
        std::unique_ptr<TarnwickAudioProcessor> processor;
        ChooserStandIn chooser;
        MessageStandIn alerts;
        std::unique_ptr<PresetBox> box;
    };
}
