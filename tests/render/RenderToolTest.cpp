// Runs quenvara2-render as a user would and checks what it says, what it
// returns and which files it leaves behind.

#include "PluginHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

namespace
{
    // What one run of the render tool gave back: the exit code stays -1 when the process could not
    // be started, and the output holds standard output and standard error together, in the order
    // they were read.
    struct Run
    {
        int exitCode = -1;
        juce::String output;
    };

    // Runs the tool named by QUENVARA2_RENDER_TOOL with the given arguments. It reads all of its
    // output first, then waits up to 60000 ms for it to end, and only then takes the exit code.
    Run runRenderer (const juce::StringArray& arguments)
    {
        juce::StringArray command { QUENVARA2_RENDER_TOOL };
        command.addArray (arguments);

        juce::ChildProcess process;
        Run run;

        // A tool that cannot be started gives exit code -1 and no output, so every test that
        // expects 0, 1 or 2 fails rather than passing by chance.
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
        // The folder is not searched recursively. Comparing this string before and after a run
        // shows any file or folder that a run left behind, temporary ones included.
        juce::StringArray names;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
            names.add (entry.getFile().getFileName());

        // A case-sensitive sort makes the string independent of the order in which the directory
        // lists its entries, e.g. "in.wav, out.wav".
        names.sort (false);
        return names.joinIntoString (", ");
    }

    /** Writes a WAV file with JUCE's own writer: 16 or 24-bit integers, or
        32-bit floats. */
    bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, int bitsPerSample)
    {
        auto stream = file.createOutputStream();

        if (stream == nullptr)
            return false;

        juce::WavAudioFormat wav;
        // The writer gets the raw stream while the unique_ptr still owns it, so a writer that
        // cannot be made leaves the stream to be deleted here. The rate of 48000 Hz is the one the
        // tool's summary reports.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 48000.0,
                                                                             (unsigned int) audio.getNumChannels(),
                                                                             bitsPerSample, {}, 0));
        if (writer == nullptr)
            return false;

        // The writer now owns the stream, so the unique_ptr must let go of it, or the stream would
        // be deleted twice.
        stream.release();
        return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    struct WavFile
    {
        juce::AudioBuffer<float> audio;
        unsigned int bitsPerSample = 0;
        bool isFloat = false;
    };

    std::optional<WavFile> readWav (const juce::File& file)
    {
        auto stream = file.createInputStream();

        if (stream == nullptr)
            return std::nullopt;

        juce::WavAudioFormat wav;
        // With deleteStreamIfOpeningFails set to true, the reader owns the released stream even
        // when the file is not a WAV, so nothing leaks on that path.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (stream.release(), true));

        if (reader == nullptr)
            return std::nullopt;

        WavFile result;
        result.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
        result.bitsPerSample = reader->bitsPerSample;
        // The bit depth and float flag come from the file's header, so the tests can check which
        // sample format the tool chose.
        result.isFloat = reader->usesFloatingPointData;

        // Both reader channel flags are true, so each channel of the file is read into its own
        // channel of the buffer.
        if (! reader->read (&result.audio, 0, (int) reader->lengthInSamples, 0, true, true))
            return std::nullopt;

        return result;
    }

    /** The samples that a 24-bit integer WAV cannot hold: JUCE's writer clamps
        to [-1, 1) before it keeps the top 24 bits. */
    juce::int64 samplesPastFullScale (const juce::AudioBuffer<float>& audio)
    {
        // A sample counts when it is at or above +1.0 or below -1.0. The bounds are asymmetric:
        // +1.0f counts and -1.0f does not, because integer full scale reaches -1 but stops one
        // step short of +1.
        juce::int64 count = 0;

        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                if (const auto sample = audio.getSample (channel, i); sample >= 1.0f || sample < -1.0f)
                    ++count;

        return count;
    }

    juce::String decibelsText (float gain)
    {
        // Uses one decimal, as the tool prints it: a gain of 0.5 gives "-6.0".
        return juce::String (juce::Decibels::gainToDecibels (gain), 1);
    }

    class RenderTool : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Each test gets a folder of its own, a sibling that does not yet exist, so runs never
            // see each other's files; TearDown deletes it with everything in it.
            folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("quenvara2-render-test")
                         .getNonexistentSibling();
            ASSERT_TRUE (folder.createDirectory());

            // A short input keeps the runs that do render quick. The tone lies
            // on 16-bit steps, so a 16-bit, a 24-bit and a float file of it
            // hold the very same samples.
            input = folder.getChildFile ("in.wav");
            // 24000 samples at 48000 Hz last 0.5 s, the "0.50 s" that the tool's summary must
            // report.
            tone.setSize (2, 24000);

            for (int i = 0; i < tone.getNumSamples(); ++i)
                for (int channel = 0; channel < 2; ++channel)
                    tone.setSample (channel, i, std::round (8192.0f * std::sin (0.0144f * (float) i)) / 32768.0f);

            ASSERT_TRUE (writeWav (input, tone, 24));
        }

        void TearDown() override { folder.deleteRecursively(); }

        juce::File folder, input;
        juce::AudioBuffer<float> tone;
    };
}

// Each bad argument must give its exit code and message and leave the folder as it found it. The
// cases show 2 for arguments the tool rejects and 1 for files it cannot read or write.
TEST_F (RenderTool, ArgumentsItCannotUseAreErrorsAndLeaveNoFile)
{
    // "plain-file" puts a file where the output path needs a folder, and "taken" is an output path
    // that is already a folder, which the failed run must not remove.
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

    // The listing is taken after the blocker and the folder exist, so those two count as expected
    // contents.
    const auto before = filesIn (folder);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto arguments = c.arguments;

        // Each case gets the test input unless it names its own. A named input is resolved inside
        // the test folder, so "missing.wav" points at a file that is not there.
        if (! arguments.contains ("--in"))
            arguments.addArray ({ "--in", input.getFullPathName() });
        else
            arguments.set (arguments.indexOf ("--in") + 1, folder.getChildFile (arguments[arguments.indexOf ("--in") + 1]).getFullPathName());

        arguments.addArray ({ "--out", folder.getChildFile (c.out).getFullPathName() });

        const auto run = runRenderer (arguments);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE (run.output.contains (c.message)) << run.output;
        // Checked after every case, so the case that leaves a file behind is the one the trace
        // names.
        EXPECT_EQ (filesIn (folder), before) << "a failed render left a file behind";
        EXPECT_TRUE (existingFolder.isDirectory());
    }
}

TEST_F (RenderTool, FailedRenderLeavesAnEarlierFileAsItWas)
{
    const auto out = folder.getChildFile ("out.wav");
    // The rejected argument must stop the tool before it touches the output path, leaving the
    // earlier text unchanged.
    ASSERT_TRUE (out.replaceWithText ("an earlier render"));

    const auto run = runRenderer ({ "--in", input.getFullPathName(), "--out", out.getFullPathName(), "--set", "driveKnob=abc" });
    EXPECT_EQ (run.exitCode, 2) << run.output;
    EXPECT_EQ (out.loadFileAsString(), "an earlier render");
}

TEST_F (RenderTool, ValuesOutsideTheRangeAreClampedWithAWarning)
{
    struct Case { const char* setting; const char* warning; };
    // Each warning gives the range and the value used. Below the range the lower end is taken, as
    // hpKnob=1 gives 20, and above it the upper end.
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
        // The same out.wav is overwritten by each case, so the folder holds exactly the input and
        // that one file.
        EXPECT_EQ (filesIn (folder), "in.wav, out.wav") << "no temporary file is left";
    }

    // A value at the end of the range is not out of it, and the clamped value is
    // the one that is used: the two renders are the same.
    const auto atEnd = folder.getChildFile ("at-end.wav");
    const auto clamped = folder.getChildFile ("clamped.wav");
    // 0.7889 is the upper end itself, so it must render without a warning.
    const auto quiet = runRenderer ({ "--in", input.getFullPathName(), "--out", atEnd.getFullPathName(), "--set", "driveKnob=0.7889" });
    EXPECT_FALSE (quiet.output.contains ("warning")) << quiet.output;
    runRenderer ({ "--in", input.getFullPathName(), "--out", clamped.getFullPathName(), "--set", "driveKnob=5" });

    const auto fileAtEnd = readWav (atEnd);
    const auto fileClamped = readWav (clamped);
    ASSERT_TRUE (fileAtEnd && fileClamped);
    const auto& a = fileAtEnd->audio;
    const auto& b = fileClamped->audio;
    ASSERT_EQ (a.getNumSamples(), b.getNumSamples());

    // Equal in every sample shows that the clamped value is exactly the end of the range.
    for (int channel = 0; channel < a.getNumChannels(); ++channel)
        for (int i = 0; i < a.getNumSamples(); ++i)
            ASSERT_EQ (a.getSample (channel, i), b.getSample (channel, i));

    // A silent render would make the comparison above pass trivially.
    EXPECT_GT (a.getMagnitude (0, a.getNumSamples()), 0.01f);
}

TEST_F (RenderTool, OutputKeepsTheInputsSampleFormatAndSaysWhatItCut)
{
    // The same tone from a float, a 24-bit and a 16-bit file, rendered plainly
    // and driven past full scale. A float input gives a float file with every
    // sample the plug-in made; an integer one gives a 24-bit file, which is
    // what JUCE's 24-bit writer makes of those samples, and a warning when
    // that cut some. The float renders come first: their files are what the
    // plug-in made of the tone.
    const juce::StringArray hot { "--set", "typeP2button=1", "--set", "intrimKnob=12",
                                  "--set", "driveKnob=0.7889", "--set", "outtrimKnob=12" };

    struct Case
    {
        const char* what;
        int inputBits;
        bool pastFullScale;
        int outputBits;
    };

    // The float cases come before the integer cases with the same pastFullScale, because those
    // compare against the float render stored in the map. A 16-bit input has no hot case and still
    // gives a 24-bit file.
    const Case cases[] = {
        { "float input past full scale",    32, true,  32 },
        { "float input within full scale",  32, false, 32 },
        { "24-bit input past full scale",   24, true,  24 },
        { "24-bit input within full scale", 24, false, 24 },
        { "16-bit input within full scale", 16, false, 24 },
    };

    std::map<bool, juce::AudioBuffer<float>> madeByThePlugin;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto in = folder.getChildFile ("in-" + juce::String (c.inputBits) + ".wav");
        const auto out = folder.getChildFile ("out.wav");
        ASSERT_TRUE (writeWav (in, tone, c.inputBits));
        const auto inputFile = readWav (in);
        ASSERT_TRUE (inputFile);

        // Because the tone lies on 16-bit steps, the input file decodes to exactly the tone at
        // each of the three depths.
        for (int channel = 0; channel < tone.getNumChannels(); ++channel)
            for (int i = 0; i < tone.getNumSamples(); ++i)
                ASSERT_EQ (inputFile->audio.getSample (channel, i), tone.getSample (channel, i));

        juce::StringArray arguments { "--in", in.getFullPathName(), "--out", out.getFullPathName() };

        if (c.pastFullScale)
            arguments.addArray (hot);

        const auto run = runRenderer (arguments);
        ASSERT_EQ (run.exitCode, 0) << run.output;

        const auto written = readWav (out);
        ASSERT_TRUE (written);
        EXPECT_EQ (written->bitsPerSample, (unsigned int) c.outputBits);
        EXPECT_EQ (written->isFloat, c.outputBits == 32);
        EXPECT_EQ (written->audio.getNumSamples(), tone.getNumSamples());

        // Keyed by pastFullScale: the float output for the plain and the hot settings, the
        // reference for the integer cases.
        if (c.inputBits == 32)
            madeByThePlugin[c.pastFullScale] = written->audio;

        ASSERT_EQ (madeByThePlugin.count (c.pastFullScale), 1u);
        const auto& made = madeByThePlugin[c.pastFullScale];
        const auto peakMade = made.getMagnitude (0, made.getNumSamples());
        // A float file holds samples past full scale, so nothing is cut there even when the
        // plug-in goes past it.
        const auto samplesCut = c.outputBits == 32 ? 0 : samplesPastFullScale (made);
        // The hot settings must really go past full scale and the plain ones must not, or the
        // summary and warning checks below would test nothing.
        ASSERT_EQ (samplesPastFullScale (made) > 0, c.pastFullScale) << "peak made " << decibelsText (peakMade) << " dBFS";

        const auto summary = "wrote " + out.getFullPathName() + " (0.50 s, 2 ch, 48000 Hz, peak "
                           + (samplesCut > 0 ? juce::String ("0.0") : decibelsText (peakMade)) + " dBFS)";

        if (samplesCut == 0)
        {
            EXPECT_EQ (run.output, summary + "\n");
        }
        else
        {
            // With a cut, the output is exactly two lines: the warning first, then the summary.
            const auto lines = juce::StringArray::fromLines (run.output.trimEnd());
            EXPECT_EQ (lines.size(), 2) << run.output;
            EXPECT_EQ (lines[1], summary);

            const auto& warning = lines[0];
            EXPECT_TRUE (warning.startsWith ("warning: ")) << warning;
            EXPECT_TRUE (warning.contains (juce::String (samplesCut) + " samples")) << warning;
            EXPECT_TRUE (warning.contains ("peak " + decibelsText (peakMade) + " dBFS")) << warning;

            // The hint is the least whole number of 0.1 dB steps that takes
            // the peak below full scale.
            const auto lowerBy = warning.fromFirstOccurrenceOf ("lower outtrimKnob by ", false, false)
                                        .upToFirstOccurrenceOf (" dB", false, false);
            ASSERT_TRUE (lowerBy.containsOnly ("0123456789.") && lowerBy.fromFirstOccurrenceOf (".", false, false).length() == 1) << warning;
            // Lowering by t tenths of a dB multiplies by 10^(-t/200). For a peak of 1.05, t = 5
            // gives 0.991 < 1 while t = 4 gives 1.003 ≥ 1, so the hint must be 0.5.
            const auto tenths = juce::roundToInt (lowerBy.getDoubleValue() * 10.0);
            EXPECT_LT (peakMade * std::pow (10.0, -tenths / 200.0), 1.0) << warning;
            EXPECT_GE (peakMade * std::pow (10.0, -(tenths - 1) / 200.0), 1.0) << warning;
        }

        if (c.outputBits == 24)
        {
            const auto expected = folder.getChildFile ("expected.wav");
            // The expected file is written at the same 48000 Hz and depth from the float render's
            // samples, so the two files must match byte for byte, header included.
            ASSERT_TRUE (writeWav (expected, made, 24));
            juce::MemoryBlock expectedBytes, writtenBytes;
            ASSERT_TRUE (expected.loadFileAsData (expectedBytes) && out.loadFileAsData (writtenBytes));
            EXPECT_TRUE (writtenBytes == expectedBytes) << "the 24-bit file is not JUCE's 24-bit file of what the plug-in made";
            expected.deleteFile();
        }

        // Cleared so the next case's read cannot pick up this case's output.
        out.deleteFile();
    }
}

TEST_F (RenderTool, LoweringTheOutputTrimAsTheWarningSaysRendersWithoutACut)
{
    const auto renderWithOutputTrim = [this] (const juce::String& decibels)
    {
        return runRenderer ({ "--in", input.getFullPathName(), "--out", folder.getChildFile ("out.wav").getFullPathName(),
                              "--set", "typeP2button=1", "--set", "intrimKnob=12", "--set", "driveKnob=0.7889",
                              "--set", "outtrimKnob=" + decibels });
    };

    const auto cut = renderWithOutputTrim ("12");
    ASSERT_EQ (cut.exitCode, 0) << cut.output;
    const auto lowerBy = cut.output.fromFirstOccurrenceOf ("lower outtrimKnob by ", false, false)
                                   .upToFirstOccurrenceOf (" dB", false, false);
    ASSERT_TRUE (lowerBy.isNotEmpty()) << cut.output;

    // Applies the hint with one decimal: a hint of 0.5 gives outtrimKnob=11.5, which must render
    // with no warning.
    const auto trim = juce::String (12.0 - lowerBy.getDoubleValue(), 1);
    const auto fits = renderWithOutputTrim (trim);
    EXPECT_EQ (fits.exitCode, 0) << fits.output;
    EXPECT_FALSE (fits.output.contains ("warning")) << "outtrimKnob=" << trim << ": " << fits.output;
}
