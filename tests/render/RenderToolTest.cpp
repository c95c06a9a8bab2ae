// Runs quenvara2-render as a user would and checks what it says, what it
// returns and which files it leaves behind.

#include "PluginHost.h"

#include <gtest/gtest.h>

namespace
{
    struct Run
    {
        int exitCode = -1;
        juce::String output;
    };

    Run runRenderer (const juce::StringArray& arguments)
    {
        juce::StringArray command { QUENVARA2_RENDER_TOOL };
        command.addArray (arguments);

        juce::ChildProcess process;
        Run run;

        if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return run;

        run.output = process.readAllProcessOutput();
        process.waitForProcessToFinish (60000);
        run.exitCode = (int) process.getExitCode();
        return run;
    }

    /** The names of everything in the folder, sorted. */
    juce::String filesIn (const juce::File& folder)
    {
        juce::StringArray names;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
            names.add (entry.getFile().getFileName());

        names.sort (false);
        return names.joinIntoString (", ");
    }

    class RenderTool : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("quenvara2-render-test")
                         .getNonexistentSibling();
            ASSERT_TRUE (folder.createDirectory());

            // A short input keeps the runs that do render quick.
            input = folder.getChildFile ("in.wav");
            juce::AudioBuffer<float> tone (2, 24000);

            for (int i = 0; i < tone.getNumSamples(); ++i)
                for (int channel = 0; channel < 2; ++channel)
                    tone.setSample (channel, i, 0.25f * std::sin (0.0144f * (float) i));

            ASSERT_TRUE (PluginHost::writeWav24 (input, tone, 48000.0));
        }

        void TearDown() override { folder.deleteRecursively(); }

        juce::File folder, input;
    };
}

TEST_F (RenderTool, ArgumentsItCannotUseAreErrorsAndLeaveNoFile)
{
    const auto blocker = folder.getChildFile ("plain-file");
    ASSERT_TRUE (blocker.replaceWithText ("not a folder"));
    const auto existingFolder = folder.getChildFile ("taken");
    ASSERT_TRUE (existingFolder.createDirectory());

    struct Case
    {
        const char* what;
        juce::StringArray arguments;
        juce::String out;
        int exitCode;
        const char* message;
    };

    const Case cases[] = {
        { "text for a number",        { "--set", "driveKnob=abc" },   "out.wav", 2, "driveKnob: \"abc\" is not a number" },
        { "number with trailing text", { "--set", "lpKnob=5000Hz" },  "out.wav", 2, "lpKnob: \"5000Hz\" is not a number" },
        { "not finite",               { "--set", "outputKnob=nan" },  "out.wav", 2, "outputKnob: \"nan\" is not a number" },
        { "empty value",              { "--set", "drymixKnob=" },     "out.wav", 2, "drymixKnob: \"\" is not a number" },
        { "unknown ID",               { "--set", "gainKnob=0.5" },    "out.wav", 2, "no parameter with ID gainKnob" },
        { "missing input",            { "--in", "missing.wav" },      "out.wav", 1, "cannot read" },
        { "rate that is no number",   { "--rate", "fast" },           "out.wav", 2, "--rate: \"fast\" is not a number" },
        { "block size of zero",       { "--block", "0" },             "out.wav", 2, "must be positive" },
        { "output folder missing",    {},                              "nowhere/out.wav", 1, "No such file or directory" },
        { "output under a file",      {},                              "plain-file/out.wav", 1, "Not a directory" },
        { "output is a folder",       {},                              "taken", 1, "it is a folder" },
    };

    const auto before = filesIn (folder);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto arguments = c.arguments;

        if (! arguments.contains ("--in"))
            arguments.addArray ({ "--in", input.getFullPathName() });
        else
            arguments.set (arguments.indexOf ("--in") + 1, folder.getChildFile (arguments[arguments.indexOf ("--in") + 1]).getFullPathName());

        arguments.addArray ({ "--out", folder.getChildFile (c.out).getFullPathName() });

        const auto run = runRenderer (arguments);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE (run.output.contains (c.message)) << run.output;
        EXPECT_EQ (filesIn (folder), before) << "a failed render left a file behind";
        EXPECT_TRUE (existingFolder.isDirectory());
    }
}

TEST_F (RenderTool, FailedRenderLeavesAnEarlierFileAsItWas)
{
    const auto out = folder.getChildFile ("out.wav");
    ASSERT_TRUE (out.replaceWithText ("an earlier render"));

    const auto run = runRenderer ({ "--in", input.getFullPathName(), "--out", out.getFullPathName(), "--set", "driveKnob=abc" });
    EXPECT_EQ (run.exitCode, 2) << run.output;
    EXPECT_EQ (out.loadFileAsString(), "an earlier render");
}

TEST_F (RenderTool, ValuesOutsideTheRangeAreClampedWithAWarning)
{
    struct Case { const char* setting; const char* warning; };
    const Case cases[] = {
        { "driveKnob=5",      "driveKnob=5 is outside its range 0 to 0.7889; using 0.7889" },
        { "hpKnob=1",         "hpKnob=1 is outside its range 20 to 2000; using 20" },
        { "intrimKnob=-40",   "intrimKnob=-40 is outside its range -12 to 12; using -12" },
        { "typeP1button=3",   "typeP1button=3 is outside its range 0 to 1; using 1" },
    };

    const auto out = folder.getChildFile ("out.wav");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.setting);
        const auto run = runRenderer ({ "--in", input.getFullPathName(), "--out", out.getFullPathName(), "--set", c.setting });
        EXPECT_EQ (run.exitCode, 0) << run.output;
        EXPECT_TRUE (run.output.contains (c.warning)) << run.output;
        EXPECT_TRUE (out.existsAsFile());
        EXPECT_EQ (filesIn (folder), "in.wav, out.wav") << "no temporary file is left";
    }

    // A value at the end of the range is not out of it, and the clamped value is
    // the one that is used: the two renders are the same.
    const auto atEnd = folder.getChildFile ("at-end.wav");
    const auto clamped = folder.getChildFile ("clamped.wav");
    const auto quiet = runRenderer ({ "--in", input.getFullPathName(), "--out", atEnd.getFullPathName(), "--set", "driveKnob=0.7889" });
    EXPECT_FALSE (quiet.output.contains ("warning")) << quiet.output;
    runRenderer ({ "--in", input.getFullPathName(), "--out", clamped.getFullPathName(), "--set", "driveKnob=5" });

    juce::AudioBuffer<float> a, b;
    double rateA = 0.0, rateB = 0.0;
    ASSERT_TRUE (PluginHost::readAudioFile (atEnd, a, rateA));
    ASSERT_TRUE (PluginHost::readAudioFile (clamped, b, rateB));
    ASSERT_EQ (a.getNumSamples(), b.getNumSamples());

    for (int channel = 0; channel < a.getNumChannels(); ++channel)
        for (int i = 0; i < a.getNumSamples(); ++i)
            ASSERT_EQ (a.getSample (channel, i), b.getSample (channel, i));

    EXPECT_GT (a.getMagnitude (0, a.getNumSamples()), 0.01f);
}
