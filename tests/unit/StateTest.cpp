/*
 * Checks the processor's saved-state bytes: the layout and defaults of a fresh state, the declared
 * parameter ranges, a save-and-restore round trip, restoring a tree of another type, malformed
 * bytes, and reads on host threads while a parameter changes. TreeBytes writes tree bytes field by
 * field, reaching encodings the framework never produces. quenvara2::isCompleteValueTree decides
 * whether a block still parses as a whole tree. Each test builds its own processor, so no state is
 * shared between tests.
 */
#include "TarnwickAudioProcessor.h"
#include "StateReader.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
    // Returns a new block on each call, so two states can be compared byte for byte with
    // EXPECT_EQ.
    juce::MemoryBlock stateOf (TarnwickAudioProcessor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    }

    // Reads the plain, unnormalised value, for example 4321 for lpKnob, not its 0..1 position.
    float valueOf (TarnwickAudioProcessor& processor, const char* id)
    {
        return processor.getValueTreeState().getRawParameterValue (id)->load();
    }

    // The value is given in the parameter's own range and converted to 0..1 first, so callers
    // pass, for example, -6.5 for intrimKnob.
    void setValue (TarnwickAudioProcessor& processor, const char* id, float value)
    {
        auto* parameter = processor.getValueTreeState().getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    // Hand-written tree bytes, to reach states the framework never writes.
    struct TreeBytes
    {
        juce::MemoryOutputStream out;

        // Writes the text plus its terminator (strlen + 1 bytes), the form that type names and
        // property names take in the stream.
        TreeBytes& string (const char* text)      { out.write (text, std::strlen (text) + 1); return *this; }
        TreeBytes& compressedInt (int value)      { out.writeCompressedInt (value); return *this; }
        TreeBytes& rawBytes (std::initializer_list<int> bytes) { for (auto b : bytes) out.writeByte ((char) b); return *this; }
        // The size 9 covers the one marker byte plus the eight bytes of the double.
        TreeBytes& doubleValue (double value)     { compressedInt (9).rawBytes ({ 4 }); out.writeDouble (value); return *this; }
        juce::MemoryBlock block() const           { return out.getMemoryBlock(); }
    };
}

TEST (State, FreshStateBytesHoldTheDefaultsInIdOrder)
{
    TarnwickAudioProcessor processor;
    const auto bytes = stateOf (processor);

    ASSERT_GT (bytes.getSize(), 10u);
    // The state begins with the tree's type name and its terminator: nine characters of Quenvara2
    // plus the zero byte make ten.
    EXPECT_EQ (std::memcmp (bytes.getData(), "Quenvara2\0", 10), 0);

    const auto tree = juce::ValueTree::readFromData (bytes.getData(), bytes.getSize());
    ASSERT_TRUE (tree.hasType ("Quenvara2"));
    // Fourteen PARAM children, sorted by id rather than in declaration order: driveKnob first and
    // ultraButton last, with typeP1button and typeP2button before typeTbutton because upper-case P
    // sorts before T.
    ASSERT_EQ (tree.getNumChildren(), 14);

    struct Expected { const char* id; double value; };
    const Expected expected[] = {
        { "driveKnob", 0.2344f }, { "drymixKnob", 100.0 }, { "hpKnob", 20.0 }, { "intrimKnob", 0.0 },
        { "linkOnOfFButton", 1.0 }, { "lpKnob", 20000.0 }, { "outputKnob", 0.5545f }, { "outtrimKnob", 0.0 },
        { "overDriveButton", 1.0 }, { "powerButton", 0.0 }, { "typeP1button", 0.0 }, { "typeP2button", 0.0 },
        { "typeTbutton", 1.0 }, { "ultraButton", 0.0 },
    };

    for (int i = 0; i < 14; ++i)
    {
        const auto child = tree.getChild (i);
        EXPECT_TRUE (child.hasType ("PARAM"));
        // Each child holds id first and value second, and the value is stored as a double, even
        // for switches.
        EXPECT_EQ (child.getPropertyName (0).toString(), "id");
        EXPECT_EQ (child.getPropertyName (1).toString(), "value");
        EXPECT_EQ (child["id"].toString(), expected[i].id);
        EXPECT_TRUE (child["value"].isDouble()) << expected[i].id;
        // Compared as floats, because a default such as 0.2344f, stored as a double, need not
        // equal the double literal 0.2344.
        EXPECT_FLOAT_EQ ((float) (double) child["value"], (float) expected[i].value) << expected[i].id;
    }
}

TEST (State, ParametersMatchTheirDeclaredRangesAndLabels)
{
    TarnwickAudioProcessor processor;
    const auto& parameters = processor.getParameters();
    // Fourteen parameters: seven floats at indices 0 to 6, then seven switches at 7 to 13, as the
    // two loops index them.
    ASSERT_EQ (parameters.size(), 14);

    struct Expected { const char* id; const char* name; float start, end, step, defaultValue; };
    const Expected expected[] = {
        { "driveKnob",   "Drive",       0.0f,    0.7889f,  0.0001f, 0.2344f },
        { "outputKnob",  "Output Knob", 0.0f,    0.7889f,  0.0001f, 0.5545f },
        { "intrimKnob",  "Input Adj",   -12.0f,  12.0f,    0.1f,    0.0f },
        { "outtrimKnob", "Output Adj",  -12.0f,  12.0f,    0.1f,    0.0f },
        { "drymixKnob",  "Dry Mix",     0.0f,    100.0f,   0.001f,  100.0f },
        { "lpKnob",      "Low Pass",    2000.0f, 20000.0f, 0.1f,    20000.0f },
        { "hpKnob",      "High Pass",   20.0f,   2000.0f,  0.1f,    20.0f },
    };

    for (int i = 0; i < 7; ++i)
    {
        auto* parameter = dynamic_cast<juce::AudioParameterFloat*> (parameters[i]);
        ASSERT_NE (parameter, nullptr);
        EXPECT_EQ (parameter->getParameterID(), expected[i].id);
        EXPECT_EQ (parameter->getVersionHint(), 0);
        EXPECT_EQ (parameter->getName (100), expected[i].name);
        // The label is expected to repeat the parameter id, not a unit.
        EXPECT_EQ (parameter->getLabel(), expected[i].id);
        EXPECT_EQ (parameter->range.start, expected[i].start);
        EXPECT_EQ (parameter->range.end, expected[i].end);
        EXPECT_EQ (parameter->range.interval, expected[i].step);
        // A skew of 1 makes the mapping between start and end linear.
        EXPECT_EQ (parameter->range.skew, 1.0f);
        EXPECT_FLOAT_EQ (parameter->get(), expected[i].defaultValue);
    }

    const char* switchIds[] = { "overDriveButton", "typeTbutton", "typeP1button", "typeP2button",
                                "linkOnOfFButton", "ultraButton", "powerButton" };
    const char* switchNames[] = { "OverDrive", "TypeT", "TypeP1", "TypeP2", "Link", "Ultra Mode", "Power Switch" };
    const bool switchDefaults[] = { true, true, false, false, true, false, false };

    for (int i = 0; i < 7; ++i)
    {
        auto* parameter = dynamic_cast<juce::AudioParameterBool*> (parameters[7 + i]);
        ASSERT_NE (parameter, nullptr);
        EXPECT_EQ (parameter->getParameterID(), switchIds[i]);
        EXPECT_EQ (parameter->getName (100), switchNames[i]);
        EXPECT_EQ (parameter->getLabel(), switchIds[i]);
        EXPECT_EQ (parameter->get(), switchDefaults[i]);
    }
}

TEST (State, RoundTripRestoresEveryValue)
{
    TarnwickAudioProcessor source;
    setValue (source, "driveKnob", 0.5f);
    setValue (source, "intrimKnob", -6.5f);
    setValue (source, "lpKnob", 4321.0f);
    setValue (source, "typeTbutton", 0.0f);
    setValue (source, "typeP2button", 1.0f);
    setValue (source, "powerButton", 1.0f);
    // The preset name is set directly on the state tree and must come back with the parameters.
    source.getValueTreeState().state.setProperty ("Current_Selected_Preset", "Crunch", nullptr);
    const auto saved = stateOf (source);

    // Old content of any size is replaced by exactly the state bytes.
    juce::MemoryBlock reused (4096, true);
    source.getStateInformation (reused);
    EXPECT_EQ (reused, saved);

    TarnwickAudioProcessor restored;
    restored.setStateInformation (saved.getData(), (int) saved.getSize());

    EXPECT_FLOAT_EQ (valueOf (restored, "driveKnob"), 0.5f);
    EXPECT_FLOAT_EQ (valueOf (restored, "intrimKnob"), -6.5f);
    EXPECT_FLOAT_EQ (valueOf (restored, "lpKnob"), 4321.0f);
    EXPECT_EQ (valueOf (restored, "typeTbutton"), 0.0f);
    EXPECT_EQ (valueOf (restored, "typeP2button"), 1.0f);
    EXPECT_EQ (valueOf (restored, "powerButton"), 1.0f);
    EXPECT_EQ (restored.getValueTreeState().state["Current_Selected_Preset"].toString(), "Crunch");
    // Saving the restored processor gives the same bytes, so restoring loses nothing and adds
    // nothing.
    EXPECT_EQ (stateOf (restored), saved);
}

TEST (State, ForeignTreesMatchParametersByIdAlone)
{
    TarnwickAudioProcessor processor;
    setValue (processor, "hpKnob", 150.0f);

    // Another tree type, carrying only the drive value: drive moves, the rest stays.
    const auto bytes = TreeBytes()
                           .string ("SomethingElse").compressedInt (0).compressedInt (1)
                           .string ("PARAM").compressedInt (2)
                           .string ("id").compressedInt (11).rawBytes ({ 5 }).string ("driveKnob")
                           .string ("value").doubleValue (0.7)
                           .compressedInt (0)
                           .block();

    // The tree has type SomethingElse, no properties and one PARAM child with id and value. The
    // id's size of 11 is its marker byte plus the ten bytes of driveKnob and its terminator.
    processor.setStateInformation (bytes.getData(), (int) bytes.getSize());

    // The foreign type is kept as the state's type, and parameters are matched by id: hpKnob,
    // which the tree lacks, keeps its 150.
    EXPECT_TRUE (processor.getValueTreeState().state.hasType ("SomethingElse"));
    EXPECT_FLOAT_EQ (valueOf (processor, "driveKnob"), 0.7f);
    EXPECT_FLOAT_EQ (valueOf (processor, "hpKnob"), 150.0f);
}

TEST (State, BadBytesNeverCrashAndInvalidOnesChangeNothing)
{
    TarnwickAudioProcessor processor;
    setValue (processor, "driveKnob", 0.6f);
    const auto before = stateOf (processor);

    juce::Array<juce::MemoryBlock> invalid;
    juce::StringArray names;
    // Names and blocks go into parallel arrays, and each name labels its block's failure message.
    const auto add = [&] (juce::String name, juce::MemoryBlock block) { names.add (name); invalid.add (std::move (block)); };

    add ("empty block", {});
    add ("leading zero byte", TreeBytes().rawBytes ({ 0, 1, 2, 3 }).block());
    add ("text without a terminator", juce::MemoryBlock ("just some text", 14));
    add ("absurd property count", TreeBytes().string ("X").rawBytes ({ 4, 0xff, 0xff, 0xff, 0x7f }).block());
    add ("absurd child count", TreeBytes().string ("X").compressedInt (0).rawBytes ({ 4, 0xff, 0xff, 0xff, 0x7f }).block());
    add ("negative child count", TreeBytes().string ("X").compressedInt (0).rawBytes ({ 0x84, 0xff, 0xff, 0xff, 0x7f }).block());
    add ("absurd binary value size", TreeBytes().string ("X").compressedInt (1).string ("p")
                                         .rawBytes ({ 4, 0xff, 0xff, 0xff, 0x7f, 8 }).compressedInt (0).block());
    add ("absurd array length", TreeBytes().string ("X").compressedInt (1).string ("p")
                                    .compressedInt (6).rawBytes ({ 7 }).rawBytes ({ 4, 0xff, 0xff, 0xff, 0x7f }).compressedInt (0).block());
    // A size byte of 9 asks for more bytes than a compressed int may take.
    add ("compressed int wider than four bytes", TreeBytes().string ("X").rawBytes ({ 9, 1, 2, 3, 4, 5, 6, 7, 8, 9 }).block());

    {
        // 200,000 nested children: the framework's reader would recurse that deep.
        TreeBytes deep;
        // Each level is a node N with no properties and one child, so the nesting is as deep as
        // the loop count.
        for (int i = 0; i < 200000; ++i)
            deep.string ("N").compressedInt (0).compressedInt (1);
        add ("deep nesting", deep.block());
    }

    // Prefixes of the valid state of length 0, 7, 14 and so on, each shorter than the whole block
    // and so cut off partway.
    for (size_t length = 0; length < before.getSize(); length += 7)
        add ("truncated to " + juce::String ((int) length), juce::MemoryBlock (before.getData(), length));

    // Every rejected block must leave the state bytes exactly as before: not reset to defaults and
    // not partly applied.
    for (int i = 0; i < invalid.size(); ++i)
    {
        const auto& block = invalid.getReference (i);
        processor.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (stateOf (processor), before) << names[i];
    }

    // A real block with a size of zero.
    processor.setStateInformation (before.getData(), 0);
    // A valid pointer with a size of zero must count as empty input.
    EXPECT_EQ (stateOf (processor), before);

    // Random and corrupted bytes may or may not hold a complete tree; either way
    // nothing crashes and the state stays a readable tree.
    juce::Random random (1234);

    // Even rounds overwrite four random positions, which may repeat; odd rounds replace every
    // byte. Some results may still parse and be applied, so the only check is that the state
    // remains a complete tree.
    for (int round = 0; round < 300; ++round)
    {
        juce::MemoryBlock block (before);

        if (round % 2 == 0)
            for (int flips = 0; flips < 4; ++flips)
                block[(size_t) random.nextInt ((int) block.getSize())] = (char) random.nextInt (256);
        else
            for (size_t i = 0; i < block.getSize(); ++i)
                block[i] = (char) random.nextInt (256);

        processor.setStateInformation (block.getData(), (int) block.getSize());
        const auto after = stateOf (processor);
        // On failure the state is dumped as hex, so the bad bytes can be examined.
        EXPECT_TRUE (quenvara2::isCompleteValueTree (after.getData(), after.getSize()))
            << juce::String::toHexString (after.getData(), (int) after.getSize());
    }
}

// Two readers call getStateInformation in a loop while a third thread sets driveKnob 20000 times;
// every block a reader gets must be a complete tree.
TEST (State, HostThreadsReadWhileParametersChange)
{
    TarnwickAudioProcessor processor;
    std::atomic<bool> running { true };
    std::atomic<int> incomplete { 0 };

    std::vector<std::thread> readers;

    for (int r = 0; r < 2; ++r)
        readers.emplace_back ([&]
        {
            juce::MemoryBlock block;

            while (running)
            {
                processor.getStateInformation (block);

                if (! quenvara2::isCompleteValueTree (block.getData(), block.getSize()))
                    ++incomplete;
            }
        });

    std::thread automation ([&]
    {
        juce::Random random (99);

        // The factor of 0.78 stays below the drive's end of 0.7889, so every value is within
        // range.
        for (int i = 0; i < 20000; ++i)
            setValue (processor, "driveKnob", random.nextFloat() * 0.78f);
    });

    automation.join();
    // running is cleared only after the automation thread has joined, so the readers overlap every
    // write.
    running = false;

    for (auto& reader : readers)
        reader.join();

    EXPECT_EQ (incomplete.load(), 0);
}
